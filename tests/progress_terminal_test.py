#!/usr/bin/python3
"""The progress line of the real `tide publish` and `tide update` on a
pseudo-terminal, against pyftpdlib on loopback with its transfers slowed
down so that each one lasts about a second.

For each command three runs are compared:
  piped     stdout and stderr are pipes: the reference log, nothing on stderr;
  stderr    stderr is a terminal: stdout stays byte for byte the same, and
            the terminal shows a live progress line (file k/n, name, bytes,
            percent, rate, time left, the batch's bytes) redrawn in place
            and wiped at the end of each transfer;
  terminal  both on one terminal, as a user sees it: once the carriage
            returns are played out, the screen holds exactly the log and
            one summary line (files, bytes, time).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import logging

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import ThreadedFTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from terminal_runs import play, run_on_terminal  # noqa: E402

TIDE = sys.argv[1]
USER, PASSWORD = "tide", "pty-test-password"
# Larger than what the loopback socket buffers take at once (an upload
# counts the bytes handed to them).
BIG = 24 * 1024 * 1024
# Bytes per second, both directions. pyftpdlib lets each second's share
# through at once and then waits, so the file moves in a few bursts.
RATE = 6 * 1024 * 1024
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}\n{detail}")


def start_server(root):
    logging.basicConfig(level=logging.ERROR)
    authorizer = DummyAuthorizer()
    authorizer.add_user(USER, PASSWORD, root, perm="elradfmwMT")

    class Dtp(ThrottledDTPHandler):
        read_limit = RATE
        write_limit = RATE

    class Handler(FTPHandler):
        pass

    Handler.authorizer = authorizer
    Handler.dtp_handler = Dtp
    Handler.use_sendfile = False  # sendfile would bypass the throttle
    server = ThreadedFTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "127.0.0.1:%d" % server.socket.getsockname()[1]


def run(args, mode):
    """Runs tide; returns (exit status, stdout bytes, stderr bytes, terminal
    bytes). mode: "piped", "stderr" or "terminal"."""
    env = dict(os.environ, TIDE_FTP_PASSWORD=PASSWORD)
    if mode == "piped":
        done = subprocess.run([TIDE, *args], capture_output=True, env=env,
                              stdin=subprocess.DEVNULL, timeout=300)
        return done.returncode, done.stdout, done.stderr, b""
    status, chunks, out = run_on_terminal([TIDE, *args], env=env,
                                          stdout_on_terminal=mode == "terminal", limit=300)
    return status, out, b"", b"".join(data for _, data in chunks)


def frames(screen, name):
    """The progress lines drawn for `name`, in order."""
    text = screen.decode("utf-8", "replace")
    return [f.strip() for f in text.split("\r")
            if re.match(r"(\d+/\d+  )?" + re.escape(name) + "  ", f)]


def check_command(what, args, name, size_text, prepare):
    outcomes = {}
    for mode in ("piped", "stderr", "terminal"):
        prepare()
        outcomes[mode] = run(args, mode)
        check(f"{what} ({mode}) exits 0", outcomes[mode][0] == 0,
              outcomes[mode][1] + outcomes[mode][2] + outcomes[mode][3])
    _, log, err, _ = outcomes["piped"]
    check(f"{what}: nothing on a redirected stderr", err == b"", err)
    check(f"{what}: no carriage return in the log", b"\r" not in log, log)

    _, out, _, screen = outcomes["stderr"]
    check(f"{what}: stdout unchanged when stderr is a terminal", out == log,
          f"got  {out!r}\nwant {log!r}")
    drawn = frames(screen, name)
    size = r"(\d+ B|\d+\.\d [KMG]iB)"
    pattern = re.compile(r"^(?P<k>\d+)/(?P<n>\d+)  \S+ +" + size + " / " +
                         re.escape(size_text) + r" +(?P<percent>\d+)%"
                         r"(  (?P<rate>" + size + r")/s  (\d+:\d\d|--:--) left)?"
                         r"  all " + size + "( / " + size + ")?$")
    shapes = [pattern.match(f) for f in drawn]
    check(f"{what}: every progress line has file k/n, name, bytes, size, "
          "percent, rate, time left and the batch's bytes",
          drawn and all(shapes), "\n".join(drawn))
    percents = [int(m.group("percent")) for m in shapes if m]
    check(f"{what}: the line is redrawn as the transfer goes on, up to 100%",
          any(0 < p < 100 for p in percents) and percents == sorted(percents) and
          percents[-1] == 100 and shapes[-1].group("rate") is not None, "\n".join(drawn))
    check(f"{what}: the line is wiped at the end, before the summary",
          re.search(rb"\r +\r" + what.encode() + rb": [^\r\n]*\r\n$", screen) is not None,
          repr(screen[-200:]))

    _, _, _, screen = outcomes["terminal"]
    want = log.decode("utf-8").split("\n")[:-1]
    got = play(screen)
    summary = got.pop() if got else ""
    check(f"{what}: a terminal ends with one summary line",
          re.fullmatch(what + r": \d+ files?, \d+\.\d MiB in \d+\.\d s \(.*/s\)", summary)
          is not None, summary)
    check(f"{what}: a terminal shows only the log above it", got == want,
          "\n".join(f"got  {g!r}\nwant {w!r}" for g, w in zip(got, want) if g != w) +
          f"\n({len(got)} lines, want {len(want)})")


def main():
    work = tempfile.mkdtemp(prefix="tide-progress-test.")
    try:
        remote = os.path.join(work, "remote")
        os.mkdir(remote)
        server, host = start_server(remote)
        source = os.path.join(work, "apps", "Prog") + "/"
        os.makedirs(source + "sub")
        program = "tidepty%d.sh" % os.getpid()
        with open(source + program, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(source + program, 0o755)
        big = os.urandom(BIG)
        with open(source + "sub/big.bin", "wb") as f:
            f.write(big)

        def no_prepare():
            pass

        check_command("tide publish",
                      ["publish", "--host", host, "--user", USER, "--tries", "1",
                       source + program],
                      "/Prog/sub/big.bin", "24.0 MiB", no_prepare)

        # The update of an installed copy whose big file is stale.
        ini = os.path.join(work, "TIDE_PULL.INI")
        with open(ini, "w") as f:
            f.write("[SETUPS]\ndownload_try_count=1\n[Tide_Pull]\n"
                    f"install_directory_0={source}\nprogram_name_0={program}\n"
                    f"check_file_0={program.upper()}.MD5\nftp_server_0={host}\n"
                    f"ftp_user_0={USER}\nftp_password_0={PASSWORD}\n")

        def make_stale():
            with open(source + "sub/big.bin", "wb") as f:
                f.write(b"old")

        check_command("tide update", ["update", "--ini", ini],
                      "/Prog/sub/big.bin", "24.0 MiB", make_stale)
        with open(source + "sub/big.bin", "rb") as f:
            check("tide update installed the published file", f.read() == big)
        server.close_all()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(failures)} failure(s)")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Ctrl-C and SIGTERM sent to the real `tide update` and `tide publish` in
the middle of a transfer that the server stalls (pyftpdlib on loopback).

Each run must end soon with 128 + the signal's number, leave no working
file (part file, list copy, AuditList) in the program folder, leave every
installed file whole (the old one or the new one), wipe its progress line
from the terminal and say what was interrupted.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from terminal_runs import (PASSWORD, USER, GappyServer, play, run_on_terminal,  # noqa: E402
                           tree, write_installed_copy)

TIDE = sys.argv[1]
MIB = 1024 * 1024
RATE = 8 * MIB
STALL_AT, STALL = 3 * MIB, 30.0  # far below tide's 60 s idle time-out
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}\n{detail}")


def signal_during_stall(server, signal_number, sent):
    """A while_running callback: sends the signal once the stall has lasted
    a moment, so the progress line is on the screen."""
    def callback(child, _chunks):
        if not sent and server.gaps_made and time.monotonic() > server.gaps_made[0][1] + 1.0:
            child.send_signal(signal_number)
            sent.append(time.monotonic())
    return callback


def check_screen(what, chunks, command, signal_name):
    screen = b"".join(data for _, data in chunks)
    text = screen.decode("utf-8", "replace")
    check(f"{what}: a progress line was drawn before the signal",
          re.search(r"\r\d+/\d+  \S", text) is not None or "%  " in text, text[-400:])
    lines = play(screen)
    check(f"{what}: the progress line is wiped",
          not any(re.search(r"\d+%", line) for line in lines), "\n".join(lines))
    check(f"{what}: the last line says what was interrupted",
          lines and lines[-1].startswith(f"{command}: interrupted by {signal_name} while "),
          "\n".join(lines[-3:]))


def update_case(work, signal_number, signal_name, whole_release=False):
    what = f"tide update, {signal_name}" + (", whole release" if whole_release else "")
    remote = os.path.join(work, "remote")
    os.makedirs(remote)
    server = GappyServer(remote, RATE, [(STALL_AT, STALL, "stall")])
    small_old, small_new = b"small old", os.urandom(64 * 1024)
    big_old, big_new = b"big old", os.urandom(8 * MIB)
    old = {"a/small.bin": small_old, "sub/big.bin": big_old}
    install, ini, program = write_installed_copy(
        TIDE, work, remote, server.host, {"a/small.bin": small_new, "sub/big.bin": big_new}, old)
    if whole_release:
        with open(ini, "a") as f:
            f.write("whole_release_0=1\n")
    before = tree(install)
    sent = []
    started = time.monotonic()
    status, chunks, _ = run_on_terminal([TIDE, "update", "--ini", ini],
                                        while_running=signal_during_stall(
                                            server, signal_number, sent), limit=25)
    check(f"{what}: the signal was sent mid-download", sent, repr(server.gaps_made))
    check(f"{what}: tide ends before the stall does",
          time.monotonic() - started < STALL, f"{time.monotonic() - started:.1f} s")
    check(f"{what}: exit status 128 + {signal_number}", status == 128 + signal_number,
          f"status {status}")
    after = tree(install)
    check(f"{what}: no working file and no list file stays in the program folder",
          sorted(after) == sorted(before), f"before {sorted(before)}\nafter {sorted(after)}")
    for name, data in after.items():
        if name in old:
            choices = {"a/small.bin": (small_old, small_new),
                       "sub/big.bin": (big_old, big_new)}[name]
            check(f"{what}: {name} is the old file or the new one, whole",
                  data in choices, f"{len(data)} bytes")
    check(f"{what}: the stalled file is still the old one", after.get("sub/big.bin") == big_old)
    if whole_release:
        check(f"{what}: a file fetched before the stall did not go in alone",
              after.get("a/small.bin") == small_old)
    check_screen(what, chunks, "tide update", signal_name)
    server.close()


def publish_case(work):
    what = "tide publish, SIGINT"
    remote = os.path.join(work, "remote")
    os.makedirs(remote)
    server = GappyServer(remote, RATE, [(STALL_AT, STALL, "stall")])
    source = os.path.join(work, "apps", "Prog") + "/"
    os.makedirs(source + "sub")
    program = "tideint%d.sh" % os.getpid()
    with open(source + program, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(source + program, 0o755)
    # Far more than the socket buffers on both sides hold, so that the
    # signal finds tide blocked in sending, not waiting for the reply.
    with open(source + "sub/big.bin", "wb") as f:
        f.write(os.urandom(32 * MIB))
    before = tree(source)
    sent = []
    env = dict(os.environ, TIDE_FTP_PASSWORD=PASSWORD)
    status, chunks, _ = run_on_terminal(
        [TIDE, "publish", "--host", server.host, "--user", USER, "--tries", "1",
         source + program], env=env,
        while_running=signal_during_stall(server, signal.SIGINT, sent), limit=25)
    check(f"{what}: the signal was sent mid-upload", sent, repr(server.gaps_made))
    check(f"{what}: exit status 130", status == 130, f"status {status}")
    after = tree(source)
    check(f"{what}: the source folder is as it was (no AuditList left)",
          after == before, f"before {sorted(before)}\nafter {sorted(after)}")
    check(f"{what}: no AuditList reached the server",
          not any(name.endswith(".MD5") for name in tree(remote)), repr(sorted(tree(remote))))
    check_screen(what, chunks, "tide publish", "SIGINT")
    server.close()


CASES = {
    "update-sigint": lambda w: update_case(w, signal.SIGINT, "SIGINT"),
    "update-sigterm": lambda w: update_case(w, signal.SIGTERM, "SIGTERM"),
    "update-sigint-whole": lambda w: update_case(w, signal.SIGINT, "SIGINT", whole_release=True),
    "publish-sigint": publish_case,
}


def main():
    if len(sys.argv) > 2:
        work = tempfile.mkdtemp(prefix="tide-interrupt-test.")
        try:
            CASES[sys.argv[2]](work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        for failure in failures:
            print("FAIL:", failure)
        sys.exit(1 if failures else 0)
    # Each case in a process of its own, with a server of its own.
    failed = [name for name in CASES
              if subprocess.run([sys.executable, __file__, TIDE, name]).returncode != 0]
    print(f"{len(failed)} case(s) failed {failed}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The attacks on update systems, one table, run against a signed slot with
the real `tide publish` and `tide update` and pyftpdlib on loopback, and the
terms of a staged, expiring release changed with `tide rollout` and
`tide resign`.

Every attack runs as whoever controls the server (or the plain FTP on the
way): it changes what the server holds after an honest publish. Each must be
refused with its own line, leave the installed program as it was and end
the slot as abandoned (exit status 1); the one that only withholds (a bad
mirror) must not keep the client from the good one. Times the tests need
are made from this run's clock; a client's clock is moved with faketime.

Argument: the tide binary.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from terminal_runs import tree  # noqa: E402

TIDE = sys.argv[1]
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                      "ftp_server.py")
USER, PASSWORD = "tide", "release-attacks-test-password"
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}\n{detail}")


class Server:
    """scripts/ftp_server.py on 127.0.0.1 over `root`, stopped by close()."""

    def __init__(self, root):
        os.makedirs(root, exist_ok=True)
        env = dict(os.environ, TIDE_TEST_FTP_PASSWORD=PASSWORD)
        self.root = root
        self.child = subprocess.Popen(
            ["/usr/bin/python3", SERVER, "--root", root, "--user", USER,
             "--password-env", "TIDE_TEST_FTP_PASSWORD", "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.host = "127.0.0.1:%d" % int(self.child.stdout.readline())

    def close(self):
        self.child.stdin.close()
        self.child.wait(timeout=10)


def write_tree(root, files):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for relative, content in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        if relative.endswith(".sh"):
            os.chmod(path, 0o755)


def utc_after(days):
    """A signed time `days` from this run's clock, in the .sig's form."""
    return (datetime.now(timezone.utc) + timedelta(days=days)).strftime("%Y-%m-%dT%H:%M:%SZ")


class Program:
    """One program, published from its install path (the lists hold full
    paths), then installed at whatever release a case needs."""

    def __init__(self, work, folder):
        self.work = work
        self.name = "attacktest%d.sh" % os.getpid()
        self.folder = folder
        self.install = os.path.join(work, "apps", folder) + "/"
        self.check_file = self.name.upper() + ".MD5"

    def release(self, version):
        return {self.name: b"#!/bin/sh\nexit 0\n",
                "data/a.dat": f"{self.folder} release {version}\n".encode(),
                "lib/b.bin": bytes(range(256)) * (version + 1)}

    def publish(self, server, version, key, *terms, expect=0):
        write_tree(self.install, self.release(version))
        args = [TIDE, "publish", "--host", server.host, "--user", USER, "-q"]
        if key:
            args += ["--sign-key", key]
        done = subprocess.run(args + list(terms) + [self.install + self.name],
                              capture_output=True, text=True,
                              env=dict(os.environ, TIDE_FTP_PASSWORD=PASSWORD))
        check(f"publish {self.folder} {version} {terms}", done.returncode == expect,
              done.stdout + done.stderr)


class Machine:
    """One client: its own configuration file, so its own state and install
    id beside it."""

    def __init__(self, work, name, program, public_key, servers, extra=""):
        folder = os.path.join(work, "machines", name)
        os.makedirs(folder, exist_ok=True)
        self.ini = os.path.join(folder, "TIDE_PULL.INI")
        self.program = program
        with open(self.ini, "w") as f:
            f.write(f"[SETUPS]\ndownload_pause_ms=0\n{extra}"
                    f"[Tide_Pull]\ninstall_directory_0={program.install}\n"
                    f"program_name_0={program.name}\ncheck_file_0={program.check_file}\n"
                    f"ftp_server_0={','.join(s.host for s in servers)}\n"
                    f"ftp_user_0={USER}\nftp_password_0={PASSWORD}\n"
                    + (f"public_key_0={public_key}\nrefuse_older_release_0=1\n"
                       if public_key else ""))

    def update(self, *extra, clock=None):
        """(exit status, log, report slot) of one `tide update`."""
        report = self.ini + ".report.json"
        args = [TIDE, "update", "--ini", self.ini, "--report", report, *extra]
        env = dict(os.environ)
        if clock:
            # The client's clock moved; its waits are real.
            args = ["faketime", "-f", clock] + args
            env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
        done = subprocess.run(args, capture_output=True, text=True, env=env, timeout=120)
        with open(report) as f:
            slots = json.load(f)["slots"]
        return done.returncode, done.stdout + done.stderr, slots[0] if slots else {}


def replace_line(path, prefix, line):
    with open(path) as f:
        lines = f.read().split("\n")
    with open(path, "w") as f:
        f.write("\n".join(line if l.startswith(prefix) else l for l in lines))


def audit_line(path_field, content):
    return f"{path_field}\t{hashlib.md5(content).hexdigest().upper()}\r\n".encode()


def main():
    work = tempfile.mkdtemp(prefix="tide-attacks-")
    servers = []
    try:
        run(work, servers)
    finally:
        for server in servers:
            server.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed:")
        for failure in failures:
            print("FAIL:", failure)
        sys.exit(1)
    print("all attacks refused; rollout and resign as asked")


def keygen(work, name):
    secret, public = os.path.join(work, name + ".key"), os.path.join(work, name + ".pub")
    subprocess.run([TIDE, "keygen", "--secret-key", secret, "--public-key", public],
                   check=True, capture_output=True)
    with open(public) as f:
        return secret, f.read().strip()


def run(work, servers):
    good = Server(os.path.join(work, "ftp"))
    servers.append(good)
    key, public_key = keygen(work, "release")
    other_key, _ = keygen(work, "stolen")
    prog = Program(work, "Prog")
    other = Program(work, "Other")
    remote = os.path.join(good.root, "Prog")
    snapshots = {}

    def snapshot(name):
        snapshots[name] = os.path.join(work, "snapshots", name)
        shutil.copytree(remote, snapshots[name])

    def serve(name):
        shutil.rmtree(remote)
        shutil.copytree(snapshots[name], remote)

    prog.publish(good, 1, key)
    snapshot("release1")
    prog.publish(good, 2, key, "--expires", "30")
    snapshot("release2")
    prog.publish(good, 2, other_key)
    snapshot("other-key")
    prog.publish(good, 2, key, "--rollout", "0")
    snapshot("paused")
    other.publish(good, 2, key)
    serve("release2")

    sig = remote + "/" + prog.check_file + ".sig"
    listed = remote + "/" + prog.check_file

    def tamper_file(root=remote):
        # A file changed and the list made to match it: the MD5 lines are
        # anyone's to write.
        evil = b"evil\n"
        with open(root + "/data/a.dat", "wb") as f:
            f.write(evil)
        listed = root + "/" + prog.check_file
        with open(listed, "rb") as f:
            lines = f.read().split(b"\r\n")
        with open(listed, "wb") as f:
            f.write(b"\r\n".join(
                audit_line(prog.install + "data/a.dat", evil)[:-2]
                if l.startswith((prog.install + "data/a.dat").encode()) else l for l in lines))

    def extra_file():
        with open(remote + "/lib/extra.so", "wb") as f:
            f.write(b"more code\n")
        with open(listed, "ab") as f:
            f.write(audit_line(prog.install + "lib/extra.so", b"more code\n"))

    def endless_sig():
        with open(sig, "wb") as f:
            f.write(b"tide-signature 3\n" + b"x" * (4 << 20))

    def mix_old_sig():
        shutil.copy(snapshots["release1"] + "/" + prog.check_file + ".sig", sig)

    def wrong_program():
        shutil.copy(os.path.join(good.root, "Other", other.check_file), listed)
        shutil.copy(os.path.join(good.root, "Other", other.check_file + ".sig"), sig)

    sig_name = prog.check_file + ".sig"
    # (attack, which release the server holds, change, client's clock, line)
    table = [
        ("arbitrary installation", "release2", tamper_file, None,
         prog.check_file + " 稽核列表與數位簽章不符"),
        ("extraneous dependencies", "release2", extra_file, None,
         prog.check_file + " 稽核列表與數位簽章不符"),
        ("endless data", "release2", endless_sig, None, sig_name + " 數位簽章格式錯誤"),
        ("fast-forward (a later release time)", "release2",
         lambda: replace_line(sig, "released ", "released " + utc_after(3650)), None,
         sig_name + " 數位簽章驗證失敗"),
        ("indefinite freeze (the last release served past its expiry)", "release2",
         lambda: None, "+31d", sig_name + " 數位簽章已於 "),
        ("mix-and-match (the list of one release, the .sig of another)", "release2",
         mix_old_sig, None, prog.check_file + " 稽核列表與數位簽章不符"),
        ("key compromise (a release signed with a key the slot no longer has)",
         "other-key", lambda: None, None, sig_name + " 不是以設定的公開金鑰簽署"),
        ("wrong software (another program's release, same key)", "release2",
         wrong_program, None, sig_name + " 是其他程式的數位簽章 (Other, "),
        ("rollout widened on the way", "paused",
         lambda: replace_line(sig, "rollout ", "rollout 100"), None,
         sig_name + " 數位簽章驗證失敗"),
        ("rollout stopped on the way", "release2",
         lambda: replace_line(sig, "rollout ", "rollout 0"), None,
         sig_name + " 數位簽章驗證失敗"),
        ("expiry prolonged on the way", "release2",
         lambda: replace_line(sig, "expires ", "expires never"), None,
         sig_name + " 數位簽章驗證失敗"),
    ]
    client = Machine(work, "client", prog, public_key, [good])
    for attack, held, change, clock, line in table:
        serve(held)
        change()
        write_tree(prog.install, prog.release(1))
        status, log, slot = client.update(clock=clock)
        check(f"{attack}: refused with its line", status == 1 and line in log, log)
        check(f"{attack}: install kept", tree(prog.install) == prog.release(1), log)
        check(f"{attack}: slot abandoned at the signature",
              slot.get("abandoned_at") == "signature", str(slot))
    serve("release2")
    endless_sig()
    _, log, slot = client.update()
    check("endless data: nothing past its bound fetched", slot["bytes"] < 64 * 1024, str(slot))

    # Rollback: release 2 installed and recorded, then release 1 served whole.
    serve("release2")
    write_tree(prog.install, prog.release(1))
    status, log, _ = client.update()
    check("release 2 installs", status == 0 and tree(prog.install) == prog.release(2), log)
    serve("release1")
    status, log, _ = client.update()
    check("rollback refused", status == 1 and "早於已安裝的版本" in log, log)
    check("rollback: release 2 kept", tree(prog.install) == prog.release(2), log)

    # Malicious mirror: one mirror serves a forged release, the other the
    # real one; in either order the client ends with the real one.
    bad = Server(os.path.join(work, "bad-ftp"))
    servers.append(bad)
    shutil.copytree(snapshots["release2"], os.path.join(bad.root, "Prog"))
    tamper_file(os.path.join(bad.root, "Prog"))
    serve("release2")
    passed_over = 0
    for order in ([bad, good], [good, bad]):
        machine = Machine(work, "mirrors-" + order[0].host.replace(":", "-"), prog,
                          public_key, order)
        write_tree(prog.install, prog.release(1))
        status, log, _ = machine.update()
        check(f"mirrors {[s.host for s in order]}: the real release installs",
              status == 0 and tree(prog.install) == prog.release(2), log)
        passed_over += "稽核列表與數位簽章不符" in log
    check("mirrors: the forged mirror was tried and passed over", passed_over >= 1)

    rollout_commands(work, good, prog, key, other_key, public_key, serve)


def rollout_commands(work, server, prog, key, other_key, public_key, serve):
    """Staged rollout end to end: paused, a new install, the override, the
    share raised and lowered, the expiry renewed; unsigned as well."""
    env = dict(os.environ, TIDE_FTP_PASSWORD=PASSWORD)

    def terms(command, *args, expect=0):
        done = subprocess.run([TIDE, command, "--host", server.host, "--user", USER, *args],
                              capture_output=True, text=True, env=env)
        check(f"tide {command} {args}: exit {expect}", done.returncode == expect,
              done.stdout + done.stderr)
        return done.stdout + done.stderr

    early = Machine(work, "early", prog, public_key, [server])
    held_line = prog.check_file + " 的發行尚未推送至此電腦 (推送比例 0%),保留已安裝的版本"
    serve("paused")
    write_tree(prog.install, prog.release(1))
    status, log, slot = early.update()
    check("paused: held with its line, up to date", status == 0 and held_line in log
          and slot.get("outcome") == "up-to-date" and slot.get("reason") == "not-in-rollout"
          and slot.get("rollout_percent") == 0, log + str(slot))
    check("paused: install kept", tree(prog.install) == prog.release(1))
    # A new install: no file of the release yet, a settings file of its own.
    mine = {"settings.ini": b"mine\n"}
    write_tree(prog.install, mine)
    status, log, _ = Machine(work, "new", prog, public_key, [server]).update()
    check("paused: a new install takes the release",
          status == 0 and tree(prog.install) == {**prog.release(2), **mine}, log)
    status, log, slot = Machine(work, "has-it", prog, public_key, [server]).update()
    check("paused: a machine that has it (and a file of its own) is not held back",
          status == 0 and held_line not in log and slot.get("reason") is None, log)
    write_tree(prog.install, prog.release(1))
    status, log, _ = early.update("--ignore-rollout")
    check("--ignore-rollout takes it", status == 0 and tree(prog.install) == prog.release(2),
          log)
    write_tree(prog.install, prog.release(1))
    status, log, _ = Machine(work, "first", prog, public_key, [server],
                             "ignore_rollout=1\n").update()
    check("ignore_rollout=1 takes it", status == 0 and tree(prog.install) == prog.release(2),
          log)

    sig = os.path.join(server.root, "Prog", prog.check_file + ".sig")
    with open(sig) as f:
        released = [l for l in f.read().split("\n") if l.startswith("released ")]
    out = terms("rollout", "--sign-key", key, "Prog", prog.check_file, "100")
    check("rollout 100 told", "rollout 100%, expires never" in out, out)
    with open(sig) as f:
        text = f.read()
    check("rollout keeps the release time", released[0] in text and "rollout 100" not in text
          and text.startswith("tide-signature 2\n"), text)
    write_tree(prog.install, prog.release(1))
    status, log, _ = early.update()
    check("raised to 100: taken", status == 0 and tree(prog.install) == prog.release(2), log)
    terms("rollout", "--sign-key", key, "Prog", prog.check_file, "0")
    status, log, _ = early.update()
    check("paused again: the machine that has it keeps it",
          status == 0 and "簽章吻合" in log and tree(prog.install) == prog.release(2), log)

    terms("rollout", "Prog", prog.check_file, "50", expect=2)  # signed: needs the key
    out = terms("rollout", "--sign-key", other_key, "Prog", prog.check_file, "50", expect=1)
    check("another key is refused", "not made with this key" in out, out)
    out = terms("resign", "--sign-key", key, "--expires", "2", "Prog", prog.check_file)
    check("resign told", "rollout 0%, expires " in out and "never" not in out, out)
    status, log, _ = early.update(clock="+3d")
    check("resigned for 2 days: refused on a clock 3 days on",
          status == 1 and "數位簽章已於 " in log and "本機時間 " in log, log)
    status, log, _ = early.update()
    check("resigned: taken today", status == 0, log)

    # Unsigned: a plain rollout file for that list only.
    plain = Machine(work, "plain", prog, "", [server])
    os.remove(sig)  # going back to unsigned releases
    prog.publish(server, 3, "", "--rollout", "0")
    write_tree(prog.install, prog.release(1))
    status, log, slot = plain.update()
    check("unsigned paused: held", status == 0 and held_line in log
          and tree(prog.install) == prog.release(1), log)
    terms("rollout", "--expires", "3", "Prog", prog.check_file, "100", expect=2)
    terms("rollout", "Prog", prog.check_file, "100")
    status, log, _ = plain.update()
    check("unsigned raised: taken", status == 0 and tree(prog.install) == prog.release(3),
          log)
    # A release published later without a share is for every machine,
    # whatever the old rollout file said.
    terms("rollout", "Prog", prog.check_file, "0")
    prog.publish(server, 4, "")
    write_tree(prog.install, prog.release(1))
    status, log, _ = plain.update()
    check("a later unsigned release ignores the old rollout file",
          status == 0 and tree(prog.install) == prog.release(4), log)


if __name__ == "__main__":
    main()

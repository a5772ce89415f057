#!/usr/bin/python3
"""Faults against a slot set to install only whole releases
(whole_release_0=1), with the real `tide update` and pyftpdlib on loopback.

Every file of the program carries its release in its first line. After
each faulty run, and the run that follows it, the install folder must hold
entirely the old release or entirely the new one (a file new in the release
absent in the old), and no working file, list copy or journal.

1. Broken transfers: the server cuts a share of its downloads at random
   points (scripts/ftp_server.py --cut-seed), with one attempt per file and
   with three.
2. Killed runs: `tide update` is killed with SIGKILL at a random moment,
   in every other round of its move pass (from the moment its journal
   appears to a little past the pass's measured length), else of the whole
   run; then a run against a server that is down must complete or undo what
   the killed run left.

3. A stop signal in the move pass ends the run with 128+N, the install
   whole; a server killed while the files are fetched stops the run (exit
   3) with the program started again on its old release.

Arguments: the tide binary. TIDE_FAULT_SEED picks the schedule (printed),
TIDE_FAULT_RUNS the number of rounds of each kind.
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TIDE = sys.argv[1]
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                      "ftp_server.py")
SEED = int(os.environ.get("TIDE_FAULT_SEED", "20261216"))
ROUNDS = int(os.environ.get("TIDE_FAULT_RUNS", "40"))
USER, PASSWORD = "tide", "whole-release-test-password"
FILES = 120  # files of the release, some in folders, one new in it
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}\n{detail}")


class Server:
    """scripts/ftp_server.py on 127.0.0.1, stopped by close()."""

    def __init__(self, root, *extra):
        env = dict(os.environ, TIDE_TEST_FTP_PASSWORD=PASSWORD)
        self.child = subprocess.Popen(
            ["/usr/bin/python3", SERVER, "--root", root, "--user", USER,
             "--password-env", "TIDE_TEST_FTP_PASSWORD", "--exit-on-stdin-eof", *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.host = "127.0.0.1:%d" % int(self.child.stdout.readline())

    def close(self):
        self.child.stdin.close()
        self.child.wait(timeout=10)


def release(version, rng):
    """{relative path: bytes} of one release: every file starts with its
    version line; the new release adds one file."""
    files = {}
    for i in range(FILES):
        name = ("bin/" if i % 3 == 0 else "data/deep/" if i % 3 == 1 else "") + f"f{i:03d}.dat"
        files[name] = f"version {version}\n".encode() + rng.randbytes(rng.randrange(1, 24 * 1024))
    if version == 2:
        files["data/only-in-2.dat"] = b"version 2\n"
    return files


class Program:
    """A program published on the server (release 2) and installed at
    release 1, with the INI of a whole-release slot for it."""

    def __init__(self, work, rng):
        self.work = work
        self.server_root = os.path.join(work, "ftp")
        self.name = "wholetest%d.sh" % os.getpid()
        self.install = os.path.join(work, "apps", "Prog") + "/"
        self.old = {self.name: b"#!/bin/sh\n", **release(1, rng)}
        self.new = {self.name: b"#!/bin/sh\n", **release(2, rng)}
        published = os.path.join(self.server_root, "Prog") + "/"
        write_tree(published, self.new)
        listing = subprocess.run([TIDE, "audit", published], capture_output=True,
                                 check=True).stdout
        self.check_file = self.name.upper() + ".MD5"
        with open(published + self.check_file, "wb") as f:
            f.write(listing.replace(published.encode(), self.install.encode()))

    def reset(self):
        shutil.rmtree(self.install, ignore_errors=True)
        write_tree(self.install, self.old)

    def ini(self, host, tries):
        path = os.path.join(self.work, "TIDE_PULL.INI")
        with open(path, "w") as f:
            f.write(f"[SETUPS]\ndownload_try_count={tries}\ndownload_pause_ms=0\n"
                    f"[Tide_Pull]\ninstall_directory_0={self.install}\n"
                    f"program_name_0={self.name}\ncheck_file_0={self.check_file}\n"
                    f"ftp_server_0={host}\nftp_user_0={USER}\nftp_password_0={PASSWORD}\n"
                    "whole_release_0=1\n")
        return path

    def state(self):
        """'old', 'new', or a text saying what is wrong."""
        stray = []
        versions = set()
        for root, _, names in os.walk(self.install):
            for name in names:
                relative = os.path.relpath(os.path.join(root, name), self.install)
                if name.startswith(".tide~") or name.endswith(".MD5"):
                    stray.append(relative)
        for relative, content in self.new.items():
            if relative == self.name:
                continue  # the same in both releases
            path = self.install + relative
            if not os.path.exists(path):
                versions.add(1 if relative not in self.old else "missing " + relative)
                continue
            with open(path, "rb") as f:
                data = f.read()
            if data == content:
                versions.add(2)
            elif data == self.old.get(relative):
                versions.add(1)
            else:
                versions.add("damaged " + relative)
        if stray:
            return "working files left: " + ", ".join(sorted(stray))
        if versions == {1}:
            return "old"
        if versions == {2}:
            return "new"
        return "a mix: " + repr(sorted(map(str, versions)))


def write_tree(root, files):
    for name, data in files.items():
        os.makedirs(os.path.dirname(root + name), exist_ok=True)
        with open(root + name, "wb") as f:
            f.write(data)
    if any(n.endswith(".sh") for n in files):
        for name in files:
            if name.endswith(".sh"):
                os.chmod(root + name, 0o755)


def run(ini, timeout=60):
    # Waits for the folder's lock: a program the killed run was starting may
    # hold it a moment longer than the run (between fork and exec).
    return subprocess.run([TIDE, "update", "--ini", ini], capture_output=True,
                          timeout=timeout)


def broken_transfers(program, rng):
    """Rounds against a server that cuts downloads at random points."""
    seen = {"old": 0, "new": 0}
    for round_number in range(ROUNDS):
        program.reset()
        tries = 1 if round_number % 2 == 0 else 3
        server = Server(program.server_root, "--cut-seed", str(rng.randrange(1 << 30)),
                        "--cut-chance", "0.02", "--cut-max", "24576")
        try:
            result = run(program.ini(server.host, tries))
        finally:
            server.close()
        state = program.state()
        what = f"broken transfers, round {round_number} ({tries} attempts)"
        check(f"{what}: old or new release", state in seen, state + "\n" +
              result.stdout.decode("utf-8", "replace")[-1500:])
        if state in seen:
            seen[state] += 1
            output = result.stdout.decode("utf-8", "replace")
            check(f"{what}: a release kept old says so",
                  state == "new" or "維持原版本" in output or "稽核列表" in output, output[-800:])
    return seen


def journal_window(program, ini):
    """Runs one whole update, timing its move pass (from the journal's
    appearance to its removal) and the whole run, in seconds."""
    program.reset()
    journal = program.install + ".tide~journal"
    started = time.perf_counter()
    child = subprocess.Popen([TIDE, "update", "--ini", ini],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    begin = end = None
    while child.poll() is None:
        there = os.path.exists(journal)
        now = time.perf_counter()
        if there and begin is None:
            begin = now
        if begin is not None and not there and end is None:
            end = now
    child.wait()
    finished = time.perf_counter()
    check("the timed run installs the new release", program.state() == "new", program.state())
    if begin is None:
        return 0.002, finished - started
    return (end or finished) - begin, finished - started


def killed_passes(program, rng):
    """Rounds that kill tide at a random moment of its move pass."""
    server = Server(program.server_root)
    down = program.ini("127.0.0.1:1", 1)  # nothing listens there
    seen = {"old": 0, "new": 0}
    kills = {"pass": 0, "run": 0}
    try:
        ini = program.ini(server.host, 1)
        timings = [journal_window(program, ini) for _ in range(3)]
        window = max(t[0] for t in timings)
        whole_run = min(t[1] for t in timings)
        journal = program.install + ".tide~journal"
        for round_number in range(ROUNDS):
            program.ini(server.host, 1)
            program.reset()
            in_pass = round_number % 2 == 0
            delay = rng.uniform(0, window * 1.2 if in_pass else whole_run)
            child = subprocess.Popen([TIDE, "update", "--ini", ini],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while in_pass and child.poll() is None and not os.path.exists(journal):
                pass
            deadline = time.perf_counter() + delay
            while child.poll() is None and time.perf_counter() < deadline:
                pass
            if child.poll() is None:
                child.send_signal(signal.SIGKILL)
                kills["pass" if in_pass else "run"] += 1
            child.wait()
            program.ini("127.0.0.1:1", 1)
            after = run(down)
            state = program.state()
            where = "pass" if in_pass else "run"
            check(f"killed {where}, round {round_number} ({delay * 1000:.2f} ms in): old or new",
                  state in seen, state + "\n" + after.stdout.decode("utf-8", "replace")[-800:])
            if state in seen:
                seen[state] += 1
    finally:
        server.close()
    return seen, kills, window, whole_run


def signal_and_drop(program):
    """A SIGTERM as the journal appears, and a server killed mid-fetch."""
    server = Server(program.server_root)
    journal = program.install + ".tide~journal"
    try:
        ini = program.ini(server.host, 1)
        # The pass lasts milliseconds: a poll on a loaded machine may miss it.
        for _ in range(20):
            program.reset()
            child = subprocess.Popen([TIDE, "update", "--ini", ini], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
            while child.poll() is None and not os.path.exists(journal):
                pass
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
            output = child.communicate(timeout=60)[0].decode("utf-8", "replace")
            if "全部檔案驗證完成" in output and "所有程式更新完成" not in output:
                break  # the signal came during the pass
        check("a stop signal in the move pass ends with 128+15",
              child.returncode == 128 + signal.SIGTERM, f"{child.returncode}\n{output[-800:]}")
        check("... the install whole", program.state() in ("old", "new"), program.state())
    finally:
        server.close()
    program.reset()
    server = Server(program.server_root)
    ini = program.ini(server.host, 1)
    child = subprocess.Popen([TIDE, "update", "--ini", ini], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    while child.poll() is None and not any(
            n.startswith(".tide~p") for _, _, names in os.walk(program.install) for n in names):
        pass
    server.child.kill()
    server.child.wait()
    output, errors = child.communicate(timeout=60)
    output = output.decode("utf-8", "replace")
    check("a dropped server stops the run (exit 3)", child.returncode == 3,
          f"{child.returncode}\n{output[-800:]}{errors.decode('utf-8', 'replace')}")
    check("... the program started again", "啟動 " + program.name in output, output[-800:])
    check("... on its old release", program.state() == "old", program.state())


def main():
    rng = random.Random(SEED)
    print(f"seed {SEED}, {ROUNDS} rounds of each kind")
    with tempfile.TemporaryDirectory(prefix="tide-whole-") as work:
        program = Program(work, rng)
        seen = broken_transfers(program, rng)
        print(f"broken transfers: {ROUNDS} runs, {seen['old']} kept the old release, "
              f"{seen['new']} installed the new one, {ROUNDS - seen['old'] - seen['new']} "
              "ended otherwise")
        seen, kills, window, whole_run = killed_passes(program, rng)
        print(f"killed runs: {kills['pass']} of {(ROUNDS + 1) // 2} killed within the move pass "
              f"({window * 1000:.1f} ms), {kills['run']} of {ROUNDS // 2} at a random moment "
              f"of the run ({whole_run * 1000:.0f} ms); after the next run "
              f"{seen['old']} were old, {seen['new']} new, "
              f"{ROUNDS - seen['old'] - seen['new']} otherwise")
        check("some kills landed while the pass ran", kills["pass"] > 0)
        signal_and_drop(program)
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

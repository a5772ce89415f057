"""Helpers for the tests that drive the Windows programs under wine from
the Linux side: paths as wine names them, runs with code page 950."""
import atexit
import filecmp
import hashlib
import os
import shutil
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_RUN = os.path.join(REPO, "scripts", "wine-run.sh")
CP = "cp950"


def winpath(path):
    """The wine name of a Linux path (drive Z: is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_exe(exe, *args, env=None, timeout=300):
    """Runs a Windows program under wine; output stays bytes."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    # Output through files, not pipes: under wine a program the run starts
    # (the updated program) inherits the standard handles and would hold a
    # pipe open until it ends.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run([WINE_RUN, exe, *args], stdout=out, stderr=err, env=full_env,
                              timeout=timeout)
        out.seek(0)
        err.seek(0)
        done.stdout, done.stderr = out.read(), err.read()
    return done


def start_exe(exe, *args):
    return subprocess.Popen([WINE_RUN, exe, *args], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def md5_hex(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest().upper()


def expected_list(folder, leave_out=()):
    """The AuditList of `folder` (a Linux path), as a Windows program on a
    code page 950 machine writes it: wine paths, CP950 bytes by Python's own
    codec, sub-folders where met, entries in the file system's order."""
    out = b""
    with os.scandir(folder) as entries:
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                out += expected_list(entry.path, leave_out)
            elif entry.name not in leave_out:
                line = winpath(entry.path) + "\t" + md5_hex(entry.path) + "\r\n"
                out += line.encode(CP)
    return out


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


class Checks:
    def __init__(self):
        self.failures = []
        self.finished = False
        # A driver that stops on an exception still shows what failed
        # before it (the exit status and output of the run that went wrong).
        atexit.register(self._unfinished)

    def _unfinished(self):
        if not self.finished:
            for failure in self.failures:
                print("FAIL", failure)

    def equal(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}:\n  got  {got!r}\n  want {want!r}")

    def true(self, what, value):
        if not value:
            self.failures.append(what)

    def finish(self):
        self.finished = True
        for failure in self.failures:
            print("FAIL", failure)
        if self.failures:
            raise SystemExit(1)
        print("all checks passed")


def make_version(folder, n, sample):
    """Version `n` of a sample release in `folder`: `sample` (a Windows
    program) as 功能.exe, told apart by trailing bytes, and data files whose
    names hold CP950 characters with a "\\" second byte."""
    with open(sample, "rb") as f:
        program = f.read()
    # Trailing bytes after the image: the program still runs, the versions differ.
    write(os.path.join(folder, "功能.exe"), program + b"version %d" % n)
    write(os.path.join(folder, "說明", "許功蓋.txt"), ("第 %d 版" % n).encode(CP))
    write(os.path.join(folder, "lib", "core.bin"), os.urandom(150000 * n))
    write(os.path.join(folder, "license.txt"), b"unchanged\r\n")
    if n >= 2:
        write(os.path.join(folder, "功", "新.dll"), b"new in version 2")


def tree(folder):
    """Relative path -> full path of every file under `folder`."""
    return {os.path.relpath(os.path.join(here, name), folder): os.path.join(here, name)
            for here, _, files in os.walk(folder) for name in files}


def same_tree(a, b):
    ta, tb = tree(a), tree(b)
    return ta.keys() == tb.keys() and all(
        filecmp.cmp(ta[k], tb[k], shallow=False) for k in ta)


def starts(log):
    """The sizes the sample program noted, one per start."""
    try:
        with open(log, "rb") as f:
            return f.read().decode().split()[1::2]
    except FileNotFoundError:
        return []


def wait_for(condition, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return False


def copy_program(exe, folder):
    """Copies a Windows program into `folder` with the DLLs beside it (the
    libgcrypt ones), without which it does not start."""
    os.makedirs(folder, exist_ok=True)
    shutil.copy(exe, folder)
    here = os.path.dirname(exe)
    for name in os.listdir(here):
        if name.lower().endswith(".dll"):
            shutil.copy(os.path.join(here, name), folder)


def start_ftp_server(root, user, password):
    """pyftpdlib on a free loopback port, serving `root` and keeping names as
    the bytes it is sent; it stops when its stdin is closed. Returns the
    process and its "127.0.0.1:PORT"."""
    server = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(REPO, "scripts", "ftp_server.py"), "--root", root,
         "--user", user, "--password", password, "--exit-on-stdin-eof"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    return server, "127.0.0.1:%d" % int(server.stdout.readline())

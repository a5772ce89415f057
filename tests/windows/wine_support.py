"""Helpers for the tests that drive the Windows programs under wine from
the Linux side: paths as wine names them, runs with code page 950."""
import hashlib
import os
import subprocess
import tempfile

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

    def equal(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}:\n  got  {got!r}\n  want {want!r}")

    def true(self, what, value):
        if not value:
            self.failures.append(what)

    def finish(self):
        for failure in self.failures:
            print("FAIL", failure)
        if self.failures:
            raise SystemExit(1)
        print("all checks passed")

#!/usr/bin/python3
"""Runs the real `tide audit` on a prepared tree and compares its output,
byte for byte, with an AuditList built here by hashlib in readdir order."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

TIDE = sys.argv[1]
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}:\n  got  {got!r}\n  want {want!r}")


def expected_list(folder, leave_out):
    """bytes folder ending in b'/'; readdir order, sub-folders where met."""
    out = b""
    with os.scandir(folder) as entries:
        for entry in entries:
            path = folder + entry.name
            if entry.is_dir(follow_symlinks=True):
                if not entry.is_symlink():
                    out += expected_list(path + b"/", leave_out)
                continue
            if entry.name in leave_out:
                continue
            with open(path, "rb") as f:
                digest = hashlib.md5(f.read()).hexdigest().upper().encode()
            out += path + b"\t" + digest + b"\r\n"
    return out


def write(root, relative, content):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def run(*args, **kwargs):
    return subprocess.run([TIDE, "audit", *args], capture_output=True, **kwargs)


def as_nobody():
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)


with tempfile.TemporaryDirectory(prefix="tide_audit_") as tmp:
    tmp = os.fsencode(tmp)
    prog = os.path.join(tmp, b"Prog")
    leave_out = [b"PROG.MD5", b"user.cfg", "名單.txt".encode()]
    names = [b"prog", b"PROG.MD5", b"prog.md5", b"user.cfg", b".hidden", b"empty",
             "名單.txt".encode(), "ü-日本.bin".encode(), b"raw\xff\xfename",
             b"sub/a.dll", b"sub/user.cfg", b"sub/.cache/x", b"sub/deep/er/PROG.MD5",
             b"sub/deep/er/y", "sub/名單.txt".encode(), "資料/z".encode(), b"with space/a b"]
    for i, name in enumerate(names):
        content = b"" if name.endswith(b"empty") else os.urandom(i * 997 + (1 << 20) * (i % 3))
        write(prog, name, content)
    for i in range(60):  # enough entries that readdir order is not creation order
        write(prog, b"many/f%02d" % i, b"%d" % i)
    os.makedirs(os.path.join(prog, b"hollow/inner"))
    os.symlink(os.path.join(prog, b"sub"), os.path.join(prog, b"dirlink"))
    os.symlink(os.path.join(prog, b"prog"), os.path.join(prog, b"filelink"))

    args = [os.fsdecode(prog)]
    for name in leave_out:
        args += ["--leave-out", os.fsdecode(name)]
    result = run(*args)
    check("exit status", result.returncode, 0)
    check("stderr", result.stderr, b"")
    want = expected_list(prog + b"/", leave_out)
    check("list", result.stdout, want)
    check("line count", want.count(b"\n"), 72)
    check("with trailing separator", run(*([args[0] + "/"] + args[1:])).stdout, want)
    check("nothing left out", run(args[0]).stdout, expected_list(prog + b"/", []))

    result = run("--help")
    check("--help status", result.returncode, 0)
    check("--help text", b"--leave-out NAME" in result.stdout, True)

    result = run(os.fsdecode(os.path.join(tmp, b"missing")))
    check("missing folder status", result.returncode, 2)
    check("missing folder stdout", result.stdout, b"")
    check("missing folder message", b"missing" in result.stderr, True)
    check("no folder status", run().returncode, 2)

    # An unreadable file: the lines before it, then the error, status 1.
    locked_tree = os.path.join(tmp, b"Locked")
    for i in range(30):
        write(locked_tree, b"f%02d" % i, os.urandom(5000 + i))
    locked = os.path.join(locked_tree, b"f13")
    os.chmod(locked, 0)
    for path in (tmp, locked_tree):
        os.chmod(path, 0o755)
    full = expected_list(locked_tree + b"/", [])
    want = full[:full.index(locked + b"\t")]
    result = run(os.fsdecode(locked_tree), preexec_fn=as_nobody)
    check("unreadable status", result.returncode, 1)
    check("unreadable stdout", result.stdout, want)
    check("unreadable names the file", locked in result.stderr, True)

    # A folder that cannot be listed: the rest is listed, the folder named on
    # standard error, status 1.
    shut_tree = os.path.join(tmp, b"Shut")
    write(shut_tree, b"a", b"a")
    write(shut_tree, b"shut/hidden", b"h")
    os.chmod(shut_tree, 0o755)
    os.chmod(os.path.join(shut_tree, b"a"), 0o644)
    os.chmod(os.path.join(shut_tree, b"shut"), 0)
    result = run(os.fsdecode(shut_tree), preexec_fn=as_nobody)
    check("unlisted folder status", result.returncode, 1)
    check("unlisted folder stdout", result.stdout,
          shut_tree + b"/a\t" + hashlib.md5(b"a").hexdigest().upper().encode() + b"\r\n")
    check("unlisted folder named", result.stderr.startswith(
        b"tide audit: cannot list folder '" + shut_tree + b"/shut/': "), True)

    # The hashing threads follow the processors taskset gives, not the
    # machine's core count. A list longer than the pipe holds keeps the
    # audit waiting on its output after its threads have all started: the
    # first byte read means the pool is complete, with nothing timed.
    wide = os.path.join(tmp, b"Wide")
    os.makedirs(wide)
    for i in range(2000):
        open(os.path.join(wide, b"%04d-" % i + b"n" * 120), "wb").close()
    usable = sorted(os.sched_getaffinity(0))

    def threads_under(cpus):
        child = subprocess.Popen(["taskset", "-c", ",".join(map(str, cpus)), TIDE, "audit",
                                  os.fsdecode(wide)], stdout=subprocess.PIPE)
        first = child.stdout.read(1)
        with open(f"/proc/{child.pid}/status") as status:
            count = next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
        rest = first + child.stdout.read()
        check(f"taskset {cpus} status", child.wait(), 0)
        check(f"taskset {cpus} lines", rest.count(b"\n"), 2000)
        return count

    one = threads_under(usable[:1])
    check("threads on one processor (the walk's and one hashing thread)", one, 2)
    if len(usable) >= 3:
        # A CPU quota (a container's) may allow fewer than three: then all
        # of them give as many threads as three do.
        every = threads_under(usable)
        check("threads on three processors", threads_under(usable[:3]), min(one + 2, every))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("tide audit: all checks passed")

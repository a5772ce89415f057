#!/usr/bin/python3
"""tide.exe audit under wine with code page 950, on a folder whose names
hold characters with a "\\" (0x5C) second byte in CP950 (功 A5 5C, 許 B3 5C,
蓋 BB 5C): its AuditList must equal, byte for byte, the list written here
with Python's cp950 codec. A name CP950 cannot hold is refused, never
written as "?"."""
import sys
import tempfile
import os

from wine_support import Checks, expected_list, run_exe, winpath, write, CP

TIDE = sys.argv[1]
checks = Checks()

with tempfile.TemporaryDirectory(prefix="tide_cp950_") as tmp:
    prog = os.path.join(tmp, "程式功")
    for name, content in [("功能.exe", b"MZ program"), ("說明/許功蓋.txt", "說明".encode(CP)),
                          ("說明/sub/empty.txt", b""), ("a.dll", b"a"), ("PROG.MD5", b"left out"),
                          ("功/功.bin", bytes(range(256)) * 300)]:
        write(os.path.join(prog, name), content)

    done = run_exe(TIDE, "audit", winpath(prog), "--leave-out", "PROG.MD5")
    checks.equal("exit status", done.returncode, 0)
    checks.equal("stderr", done.stderr, b"")
    want = expected_list(prog, leave_out=("PROG.MD5",))
    # Every line byte for byte; the order of entries within a folder is the
    # file system's as wine reports it, which need not be readdir's.
    checks.equal("AuditList lines", sorted(done.stdout.split(b"\r\n")),
                 sorted(want.split(b"\r\n")))
    checks.true("lines end in CR LF", done.stdout.endswith(b"\r\n"))
    checks.true("the 0x5C second bytes are there", b"\xa5\\" in done.stdout)

    # U+D55C (Hangul) has no CP950 form: the walk stops at it, naming it.
    write(os.path.join(tmp, "other", "한.txt"), b"k")
    done = run_exe(TIDE, "audit", winpath(os.path.join(tmp, "other")))
    checks.equal("unholdable name: exit status", done.returncode, 1)
    checks.true("unholdable name: no '?' written", b"?" not in done.stdout)
    checks.true("unholdable name: the message says why: %r" % done.stderr,
                b"code page 950" in done.stderr)

checks.finish()

#!/usr/bin/python3
"""Patches and compressed copies under wine with code page 950: tide.exe
publish releases two versions of a program whose folder and file names hold
CP950 characters (some with a "\\" second byte) to pyftpdlib, an install of
the first is brought up to the second by tide.exe update --report, and each
file's way is proven by the bytes that travelled: the slot received the
list, the index and, for each file, exactly its patch, its compressed copy
or itself as the server holds them. Then the patches are taken off the
server (their files fall through to the copies), and a slot with
deltas_0=0 fetches only the files themselves.

usage: deltas_test.py TIDE_EXE SAMPLE_PROGRAM_EXE"""
import json
import os
import random
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

from wine_support import (CP, Checks, run_exe, same_tree, start_ftp_server, winpath, write)

TIDE, SAMPLE = sys.argv[1], sys.argv[2]
checks = Checks()
T0 = time.time()


def step(what):
    print("%6.1f s  %s" % (time.time() - T0, what), flush=True)


def text(lines, word):
    return "".join("%s 第 %d 行\r\n" % (word, i) for i in range(lines)).encode(CP)


def make_version(folder, n):
    """Version `n`: the main program, a text that grows (a patch), a large
    file edited in a few places (a patch), a file new in version 2 (its
    compressed copy), and noise that no codec shrinks (the file itself)."""
    rng = random.Random(1)
    big = bytes(rng.getrandbits(8) for _ in range(300000)) + text(30000, "程式")
    with open(SAMPLE, "rb") as f:
        write(os.path.join(folder, "功能.exe"), f.read())
    write(os.path.join(folder, "說明", "許功蓋.txt"),
          text(3000, "說明") + (b"" if n == 1 else "第二版\r\n".encode(CP)))
    if n == 2:
        big = big[:1000] + b"edited" + big[1006:200000] + os.urandom(2000) + big[200000:]
        write(os.path.join(folder, "功", "新.txt"), text(4000, "新"))
    write(os.path.join(folder, "功", "大.bin"), big)
    write(os.path.join(folder, "lib", "noise.bin"), random.Random(10 + n).randbytes(80000))


tmp = tempfile.mkdtemp(prefix="tide_wine_deltas_")
server = None
apps = os.path.join(tmp, "apps")
try:
    program = os.path.join(apps, "程式功")
    root = os.path.join(tmp, "ftp-root")
    os.makedirs(root)
    user, password = "pull", secrets.token_hex(8)
    server, host = start_ftp_server(root, user, password)

    for n in (1, 2):
        step("publish version %d" % n)
        shutil.rmtree(program, ignore_errors=True)
        make_version(program, n)
        done = run_exe(TIDE, "publish", "--host", host, "--user", user,
                       winpath(os.path.join(program, "功能.exe")),
                       env={"TIDE_FTP_PASSWORD": password})
        checks.equal("publish %d: exit status (stdout %s stderr %r)" % (
            n, done.stdout.decode(CP, "replace"), done.stderr), done.returncode, 0)
    release = os.path.join(tmp, "release")
    shutil.copytree(program, release)
    remote = os.path.join(os.fsencode(root), "程式功".encode(CP))
    deltas = os.path.join(remote, b".tide~d")
    checks.true("the delta folder is on the server", os.path.isdir(deltas))
    list_name = "功能.MD5".encode(CP)
    with open(os.path.join(deltas, list_name), "rb") as f:
        index = f.read()
    saved = os.path.join(tmp, "saved-deltas")
    shutil.copytree(deltas, os.fsencode(saved))

    updater = os.path.join(tmp, "updater")
    report = os.path.join(tmp, "report.json")

    def update(extra=""):
        shutil.rmtree(program)
        make_version(program, 1)
        ini = "\r\n".join([
            "[SETUPS]", "download_try_count=2", "", "[Tide_Pull]",
            "install_directory_0=" + winpath(program) + "\\", "program_name_0=功能.exe",
            "check_file_0=功能.MD5", "ftp_server_0=" + host,
            "ftp_user_0=" + user, "ftp_password_0=" + password, extra, ""])
        write(os.path.join(updater, "TIDE_PULL.INI"), ini.encode(CP))
        done = run_exe(TIDE, "update", "--ini", winpath(os.path.join(updater, "TIDE_PULL.INI")),
                       "--report", winpath(report))
        out = done.stdout.decode(CP, "replace")
        checks.equal("update: exit status (stdout %s, stderr %r)" % (out, done.stderr),
                     done.returncode, 0)
        checks.true("install equals the release", same_tree(program, release))
        with open(report, encoding="utf-8") as f:
            slot = json.load(f)["slots"][0]
        return slot, {f["name"].split("\\", 2)[2]: f for f in slot["updated"]}

    def blob_sizes(suffix):
        return sorted(os.path.getsize(os.path.join(deltas, name))
                      for name in os.listdir(deltas) if name.endswith(suffix))

    step("update through patches, a copy and a file")
    slot, files = update()
    ways = {name: f["way"] for name, f in files.items()}
    checks.equal("each file's way", ways, {
        "說明\\許功蓋.txt": "patch", "功\\大.bin": "patch", "功\\新.txt": "copy",
        "lib\\noise.bin": "file"})
    patches = sorted(f["bytes"] for f in files.values() if f["way"] == "patch")
    checks.equal("the patches' bytes are the server's patches", patches, blob_sizes(b".zsp"))
    copy = files["功\\新.txt"]["bytes"]
    checks.true("the copy's bytes are a copy on the server", copy in blob_sizes(b".zst"))
    checks.equal("the file's bytes are its size", files["lib\\noise.bin"]["bytes"], 80000)
    list_size = os.path.getsize(os.path.join(remote, list_name))
    checks.equal("the slot received the list, the index and those bytes", slot["bytes"],
                 list_size + len(index) + sum(f["bytes"] for f in files.values()))
    whole = sum(os.path.getsize(os.path.join(release, name.replace("\\", "/")))
                for name in files)
    print("bytes on the wire: %d with patches, %d for the changed files themselves"
          % (slot["bytes"], whole + list_size))

    step("patches gone: the copies")
    for name in os.listdir(deltas):
        if name.endswith(b".zsp"):
            os.remove(os.path.join(deltas, name))
    slot, files = update()
    checks.equal("each file's way", {name: f["way"] for name, f in files.items()}, {
        "說明\\許功蓋.txt": "copy", "功\\大.bin": "copy", "功\\新.txt": "copy",
        "lib\\noise.bin": "file"})

    step("deltas_0=0: the files themselves")
    shutil.rmtree(deltas)
    shutil.copytree(os.fsencode(saved), deltas)
    slot, files = update("deltas_0=0")
    checks.equal("each file's way", {f["way"] for f in files.values()}, {"file"})
    checks.equal("the slot received the list and the files", slot["bytes"], list_size + whole)
    step("cleanup")
finally:
    write(os.path.join(apps, "stop"), b"")
    if server is not None:
        server.stdin.close()
        server.wait(timeout=30)
    time.sleep(1)
    shutil.rmtree(tmp, ignore_errors=True)

checks.finish()

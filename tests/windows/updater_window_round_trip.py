#!/usr/bin/python3
"""The real TIDE_PULL.exe window under wine with code page 950 (on an X
display): a release whose names hold CP950 characters with a "\\" second
byte is published to pyftpdlib, an older install of it runs, and
TIDE_PULL.exe, beside a TIDE_PULL.INI written in CP950 bytes, ends it,
brings the install to the release, starts it again and closes by itself.

usage: updater_window_round_trip.py TIDE_EXE TIDE_PULL_EXE SAMPLE_PROGRAM_EXE"""
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

from wine_support import (CP, Checks, copy_program, make_version, run_exe, same_tree, start_exe,
                          start_ftp_server, starts, tree, wait_for, winpath, write)

TIDE, TIDE_PULL, SAMPLE = sys.argv[1:4]
checks = Checks()


tmp = tempfile.mkdtemp(prefix="tide_wine_window_")
server = None
old_program = None
apps = os.path.join(tmp, "apps")
try:
    program = os.path.join(apps, "程式功")
    release = os.path.join(tmp, "release")
    root = os.path.join(tmp, "ftp-root")
    os.makedirs(root)
    user, password = "pull", secrets.token_hex(8)
    server, host = start_ftp_server(root, user, password)

    make_version(program, 2, SAMPLE)
    shutil.copytree(program, release)
    done = run_exe(TIDE, "publish", "--host", host, "--user", user,
                   winpath(os.path.join(program, "功能.exe")),
                   env={"TIDE_FTP_PASSWORD": password})
    checks.equal("publish: exit status", done.returncode, 0)

    shutil.rmtree(program)
    make_version(program, 1, SAMPLE)
    log = os.path.join(apps, "started.log")
    old_program = start_exe(winpath(os.path.join(program, "功能.exe")))
    checks.true("the old version started", wait_for(lambda: len(starts(log)) == 1))

    updater = os.path.join(tmp, "updater")
    os.makedirs(updater)
    copy_program(TIDE_PULL, updater)
    ini = "\r\n".join([
        "[SETUPS]", "process_ok_wait=500", "download_try_count=3", "", "[Tide_Pull]",
        "install_directory_0=" + winpath(program) + "\\", "program_name_0=功能.exe",
        "check_file_0=功能.MD5", "ftp_server_0=" + host,
        "ftp_user_0=" + user, "ftp_password_0=" + password, ""])
    write(os.path.join(updater, "TIDE_PULL.INI"), ini.encode(CP))
    # The window runs once and closes by itself; exit status 0.
    done = run_exe(os.path.join(updater, "TIDE_PULL.exe"), timeout=180)
    checks.equal("TIDE_PULL.exe exit status (stderr %r)" % done.stderr[-500:],
                 done.returncode, 0)

    checks.true("install equals the release", same_tree(program, release))
    checks.true("no list file left in the install",
                not any(name.endswith(".MD5") for name in tree(program)))
    checks.true("the old version was ended", wait_for(lambda: old_program.poll() is not None, 30))
    checks.true("the new version was started: %r" % starts(log),
                wait_for(lambda: len(starts(log)) == 2))
    checks.equal("started versions", starts(log)[1:],
                 [str(os.path.getsize(os.path.join(release, "功能.exe")))])
finally:
    write(os.path.join(apps, "stop"), b"")
    if old_program is not None:
        try:
            old_program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            old_program.kill()
    if server is not None:
        server.stdin.close()
        server.wait(timeout=30)
    time.sleep(1)
    shutil.rmtree(tmp, ignore_errors=True)

checks.finish()

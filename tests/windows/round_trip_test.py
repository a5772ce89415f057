#!/usr/bin/python3
"""The whole system once over under wine with code page 950: tide.exe
publish releases a program whose names hold CP950 characters with a "\\"
second byte to pyftpdlib (which keeps names as the bytes it gets), an older
install of it runs, and tide.exe update, configured by a TIDE_PULL.INI
written in CP950 bytes, ends it, brings the install to the release and
starts it again.

usage: round_trip_test.py TIDE_EXE SAMPLE_PROGRAM_EXE"""
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

from wine_support import (CP, Checks, expected_list, make_version, run_exe, same_tree,
                          start_exe, start_ftp_server, starts, wait_for, winpath, write)

TIDE, SAMPLE = sys.argv[1], sys.argv[2]
checks = Checks()


T0 = time.time()


def step(what):
    print("%6.1f s  %s" % (time.time() - T0, what), flush=True)


tmp = tempfile.mkdtemp(prefix="tide_wine_round_trip_")
server = None
old_program = None
apps = os.path.join(tmp, "apps")
try:
    program = os.path.join(apps, "程式功")  # the install path, the same on both sides
    release = os.path.join(tmp, "release")
    root = os.path.join(tmp, "ftp-root")
    os.makedirs(root)
    user, password = "pull", secrets.token_hex(8)

    server, host = start_ftp_server(root, user, password)

    step('publish version 2')
    make_version(program, 2, SAMPLE)
    shutil.copytree(program, release)
    done = run_exe(TIDE, "publish", "--host", host, "--user", user, "--tries", "3",
                   winpath(os.path.join(program, "功能.exe")),
                   env={"TIDE_FTP_PASSWORD": password})
    checks.equal("publish: exit status (stdout %s stderr %r)" % (done.stdout.decode(CP, "replace"), done.stderr), done.returncode, 0)

    step('check the remote tree')
    # The server keeps the names as the bytes it was sent: CP950.
    remote = os.path.join(os.fsencode(root), "程式功".encode(CP))
    checks.true("remote folder named in CP950 bytes: %r" % os.listdir(os.fsencode(root)),
                os.path.isdir(remote))
    checks.true("remote file named in CP950 bytes",
                os.path.isfile(os.path.join(remote, "說明".encode(CP), "許功蓋.txt".encode(CP))))
    with open(os.path.join(remote, "功能.MD5".encode(CP)), "rb") as f:
        published = f.read()
    checks.equal("published AuditList lines",
                 sorted(published.split(b"\r\n")), sorted(expected_list(program).split(b"\r\n")))

    step('start the older install')
    # The older install, running.
    shutil.rmtree(program)
    make_version(program, 1, SAMPLE)
    log = os.path.join(apps, "started.log")
    old_program = start_exe(winpath(os.path.join(program, "功能.exe")))
    checks.true("the old version started", wait_for(lambda: len(starts(log)) == 1))

    updater = os.path.join(tmp, "updater")
    ini = "\r\n".join([
        "[SETUPS]", "must_have_dir_file=1", "process_ok_wait=0", "ftp_U_or_W=1",
        "download_try_count=3", "", "[Tide_Pull]",
        "install_directory_0=" + winpath(program) + "\\", "program_name_0=功能.exe",
        "check_file_0=功能.MD5", "skip_file_0=", "ftp_server_0=" + host,
        "ftp_user_0=" + user, "ftp_password_0=" + password, ""])
    write(os.path.join(updater, "TIDE_PULL.INI"), ini.encode(CP))
    step('update')
    done = run_exe(TIDE, "update", "--ini", winpath(os.path.join(updater, "TIDE_PULL.INI")))
    out = done.stdout.decode(CP, errors="replace")
    checks.equal("update: exit status (stdout %s, stderr %r)" % (out, done.stderr),
                 done.returncode, 0)
    checks.true("update log names the program in CP950: %s" % out,
                "終止 功能.exe 執行中 ..." in out and "啟動 功能.exe 執行中 ..." in out)

    step('check the install')
    checks.true("install equals the release", same_tree(program, release))
    checks.true("the old version was ended", wait_for(lambda: old_program.poll() is not None, 30))
    checks.true("the new version was started: %r" % starts(log),
                wait_for(lambda: len(starts(log)) == 2))
    new_size = str(os.path.getsize(os.path.join(release, "功能.exe")))
    checks.equal("started versions", starts(log)[1:], [new_size])

    step('update once more')
    # Once more: nothing to do.
    done = run_exe(TIDE, "update", "--ini", winpath(os.path.join(updater, "TIDE_PULL.INI")))
    checks.true("second update finds the signatures equal",
                "簽章吻合,無需更新 ...".encode(CP) in done.stdout and done.returncode == 0)
    step("cleanup")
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
    time.sleep(1)  # the restarted program sees "stop" and ends
    shutil.rmtree(tmp, ignore_errors=True)

checks.finish()

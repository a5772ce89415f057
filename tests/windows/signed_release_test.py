#!/usr/bin/python3
"""Signed releases under wine with code page 950, every path holding CP950
characters with a "\\" second byte: tide.exe keygen makes the key pair,
tide.exe publish --sign-key signs a release on pyftpdlib, tide.exe verify
checks the release folder, and tide.exe update, whose CP950 TIDE_PULL.INI
names the public key, refuses a release changed on the server, keeps back
the release while it is staged at 0 % (tide.exe rollout), and installs it
once tide.exe rollout raises the share to 100.

usage: signed_release_test.py TIDE_EXE SAMPLE_PROGRAM_EXE"""
import hashlib
import os
import secrets
import shutil
import stat
import sys
import tempfile
import time

from wine_support import (CP, Checks, make_version, run_exe, same_tree, start_ftp_server,
                          winpath, write)

TIDE, SAMPLE = sys.argv[1], sys.argv[2]
checks = Checks()


def text(done):
    return "stdout %s stderr %s" % (done.stdout.decode(CP, "replace"),
                                    done.stderr.decode(CP, "replace"))


tmp = tempfile.mkdtemp(prefix="tide_wine_signed_")
server = None
apps = os.path.join(tmp, "apps")
log = os.path.join(apps, "started.log")  # the sample program notes its starts here
try:
    root = os.path.join(tmp, "ftp-root")
    os.makedirs(root)
    user, password = "pull", secrets.token_hex(8)
    server, host = start_ftp_server(root, user, password)

    # The key pair, in a folder and under names the ANSI code page cannot
    # hold byte for byte as UTF-8.
    keys = os.path.join(tmp, "金鑰許")
    os.makedirs(keys)
    secret, public = os.path.join(keys, "許功蓋.key"), os.path.join(keys, "許功蓋.pub")
    made = run_exe(TIDE, "keygen", "--secret-key", winpath(secret), "--public-key", winpath(public))
    checks.equal("keygen: exit status (%s)" % text(made), made.returncode, 0)
    with open(public, "rb") as f:
        key_text = f.read().decode("ascii").strip()
    with open(secret, "rb") as f:
        secret_bytes = f.read()
    checks.true("keygen prints the public key: %s" % text(made), key_text.encode() in made.stdout)
    checks.true("secret key file holds a secret key", secret_bytes.startswith(b"ed25519-secret:"))
    mode = stat.S_IMODE(os.stat(secret).st_mode)
    checks.true("secret key file is the owner's only (mode %o)" % mode, mode & 0o077 == 0)
    again = run_exe(TIDE, "keygen", "--secret-key", winpath(secret), "--public-key", winpath(public))
    checks.equal("keygen again: exit status (%s)" % text(again), again.returncode, 1)
    checks.true("keygen again says why: %s" % text(again), b"will not overwrite" in again.stderr)
    with open(secret, "rb") as f:
        checks.equal("keygen again leaves the secret key", f.read(), secret_bytes)

    program = os.path.join(apps, "程式功")
    release = os.path.join(tmp, "release")
    make_version(program, 2, SAMPLE)
    shutil.copytree(program, release)
    done = run_exe(TIDE, "publish", "--host", host, "--user", user, "--tries", "3",
                   "--sign-key", winpath(secret), "--rollout", "0", "--expires", "30",
                   winpath(os.path.join(program, "功能.exe")),
                   env={"TIDE_FTP_PASSWORD": password})
    checks.equal("publish --sign-key: exit status (%s)" % text(done), done.returncode, 0)
    remote = os.path.join(os.fsencode(root), "程式功".encode(CP))
    remote_list = os.path.join(remote, "功能.MD5".encode(CP))
    remote_sig = remote_list + b".sig"
    checks.true("the .sig is on the server beside the list", os.path.isfile(remote_sig))

    # The operator checks the release folder against the list and .sig as
    # the server holds them.
    check = os.path.join(tmp, "核對許")
    os.makedirs(check)
    shutil.copy(remote_list, os.path.join(check, "功能.MD5"))
    shutil.copy(remote_sig, os.path.join(check, "功能.MD5.sig"))
    verify = ["verify", winpath(program), "--public-key", winpath(public),
              "--signature", winpath(os.path.join(check, "功能.MD5.sig"))]
    done = run_exe(TIDE, *verify)
    checks.equal("verify: exit status (%s)" % text(done), done.returncode, 0)
    checks.true("verify: every file matches: %s" % text(done),
                b"signature verified" in done.stdout and b"0 do not match" in done.stdout)
    checks.true("verify tells the staged terms: %s" % text(done),
                b"rollout 0%, expires " in done.stdout)
    write(os.path.join(program, "lib", "core.bin"), b"changed by hand")
    done = run_exe(TIDE, *verify)
    checks.equal("verify of a changed folder: exit status (%s)" % text(done), done.returncode, 1)
    checks.true("verify names the changed file: %s" % text(done),
                b"core.bin differs" in done.stdout)

    # The older install, and an updater configured in CP950 with the key.
    shutil.rmtree(program)
    make_version(program, 1, SAMPLE)
    old = os.path.join(tmp, "old")
    shutil.copytree(program, old)
    ini = os.path.join(tmp, "updater", "TIDE_PULL.INI")
    write(ini, "\r\n".join([
        "[SETUPS]", "must_have_dir_file=1", "process_ok_wait=0", "ftp_U_or_W=1",
        "download_try_count=3", "", "[Tide_Pull]",
        "install_directory_0=" + winpath(program) + "\\", "program_name_0=功能.exe",
        "check_file_0=功能.MD5", "skip_file_0=", "ftp_server_0=" + host,
        "ftp_user_0=" + user, "ftp_password_0=" + password,
        "public_key_0=" + key_text, ""]).encode(CP))

    with open(remote_list, "rb") as f:
        good_list = f.read()
    evil = b"evil bytes"
    core_path = (winpath(os.path.join(program, "lib", "core.bin")) + "\t").encode(CP)

    def forge_list_and_file():
        # The attacker replaces a file and re-makes the list with its MD5,
        # so the list alone would install it.
        lines = good_list.split(b"\r\n")
        forged = [core_path + hashlib.md5(evil).hexdigest().upper().encode() if l.startswith(core_path) else l
                  for l in lines]
        checks.true("the forged list differs", forged != lines)
        write(os.path.join(remote, b"lib", b"core.bin"), evil)
        write(remote_list, b"\r\n".join(forged))

    def remove_sig():
        os.rename(remote_sig, remote_sig + b".away")

    cases = [
        ("list and file replaced, the list re-made with matching MD5s", forge_list_and_file,
         "功能.MD5 稽核列表與數位簽章不符"),
        (".sig missing", remove_sig, "無法取得 功能.MD5.sig 數位簽章"),
    ]
    for threat, attack, want in cases:
        saved = {}
        for p in (remote_list, os.path.join(remote, b"lib", b"core.bin")):
            with open(p, "rb") as f:
                saved[p] = f.read()
        attack()
        done = run_exe(TIDE, "update", "--ini", winpath(ini))
        out = done.stdout.decode(CP, "replace")
        checks.equal("%s: exit status (%s)" % (threat, text(done)), done.returncode, 1)
        checks.true("%s: refusal logged: %s" % (threat, out), want in out)
        checks.true("%s: nothing installed" % threat, same_tree(program, old))
        checks.true("%s: the program was not started" % threat, not os.path.exists(log))
        for p, content in saved.items():
            write(p, content)
        if os.path.exists(remote_sig + b".away"):
            os.rename(remote_sig + b".away", remote_sig)

    # Staged at 0 %: kept back, the program started again, the install id
    # drawn beside the INI.
    done = run_exe(TIDE, "update", "--ini", winpath(ini))
    out = done.stdout.decode(CP, "replace")
    checks.equal("staged at 0 %%: exit status (%s)" % text(done), done.returncode, 0)
    checks.true("staged at 0 %%: the line that keeps it back: %s" % out,
                "功能.MD5 的發行尚未推送至此電腦 (推送比例 0%),保留已安裝的版本" in out)
    checks.true("staged at 0 %: nothing installed", same_tree(program, old))
    with open(os.path.join(tmp, "updater", "TIDE_PULL.ID"), "rb") as f:
        checks.true("the install id is kept beside the INI", f.read().startswith(b"tide-install-id "))

    # The share raised by tide.exe rollout, the .sig signed again through
    # CP950 names; the release installs.
    with open(remote_sig, "rb") as f:
        checks.true("the staged .sig is version 3", f.read().startswith(b"tide-signature 3\n"))
    done = run_exe(TIDE, "rollout", "--host", host, "--user", user, "--sign-key", winpath(secret),
                   "程式功", "功能.MD5", "100", env={"TIDE_FTP_PASSWORD": password})
    checks.equal("rollout 100: exit status (%s)" % text(done), done.returncode, 0)
    checks.true("rollout 100 says the terms: %s" % text(done), b"rollout 100%, expires " in done.stdout
                and b"expires never" not in done.stdout)
    done = run_exe(TIDE, "update", "--ini", winpath(ini))
    out = done.stdout.decode(CP, "replace")
    checks.equal("signed update: exit status (%s)" % text(done), done.returncode, 0)
    checks.true("signed update logs the verification: %s" % out,
                "取得 功能.MD5.sig 數位簽章" in out and "功能.MD5.sig 數位簽章驗證成功 (" in out)
    checks.true("install equals the release", same_tree(program, release))
finally:
    write(os.path.join(apps, "stop"), b"")  # the updated program, started, ends
    if server is not None:
        server.stdin.close()
        server.wait(timeout=30)
    time.sleep(1)
    shutil.rmtree(tmp, ignore_errors=True)

checks.finish()

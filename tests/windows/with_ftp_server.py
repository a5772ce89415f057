#!/usr/bin/python3
"""Runs a Windows test program under wine with a loopback pyftpdlib server
started here, on the Linux side (wine cannot report a Linux child's exit
status). The program finds the server in TIDE_TEST_FTP_HOST, _USER,
_PASSWORD and _ROOT (the server's root folder as wine names it).

usage: with_ftp_server.py PROGRAM.exe [ARGS]..."""
import os
import secrets
import shutil
import subprocess
import sys
import tempfile

from wine_support import REPO, WINE_RUN, winpath

root = tempfile.mkdtemp(prefix="tide_wine_ftp_")
user, password = "tide", secrets.token_hex(8)
server = subprocess.Popen(
    ["/usr/bin/python3", os.path.join(REPO, "scripts", "ftp_server.py"), "--root", root,
     "--user", user, "--password", password, "--exit-on-stdin-eof"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
try:
    port = int(server.stdout.readline())
    env = dict(os.environ, TIDE_TEST_FTP_HOST="127.0.0.1:%d" % port, TIDE_TEST_FTP_USER=user,
               TIDE_TEST_FTP_PASSWORD=password, TIDE_TEST_FTP_ROOT=winpath(root))
    status = subprocess.call([WINE_RUN, *sys.argv[1:]], env=env)
finally:
    server.stdin.close()
    server.wait(timeout=30)
    shutil.rmtree(root, ignore_errors=True)
sys.exit(status)

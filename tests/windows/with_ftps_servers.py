#!/usr/bin/python3
"""Runs the Windows FTP-over-TLS test program under wine against servers
started here on loopback: pyftpdlib requiring TLS with a self-signed
certificate made now by `openssl`, and a plain server that refuses AUTH TLS
and records every command it gets (a PASS there fails the run: the password
must never go out in clear). The program finds them in TIDE_TEST_FTPS_HOST,
_FINGERPRINT, _USER, _PASSWORD and TIDE_TEST_PLAIN_HOST.

usage: with_ftps_servers.py PROGRAM.exe [ARGS]..."""
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

from wine_support import REPO, WINE_RUN

OPENSSL = "/usr/bin/openssl"


def plain_server(listener, commands):
    """Greets, refuses AUTH TLS (and anything else), closes on QUIT or EOF."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.sendall(b"220 plain FTP only\r\n")
            reader = conn.makefile("rb")
            for line in reader:
                commands.append(line.decode("latin-1").rstrip("\r\n"))
                if line.upper().startswith(b"QUIT"):
                    conn.sendall(b"221 bye\r\n")
                    break
                conn.sendall(b"500 not understood\r\n")


work = tempfile.mkdtemp(prefix="tide_wine_ftps_")
root = os.path.join(work, "root")
os.mkdir(root)
cert, key = os.path.join(work, "self.pem"), os.path.join(work, "self.key")
subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
fingerprint = subprocess.run([OPENSSL, "x509", "-noout", "-fingerprint", "-sha256", "-in", cert],
                             check=True, capture_output=True, text=True).stdout.strip()

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
commands = []
threading.Thread(target=plain_server, args=(listener, commands), daemon=True).start()

user, password = "tide", secrets.token_hex(8)
server = subprocess.Popen(
    ["/usr/bin/python3", os.path.join(REPO, "scripts", "ftp_server.py"), "--root", root,
     "--user", user, "--password", password, "--tls-cert", cert, "--tls-key", key,
     "--exit-on-stdin-eof"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
try:
    port = int(server.stdout.readline())
    env = dict(os.environ, TIDE_TEST_FTPS_HOST="127.0.0.1:%d" % port,
               TIDE_TEST_FTPS_FINGERPRINT=fingerprint, TIDE_TEST_FTPS_USER=user,
               TIDE_TEST_FTPS_PASSWORD=password,
               TIDE_TEST_PLAIN_HOST="127.0.0.1:%d" % listener.getsockname()[1])
    status = subprocess.call([WINE_RUN, *sys.argv[1:]], env=env)
finally:
    server.stdin.close()
    server.wait(timeout=30)
    listener.close()
    shutil.rmtree(work, ignore_errors=True)
sent_in_clear = [c for c in commands if not c.upper().startswith(("AUTH", "QUIT"))]
if sent_in_clear:
    print("sent to the plain server:", sent_in_clear, file=sys.stderr)
    status = status or 1
if not commands:
    print("the plain server got no AUTH TLS", file=sys.stderr)
    status = status or 1
sys.exit(status)

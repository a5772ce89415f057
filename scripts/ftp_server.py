#!/usr/bin/python3
"""A loopback FTP server for tests and the demo (pyftpdlib).

Serves one login user whose home is --root on a free 127.0.0.1 port, prints
that port on stdout (one line) once it listens, and serves until it is killed
(or, with --exit-on-stdin-eof, until its stdin closes, so that it never
outlives the process that started it).

Run with Debian's interpreter: /usr/bin/python3 scripts/ftp_server.py ...
"""

import argparse
import logging
import os
import random
import resource
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib import handlers
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", required=True, help="the user's home folder")
    parser.add_argument("--user", required=True)
    secret = parser.add_mutually_exclusive_group(required=True)
    secret.add_argument("--password",
                        help="the password (visible to every user in ps)")
    secret.add_argument("--password-env", metavar="NAME",
                        help="take the password from environment variable NAME")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--masquerade", default=None,
                        help="address named in PASV replies (e.g. 127.0.0.2)")
    parser.add_argument("--no-rest", action="store_true",
                        help="refuse REST, like a server that cannot resume")
    parser.add_argument("--no-size", action="store_true",
                        help="refuse SIZE, like a server that gives no sizes")
    parser.add_argument("--tls-cert", default=None,
                        help="PEM certificate: require FTP over TLS (AUTH TLS, "
                             "PROT P) on control and data connections")
    parser.add_argument("--tls-key", default=None, help="PEM key of --tls-cert")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when stdin closes (the starter died)")
    parser.add_argument("--max-cons", type=int, default=256,
                        help="connections served at once (0: no limit)")
    parser.add_argument("--max-cons-per-ip", type=int, default=0,
                        help="control connections from one address at once "
                             "(0: no limit)")
    parser.add_argument("--cut-seed", type=int, default=None,
                        help="cut downloads at random points (tests of "
                             "broken transfers), from this seed")
    parser.add_argument("--cut-chance", type=float, default=0.2,
                        help="with --cut-seed: the share of downloads cut")
    parser.add_argument("--cut-max", type=int, default=65536,
                        help="with --cut-seed: a cut comes before this byte "
                             "(a shorter file may escape it)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    logging.basicConfig(level=logging.INFO if args.verbose else logging.ERROR,
                        stream=sys.stderr)

    password = args.password
    if args.password_env:
        password = os.environ.get(args.password_env)
        if not password:
            parser.error("environment variable %s is not set" % args.password_env)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, password, os.path.abspath(args.root),
                        perm="elradfmwMT")

    base = FTPHandler
    if args.tls_cert:
        from pyftpdlib.handlers import TLS_FTPHandler
        base = TLS_FTPHandler

    class Handler(base):
        def push(self, data):
            # Replies name paths too (MKD, CWD, PWD): send their bytes back
            # as they came, instead of failing on a name that is not UTF-8
            # (a Windows client sends its ANSI code page).
            handlers.asynchat.async_chat.push(
                self, data.encode("utf8", self.unicode_errors))

    if args.tls_cert:
        Handler.certfile = args.tls_cert
        Handler.keyfile = args.tls_key
        Handler.tls_control_required = True
        Handler.tls_data_required = True

    Handler.authorizer = authorizer
    # Names pass through as bytes instead of colliding after replacement.
    Handler.unicode_errors = "surrogateescape"
    # Tests try bad passwords; the default delay is 3 s.
    Handler.auth_failed_timeout = 0.1
    Handler.banner = "tide test server ready."
    if args.masquerade:
        Handler.masquerade_address = args.masquerade
    if args.no_rest:
        def ftp_REST(self, line):
            self.respond("502 REST not supported.")
        Handler.ftp_REST = ftp_REST
    if args.no_size:
        def ftp_SIZE(self, path):
            self.respond("502 SIZE not supported.")
        Handler.ftp_SIZE = ftp_SIZE

    if args.cut_seed is not None:
        chooser = random.Random(args.cut_seed)

        class CuttingDTPHandler(DTPHandler):
            # Where this transfer is cut: None until its first bytes, -1
            # for a transfer left whole.
            cut_at = None

            def use_sendfile(self):
                return False  # every byte passes through send()

            def send(self, data):
                if self.cut_at is None:
                    self.cut_at = (chooser.randrange(args.cut_max)
                                   if not self.receive and chooser.random() < args.cut_chance
                                   else -1)
                if self.cut_at < 0 or self.tot_bytes_sent + len(data) <= self.cut_at:
                    return DTPHandler.send(self, data)
                head = data[:self.cut_at - self.tot_bytes_sent]
                sent = DTPHandler.send(self, head) if head else 0
                # The connection drops, as a broken network leaves it.
                self._resp = ("426 Connection closed; transfer aborted.", logging.debug)
                self.close()
                return sent

        Handler.dtp_handler = CuttingDTPHandler

    # The accept queue holds a whole fleet that connects at once.
    server = FTPServer(("127.0.0.1", args.port), Handler,
                       backlog=1024)
    server.max_cons = args.max_cons
    server.max_cons_per_ip = args.max_cons_per_ip
    port = server.socket.getsockname()[1]
    # Each session may hold a data connection too: two descriptors a client.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def watch_stdin():
        # The parent closed our stdin or died: stop at once.
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except Exception:
            pass
        os._exit(0)

    if args.exit_on_stdin_eof:
        threading.Thread(target=watch_stdin, daemon=True).start()

    print(port, flush=True)
    try:
        server.serve_forever(handle_exit=True)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

"""What the Python tests of tide on a pseudo-terminal share: a pyftpdlib
server on loopback whose data connections stop for a while at set points
(a pause, a stall), a run of tide on a terminal that keeps the time of each
read, and the screen a terminal shows after the bytes it was sent."""
import logging
import fcntl
import os
import pty
import select
import signal
import struct
import subprocess
import termios
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import ThreadedFTPServer

USER, PASSWORD = "tide", "terminal-test-password"


class GappyServer:
    """pyftpdlib on 127.0.0.1 with a root folder. Each data connection moves
    `rate` bytes a second and stops, after each (at_bytes, seconds, kind) of
    `gaps`, for that long, in both directions. `gaps_made` lists (kind,
    begin, end) in time.monotonic() as the server made them."""

    def __init__(self, root, rate, gaps):
        logging.basicConfig(level=logging.ERROR)
        self.gaps_made = []
        made = self.gaps_made

        class Dtp(ThrottledDTPHandler):
            read_limit = rate
            write_limit = rate

            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                self.moved_total = 0
                self.gaps_left = list(gaps)

            def _moved(self, n):
                self.moved_total += n
                if self.gaps_left and self.moved_total >= self.gaps_left[0][0]:
                    _, seconds, kind = self.gaps_left.pop(0)
                    begin = time.monotonic()
                    made.append((kind, begin, begin + seconds))
                    self._cancel_throttler()
                    self.del_channel()
                    receiving = self.receive

                    def wake():
                        self.add_channel(events=self.ioloop.READ if receiving
                                         else self.ioloop.WRITE)

                    self._throttler = self.ioloop.call_later(
                        seconds, wake, _errback=self.handle_error)

            def send(self, data):
                sent = super().send(data)
                self._moved(sent)
                return sent

            def recv(self, buffer_size):
                chunk = super().recv(buffer_size)
                self._moved(len(chunk))
                return chunk

        authorizer = DummyAuthorizer()
        authorizer.add_user(USER, PASSWORD, root, perm="elradfmwMT")

        class Handler(FTPHandler):
            pass

        Handler.authorizer = authorizer
        Handler.dtp_handler = Dtp
        Handler.use_sendfile = False  # sendfile would bypass the gaps
        # A loop of its own: closing a server closes its loop, and the next
        # server of the test must not get that one.
        self.server = ThreadedFTPServer(("127.0.0.1", 0), Handler, ioloop=IOLoop())
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.host = "127.0.0.1:%d" % self.server.socket.getsockname()[1]

    def close(self):
        self.server.close_all()


def let_children_take_ctrl_c():
    """A test started in the background (`cmd &` in a script, nohup) ignores
    SIGINT, and a child inherits that: the Ctrl-C a test sends would be lost
    and the run would go on to its time limit. Python's own handler, unlike
    SIG_IGN, is reset to the default in a child. Call from the main thread."""
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def run_on_terminal(args, env=None, stdout_on_terminal=True, while_running=None,
                    limit=120):
    """Runs tide with stderr (and stdout, unless told) on a terminal.
    `while_running(child, chunks)` is called after each read. Returns
    (status, [(time, bytes)] read from the terminal, stdout bytes)."""
    let_children_take_ctrl_c()
    master, slave = pty.openpty()
    # Wide enough that no name is shortened.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    child = subprocess.Popen(args, stdin=subprocess.DEVNULL, env=env,
                             stdout=slave if stdout_on_terminal else subprocess.PIPE,
                             stderr=slave)
    os.close(slave)
    chunks, out = [], b""
    streams = [master] + ([child.stdout.fileno()] if child.stdout else [])
    deadline = time.monotonic() + limit
    while streams and time.monotonic() < deadline:
        ready, _, _ = select.select(streams, [], [], 0.2)
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:  # the terminal's last user closed it
                data = b""
            if not data:
                streams.remove(fd)
            elif fd == master:
                chunks.append((time.monotonic(), data))
            else:
                out += data
        if while_running:
            while_running(child, chunks)
    if streams:
        child.kill()
    os.close(master)
    return child.wait(), chunks, out


def play(screen):
    """The lines a terminal shows after `screen` (one cell per character)."""
    lines, line, column = [], [], 0
    for ch in screen.decode("utf-8", "replace"):
        if ch == "\r":
            column = 0
        elif ch == "\n":
            lines.append("".join(line).rstrip(" "))
            line, column = [], 0
        else:
            if column < len(line):
                line[column] = ch
            else:
                line.append(ch)
            column += 1
    if "".join(line).strip(" "):
        lines.append("".join(line).rstrip(" "))
    return lines


def write_installed_copy(tide, work, server_root, host, files, old_files):
    """A program published on the server at `host` (its folder "Prog" in
    `server_root`, holding `files`: {relative path: bytes}) and an installed
    copy under `work`/apps/Prog holding `old_files`, with TIDE_PULL.INI for
    it. Returns (install folder with its "/", INI path, program name)."""
    program = "tideterm%d.sh" % os.getpid()
    published = os.path.join(server_root, "Prog") + "/"
    install = os.path.join(work, "apps", "Prog") + "/"
    for root, content in ((published, files), (install, old_files)):
        for name, data in {program: b"#!/bin/sh\n", **content}.items():
            os.makedirs(os.path.dirname(root + name), exist_ok=True)
            with open(root + name, "wb") as f:
                f.write(data)
        os.chmod(root + program, 0o755)
    listing = subprocess.run([tide, "audit", published], capture_output=True,
                             check=True).stdout
    check_file = program.upper() + ".MD5"
    with open(published + check_file, "wb") as f:
        f.write(listing.replace(published.encode(), install.encode()))
    ini = os.path.join(work, "TIDE_PULL.INI")
    with open(ini, "w") as f:
        f.write("[SETUPS]\ndownload_try_count=1\n[Tide_Pull]\n"
                f"install_directory_0={install}\nprogram_name_0={program}\n"
                f"check_file_0={check_file}\nftp_server_0={host}\n"
                f"ftp_user_0={USER}\nftp_password_0={PASSWORD}\n")
    return install, ini, program


def tree(folder):
    """{relative path: bytes} of every file below `folder`."""
    out = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out

#!/usr/bin/python3
"""Two tide.exe update runs over one install folder under wine with code
page 950, the folder's name holding CP950 characters with a "\\" second
byte. The server (pyftpdlib on loopback) moves data slowly, so that the runs
overlap: one waits for the other, both end well, and the install is the
release with no working file left. While a run holds the folder, a
--no-wait run gives up at once with status 4 and leaves it alone.

usage: lock_wait_test.py TIDE_EXE SAMPLE_PROGRAM_EXE"""
import logging
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from pyftpdlib import handlers
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import ThreadedFTPServer

from wine_support import (CP, WINE_RUN, Checks, expected_list, make_version, same_tree,
                          winpath, write)

TIDE, SAMPLE = sys.argv[1], sys.argv[2]
RATE = 512 * 1024  # bytes a second on each data connection
BIG = 3 * 1024 * 1024  # about six seconds of transfer: the runs overlap
USER = "pull"
NAME = "程式功"  # the program folder, here and on the server
CHECK_FILE = "功能.MD5"


class SlowServer:
    """pyftpdlib on 127.0.0.1 whose data connections move RATE bytes a
    second, keeping names as the bytes it is sent (a Windows client sends
    its ANSI code page)."""

    def __init__(self, root, password):
        logging.basicConfig(level=logging.ERROR)
        authorizer = DummyAuthorizer()
        authorizer.add_user(USER, password, root, perm="elradfmwMT")

        class Dtp(ThrottledDTPHandler):
            read_limit = RATE
            write_limit = RATE

        class Handler(FTPHandler):
            unicode_errors = "surrogateescape"
            use_sendfile = False  # sendfile would pass the throttle by

            def push(self, data):
                # Replies that name paths send the bytes back as they came.
                handlers.asynchat.async_chat.push(self, data.encode("utf8", self.unicode_errors))

        Handler.authorizer = authorizer
        Handler.dtp_handler = Dtp
        self.server = ThreadedFTPServer(("127.0.0.1", 0), Handler, ioloop=IOLoop())
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.host = "127.0.0.1:%d" % self.server.socket.getsockname()[1]

    def close(self):
        self.server.close_all()


def copy_as_cp950(source, target):
    """Copies the tree `source` to `target` (bytes), naming what it makes
    in CP950 bytes, as a Windows publisher leaves it on the server."""
    os.makedirs(target, exist_ok=True)
    for entry in os.scandir(source):
        to = os.path.join(target, entry.name.encode(CP))
        if entry.is_dir():
            copy_as_cp950(entry.path, to)
        else:
            shutil.copyfile(entry.path, to)


def working_names(folder):
    """The updater's working files (lock, part files, records) left in
    `folder`."""
    return [os.path.join(here, name) for here, _, files in os.walk(folder)
            for name in files if ".tide~" in name]


class Run:
    """tide.exe update under wine, its output (both streams) in a file."""

    def __init__(self, ini, *options):
        self.out = tempfile.TemporaryFile()
        self.child = subprocess.Popen([WINE_RUN, TIDE, "update", "--ini", winpath(ini), *options],
                                      stdout=self.out, stderr=subprocess.STDOUT)

    def text(self):
        self.out.seek(0)
        return self.out.read().replace(b"\r\n", b"\n").decode(CP, "replace")

    def finish(self, timeout=240):
        try:
            status = self.child.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.child.kill()
            status = self.child.wait()
        text = self.text()
        self.out.close()
        return status, text


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


def main():
    checks = Checks()
    work = tempfile.mkdtemp(prefix="tide-lock-wait-win.")
    server = None
    try:
        apps = os.path.join(work, "apps")
        install = os.path.join(apps, NAME)
        release = os.path.join(work, "release", NAME)
        make_version(release, 2, SAMPLE)
        write(os.path.join(release, "big.bin"), os.urandom(BIG))
        listing = expected_list(release).replace(
            (winpath(release) + "\\").encode(CP), (winpath(install) + "\\").encode(CP))
        root = os.path.join(work, "ftp-root")
        remote = os.path.join(os.fsencode(root), NAME.encode(CP))
        copy_as_cp950(release, remote)
        with open(os.path.join(remote, CHECK_FILE.encode(CP)), "wb") as f:
            f.write(listing)

        password = secrets.token_hex(8)
        server = SlowServer(root, password)
        write(os.path.join(apps, "stop"), b"")  # a started sample program ends at once
        ini = os.path.join(work, "updater", "TIDE_PULL.INI")
        write(ini, "\r\n".join([
            "[SETUPS]", "download_pause_ms=0", "download_try_count=1", "[Tide_Pull]",
            "install_directory_0=" + winpath(install) + "\\", "program_name_0=功能.exe",
            "check_file_0=" + CHECK_FILE, "ftp_server_0=" + server.host,
            "ftp_user_0=" + USER, "ftp_password_0=" + password, ""]).encode(CP))
        folder = winpath(install) + "\\"
        waiting_line = "另一個更新正在處理 " + folder + ",等待其結束 ..."
        giving_up_line = "另一個更新正在處理 " + folder + ",放棄更新"

        def old_install():
            shutil.rmtree(install, ignore_errors=True)
            make_version(install, 1, SAMPLE)
            write(os.path.join(install, "big.bin"), b"old")

        # Two runs at once: one takes the folder, the other waits for it.
        old_install()
        runs = [Run(ini), Run(ini)]
        results = [run.finish() for run in runs]
        for i, (status, text) in enumerate(results):
            checks.equal("run %d at once: exit status\n%s" % (i + 1, text), status, 0)
        waited = [text for _, text in results if waiting_line in text]
        checks.equal("runs that logged the waiting line:\n%s" %
                     "\n----\n".join(text for _, text in results), len(waited), 1)
        checks.true("the waiting run waited before it stopped the program:\n" +
                    "".join(waited), all(text.index(waiting_line) < text.index("終止 ")
                                         for text in waited if "終止 " in text))
        checks.true("the waiting run found the release in place and fetched nothing:\n" +
                    "".join(waited), all("\t更新 (" not in text for text in waited))
        checks.true("the install is the release", same_tree(install, release))
        checks.equal("working files left", working_names(install), [])

        # A --no-wait run while another holds the folder: it gives up at
        # once and touches nothing.
        old_install()
        holder = Run(ini)
        # The lock file is there only while a run holds the folder.
        held = wait_for(lambda: os.path.exists(os.path.join(install, ".tide~lock")), 120)
        checks.true("the first run took the folder:\n" + holder.text(), held)
        status, text = Run(ini, "--no-wait").finish()
        checks.equal("--no-wait: exit status\n" + text, status, 4)
        checks.true("--no-wait: the giving-up line:\n" + text, giving_up_line in text)
        checks.true("--no-wait: nothing stopped:\n" + text, "終止 " not in text)
        checks.true("the holder was still running when --no-wait ended",
                    holder.child.poll() is None)
        status, text = holder.finish()
        checks.equal("the holder: exit status\n" + text, status, 0)
        checks.true("the holder did not wait:\n" + text, waiting_line not in text)
        checks.true("after both: the install is the release", same_tree(install, release))
        checks.equal("after both: working files left", working_names(install), [])
    finally:
        if server is not None:
            server.close()
        shutil.rmtree(work, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()

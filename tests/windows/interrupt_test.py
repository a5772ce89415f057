#!/usr/bin/python3
"""Ctrl-C reaches tide.exe under wine in the middle of a download that the
server stalls (pyftpdlib on loopback): wine turns the SIGINT it gets into the
console's Ctrl-C event. tide.exe must end soon with status 130, leave no
working file and no list file in the program folder, and leave the stalled
file the old one, whole."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from terminal_runs import (PASSWORD, USER, GappyServer, let_children_take_ctrl_c,  # noqa: E402
                           tree)
from wine_support import CP, WINE_RUN, Checks, expected_list, winpath, write  # noqa: E402

TIDE = sys.argv[1]
MIB = 1024 * 1024
STALL = 30.0  # far below tide's 60 s idle time-out


def main():
    checks = Checks()
    work = tempfile.mkdtemp(prefix="tide-interrupt-win.")
    try:
        remote = os.path.join(work, "remote")
        published = os.path.join(remote, "Prog")
        install = os.path.join(work, "apps", "Prog")
        big_new, big_old = os.urandom(8 * MIB), b"old"
        write(os.path.join(published, "sub", "big.bin"), big_new)
        write(os.path.join(published, "a.txt"), b"same")
        write(os.path.join(install, "sub", "big.bin"), big_old)
        write(os.path.join(install, "a.txt"), b"same")
        listing = expected_list(published).replace(
            (winpath(published) + "\\").encode(CP), (winpath(install) + "\\").encode(CP))
        write(os.path.join(published, "PROG.MD5"), listing)
        server = GappyServer(remote, 8 * MIB, [(3 * MIB, STALL, "stall")])
        ini = os.path.join(work, "TIDE_PULL.INI")
        write(ini, "\r\n".join([
            "[SETUPS]", "download_try_count=1", "", "[Tide_Pull]",
            "install_directory_0=" + winpath(install) + "\\", "program_name_0=absent.exe",
            "check_file_0=PROG.MD5", "ftp_server_0=" + server.host,
            "ftp_user_0=" + USER, "ftp_password_0=" + PASSWORD, ""]).encode(CP))
        before = tree(install)

        let_children_take_ctrl_c()
        with tempfile.TemporaryFile() as out:
            child = subprocess.Popen([WINE_RUN, TIDE, "update", "--ini", winpath(ini)],
                                     stdout=out, stderr=subprocess.STDOUT)
            sent = False
            deadline = time.monotonic() + 60
            while child.poll() is None and time.monotonic() < deadline:
                if not sent and server.gaps_made and \
                        time.monotonic() > server.gaps_made[0][1] + 1.5:
                    child.send_signal(signal.SIGINT)
                    sent = True
                time.sleep(0.1)
            if child.poll() is None:
                child.kill()
            status = child.wait()
            out.seek(0)
            log = out.read().decode("utf-8", "replace")
        checks.true("the download stalled and Ctrl-C was sent", sent)
        checks.equal("exit status", status, 130)
        checks.true("the run said it was interrupted:\n" + log, "interrupted by SIGINT" in log)
        after = tree(install)
        checks.equal("files in the program folder", sorted(after), sorted(before))
        checks.true("the stalled file is the old one, whole",
                    after.get(os.path.join("sub", "big.bin")) == big_old)
        server.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()

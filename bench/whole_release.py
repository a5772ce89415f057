#!/usr/bin/python3
"""Times `tide update` of a whole release of FILES changed files (default
2,000, 1-24 KiB each, a third in each of two folders) from pyftpdlib on
loopback, for two tide binaries in one run: runs alternate between them, so
that both meet the same load. Prints each binary's runs, median, and spread
(min to max) in milliseconds. Each file is one data connection: a run
waits until the ports earlier runs left in TIME_WAIT leave room for it.

    /usr/bin/python3 bench/whole_release.py BEFORE_TIDE AFTER_TIDE [RUNS] [FILES]

The install folder is in the system's temporary folder (TMPDIR picks
another): the figures are those of its file system.
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "scripts", "ftp_server.py")
USER, PASSWORD = "tide", "whole-release-bench-password"


def write_tree(root, files):
    for name, data in files.items():
        os.makedirs(os.path.dirname(root + name), exist_ok=True)
        with open(root + name, "wb") as f:
            f.write(data)


def time_wait_sockets():
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                count += sum(1 for line in f if line.split()[3:4] == ["06"])
        except OSError:
            pass
    return count


def wait_for_ports(count):
    """Each file is a data connection: waits (up to 3 minutes) until the
    loopback's ports closed by earlier runs, in TIME_WAIT for a minute, leave
    room for the next run's."""
    low, high = (int(x) for x in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    deadline = time.monotonic() + 180
    while time_wait_sockets() + 2 * count + 2000 > high - low and time.monotonic() < deadline:
        time.sleep(2)


def release(version, count, rng):
    files = {}
    for i in range(count):
        name = ("bin/" if i % 3 == 0 else "data/deep/" if i % 3 == 1 else "") + f"f{i:04d}.dat"
        files[name] = f"version {version}\n".encode() + rng.randbytes(rng.randrange(1, 24 * 1024))
    return files


def main():
    before, after = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    rng = random.Random(20270101)
    with tempfile.TemporaryDirectory(prefix="tide-bench-whole-") as work:
        published = os.path.join(work, "ftp", "Prog") + "/"
        install = os.path.join(work, "apps", "Prog") + "/"
        program = "wholebench%d.sh" % os.getpid()  # ended and started by name
        old, new = release(1, count, rng), release(2, count, rng)
        old[program] = new[program] = b"#!/bin/sh\n"
        write_tree(published, new)
        listing = subprocess.run([after, "audit", published], capture_output=True,
                                 check=True).stdout
        with open(published + "PROG.MD5", "wb") as f:
            f.write(listing.replace(published.encode(), install.encode()))
        env = dict(os.environ, TIDE_TEST_FTP_PASSWORD=PASSWORD)
        server = subprocess.Popen(
            ["/usr/bin/python3", SERVER, "--root", os.path.join(work, "ftp"), "--user", USER,
             "--password-env", "TIDE_TEST_FTP_PASSWORD", "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        host = "127.0.0.1:%d" % int(server.stdout.readline())
        ini = os.path.join(work, "TIDE_PULL.INI")
        with open(ini, "w") as f:
            f.write("[SETUPS]\ndownload_try_count=1\ndownload_pause_ms=0\nprocess_ok_wait=0\n"
                    f"[Tide_Pull]\ninstall_directory_0={install}\nprogram_name_0={program}\n"
                    f"check_file_0=PROG.MD5\nftp_server_0={host}\nftp_user_0={USER}\n"
                    f"ftp_password_0={PASSWORD}\nwhole_release_0=1\n")
        times = {before: [], after: []}
        try:
            for _ in range(runs):
                for tide in (before, after):
                    wait_for_ports(count)
                    shutil.rmtree(install, ignore_errors=True)
                    write_tree(install, old)
                    os.chmod(install + program, 0o755)
                    os.sync()
                    started = time.perf_counter()
                    result = subprocess.run([tide, "update", "--ini", ini], capture_output=True)
                    times[tide].append((time.perf_counter() - started) * 1000)
                    with open(install + "bin/f0000.dat", "rb") as f:
                        if result.returncode != 0 or f.read() != new["bin/f0000.dat"]:
                            sys.exit(f"{tide}: exit {result.returncode}, release not installed")
        finally:
            server.stdin.close()
            server.wait(timeout=10)
    print(f"{count} files, {runs} runs each, alternating; load {os.getloadavg()[0]:.1f}")
    for label, tide in (("before", before), ("after", after)):
        t = times[tide]
        print(f"{label:6} {tide}: median {statistics.median(t):.0f} ms, "
              f"{min(t):.0f} to {max(t):.0f} ms; runs " + " ".join(f"{x:.0f}" for x in t))


if __name__ == "__main__":
    main()

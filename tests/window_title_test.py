#!/usr/bin/env python3
"""The real TIDE_PULL on an X server (Xvfb): its title bar reads the window's
own caption, with nothing appended by the platform.

usage: window_title_test.py TIDE_PULL_BINARY
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

WANT = "程式更新工具"


def window_name(env):
    """The _NET_WM_NAME of TIDE_PULL's top-level window, once it has one."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env,
                          capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if '("TIDE_PULL" "TIDE_PULL")' not in line:
            continue
        window = line.split()[0]
        prop = subprocess.run(["xprop", "-id", window, "_NET_WM_NAME"], env=env,
                              capture_output=True, text=True).stdout
        match = re.search(r'= "(.*)"$', prop.strip())
        if match:
            return match.group(1)
    return None


def main():
    if "DISPLAY_FOR_TEST" not in os.environ:
        # Re-run under a private X server.
        return subprocess.run(
            ["xvfb-run", "-a", "-s", "-screen 0 1024x768x24",
             sys.executable, __file__, *sys.argv[1:]],
            env={**os.environ, "DISPLAY_FOR_TEST": "1", "LANG": "C.UTF-8"}).returncode
    with tempfile.TemporaryDirectory(prefix="tide_title_") as folder:
        program = os.path.join(folder, "TIDE_PULL")
        shutil.copy(sys.argv[1], program)
        # No slots: the run logs its closing line and waits 4 s before closing.
        with open(os.path.join(folder, "TIDE_PULL.INI"), "w") as ini:
            ini.write("[SETUPS]\nprocess_ok_wait=4000\n")
        env = dict(os.environ)
        child = subprocess.Popen([program], env=env, stderr=subprocess.DEVNULL)
        name = None
        deadline = time.monotonic() + 30
        while name is None and time.monotonic() < deadline and child.poll() is None:
            name = window_name(env)
            time.sleep(0.1)
        child.wait(timeout=60)
    if name != WANT:
        print(f"title bar: {name!r}, want {WANT!r}")
        return 1
    print(f"title bar: {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

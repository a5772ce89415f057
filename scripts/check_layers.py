#!/usr/bin/env python3
"""Checks that every #include "..." in the tree points down the layers.

Rooms, lowest first (a file may include its own room and the rooms below):
  common/base < common/platform < common/net < common/release
  < updater/, publisher/ (siblings: neither includes the other)
  < cli/, qtui/, win32ui/ (siblings)
Product code never includes tests/; test files (*_test.cpp, test helpers)
may include tests/support/ besides what their room may include. fuzz/,
bench/ and tests/ may include anything.

Usage: check_layers.py [REPOSITORY]   exit 0 clean, 1 with one line per fault.
"""
import os
import re
import sys

RANK = {
    "common/base": 0,
    "common/platform": 1,
    "common/net": 2,
    "common/release": 3,
    "updater": 4,
    "publisher": 4,
    "cli": 5,
    "qtui": 5,
    "win32ui": 5,
}
FREE = ("tests/", "fuzz/", "bench/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of(path):
    for room in sorted(RANK, key=len, reverse=True):
        if path.startswith(room + "/"):
            return room
    return None


def is_test_file(path):
    name = os.path.basename(path)
    return name.endswith("_test.cpp") or name.startswith("test_") or "test_" in name


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = []
    for folder, _, files in os.walk(top):
        rel_folder = os.path.relpath(folder, top).replace(os.sep, "/")
        if rel_folder.startswith(("build", ".git")):
            continue
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = f"{rel_folder}/{name}" if rel_folder != "." else name
            if path.startswith(FREE):
                continue
            room = room_of(path)
            if room is None:
                continue
            with open(os.path.join(top, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                if included.startswith("tests/"):
                    if included.startswith("tests/support/") and is_test_file(path):
                        continue
                    faults.append(f"{path}: includes {included} (product code never includes tests/)")
                    continue
                target = room_of(included)
                if target is None or target == room:
                    continue
                if RANK[target] >= RANK[room]:
                    faults.append(f"{path}: includes {included} ({room} may not reach {target})")
    for fault in sorted(faults):
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

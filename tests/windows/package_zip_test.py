#!/usr/bin/python3
"""The Windows zip as packaging/windows/make_zip.sh makes it from this
build: exactly the files it should hold, every program and DLL without its
debug sections (those are in the debug zip, linked by name), the text files
with CR LF ends, a README in English and Traditional Chinese that names only
files of the zip, the notice of every library the programs hold, and the
unpacked tide.exe running its crypto (keygen) on the stripped DLLs under
wine.

usage: package_zip_test.py EXE_DIR VERSION"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

from wine_support import CP, REPO, Checks, run_exe, winpath

EXE_DIR, VERSION = sys.argv[1], sys.argv[2]
NAME = f"tide-{VERSION}-windows"
BINARIES = ["TIDE_PULL.exe", "TIDE_PUSH.exe", "tide.exe", "libgcrypt-20.dll",
            "libgpg-error-0.dll"]
TEXTS = ["README.txt", "LICENSE.txt", "LGPL-2.1.txt", "winpthreads-notice.txt",
         "nlohmann-json-notice.txt", "zstd-LICENSE.txt", "TIDE_PULL-sample.INI"]
checks = Checks()


def sections(path):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", path], capture_output=True,
                          text=True, check=True).stdout
    return re.findall(r"^\s*\d+\s+(\S+)", dump, re.M)


def debug_link(path):
    dump = subprocess.run(["x86_64-w64-mingw32-objcopy", "--dump-section",
                           f".gnu_debuglink={path}.link", path, f"{path}.copy"],
                          capture_output=True)
    if dump.returncode != 0:
        return None
    with open(f"{path}.link", "rb") as f:
        return f.read().split(b"\0")[0].decode()


def copyright_holders(header):
    """(years, name) of each SPDX-FileCopyrightText line of a header."""
    with open(header, encoding="utf-8") as f:
        return re.findall(r"SPDX-FileCopyrightText: ([0-9-]+) ([^<\n]+?)\s*(?:<|$)", f.read(), re.M)


tmp = tempfile.mkdtemp(prefix="tide_zip_")
try:
    made = subprocess.run(["bash", os.path.join(REPO, "packaging", "windows", "make_zip.sh"),
                           EXE_DIR, VERSION, tmp], capture_output=True, text=True)
    zip_path, debug_zip = os.path.join(tmp, NAME + ".zip"), os.path.join(tmp, NAME + "-debug.zip")
    checks.equal(f"make_zip.sh output ({made.stderr})", made.stdout.split(), [zip_path, debug_zip])
    with zipfile.ZipFile(zip_path) as z:
        checks.equal("the zip's files", sorted(z.namelist()),
                     sorted([NAME + "/"] + [f"{NAME}/{f}" for f in BINARIES + TEXTS]))
        z.extractall(tmp)
    with zipfile.ZipFile(debug_zip) as z:
        debug_names = [f"{os.path.splitext(f)[0]}.debug" for f in BINARIES]
        checks.equal("the debug zip's files", sorted(z.namelist()),
                     sorted([NAME + "-debug/"] + [f"{NAME}-debug/{f}" for f in debug_names]))
        z.extractall(tmp)
    unpacked = os.path.join(tmp, NAME)

    for binary, debug in zip(BINARIES, debug_names):
        path = os.path.join(unpacked, binary)
        shipped = sections(path)
        checks.equal(f"{binary}: debug sections", [s for s in shipped if s.startswith(".debug")], [])
        checks.equal(f"{binary}: its debug file", debug_link(path), debug)
        kept = sections(os.path.join(tmp, NAME + "-debug", debug))
        checks.true(f"{debug} holds the debug information: {kept}", ".debug_info" in kept)
        built = os.path.getsize(os.path.join(EXE_DIR, binary))
        checks.true(f"{binary}: {os.path.getsize(path)} bytes of {built} left",
                    os.path.getsize(path) < built)

    def read(name):
        """A file of the zip; one it lacks (told above) reads as empty."""
        path = os.path.join(unpacked, name)
        if not os.path.exists(path):
            return b""
        with open(path, "rb") as f:
            return f.read()

    for name in TEXTS:
        content = read(name)
        checks.true(f"{name}: a line without CR", b"\n" in content and
                    content.count(b"\n") == content.count(b"\r\n"))
    checks.true("the sample INI is in code page 950", "進銷存" in read("TIDE_PULL-sample.INI").decode(CP))

    readme_bytes = read("README.txt")
    checks.true("README.txt starts with the UTF-8 mark", readme_bytes.startswith(b"\xef\xbb\xbf"))
    readme = readme_bytes[3:].decode("utf-8")
    english, heading, chinese = (readme.split("=" * 70) + ["", ""])[:3]
    checks.true("README.txt: the English part", english.startswith(f"Tide {VERSION} for Windows\r\n")
                and "Licences:" in english)
    checks.equal("README.txt: the Chinese heading", heading.strip(),
                 f"Tide {VERSION} Windows 版 (繁體中文說明)")
    checks.true("README.txt: the Traditional Chinese part", "授權" in chinese and "稽核列表" in chinese)
    # Big5 holds the traditional characters only: a simplified one fails here.
    try:
        chinese.encode(CP)
    except UnicodeEncodeError as e:
        checks.true(f"README.txt: a character outside Big5: {e}", False)
    # Both halves name the same files, and each of them is in the zip.
    for part, text in (("English", english), ("Chinese", chinese)):
        named = set(re.findall(r"[A-Za-z0-9_.-]+\.(?:txt|INI|exe|dll)\b", text))
        named.discard("TIDE_PULL.INI")  # the operator's copy, not shipped
        checks.equal(f"README.txt ({part}): files named that the zip lacks",
                     sorted(named - set(BINARIES + TEXTS)), [])
        checks.equal(f"README.txt ({part}): shipped files not named",
                     sorted(set(BINARIES + TEXTS) - named - {"README.txt"}), [])

    # The library notices, for what the programs hold: JSON for Modern C++
    # is compiled into tide.exe only.
    json_notice = read("nlohmann-json-notice.txt").decode("ascii")
    for exe in ("TIDE_PULL.exe", "TIDE_PUSH.exe", "tide.exe"):
        holds_json = b"[json.exception." in read(exe)
        checks.equal(f"{exe} holds nlohmann-json", holds_json, exe == "tide.exe")
    for years, holder in copyright_holders("/usr/include/nlohmann/json.hpp"):
        checks.true(f"the nlohmann-json notice names {years} {holder}",
                    f"Copyright (c) {years} {holder}" in json_notice)
    # zstd's licence as its source states it, for the library built into the programs.
    with open(os.path.join(os.path.dirname(EXE_DIR), "zstd", "LICENSE"), "rb") as f:
        checks.equal("zstd-LICENSE.txt is zstd's licence", read("zstd-LICENSE.txt"),
                     f.read().replace(b"\n", b"\r\n"))
    for notice in (json_notice, read("winpthreads-notice.txt").decode("ascii")):
        checks.true("a notice without the MIT permission notice",
                    "The above copyright notice and this permission notice shall be" in notice)

    # The programs as unpacked: tide.exe loads the stripped DLLs and makes a
    # key pair with them.
    shown = run_exe(os.path.join(unpacked, "tide.exe"), "--version")
    checks.equal("tide.exe --version", shown.stdout.strip(), f"tide {VERSION}".encode())
    keys = os.path.join(tmp, "keys")
    os.makedirs(keys)
    made = run_exe(os.path.join(unpacked, "tide.exe"), "keygen",
                   "--secret-key", winpath(os.path.join(keys, "a.key")),
                   "--public-key", winpath(os.path.join(keys, "a.pub")))
    checks.equal(f"tide.exe keygen ({made.stderr.decode(CP, 'replace')})", made.returncode, 0)
    checks.true("keygen wrote the public key", os.path.exists(os.path.join(keys, "a.pub")))
finally:
    shutil.rmtree(tmp, ignore_errors=True)
checks.finish()

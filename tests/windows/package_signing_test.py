#!/usr/bin/python3
"""The Windows package made from this build with a code-signing certificate
of a CA made for this run (openssl): every program and DLL of the zip and
the MSI verify against that CA (osslsigncode), a program changed after
signing does not, a key under a password signs, and half a signing
configuration stops the build. Each
program carries its version information and manifest.

usage: package_signing_test.py EXE_DIR VERSION"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

from wine_support import REPO, Checks

EXE_DIR, VERSION = sys.argv[1], sys.argv[2]
WINDOWS = os.path.join(REPO, "packaging", "windows")
PROGRAMS = {"TIDE_PULL": "Orvalis 程式更新工具", "TIDE_PUSH": "TIDE_PUSH",
            "tide": "Tide command line"}
checks = Checks()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_ca(folder):
    """A CA and a code-signing certificate it issued; returns their paths."""
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "sign.pem"), os.path.join(folder, "sign.key")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
            "-days", "2", "-subj", "/CN=Tide test CA",
            "-addext", "basicConstraints=critical,CA:true",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr, ext = os.path.join(folder, "sign.csr"), os.path.join(folder, "sign.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=Tide test signer")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def verify(path, ca):
    done = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path],
                          capture_output=True, text=True)
    return done.returncode == 0 and "Signature verification: ok" in done.stdout


def resources(path):
    """The program's resources as windres prints them."""
    return subprocess.run(["x86_64-w64-mingw32-windres", "-i", path, "-O", "rc"],
                          capture_output=True, text=True, check=True).stdout


def rc_text(value):
    """An rc string value, with the \\xNNNN escapes of an L"" string decoded."""
    return re.sub(r"\\x([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), value)


tmp = tempfile.mkdtemp(prefix="tide_signing_")
try:
    ca, cert, key = make_ca(tmp)
    signing = dict(os.environ, TIDE_SIGN_CERT=cert, TIDE_SIGN_KEY=key)

    made = subprocess.run(["bash", os.path.join(WINDOWS, "make_zip.sh"), EXE_DIR, VERSION, tmp],
                          capture_output=True, text=True, env=signing)
    checks.equal(f"make_zip.sh exit status ({made.stderr})", made.returncode, 0)
    zip_path = os.path.join(tmp, f"tide-{VERSION}-windows.zip")
    made = subprocess.run(["/usr/bin/python3", os.path.join(WINDOWS, "make_msi.py"), zip_path,
                           VERSION, tmp], capture_output=True, text=True, env=signing)
    msi = os.path.join(tmp, f"tide-{VERSION}-windows.msi")
    checks.equal(f"make_msi.py output ({made.stderr})", made.stdout.split(), [msi])

    unpacked = os.path.join(tmp, "unpacked")
    with zipfile.ZipFile(zip_path) as z:
        z.extractall(unpacked)
    (top,) = os.listdir(unpacked)
    unpacked = os.path.join(unpacked, top)
    signed = sorted(n for n in os.listdir(unpacked) if n.endswith((".exe", ".dll")))
    checks.true(f"the zip's programs and DLLs: {signed}", len(signed) >= 5)
    for name in signed:
        checks.true(f"{name} verifies against the CA", verify(os.path.join(unpacked, name), ca))
    checks.true("the MSI verifies against the CA", verify(msi, ca))

    # One byte changed after signing, in the program's code and in the MSI.
    for original in (os.path.join(unpacked, "tide.exe"), msi):
        changed = os.path.join(tmp, "changed-" + os.path.basename(original))
        shutil.copy(original, changed)
        with open(changed, "r+b") as f:
            f.seek(os.path.getsize(changed) // 3)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0xFF]))
        checks.true(f"{os.path.basename(original)} changed after signing fails the check",
                    not verify(changed, ca))

    # A key kept under a password, read from a file.
    password_file, locked_key = os.path.join(tmp, "password"), os.path.join(tmp, "locked.key")
    with open(password_file, "w") as f:
        f.write("a throw-away password")
    openssl("pkey", "-in", key, "-out", locked_key, "-aes256", "-passout", "file:" + password_file)
    target = os.path.join(tmp, "locked.exe")
    shutil.copy(os.path.join(EXE_DIR, "tide.exe"), target)
    done = subprocess.run(["bash", os.path.join(WINDOWS, "sign.sh"), target], capture_output=True,
                          text=True, env=dict(signing, TIDE_SIGN_KEY=locked_key,
                                              TIDE_SIGN_PASSWORD_FILE=password_file))
    checks.true(f"signed with a key under a password ({done.stderr})", verify(target, ca))

    # Half a configuration is an error, not an unsigned package.
    target = os.path.join(tmp, "half.exe")
    shutil.copy(os.path.join(EXE_DIR, "tide.exe"), target)
    for given in ({"TIDE_SIGN_CERT": cert}, {"TIDE_SIGN_KEY": key},
                  {"TIDE_SIGN_CERT": cert, "TIDE_SIGN_KEY": os.path.join(tmp, "missing.key")}):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TIDE_SIGN_")}
        done = subprocess.run(["bash", os.path.join(WINDOWS, "sign.sh"), target],
                              capture_output=True, text=True, env=dict(env, **given))
        checks.equal(f"sign.sh with only {sorted(given)}: exit status ({done.stderr})",
                     done.returncode, 2)
    checks.true("a refused signing leaves the file unsigned", not verify(target, ca))

    # Version information and manifest, as built into each program.
    numbers = ", ".join(VERSION.split(".") + ["0"])
    for program, description in PROGRAMS.items():
        shown = resources(os.path.join(unpacked, program + ".exe"))
        values = dict(re.findall(r'VALUE "(\w+)", L?"([^"]*)"', shown))
        checks.equal(f"{program}: version information",
                     {k: rc_text(values.get(k, "")) for k in
                      ("FileDescription", "FileVersion", "ProductName", "ProductVersion",
                       "OriginalFilename")},
                     {"FileDescription": description, "FileVersion": VERSION,
                      "ProductName": "Tide", "ProductVersion": VERSION,
                      "OriginalFilename": program + ".exe"})
        checks.true(f"{program}: file and product version numbers {numbers}",
                    f"FILEVERSION {numbers}" in shown and f"PRODUCTVERSION {numbers}" in shown)
        checks.equal(f"{program}: manifests", shown.count("1 24 /* RT_MANIFEST */"), 1)
        checks.true(f"{program}: runs as its caller",
                    'requestedExecutionLevel level=""asInvoker""' in shown)
finally:
    shutil.rmtree(tmp, ignore_errors=True)
checks.finish()

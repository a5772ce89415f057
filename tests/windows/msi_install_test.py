#!/usr/bin/python3
"""The MSI made from this build, under wine with code page 950: a silent
install into C:\\Program Files\\許功蓋 工具 with the logon start, the
installed tide.exe and TIDE_PULL.exe at work (a release published to
pyftpdlib with the installed tide.exe, an older install of it brought to
the release by the installed TIDE_PULL.exe beside its TIDE_PULL.INI), the
same version installed again, an upgrade to a newer MSI that keeps the folder, the INI and the logon start,
and an uninstall that removes the programs and keeps the INI. What wine
cannot show (a logon, the Start menu of a real machine) is read from the
MSI's tables.

usage: msi_install_test.py EXE_DIR VERSION SAMPLE_PROGRAM_EXE"""
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

from wine_support import (CP, REPO, Checks, make_version, run_exe, same_tree, start_exe,
                          start_ftp_server, starts, wait_for, winpath, write)

EXE_DIR, VERSION, SAMPLE = sys.argv[1:4]
NEXT = re.sub(r"\d+$", lambda m: str(int(m.group()) + 1), VERSION)
WINDOWS = os.path.join(REPO, "packaging", "windows")
PREFIX = os.path.join(os.environ.get("TIDE_WINE_OUT", os.path.join(REPO, "build-windows")),
                      "wine-prefix")
FOLDER_NAME = "許功蓋 工具"
INSTALL_DIR = "C:\\Program Files\\" + FOLDER_NAME + "\\"
INSTALLED = os.path.join(PREFIX, "drive_c", "Program Files", FOLDER_NAME)
RUN_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
checks = Checks()


def msiexec(*args):
    done = run_exe("msiexec", *args, "/qn")
    checks.equal(f"msiexec {' '.join(args)}: exit status", done.returncode, 0)


def registry(key, tmp):
    """The values of `key` and its sub-keys: {sub-key: {name: text}}."""
    exported = os.path.join(tmp, "exported.reg")
    if run_exe("reg", "export", key, winpath(exported), "/y").returncode != 0:
        return {}
    with open(exported, "rb") as f:
        text = f.read().decode("utf-16")
    os.remove(exported)
    keys, current = {}, None
    for line in text.splitlines():
        if line.startswith("["):
            current = keys.setdefault(line.strip("[]").split("\\")[-1], {})
        elif current is not None and (m := re.match(r'"([^"]*)"="(.*)"$', line)):
            current[m.group(1)] = m.group(2).replace('\\"', '"').replace("\\\\", "\\")
    return keys


def logon_start(tmp):
    return registry(RUN_KEY, tmp).get("Run", {}).get("TIDE_PULL")


def tide_products(tmp):
    """(version, install folder) of each product named Tide."""
    return sorted((v.get("DisplayVersion"), v.get("InstallLocation"))
                  for v in registry(UNINSTALL_KEY, tmp).values() if v.get("DisplayName") == "Tide")


def remove_every_tide(tmp):
    """Uninstalls every product named Tide (by its product code), what this
    run or an earlier one stopped half-way left in the shared prefix."""
    for code, values in registry(UNINSTALL_KEY, tmp).items():
        if values.get("DisplayName") == "Tide":
            run_exe("msiexec", "/x", code, "/qn")


def start_menu_entries():
    """The entries of every Start-menu folder named Tide in the prefix (wine
    keeps the machine's Start menu in the user's profile)."""
    return sorted(name for here, _, files in os.walk(os.path.join(PREFIX, "drive_c"))
                  if here.replace(os.sep, "/").endswith("Start Menu/Programs/Tide")
                  for name in files)


def table(msi, name):
    """The rows of one of the MSI's tables (msiinfo), as lists of fields."""
    dump = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True,
                          check=True).stdout
    return [line.split("\t") for line in dump.splitlines()[3:]]


def update_round_trip(tmp):
    """A release published with the installed tide.exe, an older install of
    it running, and the installed TIDE_PULL.exe bringing it to the release."""
    program, release = os.path.join(tmp, "apps", "程式功"), os.path.join(tmp, "release")
    root = os.path.join(tmp, "ftp-root")
    os.makedirs(root)
    user, password = "pull", secrets.token_hex(8)
    server, host = start_ftp_server(root, user, password)
    old_program = None
    try:
        make_version(program, 2, SAMPLE)
        shutil.copytree(program, release)
        done = run_exe(INSTALL_DIR + "tide.exe", "publish", "--host", host, "--user", user,
                       winpath(os.path.join(program, "功能.exe")),
                       env={"TIDE_FTP_PASSWORD": password})
        checks.equal("installed tide.exe publish: exit status", done.returncode, 0)
        shutil.rmtree(program)
        make_version(program, 1, SAMPLE)
        log = os.path.join(tmp, "apps", "started.log")
        old_program = start_exe(winpath(os.path.join(program, "功能.exe")))
        checks.true("the old version started", wait_for(lambda: len(starts(log)) == 1))
        ini = "\r\n".join([
            "[SETUPS]", "process_ok_wait=200", "", "[Tide_Pull]",
            "install_directory_0=" + winpath(program) + "\\", "program_name_0=功能.exe",
            "check_file_0=功能.MD5", "ftp_server_0=" + host,
            "ftp_user_0=" + user, "ftp_password_0=" + password, ""])
        write(os.path.join(INSTALLED, "TIDE_PULL.INI"), ini.encode(CP))
        done = run_exe(INSTALL_DIR + "TIDE_PULL.exe", timeout=180)
        checks.equal("installed TIDE_PULL.exe: exit status", done.returncode, 0)
        checks.true("the install equals the release", same_tree(program, release))
        checks.true("the new version was started", wait_for(lambda: len(starts(log)) == 2))
    finally:
        write(os.path.join(tmp, "apps", "stop"), b"")
        if old_program is not None:
            try:
                old_program.wait(timeout=30)
            except subprocess.TimeoutExpired:
                old_program.kill()
        server.stdin.close()
        server.wait(timeout=30)


tmp = tempfile.mkdtemp(prefix="tide_msi_")
try:
    subprocess.run(["bash", os.path.join(WINDOWS, "make_zip.sh"), EXE_DIR, VERSION, tmp],
                   check=True, capture_output=True)
    zip_path = os.path.join(tmp, f"tide-{VERSION}-windows.zip")
    made = []
    # The same version twice (a rebuilt package), then a newer one.
    for n, version in enumerate((VERSION, VERSION, NEXT)):
        os.makedirs(os.path.join(tmp, str(n)))
        made.append(subprocess.run(["/usr/bin/python3", os.path.join(WINDOWS, "make_msi.py"),
                                    zip_path, version, os.path.join(tmp, str(n))], check=True,
                                   capture_output=True, text=True).stdout.strip())
    first, rebuilt, newer = made
    with zipfile.ZipFile(zip_path) as z:
        shipped = sorted(os.path.basename(n) for n in z.namelist() if not n.endswith("/"))
    remove_every_tide(tmp)
    shutil.rmtree(INSTALLED, ignore_errors=True)

    msiexec("/i", winpath(first), "INSTALLDIR=" + INSTALL_DIR, "RUNATLOGON=1")
    checks.equal("installed files", sorted(os.listdir(INSTALLED)) if os.path.isdir(INSTALLED)
                 else None, shipped)
    checks.equal("the logon start", logon_start(tmp), f'"{INSTALL_DIR}TIDE_PULL.exe"')
    checks.equal("products after the install", tide_products(tmp), [(VERSION, INSTALL_DIR)])
    checks.equal("Start-menu entries", start_menu_entries(), ["TIDE_PUSH.lnk", "Tide folder.lnk"])
    msiexec("/i", winpath(rebuilt))
    checks.equal("products after the same version again", tide_products(tmp),
                 [(VERSION, INSTALL_DIR)])
    shown = run_exe(INSTALL_DIR + "tide.exe", "--version")
    checks.equal("installed tide.exe --version", shown.stdout.strip(), f"tide {VERSION}".encode())
    update_round_trip(tmp)

    # The operator's INI as edited, through an upgrade and an uninstall.
    ini_path = os.path.join(INSTALLED, "TIDE_PULL.INI")
    with open(ini_path, "ab") as f:
        f.write("; 已編輯\r\n".encode(CP))
    with open(ini_path, "rb") as f:
        edited = f.read()
    msiexec("/i", winpath(newer))
    checks.equal("products after the upgrade", tide_products(tmp), [(NEXT, INSTALL_DIR)])
    with open(ini_path, "rb") as f:
        checks.true("the upgrade kept the edited INI", f.read() == edited)
    checks.equal("files after the upgrade", sorted(os.listdir(INSTALLED)),
                 sorted(shipped + ["TIDE_PULL.INI"]))
    checks.equal("the logon start after the upgrade", logon_start(tmp),
                 f'"{INSTALL_DIR}TIDE_PULL.exe"')

    msiexec("/x", winpath(newer))
    checks.equal("files after the uninstall", os.listdir(INSTALLED), ["TIDE_PULL.INI"])
    with open(ini_path, "rb") as f:
        checks.true("the uninstall kept the edited INI", f.read() == edited)
    checks.equal("the logon start after the uninstall", logon_start(tmp), None)
    checks.equal("products after the uninstall", tide_products(tmp), [])
    checks.equal("Start-menu entries after the uninstall", start_menu_entries(), [])

    # Read from the tables: the logon start (wine has no logon) depends on
    # RUNATLOGON, and the Start-menu entries point into the install folder.
    components = {row[0]: row for row in table(first, "Component")}
    checks.equal("the logon start's condition", components["RunAtLogon"][4], 'RUNATLOGON = "1"')
    checks.true("every component is 64-bit (Program Files, not Program Files (x86))",
                all(int(row[3]) & 256 for row in components.values()))
    checks.equal("Start-menu targets", sorted((row[2], row[4]) for row in table(first, "Shortcut")),
                 [("TIDE_PUSH", "[INSTALLDIR]TIDE_PUSH.exe"), ("Tide folder", "[INSTALLDIR]")])
    checks.equal("the Start-menu folder", [r for r in table(first, "Directory") if r[0] == "MenuFolder"],
                 [["MenuFolder", "ProgramMenuFolder", "Tide"]])
    checks.equal("the property table's install scope",
                 [r for r in table(first, "Property") if r[0] == "ALLUSERS"], [["ALLUSERS", "1"]])
finally:
    remove_every_tide(tmp)
    time.sleep(1)
    shutil.rmtree(INSTALLED, ignore_errors=True)
    shutil.rmtree(tmp, ignore_errors=True)
checks.finish()

#!/usr/bin/python3
"""Makes tide-VERSION-windows.msi from the Windows zip (make_zip.sh): every
file of the zip, as it is there (stripped, signed when the zip's programs
were), installed per machine into one folder under Program Files, with
Start-menu entries and an upgrade code; then signs the MSI (sign.sh).
Prints the MSI's path.

The folder's files are read from the zip, so a file added to the zip is
installed without a change here.

usage: make_msi.py ZIP VERSION OUT_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from xml.sax.saxutils import quoteattr

# Fixed for the product's life: a newer MSI with this code replaces an older
# one in place. The other codes name components that hold no file (their key
# is a registry value), which Windows counts by these codes across versions.
UPGRADE_CODE = "6F3A7B6E-F6E7-4AAC-8E14-26AFB468FB2F"
REGISTRATION_GUID = "87C65266-9C23-449F-B1F7-0F12CB7FA35B"
LOGON_GUID = "53CBBDFC-041B-494B-B12C-731A4F79474D"
MENU_GUID = "24C9AF86-C9F1-440E-8F9C-7513C7D486B4"
REGISTRY_KEY = r"Software\Tide"

SOURCE = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Tide" Language="1033" Version="{version}" Manufacturer="Tide"
           UpgradeCode="{upgrade_code}">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"
             Description="Tide {version}: keeps installed programs up to date from an FTP server"/>
    <!-- The older product goes before the newer is installed: the folder
         keeps what no MSI installed (the operator's TIDE_PULL.INI). -->
    <MajorUpgrade DowngradeErrorMessage="A newer version of Tide is already installed."/>
    <Media Id="1" Cabinet="tide.cab" EmbedCab="yes"/>
    <!-- An upgrade installs where the first install did, and keeps the
         logon start unless RUNATLOGON is given (RememberRunAtLogon). -->
    <Property Id="INSTALLDIR">
      <RegistrySearch Id="RememberedFolder" Root="HKLM" Key="{key}" Name="InstallDir"
                      Type="raw" Win64="yes"/>
    </Property>
    <Property Id="SAVEDRUNATLOGON">
      <RegistrySearch Id="RememberedLogonStart" Root="HKLM" Key="{key}" Name="RunAtLogon"
                      Type="raw" Win64="yes"/>
    </Property>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Tide">
{files}
          <Component Id="Registration" Guid="{registration_guid}" Win64="yes">
            <RegistryValue Root="HKLM" Key="{key}" Name="InstallDir" Type="string"
                           Value="[INSTALLDIR]" KeyPath="yes"/>
          </Component>
          <Component Id="RunAtLogon" Guid="{logon_guid}" Win64="yes">
            <RegistryValue Root="HKLM" Key="Software\\Microsoft\\Windows\\CurrentVersion\\Run"
                           Name="TIDE_PULL" Type="string" Value="&quot;[INSTALLDIR]TIDE_PULL.exe&quot;"
                           KeyPath="yes"/>
            <RegistryValue Root="HKLM" Key="{key}" Name="RunAtLogon" Type="string" Value="1"/>
          </Component>
        </Directory>
      </Directory>
      <Directory Id="ProgramMenuFolder">
        <Directory Id="MenuFolder" Name="Tide">
          <Component Id="MenuEntries" Guid="{menu_guid}" Win64="yes">
            <Shortcut Id="PublisherEntry" Name="TIDE_PUSH" Target="[INSTALLDIR]TIDE_PUSH.exe"
                      WorkingDirectory="INSTALLDIR" Description="Publish a program to an FTP server"/>
            <Shortcut Id="FolderEntry" Name="Tide folder" Target="[INSTALLDIR]"
                      Description="The folder of TIDE_PULL.exe and TIDE_PULL.INI"/>
            <RemoveFolder Id="MenuFolder" On="uninstall"/>
            <RegistryValue Root="HKLM" Key="{key}" Name="MenuEntries" Type="integer" Value="1"
                           KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Tide" Title="Tide" Level="1">
{refs}
      <ComponentRef Id="Registration"/>
      <ComponentRef Id="MenuEntries"/>
      <ComponentRef Id="RunAtLogon"/>
    </Feature>
  </Product>
</Wix>
"""

# What wixl cannot write, added to its MSI:
# - TIDE_PULL.exe starts at every user's logon with RUNATLOGON=1 only, and
#   an upgrade that does not give RUNATLOGON keeps what the last install
#   chose (a component condition, a property set from the registry);
# - an MSI of the installed version replaces it too (a rebuilt or re-signed
#   package), instead of standing beside it as a second product;
# - the install folder is the product's InstallLocation, for inventories.
AFTER_WIXL = [q.strip().replace("\n", " ") for q in """
UPDATE `Component` SET `Condition` = 'RUNATLOGON = "1"' WHERE `Component` = 'RunAtLogon';
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`)
  VALUES ('RememberRunAtLogon', 51, 'RUNATLOGON', '[SAVEDRUNATLOGON]');
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`)
  VALUES ('RememberRunAtLogon', 'SAVEDRUNATLOGON AND NOT RUNATLOGON', 60);
INSERT INTO `InstallUISequence` (`Action`, `Condition`, `Sequence`)
  VALUES ('RememberRunAtLogon', 'SAVEDRUNATLOGON AND NOT RUNATLOGON', 60);
UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;RUNATLOGON;SAVEDRUNATLOGON'
  WHERE `Property` = 'SecureCustomProperties';
DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED';
INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`)
  VALUES ('{{upgrade_code}}', '{{version}}', 513, 'WIX_UPGRADE_DETECTED');
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`)
  VALUES ('SetInstallLocation', 51, 'ARPINSTALLLOCATION', '[INSTALLDIR]');
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`)
  VALUES ('SetInstallLocation', 1001)
""".split(";\n")]


def component_id(name):
    return "file_" + re.sub(r"[^A-Za-z0-9_.]", "_", name)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: make_msi.py ZIP VERSION OUT_DIR")
    zip_path, version, out = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    here = os.path.dirname(os.path.abspath(__file__))
    staging = tempfile.mkdtemp(prefix=".msi.", dir=out)
    try:
        with zipfile.ZipFile(zip_path) as z:
            z.extractall(staging)
        (top,) = os.listdir(staging)
        folder = os.path.join(staging, top)
        names = sorted(n for n in os.listdir(folder) if os.path.isfile(os.path.join(folder, n)))
        files = "\n".join(
            f'          <Component Id="{component_id(n)}" Guid="*" Win64="yes">\n'
            f'            <File Id="{component_id(n)}" Name={quoteattr(n)}'
            f' Source={quoteattr(top + "/" + n)} KeyPath="yes"/>\n'
            f'          </Component>' for n in names)
        refs = "\n".join(f'      <ComponentRef Id="{component_id(n)}"/>' for n in names)
        source = os.path.join(staging, "tide.wxs")
        with open(source, "w", encoding="utf-8") as f:
            f.write(SOURCE.format(version=version, upgrade_code=UPGRADE_CODE, key=REGISTRY_KEY,
                                  files=files, refs=refs, registration_guid=REGISTRATION_GUID,
                                  logon_guid=LOGON_GUID, menu_guid=MENU_GUID))
        msi = os.path.join(out, f"tide-{version}-windows.msi")
        built = os.path.join(staging, os.path.basename(msi))
        # wixl takes sources relative to the folder it runs in.
        subprocess.run(["wixl", "-a", "x64", "-o", built, source], check=True, cwd=staging)
        for query in AFTER_WIXL:
            query = query.replace("{{upgrade_code}}", "{" + UPGRADE_CODE + "}")
            subprocess.run(["msibuild", built, "-q", query.replace("{{version}}", version)],
                           check=True)
        subprocess.run(["bash", os.path.join(here, "sign.sh"), built], check=True)
        os.replace(built, msi)
        print(msi)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


main()

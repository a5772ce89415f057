#!/usr/bin/env bash
# Builds the packages into dist/:
#   tide_<version>_<arch>.deb   the Linux programs (CPack), with desktop
#                               entries and the man page of tide;
#   tide-<version>-windows.zip  TIDE_PULL.exe, TIDE_PUSH.exe, tide.exe and the
#                               libgcrypt DLLs (stripped), a README in English
#                               and Traditional Chinese, the licence texts and
#                               notices and a sample TIDE_PULL.INI, when
#                               scripts/build-windows.sh builds all three
#                               (packaging/windows/make_zip.sh);
#   tide-<version>-windows-debug.zip  their debug information;
#   tide-<version>-windows.msi  the zip's files for an administrator to push:
#                               a per-machine install under Program Files
#                               (packaging/windows/make_msi.py).
# The Windows programs, DLLs and MSI are signed when TIDE_SIGN_CERT and
# TIDE_SIGN_KEY name a code-signing certificate and its key
# (packaging/windows/sign.sh); without them the script says they are not.
# Options: --deb-only skips the Windows build.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

deb_only=0
for arg in "$@"; do
  case "$arg" in
    --deb-only) deb_only=1 ;;
    *) echo "usage: bash scripts/package.sh [--deb-only]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
bash scripts/build.sh
mkdir -p dist
staging=$(mktemp -d "$repo/dist/.cpack.XXXXXX")
trap 'rm -rf "$staging"' EXIT
cpack --config build/CPackConfig.cmake -G DEB -B "$staging" >"$staging/cpack.log" 2>&1 ||
  { cat "$staging/cpack.log" >&2; exit 1; }
deb=$(ls "$staging"/*.deb)
mv -f "$deb" dist/
echo "dist/$(basename "$deb")"
# The default Maintainer names a reserved domain: fine for testing, not for
# shipping (packaging/README.md).
maintainer=$(dpkg-deb --field "dist/$(basename "$deb")" Maintainer)
case "$maintainer" in
  *@example.org\>) echo "Maintainer is the placeholder $maintainer: set the real one with" \
    "cmake -S . -B build -DTIDE_MAINTAINER=\"Name <address>\" before shipping." >&2 ;;
esac

[ "$deb_only" = 1 ] && exit 0
if [ ! -f scripts/build-windows.sh ]; then
  echo "No Windows build here (scripts/build-windows.sh is missing): no zip." >&2
  exit 0
fi
exe_dir=$(bash scripts/build-windows.sh | tail -n 1)
version=$(build/cli/tide --version | cut -d' ' -f2)
missing=()
for exe in TIDE_PULL.exe TIDE_PUSH.exe tide.exe libgcrypt-20.dll libgpg-error-0.dll; do
  [ -f "$exe_dir/$exe" ] || missing+=("$exe")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "The Windows build lacks ${missing[*]}: no zip." >&2
  exit 0
fi
if [ -z "${TIDE_SIGN_CERT:-}${TIDE_SIGN_KEY:-}" ]; then
  echo "Unsigned: set TIDE_SIGN_CERT and TIDE_SIGN_KEY to sign the programs, DLLs and MSI" \
    "(docs/windows-administrators.md)." >&2
fi
bash packaging/windows/make_zip.sh "$exe_dir" "$version" dist | sed "s|^$repo/||"
/usr/bin/python3 packaging/windows/make_msi.py "dist/tide-$version-windows.zip" "$version" dist |
  sed "s|^$repo/||"

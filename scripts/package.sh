#!/usr/bin/env bash
# Builds the packages into dist/:
#   tide_<version>_<arch>.deb   the Linux programs (CPack), with desktop
#                               entries and the man page of tide;
#   tide-<version>-windows.zip  TIDE_PULL.exe, TIDE_PUSH.exe, tide.exe, the libgcrypt DLLs
#                               with a README, when scripts/build-windows.sh
#                               builds all three.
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
name="tide-$version-windows"
mkdir "$staging/$name"
# libgcrypt (LGPL) stays a DLL beside the programs, replaceable by the user.
cp "$exe_dir/TIDE_PULL.exe" "$exe_dir/TIDE_PUSH.exe" "$exe_dir/tide.exe" \
  "$exe_dir/libgcrypt-20.dll" "$exe_dir/libgpg-error-0.dll" "$staging/$name/"
# Notepad of older Windows wants CR LF.
sed -e "s/@VERSION@/$version/" -e 's/$/\r/' packaging/README-windows.txt \
  > "$staging/$name/README.txt"
rm -f "dist/$name.zip"
(cd "$staging" && /usr/bin/python3 -m zipfile -c "$repo/dist/$name.zip" "$name")
echo "dist/$name.zip"

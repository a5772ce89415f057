#!/usr/bin/env bash
# Builds the packages into dist/:
#   tide_<version>_<arch>.deb   the Linux programs (CPack), with desktop
#                               entries and the man page of tide;
#   tide-<version>-windows.zip  TIDE_PULL.exe, TIDE_PUSH.exe, tide.exe (stripped),
#                               the libgcrypt DLLs, a README, the licence texts
#                               and a sample TIDE_PULL.INI, when
#                               scripts/build-windows.sh builds all three;
#   tide-<version>-windows-debug.zip  their debug information.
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
mkdir "$staging/$name" "$staging/$name-debug"
# Stripped programs in the zip; their debug information apart, in a zip of
# its own, each file linked to its program by name and checksum.
for exe in TIDE_PULL.exe TIDE_PUSH.exe tide.exe; do
  debug="$staging/$name-debug/${exe%.exe}.debug"
  x86_64-w64-mingw32-objcopy --only-keep-debug "$exe_dir/$exe" "$debug"
  x86_64-w64-mingw32-strip --strip-all -o "$staging/$name/$exe" "$exe_dir/$exe"
  (cd "$staging/$name-debug" && x86_64-w64-mingw32-objcopy \
    --add-gnu-debuglink="${exe%.exe}.debug" "$staging/$name/$exe")
done
# libgcrypt (LGPL) stays a DLL beside the programs, replaceable by the user.
cp "$exe_dir/libgcrypt-20.dll" "$exe_dir/libgpg-error-0.dll" "$staging/$name/"
# Text files for Notepad: CR LF line ends.
crlf() { sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$1" > "$2"; }
crlf packaging/README-windows.txt "$staging/$name/README.txt"
crlf LICENSE "$staging/$name/LICENSE.txt"
crlf /usr/share/common-licenses/LGPL-2.1 "$staging/$name/LGPL-2.1.txt"
crlf packaging/windows/winpthreads-notice.txt "$staging/$name/winpthreads-notice.txt"
# The sample configuration in code page 950, as Notepad saves it there.
/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(open(sys.argv[1], encoding="utf-8")
    .read().replace("\n", "\r\n").encode("cp950"))' packaging/windows/TIDE_PULL.INI.sample \
  > "$staging/$name/TIDE_PULL-sample.INI"
rm -f "dist/$name.zip" "dist/$name-debug.zip"
(cd "$staging" && /usr/bin/python3 -m zipfile -c "$repo/dist/$name.zip" "$name" &&
  /usr/bin/python3 -m zipfile -c "$repo/dist/$name-debug.zip" "$name-debug")
echo "dist/$name.zip"
echo "dist/$name-debug.zip"

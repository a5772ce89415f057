#!/usr/bin/env bash
# Makes the Windows zips from a mingw build's program folder:
#   tide-VERSION-windows.zip        TIDE_PULL.exe, TIDE_PUSH.exe, tide.exe and
#                                   the libgcrypt DLLs (all stripped), a
#                                   README in English and Traditional Chinese,
#                                   the licence texts and notices (zstd's
#                                   from the build folder beside EXE_DIR,
#                                   where scripts/zstd-mingw.sh put it), and a
#                                   sample TIDE_PULL.INI;
#   tide-VERSION-windows-debug.zip  the debug information stripped from them.
# The programs and DLLs are signed when sign.sh is given a certificate.
# Prints the two paths.
# usage: make_zip.sh EXE_DIR VERSION OUT_DIR
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: make_zip.sh EXE_DIR VERSION OUT_DIR" >&2; exit 2; }
exe_dir=$1
version=$2
out=$(cd "$3" && pwd)
packaging=$(cd "$(dirname "$0")/.." && pwd)
repo=$(dirname "$packaging")

staging=$(mktemp -d "$out/.zip.XXXXXX")
trap 'rm -rf "$staging"' EXIT
name="tide-$version-windows"
mkdir "$staging/$name" "$staging/$name-debug"
# Stripped programs and DLLs in the zip; their debug information apart, in a
# zip of its own, each file linked to its binary by name and checksum.
# libgcrypt (LGPL) stays a DLL beside the programs, replaceable by the user.
for binary in TIDE_PULL.exe TIDE_PUSH.exe tide.exe libgcrypt-20.dll libgpg-error-0.dll; do
  debug="$staging/$name-debug/${binary%.*}.debug"
  case "$binary" in
    *.dll) strip_option=--strip-unneeded ;;
    *) strip_option=--strip-all ;;
  esac
  x86_64-w64-mingw32-objcopy --only-keep-debug "$exe_dir/$binary" "$debug"
  x86_64-w64-mingw32-strip "$strip_option" -o "$staging/$name/$binary" "$exe_dir/$binary"
  (cd "$staging/$name-debug" && x86_64-w64-mingw32-objcopy \
    --add-gnu-debuglink="${binary%.*}.debug" "$staging/$name/$binary")
done
# Signed last: a change after signing breaks the signature. Without a
# certificate (sign.sh names the variables) the files stay unsigned.
bash "$packaging/windows/sign.sh" "$staging/$name"/*.exe "$staging/$name"/*.dll
# Text files for Notepad: CR LF line ends. The README holds Chinese: UTF-8
# with its mark, which every Notepad reads as such.
crlf() { sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$1"; }
{ printf '\xef\xbb\xbf'; crlf "$packaging/README-windows.txt"; } > "$staging/$name/README.txt"
crlf "$repo/LICENSE" > "$staging/$name/LICENSE.txt"
crlf /usr/share/common-licenses/LGPL-2.1 > "$staging/$name/LGPL-2.1.txt"
for notice in winpthreads-notice.txt nlohmann-json-notice.txt; do
  crlf "$packaging/windows/$notice" > "$staging/$name/$notice"
done
# zstd is linked into the programs: its own BSD licence, from the source built.
crlf "$(dirname "$exe_dir")/zstd/LICENSE" > "$staging/$name/zstd-LICENSE.txt"
# The sample configuration in code page 950, as Notepad saves it there.
/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(open(sys.argv[1], encoding="utf-8")
    .read().replace("\n", "\r\n").encode("cp950"))' "$packaging/windows/TIDE_PULL.INI.sample" \
  > "$staging/$name/TIDE_PULL-sample.INI"
rm -f "$out/$name.zip" "$out/$name-debug.zip"
(cd "$staging" && /usr/bin/python3 -m zipfile -c "$out/$name.zip" "$name" &&
  /usr/bin/python3 -m zipfile -c "$out/$name-debug.zip" "$name-debug")
echo "$out/$name.zip"
echo "$out/$name-debug.zip"

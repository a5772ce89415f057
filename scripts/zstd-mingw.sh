#!/usr/bin/env bash
# Builds Debian's own zstd library with the mingw-w64 toolchain, which
# Debian ships for Linux only, into OUT (build-windows/zstd): include/,
# lib/libzstd.a and LICENSE. A static library: zstd is BSD-licensed, and the
# .exe files are linked -static already, so no DLL is shipped for it. Done
# once: a second run finds OUT/lib/libzstd.a and returns at once.
# usage: zstd-mingw.sh OUT
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: zstd-mingw.sh OUT" >&2; exit 2; }
out=$1
[ -f "$out/lib/libzstd.a" ] && [ -f "$out/include/zstd.h" ] && exit 0

# apt-get source needs a deb-src entry: one is added beside Debian's own deb
# entries (the same mirrors and suites) when the machine has none.
has_deb_src() {
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list ||
    grep -qsE '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources
}
if ! has_deb_src || ! apt-cache showsrc zstd 2>/dev/null | grep -q '^Package: zstd'; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "zstd for mingw: run as root to add a deb-src entry and fetch Debian's zstd source." >&2
    exit 1
  fi
  if ! has_deb_src; then
    debian=/etc/apt/sources.list.d/debian.sources
    [ -f "$debian" ] || { echo "zstd for mingw: no $debian to copy a deb-src entry from" >&2; exit 1; }
    sed 's/^Types: deb$/Types: deb-src/' "$debian" > /etc/apt/sources.list.d/tide-deb-src.sources
  fi
  apt-get update -qq
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tide-zstd.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The same version as the Linux build's libzstd-dev where that is installed.
version=$(dpkg-query -W -f='${source:Version}' libzstd-dev 2>/dev/null || true)
# apt-get warns that root downloads into a folder _apt cannot write: said
# only when the download fails.
if ! (cd "$work" && apt-get source -qq --download-only "zstd${version:+=$version}") \
    > "$work/apt.log" 2>&1; then
  cat "$work/apt.log" >&2
  exit 1
fi
# apt-get checked the files against the signed Sources index: dpkg-source
# needs no keyring of its own.
(cd "$work" && dpkg-source -x --no-check ./*.dsc src >/dev/null)

cc=x86_64-w64-mingw32-gcc-posix
command -v ccache >/dev/null 2>&1 && cc="ccache $cc"
# Only the library: no programs, no threads (Tide compresses and patches one
# file at a time, and a single-threaded build needs no winpthread).
make -C "$work/src/lib" -j"$(nproc)" libzstd.a CC="$cc" AR=x86_64-w64-mingw32-ar \
  CFLAGS="-O2 -g" ZSTD_LEGACY_SUPPORT=0 >/dev/null
mkdir -p "$out.tmp/include" "$out.tmp/lib"
cp "$work/src/lib/zstd.h" "$work/src/lib/zstd_errors.h" "$work/src/lib/zdict.h" "$out.tmp/include/"
cp "$work/src/lib/libzstd.a" "$out.tmp/lib/"
cp "$work/src/LICENSE" "$out.tmp/LICENSE"
rm -rf "$out"
mv "$out.tmp" "$out"

#!/usr/bin/env bash
# Cross-builds the Windows programs (tide.exe and the test programs) into
# build-windows/ with mingw-w64, and prepares wine to run them with the
# ANSI code page 950: a private wine prefix and the zh_TW locale compiled
# into a private folder, both inside build-windows/. Installs the mingw
# compiler and wine when they are missing. The last line printed is the
# folder that holds the .exe files.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
out="$repo/build-windows"

packages=(cmake make g++-mingw-w64-x86-64-posix wine wine64 googletest locales python3-pyftpdlib
          libgcrypt-mingw-w64-dev nlohmann-json3-dev dpkg-dev libzstd-dev xvfb xauth fonts-arphic-uming)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  if [ "$(id -u)" -ne 0 ]; then
    echo "Run as root (or install the packages above) to continue." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 \
    "${missing[@]}" >/dev/null
fi

mkdir -p "$out"
# The zh_TW locale gives wine ACP 950; compiled privately, not system-wide.
if [ ! -d "$out/locale/zh_TW.UTF-8" ]; then
  mkdir -p "$out/locale"
  localedef -i zh_TW -f UTF-8 "$out/locale/zh_TW.UTF-8" 2>/dev/null ||
    [ -d "$out/locale/zh_TW.UTF-8" ]
fi

# Debian has no zstd for mingw-w64: its own source package, built once.
bash "$repo/scripts/zstd-mingw.sh" "$out/zstd" >&2

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  "${launcher[@]}" >/dev/null
cmake --build "$out" -j"$(nproc)" >&2

# A wine prefix of our own (never ~/.wine), made once.
if [ ! -f "$out/wine-prefix/system.reg" ]; then
  echo "Preparing the wine prefix (once)" >&2
  TIDE_WINE_OUT="$out" "$repo/scripts/wine-run.sh" --boot >&2
fi

echo "$out/bin"

#!/usr/bin/env bash
# Builds the programs the patch benchmark sends: this project's own tide and
# TIDE_PULL (Linux, Release, stripped) and tide.exe and TIDE_PULL.exe (mingw,
# Release, stripped), from the source of COMMIT as git holds it. Each
# commit is built once into CACHE/COMMIT; a second call returns at once.
# Prints CACHE/COMMIT, which holds linux/ and windows/.
# usage: payload.sh COMMIT CACHE
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: payload.sh COMMIT CACHE" >&2; exit 2; }
src=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$src" rev-parse --verify "$1^{commit}")
mkdir -p "$2"
cache=$(cd "$2" && pwd)
out=$cache/$commit
if [ -f "$out/done" ]; then echo "$out"; exit 0; fi

tree=$cache/src-$commit
rm -rf "$tree" "$out"
mkdir -p "$tree" "$out/linux" "$out/windows"
git -C "$src" archive "$commit" | tar -x -C "$tree"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Every commit's tree lies under CACHE: its objects are shared between them.
  export CCACHE_BASEDIR=$cache
fi
jobs=${TIDE_PAYLOAD_JOBS:-$(nproc)}
cmake -S "$tree" -B "$tree/build" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$tree/build" --target tide TIDE_PULL -j"$jobs" >/dev/null
strip -o "$out/linux/tide" "$tree/build/cli/tide"
strip -o "$out/linux/TIDE_PULL" "$tree/build/qtui/TIDE_PULL"
# The Windows build wants zstd from the build folder once the programs use it.
if grep -q zstd-mingw "$tree/scripts/build-windows.sh" 2>/dev/null; then
  bash "$tree/scripts/zstd-mingw.sh" "$tree/build-windows/zstd" >&2
fi
cmake -S "$tree" -B "$tree/build-windows" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64-x86_64.cmake" "${launcher[@]}" >/dev/null
cmake --build "$tree/build-windows" --target tide TIDE_PULL -j"$jobs" >/dev/null
for exe in tide.exe TIDE_PULL.exe; do
  x86_64-w64-mingw32-strip --strip-all -o "$out/windows/$exe" "$tree/build-windows/bin/$exe"
done
rm -rf "$tree"
touch "$out/done"
echo "$out"

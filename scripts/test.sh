#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (ends with ctest's summary).
#
#   bash scripts/test.sh              g++ build in build/
#   bash scripts/test.sh --sanitize   clang with ASan and UBSan in build-sanitize/
#                                     (about twice the time; any report fails the test)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--sanitize" ]; then
  bash scripts/setup.sh --clang
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
    >/dev/null
  cmake --build build-sanitize -j"$(nproc)"
  cd build-sanitize
  # Programs the tests start (tide, TIDE_PULL) are sanitized too and report
  # to their standard error; a report ends them with a failing status.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --output-on-failure -j"$(nproc)" --timeout 900
  exit
fi
bash scripts/setup.sh
bash scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the Linux programs,
# then the Windows programs cross-built and run under wine (code page 950).
# Ends with the Windows ctest summary; fails when either half failed.
#
#   bash scripts/test.sh              g++ build in build/, then Windows in build-windows/
#   bash scripts/test.sh --linux-only the Linux half alone
#   bash scripts/test.sh --sanitize   clang with ASan and UBSan in build-sanitize/
#                                     (about twice the time; any report fails the test)
set -euo pipefail
cd "$(dirname "$0")/.."
# The comment block above is the usage. A mistyped option must not run the
# whole suite (minutes of building and testing) as if it were not there.
usage() { sed -n '2,/^set -euo/p' scripts/test.sh | sed '$d; s/^# \{0,1\}//'; }
if [ $# -gt 1 ]; then
  { echo "scripts/test.sh: one option at most, not: $*"; usage; } >&2
  exit 2
fi
case "${1-}" in
  "" | --linux-only | --sanitize) ;;
  -h | --help) usage; exit 0 ;;
  *) { echo "scripts/test.sh: unknown option '$1'"; usage; } >&2; exit 2 ;;
esac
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
started=$SECONDS
bash scripts/setup.sh
bash scripts/build.sh
linux=0
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600) || linux=$?
# The GoogleTest cases again with the clock moved (faketime), three days at
# once: no test may depend on the day it runs. The Python and shell drivers
# stay out: under faketime Python's sleep fails (EINVAL) and man(1), which
# the package test calls, refuses to run.
moved_clock() {
  local day=$1
  local log="build/moved-clock-${day%% *}.log"
  if (cd build && FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f "@$day" \
        ctest -R '[.]' --output-on-failure -j"$clock_jobs" --timeout 600) > "$log" 2>&1; then
    echo "GoogleTest cases with the clock at $day: passed"
  else
    cat "$log"
    echo "GoogleTest cases with the clock at $day: FAILED"
    return 1
  fi
}
# The three share the machine: together no more jobs than it has cores.
clock_jobs=$(( $(nproc) / 3 > 2 ? $(nproc) / 3 : 2 ))
clock_runs=()
for day in '2027-06-30 12:00:00' '2031-01-01 00:00:10' '2038-01-20 00:00:00'; do
  moved_clock "$day" &
  clock_runs+=($!)
done
for run in "${clock_runs[@]}"; do wait "$run" || linux=1; done
linux_seconds=$((SECONDS - started))
if [ "${1:-}" = "--linux-only" ]; then
  echo "Linux half (setup, build, tests): ${linux_seconds} s" >&2
  exit "$linux"
fi
started=$SECONDS
windows=0
rerun_log=$(mktemp)
trap 'rm -f "$rerun_log"' EXIT
TIDE_RERUN_LOG=$rerun_log bash scripts/test-windows.sh || windows=$?
windows_seconds=$((SECONDS - started))
# The end of the output says what a reader of the whole log would find:
# how long each half took, which tests needed a second run, what failed.
{
  echo
  echo "Linux half (setup, build, tests): ${linux_seconds} s"
  echo "Windows half (build, tests under wine): ${windows_seconds} s"
  if [ -s "$rerun_log" ]; then
    echo "Tests that passed only when run again: $(tr '\n' ' ' < "$rerun_log")"
  else
    echo "No test needed a second run."
  fi
  if [ "$linux" -ne 0 ]; then echo "The Linux tests failed (see above)."; fi
  if [ "$windows" -ne 0 ]; then echo "The Windows tests failed (see above)."; fi
} >&2
[ "$linux" -eq 0 ] && [ "$windows" -eq 0 ]

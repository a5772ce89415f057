#!/usr/bin/env bash
# Builds the Windows programs (scripts/build-windows.sh) and runs their tests
# under wine with code page 950; ends with ctest's summary. One wineserver
# stays up for the whole run (each program then starts in a fraction of a
# second) and is ended afterwards; only this build's wine prefix is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
# The window tests need an X display, and so does the wine session they run
# in: a wineserver started without one (and its desktop) cannot make windows
# later. Without a display, the rest of this script runs under a private Xvfb.
if [ -z "${DISPLAY:-}" ]; then
  if ! command -v xvfb-run >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      xvfb xauth >/dev/null
  fi
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi
bin=$(bash scripts/build-windows.sh | tail -n 1)
# An absolute path: the trap runs after the cd below.
wine_run="$(pwd)/scripts/wine-run.sh"
"$wine_run" --start
trap '"$wine_run" --stop' EXIT
cd "$(dirname "$bin")"
# Runs ctest on a selection. The tests that failed are run once more, one at
# a time; a test that fails again fails the run. One that passes then is
# named at the end (and in $TIDE_RERUN_LOG, for scripts/test.sh): it hides a
# fault, in the test or the program, that is to be found, not rerun.
failed_list=Testing/Temporary/LastTestsFailed.log
rerun_passed=()
run_tests() {
  ctest --output-on-failure --timeout 600 "$@" && return 0
  local first
  first=$(sed 's/^[0-9]*://' "$failed_list" 2>/dev/null || true)
  echo "Running the Windows tests that failed once more, one at a time:" >&2
  local status=0
  ctest --output-on-failure --timeout 600 --rerun-failed || status=$?
  local name
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    if [ "$status" -eq 0 ] || ! grep -qx "[0-9]*:$name" "$failed_list"; then
      rerun_passed+=("$name")
    fi
  done <<< "$first"
  return "$status"
}
# The window tests first, one at a time; then the rest side by side.
status=0
run_tests -L window || status=$?
run_tests -j"$(nproc)" -LE window || status=$?
if [ ${#rerun_passed[@]} -gt 0 ]; then
  echo "Windows tests that passed only when run again: ${rerun_passed[*]}" >&2
  if [ -n "${TIDE_RERUN_LOG:-}" ]; then printf '%s\n' "${rerun_passed[@]}" >> "$TIDE_RERUN_LOG"; fi
fi
exit "$status"

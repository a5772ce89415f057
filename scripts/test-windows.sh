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
# Runs ctest on a selection. Under load, wine now and then fails to start a
# program (the test fails within a fraction of a second, with no output), so
# the tests that failed are run once more, one at a time, and the log says
# so; a test that fails again fails the run.
run_tests() {
  ctest --output-on-failure --timeout 600 "$@" && return 0
  echo "Running the Windows tests that failed once more, one at a time:" >&2
  ctest --output-on-failure --timeout 600 --rerun-failed
}
# The window tests first, one at a time; then the rest side by side.
status=0
run_tests -L window || status=$?
run_tests -j"$(nproc)" -LE window || status=$?
exit "$status"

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
# The window tests first, one at a time; then the rest side by side.
status=0
ctest --output-on-failure -L window --timeout 600 || status=$?
ctest --output-on-failure -j"$(nproc)" -LE window --timeout 600 || status=$?
exit "$status"

#!/usr/bin/env bash
# Builds the Windows programs (scripts/build-windows.sh) and runs their tests
# under wine with code page 950; ends with ctest's summary. One wineserver
# stays up for the whole run (each program then starts in a fraction of a
# second) and is ended afterwards; only this build's wine prefix is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(bash scripts/build-windows.sh | tail -n 1)
scripts/wine-run.sh --start
# An absolute path: the trap runs after the cd below.
wine_run="$(pwd)/scripts/wine-run.sh"
trap '"$wine_run" --stop' EXIT
cd "$(dirname "$bin")"
# The window tests need an X display: a private Xvfb when there is none.
xvfb=()
if [ -z "${DISPLAY:-}" ]; then
  xvfb=(xvfb-run -a -s "-screen 0 1024x768x24")
fi
"${xvfb[@]}" ctest --output-on-failure -j"$(nproc)" --timeout 600

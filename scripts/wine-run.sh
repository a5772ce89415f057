#!/usr/bin/env bash
# Runs a Windows program under wine as the tests need it: the private wine
# prefix and zh_TW locale of build-windows/ (ANSI code page 950), no wine
# debug output. `wine-run.sh --boot` prepares the prefix; `--start` keeps a
# wineserver running for the prefix (many short programs in a row then
# start several times faster); `--stop` ends that wineserver.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${TIDE_WINE_OUT:-$here/build-windows}
export WINEPREFIX="$out/wine-prefix"
export LOCPATH="$out/locale"
export WINEDEBUG=-all
# No prompts to install wine's .NET and HTML engines.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Set only for the programs: this shell cannot load the private locale.
zh=(env LANG=zh_TW.UTF-8 LC_ALL=zh_TW.UTF-8)
case "${1:-}" in
  --boot) "${zh[@]}" wineboot -i >/dev/null 2>&1; wineserver -w; exit 0 ;;
  --start) wineserver -p; "${zh[@]}" wine wineboot >/dev/null 2>&1 || true; exit 0 ;;
  --stop) wineserver -k 2>/dev/null || true; exit 0 ;;
esac
exec "${zh[@]}" wine "$@"

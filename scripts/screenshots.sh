#!/usr/bin/env bash
# Pictures of both windows during real runs against a loopback pyftpdlib
# server, under Xvfb: docs/publisher.png (a sample program published) and
# docs/updater.png (a stale copy of it updated).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build --target window_shots -j2 >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The server stops by itself when this script's end closes its stdin.
mkdir -p "$work/root"
coproc SERVER { /usr/bin/python3 scripts/ftp_server.py --root "$work/root" \
  --user tide --password demo --exit-on-stdin-eof; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
host="127.0.0.1:$port"

# A sample program folder.
app="$work/Apps/Demo"
mkdir -p "$app/lib" "$app/data"
printf '#!/bin/sh\nexit 0\n' > "$app/tide_demo.exe"
chmod 755 "$app/tide_demo.exe"
head -c 300000 /dev/urandom > "$app/lib/core.so"
head -c 120000 /dev/urandom > "$app/data/table.bin"
printf '[main]\nlevel=3\n' > "$app/settings.ini"
printf 'Demo 2.0\n' > "$app/readme.txt"

mkdir -p docs
shot() { xvfb-run -a -s "-screen 0 1024x768x24" build/qtui/window_shots "$@"; }
shot publisher docs/publisher.png "$app/tide_demo.exe" "$host" tide demo

# Make the install stale, then let the updater bring it back.
printf 'Demo 1.0\n' > "$app/readme.txt"
rm -f "$app/data/table.bin"
cat > "$work/TIDE_PULL.INI" <<INI
[SETUPS]
process_ok_wait=3000
download_try_count=2
[Tide_Pull]
install_directory_0=$app
program_name_0=tide_demo.exe
check_file_0=TIDE_DEMO.MD5
ftp_server_0=$host
ftp_user_0=tide
ftp_password_0=demo
INI
shot updater docs/updater.png "$work/TIDE_PULL.INI"
echo "docs/publisher.png docs/updater.png written"

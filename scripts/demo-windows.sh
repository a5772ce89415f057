#!/usr/bin/env bash
# The main job with the Windows programs under wine (code page 950): publish
# version 2 of a sample program to the embedded FTP server with
# `tide.exe publish`, put version 1 in place and start it, let the real
# TIDE_PULL.exe window end it, update it and start it again (under Xvfb when
# there is no display), then run `tide.exe update` once more, which finds
# nothing to do. Leaves nothing running; running it again starts from scratch.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

bin=$(bash scripts/build-windows.sh | tail -n 1)
wine_run() { "$repo/scripts/wine-run.sh" "$@"; }
winpath() { local p=$1; echo "Z:${p//\//\\}"; }

demo=/tmp/tide-demo-windows         # fixed: AuditLines hold full paths
program="$demo/apps/示範程式"        # the install path, the same on publisher and client
release="$demo/release"
server_root="$demo/ftp-root"
updater_dir="$demo/updater"         # TIDE_PULL.exe with its TIDE_PULL.INI beside it
user=demo
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

server_pid=""
cleanup() {
  touch "$demo/apps/stop" 2>/dev/null || true  # the sample program ends
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  wine_run --stop
}
trap cleanup EXIT

rm -rf "$demo"
mkdir -p "$server_root" "$updater_dir" "$(dirname "$program")"
wine_run --start

# Version 1 and version 2: a real Windows program (it notes each start in
# started.log beside the install, then runs until told to stop) and data.
make_version() {  # make_version DIR N
  local dir=$1 n=$2
  mkdir -p "$dir/lib" "$dir/說明"
  { cat "$bin/sample_program.exe"; printf 'version %s' "$n"; } > "$dir/示範.exe"
  printf 'version=%s\r\n' "$n" > "$dir/settings.ini"
  head -c $((200000 * n)) /dev/urandom > "$dir/lib/core.dll"
  printf '使用說明 第 %s 版\r\n' "$n" | iconv -f UTF-8 -t CP950 > "$dir/說明/許功蓋.txt"
  printf 'unchanged\r\n' > "$dir/license.txt"
  if [ "$n" -ge 2 ]; then printf 'new in version 2\r\n' > "$dir/lib/plugin.dll"; fi
}
make_version "$program" 2
cp -a "$program" "$release"

# The embedded FTP server on a free loopback port, keeping names as the
# CP950 bytes it is sent; the password travels in the environment.
coproc SERVER { DEMO_FTP_PASSWORD=$password exec /usr/bin/python3 scripts/ftp_server.py \
  --root "$server_root" --user "$user" --password-env DEMO_FTP_PASSWORD --exit-on-stdin-eof; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
host="127.0.0.1:$port"
echo "== FTP server (pyftpdlib) on $host"

echo "== Publishing version 2: tide.exe publish"
TIDE_FTP_PASSWORD=$password wine_run "$bin/tide.exe" publish --host "$host" \
  --user "$user" --tries 3 "$(winpath "$program/示範.exe")" | iconv -f CP950 -t UTF-8

echo "== Putting version 1 in place, running"
rm -rf "$program"
make_version "$program" 1
wine_run "$(winpath "$program/示範.exe")" >/dev/null 2>&1 &
for _ in $(seq 1 100); do [ -s "$demo/apps/started.log" ] && break; sleep 0.2; done

cp "$bin/TIDE_PULL.exe" "$updater_dir/"
for dll in "$bin"/*.dll; do [ -e "$dll" ] && cp "$dll" "$updater_dir/"; done
# The INI holds the password: readable by its owner only from the start.
install -m 600 /dev/null "$updater_dir/TIDE_PULL.INI"
printf '%s\r\n' '[SETUPS]' 'must_have_dir_file=1' 'process_ok_wait=1500' 'ftp_U_or_W=1' \
  'download_try_count=3' '' '[Tide_Pull]' "install_directory_0=$(winpath "$program")\\" \
  'program_name_0=示範.exe' 'check_file_0=示範.MD5' 'skip_file_0=' "ftp_server_0=$host" \
  "ftp_user_0=$user" "ftp_password_0=$password" | iconv -f UTF-8 -t CP950 >> "$updater_dir/TIDE_PULL.INI"

echo "== Updating with the TIDE_PULL.exe window"
start=$(date +%s.%N)
if [ -n "${DISPLAY:-}" ]; then
  timeout 300 "$repo/scripts/wine-run.sh" "$updater_dir/TIDE_PULL.exe"
else
  timeout 300 xvfb-run -a -s "-screen 0 1024x768x24" "$repo/scripts/wine-run.sh" \
    "$updater_dir/TIDE_PULL.exe"
fi
end=$(date +%s.%N)

if diff -r "$release" "$program" >/dev/null; then
  echo "Install matches version 2."
else
  echo "Install differs from version 2:" >&2
  diff -r "$release" "$program" >&2 || true
  exit 1
fi
left=$(find "$program" -name '*.MD5' -o -name '.tide~p*' | wc -l)
[ "$left" -eq 0 ] || { echo "List or temporary files were left in the install." >&2; exit 1; }
echo "Remote names are CP950 bytes:"
ls "$server_root" | od -An -c | head -2

echo "== Once more: tide.exe update"
wine_run "$bin/tide.exe" update --ini "$(winpath "$updater_dir/TIDE_PULL.INI")" | iconv -f CP950 -t UTF-8

echo "== Summary"
printf 'update time (window shown, 1500 ms final wait included): %.2f s\n' \
  "$(awk "BEGIN{print $end - $start}")"
echo "program starts logged (the file size tells the version):"
sed 's/^/  /' "$demo/apps/started.log" 2>/dev/null || echo "  (none)"

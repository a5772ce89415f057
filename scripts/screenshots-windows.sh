#!/usr/bin/env bash
# Pictures of the Win32 windows during real runs under wine (code page 950)
# against a loopback pyftpdlib server, on a private Xvfb display:
# docs/publisher-windows.png (a sample program published) and
# docs/updater-windows.png (a stale copy of it updated).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
bin=$(bash scripts/build-windows.sh | tail -n 1)
if ! command -v import >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    imagemagick >/dev/null
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root"
export TIDE_DEMO_PASSWORD=demo
coproc SERVER { /usr/bin/python3 scripts/ftp_server.py --root "$work/root" \
  --user tide --password-env TIDE_DEMO_PASSWORD --exit-on-stdin-eof; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
host="127.0.0.1:$port"

# A sample program folder with the names an operator there has (wine sees
# the Linux root as drive Z:). One large file keeps each run under way long
# enough for its picture.
app="$work/應用程式/進銷存"
mkdir -p "$app/程式庫" "$app/資料"
cp "$bin/sample_program.exe" "$app/進銷存.exe"
head -c 300000 /dev/urandom > "$app/程式庫/核心.dll"
head -c 400000000 /dev/zero > "$app/資料/歷史報表.bin"
head -c 120000 /dev/urandom > "$app/資料/客戶資料.bin"
printf '[main]\r\nlevel=3\r\n' > "$app/設定.ini"
printf 'Demo 2.0\r\n' > "$app/說明.txt"
winapp="Z:${app//\//\\}"

# One program on the display at a time: it prints its window's place while
# its run is under way, and the screen is grabbed at once.
cat > "$work/shot.sh" <<'SHOT'
out=$1; shift
"$TIDE_REPO/scripts/wine-run.sh" "$TIDE_BIN/window_shots.exe" "$@" > "$TIDE_WORK/place" 2> "$TIDE_WORK/shot.err" &
pid=$!
for _ in $(seq 1 600); do
  grep -q '^ready' "$TIDE_WORK/place" 2>/dev/null && break
  sleep 0.1
done
read -r _ x y w h < "$TIDE_WORK/place"
import -window root -crop "${w}x${h}+${x}+${y}" +repage "$out"
wait "$pid" || { cat "$TIDE_WORK/shot.err" >&2; exit 1; }
SHOT
shot() {
  TIDE_REPO="$repo" TIDE_BIN="$bin" TIDE_WORK="$work" \
    xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/shot.sh" "$@"
}
mkdir -p docs
shot docs/publisher-windows.png publisher "$winapp\\進銷存.exe" "$host" tide demo

# Make the install stale, then let the updater bring it back.
printf 'Demo 1.0\r\n' > "$app/說明.txt"
rm -f "$app/資料/歷史報表.bin" "$app/資料/客戶資料.bin"
printf '%s\r\n' '[SETUPS]' 'process_ok_wait=3000' 'download_try_count=2' \
  '[Tide_Pull]' "install_directory_0=$winapp\\" 'program_name_0=進銷存.exe' \
  'check_file_0=進銷存.MD5' "ftp_server_0=$host" 'ftp_user_0=tide' \
  'ftp_password_0=demo' > "$work/TIDE_PULL.INI"
chmod 600 "$work/TIDE_PULL.INI"
shot docs/updater-windows.png updater "Z:${work//\//\\}\\TIDE_PULL.INI"
touch "$work/應用程式/stop"  # the restarted sample program ends
echo "docs/publisher-windows.png docs/updater-windows.png written"

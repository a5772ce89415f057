#!/usr/bin/env bash
# The main job, end to end on this machine: publish version 2 of a sample
# program to the embedded FTP server with `tide publish`, put version 1 in
# place, let the real TIDE_PULL window update it (under Xvfb when there is no
# display), then run `tide update` once more, which finds nothing to do.
# Works in a fresh temporary folder and removes it at the end, leaving
# nothing running; --keep keeps the folder and says where it is.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

keep=0
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    *) echo "usage: bash scripts/demo.sh [--keep]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
echo "== Building tide and TIDE_PULL (the first time takes a few minutes)"
bash scripts/build.sh tide TIDE_PULL >/dev/null

# A folder of its own: two users on one machine, or two runs, never meet.
demo=$(mktemp -d /tmp/tide-demo.XXXXXX)
program="$demo/apps/DemoProg"       # the install path, the same on publisher and client
release="$demo/release"             # version 2 as built, kept to compare with
server_root="$demo/ftp-root"
updater_dir="$demo/updater"         # TIDE_PULL with its TIDE_PULL.INI beside it
user=demo
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ "$keep" = 1 ]; then
    echo "== Kept in $demo (TIDE_PULL.INI holds the demo's FTP password)"
  else
    rm -rf "$demo"
  fi
}
trap cleanup EXIT

mkdir -p "$server_root" "$updater_dir" "$(dirname "$program")" "$demo/runtime"
chmod 700 "$demo/runtime"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$demo/runtime}  # Qt wants one; headless machines have none

# Version 1 and version 2 of the sample program.
make_version() {  # make_version DIR N
  local dir=$1 n=$2
  mkdir -p "$dir/lib/plugins" "$dir/docs"
  cat > "$dir/demoprog" <<SCRIPT
#!/bin/sh
# The sample program: notes that it started, then ends.
echo "demoprog version $n started" >> "$demo/started.log"
SCRIPT
  chmod +x "$dir/demoprog"
  printf 'version=%s\n' "$n" > "$dir/settings.ini"
  head -c $((200000 * n)) /dev/urandom > "$dir/lib/core.bin"
  printf 'plugin one, release %s\n' "$n" > "$dir/lib/plugins/one.so"
  printf '使用說明 第 %s 版\n' "$n" > "$dir/docs/說明.txt"
  : > "$dir/docs/empty.txt"
  printf 'unchanged\n' > "$dir/docs/license.txt"
  if [ "$n" -ge 2 ]; then
    printf 'new in version 2\n' > "$dir/lib/plugins/two.so"
  fi
}

make_version "$program" 2
cp -a "$program" "$release"

# The embedded FTP server on a free loopback port.
# The password travels in the environment, never on a command line (ps).
coproc SERVER { DEMO_FTP_PASSWORD=$password exec /usr/bin/python3 scripts/ftp_server.py \
  --root "$server_root" --user "$user" --password-env DEMO_FTP_PASSWORD --exit-on-stdin-eof; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
host="127.0.0.1:$port"
echo "== FTP server (pyftpdlib) on $host"

echo "== Publishing version 2: tide publish"
TIDE_FTP_PASSWORD=$password build/cli/tide publish --host "$host" --user "$user" \
  --tries 3 "$program/demoprog"

echo "== Putting version 1 in place"
rm -rf "$program"
make_version "$program" 1

cp build/qtui/TIDE_PULL "$updater_dir/"
# The INI holds the password: readable by its owner only from the start.
install -m 600 /dev/null "$updater_dir/TIDE_PULL.INI"
cat >> "$updater_dir/TIDE_PULL.INI" <<INI
[SETUPS]
must_have_dir_file=1
process_ok_wait=1500
ftp_U_or_W=1
download_try_count=3

[Tide_Pull]
install_directory_0=$program/
program_name_0=demoprog
check_file_0=DEMOPROG.MD5
skip_file_0=
ftp_server_0=$host
ftp_user_0=$user
ftp_password_0=$password
INI

changed=$( (cd "$release" && find . -type f -print0 | while IFS= read -r -d '' f; do
  cmp -s "$f" "$program/$f" || echo "$f"; done) | wc -l)
bytes=$( (cd "$release" && find . -type f -print0 | while IFS= read -r -d '' f; do
  cmp -s "$f" "$program/$f" || stat -c %s "$f"; done) | awk '{s+=$1} END {print s+0}')

echo "== Updating with the TIDE_PULL window"
start=$(date +%s.%N)
window=("$updater_dir/TIDE_PULL")
[ -n "${DISPLAY:-}" ] || window=(xvfb-run -a -s "-screen 0 1024x768x24" "${window[@]}")
# What Qt and the X server say on the way is for a failed run only.
if ! timeout 300 "${window[@]}" 2>"$demo/window.log"; then
  cat "$demo/window.log" >&2
  echo "The TIDE_PULL window did not end well." >&2
  exit 1
fi
end=$(date +%s.%N)

if diff -r "$release" "$program" >/dev/null; then
  echo "Install matches version 2."
else
  echo "Install differs from version 2:" >&2
  diff -r "$release" "$program" >&2 || true
  exit 1
fi
left=$(find "$program" -name '*.MD5' -o -name '.tide~*' | wc -l)
[ "$left" -eq 0 ] || { echo "List or temporary files were left in the install." >&2; exit 1; }

echo "== Once more: tide update"
build/cli/tide update --ini "$updater_dir/TIDE_PULL.INI"

sleep 0.5  # the program was started detached; let its line land
echo "== Summary"
printf 'files updated: %s\nbytes downloaded: %s\nupdate time (window shown, %s ms final wait included): %.2f s\n' \
  "$changed" "$bytes" 1500 "$(awk "BEGIN{print $end - $start}")"
echo "program starts logged:"
sed 's/^/  /' "$demo/started.log" 2>/dev/null || echo "  (none)"

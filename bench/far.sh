#!/usr/bin/env bash
# Far and wide updates, each measured side by side with lftp's mirror in the
# same run, alternating, every client pinned to the same cores:
#   1. 200 new files of 20 KB through a latency relay (bench/latency_relay.py)
#      of 20 ms and of 50 ms one way: tide update with download_pause_ms=0
#      and one connection against `lftp mirror --parallel=1`, and with
#      transfers=4 against `--parallel=4` (same tree, same relay);
#   2. 2,000 files with 20 changed through the 20 ms relay, the same pairs;
#   3. an update of 100,000 files with 100 changed on loopback (no relay):
#      wall time with download_pause_ms=0 and peak memory against lftp.
# Usage (as root): bash bench/far.sh
#   TIDE_BENCH_RUNS      runs of each pair (default 3)
#   TIDE_BENCH_PORTS     FIRST-LAST, the ports it may listen on (default
#                        21000-21999, below the system's ephemeral ports;
#                        it needs 201 of them)
#   TIDE_BENCH_CPUS      taskset list for the clients, the server and the
#                        relay (default 0,1)
#   TIDE_FAR_ONLY        "new changed large": fewer sections
# Work files go to $TIDE_BENCH_DIR (default /var/tmp/tide-far-bench) and are
# removed at the end; every server it starts is stopped. Loopback only.
set -euo pipefail

cd "$(dirname "$0")/.."
src=$(pwd)
work=${TIDE_BENCH_DIR:-/var/tmp/tide-far-bench}
runs=${TIDE_BENCH_RUNS:-3}
cores=${TIDE_BENCH_CPUS:-0,1}
ports=${TIDE_BENCH_PORTS:-21000-21999}
only=" ${TIDE_FAR_ONLY:-new changed large} "
wants() { [[ $only == *" $1 "* ]]; }
relay_address=127.0.0.20
first_port=${ports%-*}
last_port=${ports#*-}
control_port=$first_port
pasv_first=$((first_port + 1))
pasv_last=$((first_port + 200))
[ "$pasv_last" -le "$last_port" ] || { echo "TIDE_BENCH_PORTS: 201 ports needed" >&2; exit 2; }
started=$(date +%s)
say() { local t=$(( $(date +%s) - started )); printf '[%d:%02d] %s\n' $((t / 60)) $((t % 60)) "$*" >&2; }
pin=(taskset -c "$cores")

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/far.sh must run as root (it starts vsftpd with a local user)" >&2
  exit 1
fi

bash scripts/setup.sh >/dev/null
for p in lftp time util-linux; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null
done
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tide -j2 >/dev/null
tide=$src/build/cli/tide
maketree=(/usr/bin/python3 "$src/bench/make_tree.py")

relay_pid=
stop_relay() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=
  fi
}
cleanup() {
  stop_relay
  bash "$src/bench/vsftpd.sh" stop "$work/state" 2>/dev/null || true
  rm -rf "$work"
}
cleanup
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work"/{state,ftp,apps,lftp}
chmod 755 "$work" "$work/ftp"
# No listener of another program in the range (connections that hold a
# port of it as their own end do not stop a server from listening there).
if ss -Hltn | awk '{print $4}' | sed 's/.*://' |
    awk -v lo="$control_port" -v hi="$pasv_last" '$1 >= lo && $1 <= hi {found=1} END {exit !found}'; then
  echo "a program listens on a port of $control_port-$pasv_last" >&2
  exit 1
fi
port=$(TIDE_BENCH_PORT=$control_port TIDE_BENCH_PASV_PORTS="$pasv_first $pasv_last" \
  "${pin[@]}" bash "$src/bench/vsftpd.sh" start "$work/state" "$work/ftp")
user=$(cat "$work/state/user")
password=$(cat "$work/state/password")
say "vsftpd on 127.0.0.1:$port, clients on cores $cores"

start_relay() {  # DELAY_MS
  "${pin[@]}" /usr/bin/python3 "$src/bench/latency_relay.py" "$relay_address" 127.0.0.1 "$1" \
    "$port" "$pasv_first-$pasv_last" > "$work/state/relay.out" 2>&1 &
  relay_pid=$!
  for _ in $(seq 100); do
    grep -q ready "$work/state/relay.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the latency relay did not start" >&2
  exit 1
}

# configs ADDRESS TRANSFERS PARALLEL: the updater's INI and lftp's script.
configs() {
  cat > "$work/state/pull.ini" <<EOF
[SETUPS]
download_try_count=3
download_pause_ms=0
transfers=$2
[Tide_Pull]
install_directory_0=$work/apps/Prog/
program_name_0=bench_prog
check_file_0=PROG.MD5
ftp_server_0=$1:$port
ftp_user_0=$user
ftp_password_0=$password
EOF
  cat > "$work/state/mirror.lftp" <<EOF
set ftp:ssl-allow no
set ftp:passive-mode on
set ftp:ignore-pasv-address yes
set net:max-retries 2
set cmd:fail-exit yes
open -u $user,$password ftp://$1:$port
mirror --parallel=$3 --verbose=1 /Prog $work/lftp/Prog
EOF
  chmod 600 "$work/state/pull.ini" "$work/state/mirror.lftp"
}

listing() {
  "$tide" audit "$1" --leave-out PROG.MD5 | sed "s#^$1/#$work/apps/Prog/#" | sort
}

# publish MODE ARGS...: the release under <root>/Prog (make_tree.py MODE), its
# AuditList beside it; the installed copy is kept in $work/state/installed.
publish() {
  rm -rf "$work/apps/Prog" "$work/ftp/Prog" "$work/state/installed"
  "${maketree[@]}" "$@"
  mkdir -p "$work/ftp/Prog"
  cp -a "$work/apps/Prog/." "$work/ftp/Prog/"
  "$tide" audit "$work/apps/Prog" --leave-out PROG.MD5 > "$work/ftp/Prog/PROG.MD5"
  chown -R "$user" "$work/ftp/Prog"
  sort "$work/ftp/Prog/PROG.MD5" > "$work/state/published.sorted"
}

# Both clients start from the same installed folder.
reset_installed() {
  rm -rf "$work/apps/Prog" "$work/lftp/Prog"
  cp -a "$work/state/installed" "$work/apps/Prog"
  cp -a "$work/state/installed" "$work/lftp/Prog"
}

# timed CMD...: sets t (s) and kib (peak KiB) of CMD under GNU time.
timed() {
  /usr/bin/time -o "$work/state/time" -f '%e %M' "$@"
  read -r t kib < <(tail -n 1 "$work/state/time")
}

# pair LABEL TRANSFERS PARALLEL: `runs` alternating runs of tide update and of
# lftp mirror from the same installed folder; prints the table rows.
pair() {
  local label=$1 transfers=$2 parallel=$3 ours="" ref="" ratios="" mem_ours="" mem_ref="" r
  configs "$address" "$transfers" "$parallel"
  for r in $(seq "$runs"); do
    reset_installed
    timed "${pin[@]}" "$tide" update --ini "$work/state/pull.ini" > "$work/state/update.log" ||
      { echo "tide update failed" >&2; tail -5 "$work/state/update.log" >&2; exit 1; }
    listing "$work/apps/Prog" | cmp -s - "$work/state/published.sorted" ||
      { echo "tide update left the folder unlike the release" >&2; exit 1; }
    local t_ours=$t k_ours=$kib
    timed "${pin[@]}" lftp -f "$work/state/mirror.lftp" > "$work/state/lftp.log"
    listing "$work/lftp/Prog" | cmp -s - "$work/state/published.sorted" ||
      { echo "lftp mirror left the folder unlike the release" >&2; exit 1; }
    ours="$ours $t_ours"
    ref="$ref $t"
    mem_ours="$mem_ours $k_ours"
    mem_ref="$mem_ref $kib"
    ratios="$ratios $(awk "BEGIN {printf \"%.2f\", $t / $t_ours}")"
    say "    $label run $r: ours $t_ours s, lftp $t s"
  done
  printf '| %s | %s | %s | %s | %s MiB / %s MiB |\n' "$label" "$(spread "$ours")" \
    "$(spread "$ref")" "$(spread "$ratios")" \
    "$(awk "BEGIN {printf \"%.1f\", $(median "$mem_ours") / 1024}")" \
    "$(awk "BEGIN {printf \"%.1f\", $(median "$mem_ref") / 1024}")"
}
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
spread() {
  local sorted
  sorted=$(tr ' ' '\n' <<<"$1" | grep . | sort -g)
  printf '%s / %s / %s' "$(head -1 <<<"$sorted")" "$(median "$1")" "$(tail -1 <<<"$sorted")"
}

echo "| row | tide s (min / median / max) | lftp s | ratio lftp / tide | peak memory tide / lftp |"
echo "|---|---|---|---|---|"

if wants new; then
  say "200 new files of 20 KB ..."
  publish sized "$work/apps/Prog" 200 20000
  mkdir -p "$work/state/installed"
  cp -a "$work/apps/Prog/bench_prog" "$work/state/installed/"
  address=$relay_address
  for delay in 20 50; do
    start_relay "$delay"
    pair "200 new files of 20 KB, $delay ms one way: 1 connection / --parallel=1" 1 1
    pair "same, transfers=4 / --parallel=4" 4 4
    stop_relay
  done
fi

if wants changed; then
  say "2,000 files, 20 changed ..."
  publish program "$work/apps/Prog" 2000
  "${maketree[@]}" stale "$work/apps/Prog" 20
  cp -a "$work/apps/Prog" "$work/state/installed"
  address=$relay_address
  start_relay 20
  pair "2,000 files / 20 changed, 20 ms one way: 1 connection / --parallel=1" 1 1
  pair "same, transfers=4 / --parallel=4" 4 4
  stop_relay
fi

if wants large; then
  say "100,000 files, 100 changed ..."
  publish program "$work/apps/Prog" 100000
  "${maketree[@]}" stale "$work/apps/Prog" 100
  cp -a "$work/apps/Prog" "$work/state/installed"
  address=127.0.0.1
  pair "update 100,000 files / 100 changed, loopback, pauses 0" 1 1
fi
say "done"

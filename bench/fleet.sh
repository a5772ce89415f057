#!/usr/bin/env bash
# Fleet benchmark: 100, 200 and 500 `tide update` clients started at once,
# each in its own mount namespace with the same install path bound to its
# own copy, against one server without a session limit (pyftpdlib, then
# vsftpd), in two cases: every install up to date, and one file changed on
# each. Per row: wall time from the common start to the last client's end,
# the server's CPU time per check (its own and its sessions'), and the
# clients that failed (exit status not 0, or install unlike the release) or
# ended without the closing line (unhandled). Medians of several runs, with
# their range; "x 100" is the wall time against the 100-client row of the
# same server and case.
#
# Usage (as root): bash bench/fleet.sh [SIZES...]   default 100 200 500
# TIDE_FLEET_RUNS runs per row (default 3); TIDE_FLEET_SERVERS and
# TIDE_FLEET_CASES choose fewer rows. Rows are printed as they are measured,
# the table head first. Loopback only; everything it
# starts is stopped and its work folder removed.
set -euo pipefail

cd "$(dirname "$0")/.."
src=$(pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 200 500)
runs=${TIDE_FLEET_RUNS:-3}
cases=${TIDE_FLEET_CASES:-current changed}
servers=${TIDE_FLEET_SERVERS:-pyftpdlib vsftpd}
files=30

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/fleet.sh must run as root (mount namespaces, vsftpd)" >&2
  exit 1
fi

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tide -j2 >/dev/null

source "$src/scripts/fleet_lib.sh"
fleet_tide=$src/build/cli/tide
fleet_work=$(mktemp -d /var/tmp/tide-fleet-bench.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  bash "$src/bench/vsftpd.sh" stop "$fleet_work/vsftpd" 2>/dev/null || true
  rm -rf "$fleet_work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started=$(date +%s)
load_at_start=$(cut -d" " -f1-3 /proc/loadavg)
say() { local t=$(( $(date +%s) - started )); printf '[%d:%02d] %s\n' $((t / 60)) $((t % 60)) "$*" >&2; }
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
range() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk 'NR==1 {lo=$1} {hi=$1} END {print lo "-" hi}'; }
calc() { awk "BEGIN {printf \"$1\", $2}"; }

fleet_prepare "$files"

declare -A base_wall
row() { printf '%s\n' "$1"; }
# measure SERVER PID: every size and case against the server whose
# process (sessions reaped into it) is PID; configuration $fleet_work/SERVER.ini.
measure() {
  local server=$1 pid=$2 n case r ids cpu0 cpu1 walls cpus fails unhandled
  for n in "${sizes[@]}"; do
    ids=$(seq 1 "$n")
    for case in $cases; do
      walls="" cpus="" fails=0 unhandled=0
      for ((r = 1; r <= runs; r++)); do
        say "$server: $n clients, $case, run $r/$runs (load $(cut -d' ' -f1 /proc/loadavg))"
        fleet_copies "$n"
        [ "$case" = changed ] && fleet_change_one "$n"
        cpu0=$(fleet_cpu "$pid")
        fleet_run "$fleet_work/$server.ini" "$server-$n-$case-$r" 0 $ids
        sleep 1  # the server reaps its last sessions
        cpu1=$(fleet_cpu "$pid")
        fleet_tally "$server-$n-$case-$r" $ids
        walls+=" $fleet_wall"
        cpus+=" $(calc '%.2f' "($cpu1 - $cpu0) * 1000 / $n")"
        fails=$((fails + ${#fleet_refused[@]} + ${#fleet_failed[@]}))
        unhandled=$((unhandled + fleet_unhandled))
        # The first few failures, in full, on standard error.
        for id in "${fleet_refused[@]:0:3}" "${fleet_failed[@]:0:3}"; do
          fleet_show "$server-$n-$case-$r" "$id" >&2 || true
        done
        rm -rf "$fleet_work/logs/$server-$n-$case-$r"
      done
      local wall
      wall=$(median "$walls")
      [ -n "${base_wall[$server-$case]:-}" ] || base_wall[$server-$case]=$wall
      row "$(printf '| %-9s | %7s | %-7s | %6s s (%s) | %6s ms | %6s ms (%s) | %4s | %4s | %6s |' \
        "$server" "$n" "$case" "$wall" "$(range "$walls")" \
        "$(calc '%.1f' "$wall * 1000 / $n")" \
        "$(median "$cpus")" "$(range "$cpus")" \
        "$fails/$((n * runs))" "$unhandled" \
        "$(calc '%.2f' "$wall / ${base_wall[$server-$case]}")")"
    done
  done
}

echo "Fleet: N tide update clients started at once, one mount namespace each, program of $files files,"
echo "$(nproc) cores; medians of $runs runs (range in brackets). per client: wall / N. server CPU:"
echo "the server's and its sessions' CPU time / N. fail: clients with exit status not 0 or install"
echo "unlike the release, of all runs; unh: runs without the closing line. x first: wall against"
echo "the first size's row of the same server and case."
echo
printf '| %-9s | %7s | %-7s | %20s | %9s | %22s | %4s | %4s | %7s |\n' server clients case "wall" "per client" "server CPU / check" fail unh "x first"
echo "|-----------|---------|---------|----------------------|-----------|------------------------|------|------|---------|"

# ---- pyftpdlib, no connection limit ------------------------------------------
if [[ " $servers " == *" pyftpdlib "* ]]; then
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
coproc SERVER { exec /usr/bin/python3 "$src/scripts/ftp_server.py" --root "$fleet_work/ftp" \
  --user fleet --password "$password" --max-cons 0 --exit-on-stdin-eof; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
fleet_ini pyftpdlib.ini "127.0.0.1:$port" fleet "$password"
measure pyftpdlib "$server_pid"
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=
fi

# ---- vsftpd, no session limit ------------------------------------------------------
if [[ " $servers " == *" vsftpd "* ]]; then
mkdir -p "$fleet_work/vsftpd"
vs_port=$(bash "$src/bench/vsftpd.sh" start "$fleet_work/vsftpd" "$fleet_work/ftp" 0)
fleet_ini vsftpd.ini "127.0.0.1:$vs_port" "$(cat "$fleet_work/vsftpd/user")" \
  "$(cat "$fleet_work/vsftpd/password")"
measure vsftpd "$(cat "$fleet_work/vsftpd/vsftpd.pid")"
bash "$src/bench/vsftpd.sh" stop "$fleet_work/vsftpd"
fi

say "done"
echo
echo "Load average $load_at_start at the start, $(cut -d" " -f1-3 /proc/loadavg) at the end."

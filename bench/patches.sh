#!/usr/bin/env bash
# Patch benchmark: what an update sends when the changed files are this
# project's own programs, with patches and compressed copies and without.
# The programs are tide and TIDE_PULL (Linux) and tide.exe and TIDE_PULL.exe
# (mingw), stripped Release builds of three commits (bench/payload.sh): the
# new build, one build behind it (its first parent) and twenty behind.
#   1. sizes, as a share of the new file: zstd -19 of the whole file, zstd
#      -19 --patch-from, Debian's xdelta3 -9 and bsdiff, and a bsdiff-style
#      diff with zstd for its streams (bench/bsdiff_zstd.cpp, a prototype);
#   2. tide publish of the three builds in turn to vsftpd on loopback, with
#      patches and with --no-deltas: the publisher's wall time and peak
#      memory for the last one, and the server space;
#   3. tide update of an install one build behind, twenty behind, and of an
#      empty one, with patches and with deltas_0=0: bytes on the wire (the
#      server's transfer log), wall time and peak memory, alternating runs;
#   4. a fleet of clients one build behind (scripts/fleet_lib.sh, as in
#      bench/fleet.sh), all at once, with patches and without: the bytes the
#      server sent.
# Usage (as root): bash bench/patches.sh
#   TIDE_PATCH_COMMIT   the new build (default c893752)
#   TIDE_PATCH_RUNS     runs per row of 2 and 3 (default 5)
#   TIDE_PATCH_FLEET    clients of 4 (default 200; 0 leaves 4 out)
#   TIDE_BENCH_CPUS     cores every measured process is pinned to (default 0,1)
#   TIDE_PATCH_PORT     the server's port; passive ports the 99 above it
#                       (default 31000; the next free block of 100 up to
#                       31999: below the ephemeral ports, whose closed
#                       connections linger, and above bench/run.sh's)
#   TIDE_PATCH_ONLY     sections to run (default "sizes publish update fleet")
# Programs are built once into build-bench/payload; work files go to
# $TIDE_PATCH_DIR (default /var/tmp/tide-patch-bench) and are removed at the
# end; the server is stopped. Loopback only.
set -euo pipefail

cd "$(dirname "$0")/.."
src=$(pwd)
commit=${TIDE_PATCH_COMMIT:-c893752}
runs=${TIDE_PATCH_RUNS:-5}
clients=${TIDE_PATCH_FLEET:-200}
cores=${TIDE_BENCH_CPUS:-0,1}
port=${TIDE_PATCH_PORT:-31000}
work=${TIDE_PATCH_DIR:-/var/tmp/tide-patch-bench}
cache=$src/build-bench/payload
only=" ${TIDE_PATCH_ONLY:-sizes publish update fleet} "
wants() { [[ $only == *" $1 "* ]]; }
started=$(date +%s)
load_at_start=$(cut -d" " -f1-3 /proc/loadavg)
say() { local t=$(( $(date +%s) - started )); printf '[%d:%02d] %s\n' $((t / 60)) $((t % 60)) "$*" >&2; }
calc() { awk "BEGIN {printf \"$1\", $2}"; }
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
spread() {  # "min / median / max" of a list
  local sorted
  sorted=$(tr ' ' '\n' <<<"$1" | grep . | sort -g)
  printf '%s / %s / %s' "$(head -1 <<<"$sorted")" "$(median "$1")" "$(tail -1 <<<"$sorted")"
}

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/patches.sh must run as root (vsftpd with a local user, mount namespaces)" >&2
  exit 1
fi

# ---- packages, tide, the programs sent -------------------------------------------
bash scripts/setup.sh
extra=()
# The reference tools and the prototype's libraries are the benchmark's own.
for p in zstd xdelta3 bsdiff libdivsufsort-dev time util-linux g++-mingw-w64-x86-64-posix dpkg-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    extra+=("$p")
  fi
done
if [ ${#extra[@]} -gt 0 ]; then
  say "Installing: ${extra[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${extra[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${extra[@]}" >/dev/null; }
fi
say "Building tide ..."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tide -j"$(nproc)" >/dev/null
tide=$src/build/cli/tide
mkdir -p "$cache"
prototype=$cache/bsdiff_zstd
g++ -O2 -std=c++20 -I/usr/include/x86_64-linux-gnu -o "$prototype" bench/bsdiff_zstd.cpp \
  -ldivsufsort -lzstd
# timed NAME CMD...: runs CMD under GNU time, appending its wall time (s) to
# times[NAME] and its peak memory (KiB) to peaks[NAME]; returns CMD's status.
declare -A times peaks
timed() {
  local name=$1 status=0 e m
  shift
  /usr/bin/time -o "$work/state/time" -f '%e %M' "$@" || status=$?
  read -r e m < <(tail -n 1 "$work/state/time")
  times[$name]+=" $e"
  peaks[$name]+=" $m"
  return "$status"
}
last() { awk '{print $NF}' <<<"$1"; }

say "Building the programs sent, from $commit, its parent and its 20th (once) ..."
new=$(bash bench/payload.sh "$commit" "$cache")
one=$(bash bench/payload.sh "$commit~1" "$cache")
twenty=$(bash bench/payload.sh "$commit~20" "$cache")
payload=(linux/tide linux/TIDE_PULL windows/tide.exe windows/TIDE_PULL.exe)
new_bytes=0
for f in "${payload[@]}"; do new_bytes=$((new_bytes + $(stat -c %s "$new/$f"))); done
short() { git -C "$src" rev-parse --short "$1"; }

# Everything measured from here on shares the two cores named (the server,
# the clients, the reference tools): other work on the machine stays off them.
taskset -pc "$cores" $$ >/dev/null

# ---- 1. sizes -------------------------------------------------------------------
sizes_table=()
if wants sizes; then
  say "1/4 sizes: the reference tools on each pair ..."
  tmp=$(mktemp -d)
  declare -A total
  for pair in one twenty; do
    for f in "${payload[@]}"; do
      old=${!pair}/$f
      nw=$new/$f
      n=$(stat -c %s "$nw")
      whole=$(zstd -q -19 -c "$nw" | wc -c)
      # --long=27: a window over the whole old file (zstd warns of its
      # optimal parser on stderr; the size is what counts).
      zstd -q -f -19 --long=27 --patch-from="$old" "$nw" -o "$tmp/pf" 2>/dev/null
      zstd -q -d -f --long=27 --patch-from="$old" "$tmp/pf" -o "$tmp/pf.out" && cmp -s "$tmp/pf.out" "$nw" ||
        { echo "zstd's patch does not rebuild $f" >&2; exit 1; }
      pf=$(stat -c %s "$tmp/pf")
      xdelta3 -9 -e -f -s "$old" "$nw" "$tmp/x"
      bsdiff "$old" "$nw" "$tmp/b"
      bspatch "$old" "$tmp/b.out" "$tmp/b" && cmp -s "$tmp/b.out" "$nw" ||
        { echo "bsdiff's patch does not rebuild $f" >&2; exit 1; }
      read -r _ proto _ < <("$prototype" "$old" "$nw" 19)
      x=$(stat -c %s "$tmp/x")
      b=$(stat -c %s "$tmp/b")
      for k in n whole pf x b proto; do total[$pair.$k]=$(( ${total[$pair.$k]:-0} + ${!k} )); done
      sizes_table+=("$(printf '| %-24s | %-6s | %9d | %5s | %5s | %5s | %5s | %5s |' "$(basename "$f")" "$pair" "$n" \
        "$(calc '%.2f' "100 * $whole / $n")" "$(calc '%.2f' "100 * $pf / $n")" \
        "$(calc '%.2f' "100 * $x / $n")" "$(calc '%.2f' "100 * $b / $n")" \
        "$(calc '%.2f' "100 * $proto / $n")")")
    done
    n=${total[$pair.n]}
    sizes_table+=("$(printf '| %-24s | %-6s | %9d | %5s | %5s | %5s | %5s | %5s |' "all four" "$pair" "$n" \
      "$(calc '%.2f' "100 * ${total[$pair.whole]} / $n")" "$(calc '%.2f' "100 * ${total[$pair.pf]} / $n")" \
      "$(calc '%.2f' "100 * ${total[$pair.x]} / $n")" "$(calc '%.2f' "100 * ${total[$pair.b]} / $n")" \
      "$(calc '%.2f' "100 * ${total[$pair.proto]} / $n")")")
  done
  rm -rf "$tmp"
fi

# ---- server and the program folder -------------------------------------------------
if ! "$tide" publish --help 2>&1 | grep -q -- --no-deltas; then
  say "this tide makes no patches (no --no-deltas): sections 2 to 4 left out"
  only=" sizes "
fi
cleanup() {
  bash "$src/bench/vsftpd.sh" stop "$work/state" 2>/dev/null || true
  rm -rf "$work"
}
if ! wants publish && ! wants update && ! wants fleet; then :; else
cleanup
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work"/{state,ftp,apps}
chmod 755 "$work" "$work/ftp" "$work/apps"
xferlog=$work/state/xferlog
# A block of 100 ports in this benchmark's range (from $port, up to 999
# above it) whose first is free and nearly all the others (vsftpd tries
# another passive port when one is taken).
port=$(/usr/bin/python3 - "$port" <<'PY'
import socket, sys
def free(p):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", p))
        return True
    except OSError:
        return False
    finally:
        s.close()
first = int(sys.argv[1])
for block in range(first, first + 1000, 100):
    if free(block) and sum(free(p) for p in range(block + 1, block + 100)) >= 90:
        print(block)
        break
else:
    sys.exit("no 100 free ports from %d to %d" % (first, first + 999))
PY
)
port=$(TIDE_BENCH_PORT=$port TIDE_BENCH_PASV_PORTS="$((port + 1)) $((port + 99))" \
  TIDE_BENCH_XFERLOG=$xferlog bash "$src/bench/vsftpd.sh" start "$work/state" "$work/ftp" 0)
user=$(cat "$work/state/user")
password=$(cat "$work/state/password")
export TIDE_FTP_PASSWORD=$password
say "vsftpd on 127.0.0.1:$port"

# The program: a main executable that ends at once (the updater ends every
# process of its name, hence the unique name) and the four programs beside it.
prog=$work/apps/PatchProg
main=patchprog$$
list=$(tr '[:lower:]' '[:upper:]' <<<"$main").MD5
# stage DIR BUILD: DIR holds the main executable and BUILD's four programs
# (BUILD empty: nothing, a fresh install).
stage() {
  rm -rf "$1"
  mkdir -p "$1"
  [ -n "$2" ] || return 0
  printf '#!/bin/sh\nexit 0\n' > "$1/$main"
  chmod 755 "$1/$main"
  local f
  for f in "${payload[@]}"; do cp "$2/$f" "$1/"; done
}
# sent: bytes the server sent since the mark (data connections, vsftpd's
# transfer log: field 8 the bytes, field 12 the direction).
touch "$xferlog"
mark() { sent_mark=$(stat -c %s "$xferlog"); }
logged() { tail -c +$((sent_mark + 1)) "$xferlog" | awk -v way="$1" '$12 == way {s += $8} END {print s + 0}'; }
sent() { logged o; }
received() { logged i; }
# The updaters' configurations, with patches (the default) and without,
# written as the fleet's (scripts/fleet_lib.sh) for the one install path.
source "$src/scripts/fleet_lib.sh"
fleet_work=$work/fleet
fleet_tide=$tide
fleet_install=$prog
fleet_program=$main
fleet_list=$list
mkdir -p "$fleet_work/clients" "$fleet_work/logs"
fleet_ini patches.ini 127.0.0.1:"$port" "$user" "$password"
cp "$fleet_work/patches.ini" "$fleet_work/plain.ini"
echo "deltas_0=0" >> "$fleet_work/plain.ini"
publish() {  # publish BUILD [OPTIONS...]: BUILD's programs from $prog
  local build=$1
  shift
  stage "$prog" "$build"
  "$tide" publish --host "127.0.0.1:$port" --user "$user" --tries 3 -q "$@" "$prog/$main" \
    > "$work/state/publish.log" 2>&1 || { echo "tide publish failed" >&2; cat "$work/state/publish.log" >&2; exit 1; }
}
fi

# ---- 2. publish ----------------------------------------------------------------------
publish_table=()
if wants publish || wants update || wants fleet; then
  say "2/4 publish: twenty behind, one behind, then the new build, $runs runs each way ..."
  declare -A pub_up
  for r in $(seq "$runs"); do
    for mode in plain patches; do
      options=()
      [ "$mode" = plain ] && options=(--no-deltas)
      rm -rf "${work:?}/ftp/PatchProg"
      publish "$twenty" "${options[@]}"
      publish "$one" "${options[@]}"
      stage "$prog" "$new"
      mark
      timed "publish-$mode" "$tide" publish --host "127.0.0.1:$port" \
        --user "$user" --tries 3 -q "${options[@]}" "$prog/$main"
      pub_up[$mode]=$(received)
      say "  run $r/$runs, $mode: $(last "${times[publish-$mode]}") s," \
        "$(( $(last "${peaks[publish-$mode]}") / 1024 )) MiB, $(received) bytes up"
    done
  done
  release_bytes=$(find "$work/ftp/PatchProg" -maxdepth 1 -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  server_bytes=$(du -sb "$work/ftp/PatchProg" | cut -f1)
  # What lies beside the release, by kind (the name's last suffix): count and bytes.
  server_listing=$(cd "$work/ftp/PatchProg" && find . -mindepth 2 -type f -printf '%s %f\n' |
    awk '{n = split($2, part, "."); kind = part[n]; count[kind]++; bytes[kind] += $1}
         END {for (k in count) printf "    .%s: %d files, %d bytes\n", k, count[k], bytes[k]}' | sort)
  for mode in plain patches; do
    publish_table+=("$(printf '| %-34s | %19s | %14s | %12s |' \
      "publish the new build, $([ "$mode" = plain ] && echo '--no-deltas' || echo 'with patches')" \
      "$(spread "${times[publish-$mode]}")" \
      "$(calc '%.1f' "$(median "${peaks[publish-$mode]}") / 1024")" "${pub_up[$mode]}")")
  done
fi

# ---- 3. update -----------------------------------------------------------------------
update_table=()
if wants update; then
  for case in one twenty fresh; do
    declare -A up_sent=()
    for r in $(seq "$runs"); do
      for mode in patches plain; do
        case $case in fresh) stage "$prog" "" ;; *) stage "$prog" "${!case}" ;; esac
        mark
        status=0
        timed "$case-$mode" "$tide" update --ini "$fleet_work/$mode.ini" \
          --report "$work/state/$mode-$case.json" > "$work/state/update.log" 2>&1 || status=$?
        [ "$status" = 0 ] || { echo "tide update ($case, $mode) failed ($status)" >&2; tail -5 "$work/state/update.log" >&2; exit 1; }
        for f in "${payload[@]}"; do
          cmp -s "$new/$f" "$prog/$(basename "$f")" || { echo "update ($case, $mode): $f unlike the release" >&2; exit 1; }
        done
        up_sent[$mode]=$(sent)
        say "  $case, run $r/$runs, $mode: $(last "${times[$case-$mode]}") s," \
          "$(( $(last "${peaks[$case-$mode]}") / 1024 )) MiB, $(sent) bytes sent"
      done
    done
    label=$(case $case in one) echo "one build behind" ;; twenty) echo "twenty builds behind" ;; fresh) echo "fresh install" ;; esac)
    goal=$(case $case in one) echo "1.5" ;; twenty) echo "12" ;; fresh) echo "40" ;; esac)
    for mode in patches plain; do
      update_table+=("$(printf '| %-22s | %-13s | %9d | %6s | %5s | %22s | %8s |' "$label" \
        "$([ "$mode" = patches ] && echo "with patches" || echo "deltas_0=0")" \
        "${up_sent[$mode]}" "$(calc '%.2f' "100 * ${up_sent[$mode]} / $new_bytes")" \
        "$([ "$mode" = patches ] && echo "$goal" || echo "")" \
        "$(spread "${times[$case-$mode]}")" "$(calc '%.1f' "$(median "${peaks[$case-$mode]}") / 1024")")")
    done
  done
fi

# ---- 4. fleet ------------------------------------------------------------------------
fleet_table=()
if wants fleet && [ "$clients" -gt 0 ]; then
  say "4/4 fleet: $clients clients one build behind, at once, with patches and without ..."
  stage "$prog" "$new"  # the release, what every client must end as
  for mode in patches plain; do
    rm -rf "$fleet_work/clients"
    mkdir -p "$fleet_work/clients"
    stage "$work/state/behind" "$one"
    for i in $(seq "$clients"); do cp -a "$work/state/behind" "$fleet_work/clients/$i"; done
    mark
    fleet_run "$fleet_work/$mode.ini" "$mode" 0 $(seq "$clients")
    sleep 1  # the server logs its last sessions
    fleet_tally "$mode" $(seq "$clients")
    fleet_table+=("$(printf '| %-13s | %7d | %7d | %13d | %12s | %7s |' \
      "$([ "$mode" = patches ] && echo "with patches" || echo "deltas_0=0")" "$clients" \
      "${#fleet_ok[@]}" "$(sent)" "$(calc '%.1f' "$(sent) / 1048576")" "$fleet_wall")")
    say "  $mode: ${#fleet_ok[@]} of $clients up to date, $(sent) bytes sent, $fleet_wall s"
  done
fi

say "done"

# ---- report ------------------------------------------------------------------------
echo
echo "Machine: $(nproc --all) cores (pinned to $cores), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load average $load_at_start at the start, $(cut -d" " -f1-3 /proc/loadavg) at the end"
echo "Programs: stripped Release builds of $(short "$commit") (new), $(short "$commit~1") (one behind), $(short "$commit~20") (twenty behind); the four new ones hold $new_bytes bytes"
if [ ${#sizes_table[@]} -gt 0 ]; then
  echo
  echo "Sizes, % of the new file:"
  echo "| program                  | pair   | new bytes | zstd -19 | --patch-from | xdelta3 -9 | bsdiff | bsdiff + zstd |"
  echo "|--------------------------|--------|-----------|-------|-------|-------|-------|-------|"
  printf '%s\n' "${sizes_table[@]}"
fi
if [ ${#publish_table[@]} -gt 0 ]; then
  echo
  echo "Publisher ($runs runs each; the last of three publishes: twenty behind, one behind, new):"
  echo "| publish                            | wall s min / median / max | peak MiB | bytes up |"
  echo "|------------------------------------|---------------------|----------------|--------------|"
  printf '%s\n' "${publish_table[@]}"
  echo "Server space after the patched publishes: $server_bytes bytes in /PatchProg, of which $release_bytes the release and its AuditList; beside them:"
  echo "$server_listing"
fi
if [ ${#update_table[@]} -gt 0 ]; then
  echo
  echo "Updates ($runs alternating runs each; bytes sent by the server, % of the $new_bytes bytes of the changed files):"
  echo "| install                | way           | bytes sent |      % | goal % | wall s min / median / max | peak MiB |"
  echo "|------------------------|---------------|-----------|--------|-------|------------------------|----------|"
  printf '%s\n' "${update_table[@]}"
fi
if [ ${#fleet_table[@]} -gt 0 ]; then
  echo
  echo "Fleet of $clients clients one build behind, at once:"
  echo "| way           | clients | up to date | bytes sent | MiB sent | wall s |"
  echo "|---------------|---------|---------|---------------|--------------|---------|"
  printf '%s\n' "${fleet_table[@]}"
fi

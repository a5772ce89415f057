#!/usr/bin/env bash
# Benchmarks, each measured side by side with a reference tool in one run:
#   1. tide audit against md5sum over a warm 1 GiB tree of 2,000 files,
#      on every core, pinned to one core, and on the scalar path; against
#      cat of the same tree (the page-cache copy, the ceiling); a tree of
#      100,000 files of 1-16 KiB (with its system calls counted) and one
#      file of 1 GiB, each against md5sum; each MD5 path's speed on cached
#      data;
#   2. a 1 GiB download and upload through our FTP client against curl, on
#      the same vsftpd on loopback, 5 alternating runs (min / median / max);
#   3. tide update of a program of 1,000 / 10,000 / 100,000 small files
#      against lftp's mirror of the same remote tree into a copy of the same
#      stale folder (wall time, peak memory);
#   4. peak memory of tide update on 100,000 files (from 3);
#   5. the same update of 2,000 and 10,000 files (1% changed), and an update
#      that finds nothing to do, through a latency relay (bench/latency_relay.py)
#      that delays every byte by 20 ms each way, against lftp's mirror
#      through the same relay;
#   6. fleets of 100, 200 and 500 clients at once (bench/fleet.sh);
#   7. FTP over TLS against curl --ssl-reqd (bench/ftps.sh, its own table);
#   8. tide publish --changed-only of 10,000 files with 100 changed against
#      lftp's mirror -R of the same folder to the same server;
#   9. patches and compressed copies: updates of this project's own programs
#      one and twenty builds behind, against zstd, xdelta3 and bsdiff
#      (bench/patches.sh, its own tables);
#  10. far and wide updates: round trips, transfers=N and large lists
#      against lftp (bench/far.sh, its own table).
# Usage (as root, 5 to 8 minutes on 2 cores, plus 15 to 40 for the fleets):
#   bash bench/run.sh
# TIDE_BENCH_ONLY="audit transfer update latency fleet tls publish patches far" picks sections.
# Beside other work on the machine:
#   TIDE_BENCH_CPUS="0,1"          the CPUs every measured command (ours and the
#                                  reference alike) is pinned to with taskset;
#                                  the one-CPU rows take the first of them
#   TIDE_BENCH_PORTS="20000-20999" the ports every server and relay listens on
#                                  (below the system's ephemeral ports)
# Work files go to $TIDE_BENCH_DIR (default /var/tmp/tide-bench) and are
# removed at the end; every server it starts is stopped. Loopback only.
set -euo pipefail

cd "$(dirname "$0")/.."
src=$(pwd)
work=${TIDE_BENCH_DIR:-/var/tmp/tide-bench}
runs=${TIDE_BENCH_RUNS:-3}
pub_runs=${TIDE_BENCH_PUBLISH_RUNS:-5}
xfer_runs=${TIDE_BENCH_XFER_RUNS:-5}
only=" ${TIDE_BENCH_ONLY:-audit transfer update latency fleet tls publish patches far} "
wants() { [[ $only == *" $1 "* ]]; }
cpus=${TIDE_BENCH_CPUS:-0,1}
ports=${TIDE_BENCH_PORTS:-20000-20999}
# How many CPUs the list names, and its first.
ncpus=$(taskset -c "$cpus" nproc) || { echo "TIDE_BENCH_CPUS=$cpus: not CPUs of this machine" >&2; exit 1; }
first_cpu=$(taskset -c "$cpus" /usr/bin/python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
[[ $ports =~ ^[0-9]+-[0-9]+$ ]] || { echo "TIDE_BENCH_PORTS=$ports: not FIRST-LAST" >&2; exit 1; }
export TIDE_BENCH_PORTS=$ports
# The relay's own loopback address, and its one-way delay.
relay_address=127.0.0.20
delay_ms=${TIDE_BENCH_DELAY_MS:-20}
started=$(date +%s)
load_at_start=$(cut -d" " -f1-3 /proc/loadavg)
# Progress lines carry the minutes and seconds since the start.
say() { local t=$(( $(date +%s) - started )); printf '[%d:%02d] %s\n' $((t / 60)) $((t % 60)) "$*"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/run.sh must run as root (it starts vsftpd with a local user)" >&2
  exit 1
fi

# ---- packages and build -------------------------------------------------------
bash scripts/setup.sh
extra=()
for p in lftp time util-linux strace; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    extra+=("$p")
  fi
done
if [ ${#extra[@]} -gt 0 ]; then
  echo "Installing: ${extra[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${extra[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${extra[@]}" >/dev/null; }
fi
say "Building tide and the transfer driver ..."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tide tide_ftp_transfer_bench tide_md5_lanes_bench -j"$ncpus" >/dev/null

tide=$src/build/cli/tide
xfer=$src/build/bench/tide_ftp_transfer_bench
lanes_bench=$src/build/bench/tide_md5_lanes_bench
maketree=(/usr/bin/python3 "$src/bench/make_tree.py")
gnutime=/usr/bin/time

# ---- work folder, server, clean-up ----------------------------------------------
cleanup() {
  if [ -n "${relay_pid:-}" ]; then kill "$relay_pid" 2>/dev/null || true; fi
  bash "$src/bench/vsftpd.sh" stop "$work/state" 2>/dev/null || true
  rm -rf "$work"
}
cleanup  # what an interrupted earlier run left
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work"/{state,ftp,dl,apps,lftp,audit}
# vsftpd's user passes every folder down to its root.
chmod 755 "$work" "$work/ftp"
# 100 passive ports of the range, free on the relay's address, and on the
# server's all but a few (vsftpd draws another when one is in use). A range
# inside the system's ephemeral ports (ip_local_port_range, 32768 and up)
# is full of closed client connections waiting out their minute: keep below.
pasv_first=$(/usr/bin/python3 - "$relay_address" "$ports" <<'PY'
import socket, sys
low, high = map(int, sys.argv[2].split("-"))
def free(address, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((address, port))
        return True
    except OSError:
        return False
    finally:
        s.close()
taken = [not free("127.0.0.1", p) or not free(sys.argv[1], p) for p in range(low, high + 1)]
best = min(range(0, len(taken) - 99), key=lambda i: sum(taken[i:i + 100]), default=None)
if best is None or sum(taken[best:best + 100]) > 5:
    sys.exit("no 100 free passive ports in %s: choose TIDE_BENCH_PORTS below 32768" % sys.argv[2])
print(low + best)
PY
)
pasv_last=$((pasv_first + 99))
port=$(TIDE_BENCH_PASV_PORTS="$pasv_first $pasv_last" bash "$src/bench/vsftpd.sh" start "$work/state" "$work/ftp")
user=$(cat "$work/state/user")
password=$(cat "$work/state/password")
# Passwords go through files and the environment, never a command line.
(umask 077; printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$password" > "$work/state/netrc")
say "vsftpd on 127.0.0.1:$port"

# ---- helpers --------------------------------------------------------------------
# timed NAME CMD...: runs CMD under GNU time, pinned to the CPUs given; sets
# elapsed[NAME] (s) and peak[NAME] (KiB), appending to the lists of NAME;
# returns CMD's status.
declare -A elapsed peak
timed() {
  local name=$1
  shift
  local status=0 e m
  "$gnutime" -o "$work/state/time" -f '%e %M' taskset -c "$cpus" "$@" || status=$?
  read -r e m < <(tail -n 1 "$work/state/time")
  elapsed[$name]="${elapsed[$name]:-} $e"
  peak[$name]=$m
  return "$status"
}
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
calc() { awk "BEGIN {printf \"$1\", $2}"; }

table=()
row() { table+=("$(printf '| %-58s | %19s | %19s | %5s | %6s |' "$@")"); }

bytes_of() { du -sb "$1" | cut -f1; }

# ---- 1. audit against md5sum ------------------------------------------------------
# Every row: runs alternating ours and the reference; a run's ratio compares
# the two neighbours, so the machine's load at that moment counts for both.
# compare OURS REF BYTES LABEL REF_LABEL GOAL: the median row and the spread
# row (s and ratio, min / median / max) of timed runs OURS against REF.
compare() {
  local ours=$1 ref=$2 bytes=$3 label=$4 ref_label=$5 goal=$6 t_ours t_ref ratios="" i
  local -a list_ours list_ref
  read -ra list_ours <<<"${elapsed[$ours]}"
  read -ra list_ref <<<"${elapsed[$ref]}"
  for i in "${!list_ours[@]}"; do
    ratios="$ratios $(calc '%.2f' "${list_ref[$i]} / ${list_ours[$i]}")"
  done
  t_ours=$(median "${elapsed[$ours]}")
  t_ref=$(median "${elapsed[$ref]}")
  row "$label" \
    "$(calc '%.0f' "$bytes / $t_ours / 1e6") ($t_ours s)" \
    "$ref_label $(calc '%.0f' "$bytes / $t_ref / 1e6") ($t_ref s)" \
    "$(median "$ratios")" "$goal"
  row "  s and ratio over ${#list_ours[@]} runs: min / median / max" \
    "$(spread "${elapsed[$ours]}")" "$(spread "${elapsed[$ref]}")" "$(spread "$ratios")" ""
}
spread() {  # "min / median / max" of a list
  local sorted
  sorted=$(tr ' ' '\n' <<<"$1" | grep . | sort -g)
  printf '%s / %s / %s' "$(head -1 <<<"$sorted")" "$(median "$1")" "$(tail -1 <<<"$sorted")"
}
# tree_bytes FOLDER: the bytes of its files.
tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{s+=$1} END {print s}'; }
# same_digests FOLDER: tide audit and md5sum agree on every file (and it
# warms the page cache for both).
same_digests() {
  "$tide" audit "$1" | tr -d '\r' | awk -F'\t' '{print tolower($2) "  " $1}' | sort > "$work/audit/ours.txt"
  md5sum_tree "$1" | sort > "$work/audit/md5sum.txt"
  cmp -s "$work/audit/ours.txt" "$work/audit/md5sum.txt" || { echo "tide audit and md5sum disagree on $1" >&2; exit 1; }
}
md5sum_tree() { find "$1" -type f -print0 | xargs -0 md5sum; }
cat_tree() { find "$1" -type f -print0 | xargs -0 cat; }
export -f md5sum_tree cat_tree

if wants audit; then
mkdir -p "$work/audit"
say "1/5 audit: hashing speed of each path on cached data (tide_md5_lanes_bench) ..."
lanes_table=$("$lanes_bench" 1 | sed 's/^/    /')
say "1/5 audit: building a 1 GiB tree of 2,000 files ..."
audit_dir=$work/audit/tree
"${maketree[@]}" audit "$audit_dir" 2000 $((1 << 30))
audit_bytes=$(tree_bytes "$audit_dir")
same_digests "$audit_dir"
for r in $(seq "$runs"); do
  say "  run $r/$runs"
  timed audit2 "$tide" audit "$audit_dir" >/dev/null
  timed md5sum2 bash -c 'md5sum_tree "$0"' "$audit_dir" >/dev/null
  timed audit1 taskset -c "$first_cpu" "$tide" audit "$audit_dir" >/dev/null
  timed md5sum1 taskset -c "$first_cpu" bash -c 'md5sum_tree "$0"' "$audit_dir" >/dev/null
  TIDE_MD5_PATH=scalar timed auditscalar "$tide" audit "$audit_dir" >/dev/null
  timed md5sumscalar bash -c 'md5sum_tree "$0"' "$audit_dir" >/dev/null
  timed audit2cat "$tide" audit "$audit_dir" >/dev/null
  timed cat bash -c 'cat_tree "$0"' "$audit_dir" >/dev/null
done
compare audit2 md5sum2 "$audit_bytes" "audit 1 GiB / 2,000 files, $ncpus CPUs (MB/s)" md5sum ">= 6"
compare audit1 md5sum1 "$audit_bytes" "audit 1 GiB / 2,000 files, 1 CPU, taskset -c $first_cpu" md5sum ">= 3"
compare auditscalar md5sumscalar "$audit_bytes" "  same, $ncpus CPUs, scalar pair (TIDE_MD5_PATH=scalar)" md5sum ""
compare audit2cat cat "$audit_bytes" "  same, $ncpus CPUs, against the page-cache copy (ceiling)" cat ""
rm -rf "$audit_dir"

say "1/5 audit: building a tree of 100,000 files of 1 to 16 KiB ..."
small_dir=$work/audit/small
"${maketree[@]}" small "$small_dir" 100000
small_bytes=$(tree_bytes "$small_dir")
same_digests "$small_dir"
for r in $(seq "$runs"); do
  say "  run $r/$runs"
  timed small2 "$tide" audit "$small_dir" >/dev/null
  timed smallmd5sum2 bash -c 'md5sum_tree "$0"' "$small_dir" >/dev/null
  timed small2cat "$tide" audit "$small_dir" >/dev/null
  timed smallcat bash -c 'cat_tree "$0"' "$small_dir" >/dev/null
done
compare small2 smallmd5sum2 "$small_bytes" "audit 100,000 files of 1-16 KiB, $ncpus CPUs (MB/s)" md5sum ">= 3"
compare small2cat smallcat "$small_bytes" "  same against the page-cache copy (ceiling)" cat ""
# Where the time of the small files goes: system calls of one run, counted.
strace -f -c -o "$work/state/strace" "$tide" audit "$small_dir" >/dev/null 2>&1 || true
small_strace=$(awk 'NR > 2 && $1 ~ /^[0-9.]+$/ && NF >= 5 {print}' "$work/state/strace" | sort -k2 -gr | head -8 | sed 's/^/    /')
rm -rf "$small_dir"

say "1/5 audit: one file of 1 GiB ..."
one_dir=$work/audit/one
mkdir -p "$one_dir"
"${maketree[@]}" big "$one_dir/one.bin" $((1 << 30))
same_digests "$one_dir"
for r in $(seq "$runs"); do
  say "  run $r/$runs"
  timed one "$tide" audit "$one_dir" >/dev/null
  timed onemd5sum md5sum "$one_dir/one.bin" >/dev/null
done
compare one onemd5sum $((1 << 30)) "audit one file of 1 GiB (one MD5 stream)" md5sum ">= 1.0"
rm -rf "$work/audit"
fi

# ---- 2. transfers against curl -----------------------------------------------------
# Alternating runs, ours then curl's; each run's ratio compares the two
# neighbours, so the machine's load at that moment counts for both.
if wants transfer; then
say "2/5 transfer: 1 GiB file through vsftpd, $xfer_runs alternating runs ..."
big=$work/ftp/big.bin
"${maketree[@]}" big "$big" $((1 << 30))
chmod 644 "$big"
# Written back and read once before the runs: else the first run pays for
# the writeback of the new file (it was twice as slow as the others).
sync "$big"
cat "$big" > /dev/null
big_bytes=$(stat -c %s "$big")
url=ftp://127.0.0.1:$port
declare -A ratios
for r in $(seq "$xfer_runs"); do
  say "  run $r/$xfer_runs"
  TIDE_FTP_PASSWORD=$password timed down_ours "$xfer" download "127.0.0.1:$port" "$user" big.bin "$work/dl/ours.bin" \
    2>"$work/state/xfer.err" || { cat "$work/state/xfer.err" >&2; exit 1; }
  timed down_curl curl -sS --netrc-file "$work/state/netrc" -o "$work/dl/curl.bin" "$url/big.bin"
  if [ "$r" = 1 ]; then
    cmp -s "$big" "$work/dl/ours.bin" || { echo "our download differs" >&2; exit 1; }
    cmp -s "$big" "$work/dl/curl.bin" || { echo "curl's download differs" >&2; exit 1; }
  fi
  rm -f "$work/dl/ours.bin" "$work/dl/curl.bin"
  TIDE_FTP_PASSWORD=$password timed up_ours "$xfer" upload "127.0.0.1:$port" "$user" up-ours.bin "$big" \
    2>"$work/state/xfer.err" || { cat "$work/state/xfer.err" >&2; exit 1; }
  timed up_curl curl -sS --netrc-file "$work/state/netrc" -T "$big" "$url/up-curl.bin"
  if [ "$r" = 1 ]; then
    cmp -s "$big" "$work/ftp/up-ours.bin" || { echo "our upload differs" >&2; exit 1; }
    cmp -s "$big" "$work/ftp/up-curl.bin" || { echo "curl's upload differs" >&2; exit 1; }
  fi
  rm -f "$work/ftp/up-ours.bin" "$work/ftp/up-curl.bin"
  for dir in down up; do
    last_ours=$(awk '{print $NF}' <<<"${elapsed[${dir}_ours]}")
    last_curl=$(awk '{print $NF}' <<<"${elapsed[${dir}_curl]}")
    ratios[$dir]="${ratios[$dir]:-} $(calc '%.2f' "$last_curl / $last_ours")"
  done
done
for dir in down up; do
  t_ours=$(median "${elapsed[${dir}_ours]}")
  t_ref=$(median "${elapsed[${dir}_curl]}")
  label=$([ "$dir" = down ] && echo download || echo upload)
  row "$label 1 GiB, vsftpd on loopback (MB/s, median)" \
    "$(calc '%.0f' "$big_bytes / $t_ours / 1e6") ($t_ours s)" \
    "curl $(calc '%.0f' "$big_bytes / $t_ref / 1e6") ($t_ref s)" \
    "$(median "${ratios[$dir]}")" ">= 1.0"
  row "  s and ratio over $xfer_runs runs: min / median / max" \
    "$(spread "${elapsed[${dir}_ours]}")" "$(spread "${elapsed[${dir}_curl]}")" \
    "$(spread "${ratios[$dir]}")" ""
done
rm -f "$big"
fi

# ---- 3. update against lftp mirror --------------------------------------------------
# configs ADDRESS: the updater's INI and lftp's script for the server at
# ADDRESS:$port (the server itself, or the latency relay in front of it).
configs() {
  cat > "$work/state/pull.ini" <<EOF
[SETUPS]
download_try_count=3
[Tide_Pull]
install_directory_0=$work/apps/Prog/
program_name_0=bench_prog
check_file_0=PROG.MD5
ftp_server_0=$1:$port
ftp_user_0=$user
ftp_password_0=$password
EOF
  # ignore-pasv-address: data goes to the control connection's address (the
  # relay), as ours does.
  cat > "$work/state/mirror.lftp" <<EOF
set ftp:ssl-allow no
set ftp:passive-mode on
set ftp:ignore-pasv-address yes
set net:max-retries 2
set cmd:fail-exit yes
open -u $user,$password ftp://$1:$port
mirror --verbose=1 /Prog $work/lftp/Prog
EOF
  chmod 600 "$work/state/pull.ini" "$work/state/mirror.lftp"
}

# A folder's AuditList with its paths moved under $work/apps/Prog, sorted.
listing() {
  "$tide" audit "$1" --leave-out PROG.MD5 | sed "s#^$1/#$work/apps/Prog/#" | sort
}

growth=()
# update_case FILES CHANGED TAG [ours]: one update by us and by lftp (not
# with "ours") of the same stale folder; sets t_ours, t_work (without the
# pauses), t_lftp, the peaks and the attempt count.
update_case() {
  local files=$1 changed=$2 tag=$3 who=${4:-both}
  rm -rf "$work/apps/Prog" "$work/ftp/Prog" "$work/lftp/Prog"
  # The release, published by hand: files under <root>/Prog and the AuditList
  # of the release folder beside them (a publish run would pause 200 ms per file).
  "${maketree[@]}" program "$work/apps/Prog" "$files"
  mkdir -p "$work/ftp/Prog"
  cp -a "$work/apps/Prog/." "$work/ftp/Prog/"
  "$tide" audit "$work/apps/Prog" --leave-out PROG.MD5 > "$work/ftp/Prog/PROG.MD5"
  # The installed copy is one version behind in `changed` files; lftp gets
  # the same stale folder (same times, same sizes).
  if [ "$changed" -gt 0 ]; then "${maketree[@]}" stale "$work/apps/Prog" "$changed"; fi
  cp -a "$work/apps/Prog" "$work/lftp/Prog"
  sort "$work/ftp/Prog/PROG.MD5" > "$work/state/published.sorted"

  local status=0
  timed "ours$tag" "$tide" update --ini "$work/state/pull.ini" > "$work/state/update.log" || status=$?
  [ "$status" = 0 ] || { echo "tide update failed ($status)" >&2; tail -5 "$work/state/update.log" >&2; exit 1; }
  ours_peak=${peak[ours$tag]}
  attempts=$(grep -c $'\t''更新 (' "$work/state/update.log" || true)
  listing "$work/apps/Prog" | cmp -s - "$work/state/published.sorted" ||
    { echo "tide update left the folder unlike the release" >&2; exit 1; }

  t_ours=${elapsed[ours$tag]# }
  t_work=$(calc '%.2f' "$t_ours - 0.2 * $attempts")
  say "    ours: $t_ours s, $attempts download attempts"
  [ "$who" = both ] || return 0

  timed "lftp$tag" lftp -f "$work/state/mirror.lftp" > "$work/state/lftp.log"
  lftp_peak=${peak[lftp$tag]}
  listing "$work/lftp/Prog" | cmp -s - "$work/state/published.sorted" ||
    { echo "lftp mirror left the folder unlike the release" >&2; exit 1; }
  t_lftp=${elapsed[lftp$tag]# }
  say "    lftp mirror: $t_lftp s"
}

loopback_case() {
  local files=$1 changed=$2
  say "3/5 update: $files files, $changed changed ..."
  update_case "$files" "$changed" "$files"
  local label
  label=$(printf "update %d files, %d changed" "$files" "$changed")
  row "$label: wall s (peak MiB)" \
    "$t_ours ($(calc '%.1f' "$ours_peak / 1024"))" \
    "lftp $t_lftp ($(calc '%.1f' "$lftp_peak / 1024"))" \
    "$(calc '%.2f' "$t_lftp / $t_ours")" ""
  row "  same, ours without $attempts x 200 ms pauses" \
    "$t_work" "lftp $t_lftp" "$(calc '%.2f' "$t_lftp / $t_work")" ""
  growth+=("$(printf '| %7s | %7s | %8s | %8s | %9s | %8s | %8s |' "$files" "$changed" \
    "$t_ours" "$t_work" "$(calc '%.0f' "$t_work / $files * 1e6")" \
    "$(calc '%.1f' "$ours_peak / 1024")" "$t_lftp")")
}

if wants update; then
configs 127.0.0.1
loopback_case 1000 10
loopback_case 10000 100
# 100,000 files with 100 changed (not 1,000): the pauses alone would add 200 s.
loopback_case 100000 100
rm -rf "$work/apps/Prog" "$work/ftp/Prog" "$work/lftp/Prog"
fi

# ---- 5. update through the latency relay ----------------------------------------------
if wants latency; then
say "5/5 latency: relay on $relay_address, ${delay_ms} ms each way ..."
/usr/bin/python3 "$src/bench/latency_relay.py" "$relay_address" 127.0.0.1 "$delay_ms" \
  "$port" "$pasv_first-$pasv_last" > "$work/state/relay.out" 2>&1 &
relay_pid=$!
for _ in $(seq 100); do
  grep -q ready "$work/state/relay.out" 2>/dev/null && break
  sleep 0.1
done
grep -q ready "$work/state/relay.out" || { echo "the latency relay did not start" >&2; cat "$work/state/relay.out" >&2; exit 1; }
configs "$relay_address"
for files in 2000 10000; do
  changed=$((files / 100))
  say "  update: $files files, $changed changed"
  update_case "$files" "$changed" "relay$files"
  row "update $files files, $changed changed, ${delay_ms} ms: wall s" \
    "$t_ours" "lftp $t_lftp" "$(calc '%.2f' "$t_lftp / $t_ours")" ""
  row "  same, ours without $attempts x 200 ms pauses" \
    "$t_work" "lftp $t_lftp" "$(calc '%.2f' "$t_lftp / $t_work")" "> 1"
done
say "  update: 10000 files, none changed (ours only)"
update_case 10000 0 relayuptodate ours
row "update 10000 files, none changed, ${delay_ms} ms: wall s" \
  "$t_ours" "" "" "few RTT"
kill "$relay_pid" 2>/dev/null || true
wait "$relay_pid" 2>/dev/null || true
relay_pid=
rm -rf "$work/apps/Prog" "$work/ftp/Prog" "$work/lftp/Prog"
fi

# ---- 8. publish against lftp mirror -R ----------------------------------------------
# The server holds a release of 10,000 files; 100 of them changed here since.
# tide publish --changed-only --pause 0 against lftp mirror -R of the same
# folder to the same server, alternating; before each run the server is set
# back to that release (the same files with the same times, so lftp too sees
# only the 100 as changed). Each run's result is checked.
if wants publish; then
say "8/8 publish: 10,000 files, 100 changed, $pub_runs alternating runs ..."
pub_src=$work/apps/Prog
pub_release=$work/pub/Prog
rm -rf "$pub_src" "$work/ftp/Prog" "$work/pub"
"${maketree[@]}" program "$pub_src" 10000
mkdir -p "$pub_release"
cp -a "$pub_src/." "$pub_release/"
# The AuditList a publish of that folder wrote (the main executable holds no
# ".EXE": its upper-cased name followed by ".MD5").
pub_list=BENCH_PROG.MD5
"$tide" audit "$pub_src" --leave-out "$pub_list" > "$pub_release/$pub_list"
"${maketree[@]}" stale "$pub_src" 100
"$tide" audit "$pub_src" --leave-out "$pub_list" | sort > "$work/state/pub-list.sorted"
cat > "$work/state/upload.lftp" <<EOF
set ftp:ssl-allow no
set ftp:passive-mode on
set net:max-retries 2
set cmd:fail-exit yes
open -u $user,$password ftp://127.0.0.1:$port
mirror -R --verbose=1 $pub_src /Prog
EOF
chmod 600 "$work/state/upload.lftp"
served_release() {
  rm -rf "$work/ftp/Prog"
  cp -a "$pub_release" "$work/ftp/Prog"
  chown -R "$user" "$work/ftp/Prog"
}
# same_as_source WHO: the server's folder holds the changed folder.
same_as_source() {
  diff -rq -x "$pub_list" "$pub_src" "$work/ftp/Prog" >/dev/null ||
    { echo "$1 left the server unlike the folder" >&2; exit 1; }
}
last_of() { awk '{print $NF}' <<<"$1"; }
pub_ratios=""
for r in $(seq "$pub_runs"); do
  say "  run $r/$pub_runs"
  served_release
  TIDE_FTP_PASSWORD=$password timed pub_ours "$tide" publish --changed-only --pause 0 \
    --host "127.0.0.1:$port" --user "$user" "$pub_src/bench_prog" > "$work/state/publish.log" ||
    { echo "tide publish failed" >&2; tail -5 "$work/state/publish.log" >&2; exit 1; }
  sent=$(grep -c $'\t''上傳 (' "$work/state/publish.log" || true)
  [ "$sent" = 100 ] || { echo "tide publish sent $sent files, not 100" >&2; exit 1; }
  same_as_source "tide publish"
  sort "$work/ftp/Prog/$pub_list" | cmp -s - "$work/state/pub-list.sorted" ||
    { echo "tide publish left another list" >&2; exit 1; }
  served_release
  timed pub_lftp lftp -f "$work/state/upload.lftp" > "$work/state/lftp.log"
  sent=$(grep -c "^Transferring file" "$work/state/lftp.log" || true)
  [ "$sent" = 100 ] || { echo "lftp mirror -R sent $sent files, not 100" >&2; exit 1; }
  same_as_source "lftp mirror -R"
  pub_ratios="$pub_ratios $(calc '%.2f' "$(last_of "${elapsed[pub_lftp]}") / $(last_of "${elapsed[pub_ours]}")")"
done
# Where our time goes: the same publish once the server holds the release
# (the list and a SIZE per file, nothing sent), and the audit of the folder.
served_release
TIDE_FTP_PASSWORD=$password "$tide" publish --changed-only --pause 0 --host "127.0.0.1:$port" \
  --user "$user" "$pub_src/bench_prog" > "$work/state/publish.log"
for r in $(seq "$pub_runs"); do
  TIDE_FTP_PASSWORD=$password timed pub_none "$tide" publish --changed-only --pause 0 \
    --host "127.0.0.1:$port" --user "$user" "$pub_src/bench_prog" > "$work/state/publish.log"
  timed pub_audit "$tide" audit "$pub_src" --leave-out "$pub_list" > /dev/null
done
grep -q "上傳 0 個" "$work/state/publish.log" || { echo "tide publish sent files again" >&2; exit 1; }
row "publish 10,000 files / 100 changed, --changed-only (s)" \
  "$(median "${elapsed[pub_ours]}")" "lftp mirror -R $(median "${elapsed[pub_lftp]}")" \
  "$(median "$pub_ratios")" ">= 2"
row "  s and ratio over $pub_runs runs: min / median / max" \
  "$(spread "${elapsed[pub_ours]}")" "$(spread "${elapsed[pub_lftp]}")" "$(spread "$pub_ratios")" ""
row "  same, nothing changed: list, SIZE of each, no upload" "$(spread "${elapsed[pub_none]}")" "" "" ""
row "  tide audit of the folder alone" "$(spread "${elapsed[pub_audit]}")" "" "" ""
rm -rf "$pub_src" "$work/ftp/Prog" "$work/pub"
fi

say "done"

# ---- report -------------------------------------------------------------------------
echo
echo "Machine: $(nproc) cores, measured commands pinned to CPUs $cpus (taskset), ports $ports, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo) RAM, load average $load_at_start at the start, $(cut -d" " -f1-3 /proc/loadavg) at the end"
echo "Medians of $runs runs for 1, of $xfer_runs alternating runs for 2, of $pub_runs for 8; one run each for 3 and 5. Ratio: reference time / our time (above 1: ours faster)."
echo
printf '| %-58s | %19s | %19s | %5s | %6s |\n' "measurement" "ours" "reference" "ratio" "goal"
printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..60})" "$(printf -- '-%.0s' {1..21})" "$(printf -- '-%.0s' {1..21})" "-------" "--------"
printf '%s\n' "${table[@]}"
if [ -n "${lanes_table:-}" ]; then
  echo
  echo "Audit: each MD5 path this processor has, on data already cached, per second of"
  echo "processor time (tide uses the widest; TIDE_MD5_PATH=scalar|avx2|avx512 picks another):"
  echo "$lanes_table"
  echo "Audit of 100,000 small files: system calls of one run (strace -f -c; % time, seconds, calls):"
  echo "$small_strace"
fi
if [ ${#growth[@]} -gt 0 ]; then
  echo
  echo "Growth of tide update (1% changed, except 0.1% at 100,000 files):"
  echo "|   files | changed |   wall s | work s * | us / file | peak MiB |   lftp s |"
  echo "|---------|---------|----------|----------|-----------|----------|----------|"
  printf '%s\n' "${growth[@]}"
  echo "* wall time minus 200 ms per download attempt (the fixed pause before each attempt)."
fi

# The sections below start servers of their own, in the same port range
# (TIDE_BENCH_PORTS): ours makes way for them.
bash "$src/bench/vsftpd.sh" stop "$work/state" 2>/dev/null || true

# ---- 6. fleets (own servers, own work folder) --------------------------------------
if wants fleet; then
  echo
  TIDE_FLEET_RUNS=$runs bash "$src/bench/fleet.sh"
fi

# ---- 7. FTP over TLS (its own script and table) --------------------------------------
if wants tls; then
  echo
  bash "$src/bench/ftps.sh"
fi

# ---- 9. patches and compressed copies (its own script and tables) --------------------
if wants patches; then
  echo
  bash "$src/bench/patches.sh"
fi

# ---- 10. far and wide updates (its own script, ports, cores and table) -------------------
# TIDE_BENCH_ONLY=far: round trips, transfers=N and large lists against lftp.
if wants far; then
  echo
  bash "$src/bench/far.sh"
fi

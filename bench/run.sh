#!/usr/bin/env bash
# Benchmarks, each measured side by side with a reference tool in one run:
#   1. tide audit against md5sum over a warm 1 GiB tree of 2,000 files,
#      on every core and pinned to one core;
#   2. a 1 GiB download and upload through our FTP client against curl, on
#      the same vsftpd on loopback;
#   3. tide update of a program of 1,000 / 10,000 / 100,000 small files
#      against lftp's mirror of the same remote tree into a copy of the same
#      stale folder (wall time, peak memory);
#   4. peak memory of tide update on 100,000 files (from 3);
#   5. fleets of 100, 200 and 500 clients at once (bench/fleet.sh; set
#      TIDE_BENCH_FLEET=0 to leave it out).
# Usage (as root, 3 to 5 minutes on 2 cores, plus 10 to 30 for the fleets):
#   bash bench/run.sh
# Work files go to $TIDE_BENCH_DIR (default /var/tmp/tide-bench) and are
# removed at the end; every server it starts is stopped. Loopback only.
set -euo pipefail

cd "$(dirname "$0")/.."
src=$(pwd)
work=${TIDE_BENCH_DIR:-/var/tmp/tide-bench}
runs=${TIDE_BENCH_RUNS:-3}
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
for p in lftp time util-linux; do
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
cmake --build build --target tide tide_ftp_transfer_bench -j"$(nproc)" >/dev/null

tide=$src/build/cli/tide
xfer=$src/build/bench/tide_ftp_transfer_bench
maketree=(/usr/bin/python3 "$src/bench/make_tree.py")
gnutime=/usr/bin/time

# ---- work folder, server, clean-up ----------------------------------------------
cleanup() {
  bash "$src/bench/vsftpd.sh" stop "$work/state" 2>/dev/null || true
  rm -rf "$work"
}
cleanup  # what an interrupted earlier run left
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work"/{state,ftp,dl,apps,lftp,audit}
# vsftpd's user passes every folder down to its root.
chmod 755 "$work" "$work/ftp"
port=$(bash "$src/bench/vsftpd.sh" start "$work/state" "$work/ftp")
user=$(cat "$work/state/user")
password=$(cat "$work/state/password")
# Passwords go through files and the environment, never a command line.
(umask 077; printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$password" > "$work/state/netrc")
say "vsftpd on 127.0.0.1:$port"

# ---- helpers --------------------------------------------------------------------
# timed NAME CMD...: runs CMD under GNU time; sets elapsed[NAME] (s) and
# peak[NAME] (KiB), appending to the lists of NAME; returns CMD's status.
declare -A elapsed peak
timed() {
  local name=$1
  shift
  local status=0 e m
  "$gnutime" -o "$work/state/time" -f '%e %M' "$@" || status=$?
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
say "1/3 audit: building a 1 GiB tree of 2,000 files ..."
audit_dir=$work/audit/tree
"${maketree[@]}" audit "$audit_dir" 2000 $((1 << 30))
audit_bytes=$(find "$audit_dir" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
md5sum_tree() { find "$audit_dir" -type f -print0 | xargs -0 md5sum; }
export -f md5sum_tree
export audit_dir
# Warm the page cache, and check that both give the same digests.
"$tide" audit "$audit_dir" | tr -d '\r' | awk -F'\t' '{print tolower($2) "  " $1}' | sort > "$work/audit/ours.txt"
md5sum_tree | sort > "$work/audit/md5sum.txt"
cmp -s "$work/audit/ours.txt" "$work/audit/md5sum.txt" || { echo "tide audit and md5sum disagree" >&2; exit 1; }
for r in $(seq "$runs"); do
  say "  run $r/$runs"
  timed audit2 "$tide" audit "$audit_dir" >/dev/null
  timed md5sum2 bash -c md5sum_tree >/dev/null
  timed audit1 taskset -c 0 "$tide" audit "$audit_dir" >/dev/null
  timed md5sum1 taskset -c 0 bash -c md5sum_tree >/dev/null
done
for cores in 2 1; do
  t_ours=$(median "${elapsed[audit$cores]}")
  t_ref=$(median "${elapsed[md5sum$cores]}")
  goal=$([ "$cores" = 2 ] && echo ">= 2.0" || echo ">= 1.1")
  label=$([ "$cores" = 2 ] && echo "2 cores" || echo "1 core, taskset -c 0")
  row "audit 1 GiB / 2,000 files, $label (MB/s)" \
    "$(calc '%.0f' "$audit_bytes / $t_ours / 1e6") ($t_ours s)" \
    "md5sum $(calc '%.0f' "$audit_bytes / $t_ref / 1e6") ($t_ref s)" \
    "$(calc '%.2f' "$t_ref / $t_ours")" "$goal"
done
rm -rf "$work/audit"

# ---- 2. transfers against curl -----------------------------------------------------
say "2/3 transfer: 1 GiB file through vsftpd ..."
big=$work/ftp/big.bin
"${maketree[@]}" big "$big" $((1 << 30))
chmod 644 "$big"
big_bytes=$(stat -c %s "$big")
url=ftp://127.0.0.1:$port
for r in $(seq "$runs"); do
  say "  run $r/$runs"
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
done
for dir in down up; do
  t_ours=$(median "${elapsed[${dir}_ours]}")
  t_ref=$(median "${elapsed[${dir}_curl]}")
  label=$([ "$dir" = down ] && echo download || echo upload)
  row "$label 1 GiB, vsftpd on loopback (MB/s)" \
    "$(calc '%.0f' "$big_bytes / $t_ours / 1e6") ($t_ours s)" \
    "curl $(calc '%.0f' "$big_bytes / $t_ref / 1e6") ($t_ref s)" \
    "$(calc '%.2f' "$t_ref / $t_ours")" ">= 1.0"
done
rm -f "$big"

# ---- 3. update against lftp mirror --------------------------------------------------
cat > "$work/state/pull.ini" <<EOF
[SETUPS]
download_try_count=3
[Tide_Pull]
install_directory_0=$work/apps/Prog/
program_name_0=bench_prog
check_file_0=PROG.MD5
ftp_server_0=127.0.0.1:$port
ftp_user_0=$user
ftp_password_0=$password
EOF
cat > "$work/state/mirror.lftp" <<EOF
set ftp:ssl-allow no
set ftp:passive-mode on
set net:max-retries 2
set cmd:fail-exit yes
open -u $user,$password ftp://127.0.0.1:$port
mirror --verbose=1 /Prog $work/lftp/Prog
EOF
chmod 600 "$work/state/pull.ini" "$work/state/mirror.lftp"

# A folder's AuditList with its paths moved under $work/apps/Prog, sorted.
listing() {
  "$tide" audit "$1" --leave-out PROG.MD5 | sed "s#^$1/#$work/apps/Prog/#" | sort
}

growth=()
update_case() {
  local files=$1 changed=$2
  say "3/3 update: $files files, $changed changed ..."
  rm -rf "$work/apps/Prog" "$work/ftp/Prog" "$work/lftp/Prog"
  # The release, published by hand: files under <root>/Prog and the AuditList
  # of the release folder beside them (a publish run would pause 200 ms per file).
  "${maketree[@]}" program "$work/apps/Prog" "$files"
  mkdir -p "$work/ftp/Prog"
  cp -a "$work/apps/Prog/." "$work/ftp/Prog/"
  "$tide" audit "$work/apps/Prog" --leave-out PROG.MD5 > "$work/ftp/Prog/PROG.MD5"
  # The installed copy is one version behind in `changed` files; lftp gets
  # the same stale folder (same times, same sizes).
  "${maketree[@]}" stale "$work/apps/Prog" "$changed"
  cp -a "$work/apps/Prog" "$work/lftp/Prog"
  sort "$work/ftp/Prog/PROG.MD5" > "$work/state/published.sorted"

  local status=0 e m
  timed "ours$files" "$tide" update --ini "$work/state/pull.ini" > "$work/state/update.log" || status=$?
  [ "$status" = 0 ] || { echo "tide update failed ($status)" >&2; tail -5 "$work/state/update.log" >&2; exit 1; }
  local ours_peak=${peak[ours$files]}
  local attempts
  attempts=$(grep -c $'\t''更新 (' "$work/state/update.log" || true)
  listing "$work/apps/Prog" | cmp -s - "$work/state/published.sorted" ||
    { echo "tide update left the folder unlike the release" >&2; exit 1; }

  timed "lftp$files" lftp -f "$work/state/mirror.lftp" > "$work/state/lftp.log"
  local lftp_peak=${peak[lftp$files]}
  local fetched
  fetched=$(grep -c '^Transferring file' "$work/state/lftp.log" || true)
  listing "$work/lftp/Prog" | cmp -s - "$work/state/published.sorted" ||
    { echo "lftp mirror left the folder unlike the release" >&2; exit 1; }

  local t_ours=${elapsed[ours$files]# } t_lftp=${elapsed[lftp$files]# }
  local t_work
  t_work=$(calc '%.2f' "$t_ours - 0.2 * $attempts")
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

update_case 1000 10
update_case 10000 100
# 100,000 files with 100 changed (not 1,000): the pauses alone would add 200 s.
update_case 100000 100
rm -rf "$work/apps/Prog" "$work/ftp/Prog" "$work/lftp/Prog"

say "done"

# ---- report -------------------------------------------------------------------------
echo
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo) RAM, load average $load_at_start at the start, $(cut -d" " -f1-3 /proc/loadavg) at the end"
echo "Medians of $runs runs for 1 and 2; one run each for 3. Ratio: reference time / our time (above 1: ours faster)."
echo
printf '| %-58s | %19s | %19s | %5s | %6s |\n' "measurement" "ours" "reference" "ratio" "goal"
printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..60})" "$(printf -- '-%.0s' {1..21})" "$(printf -- '-%.0s' {1..21})" "-------" "--------"
printf '%s\n' "${table[@]}"
echo
echo "Growth of tide update (1% changed, except 0.1% at 100,000 files):"
echo "|   files | changed |   wall s | work s * | us / file | peak MiB |   lftp s |"
echo "|---------|---------|----------|----------|-----------|----------|----------|"
printf '%s\n' "${growth[@]}"
echo "* wall time minus 200 ms per download attempt (the fixed pause before each attempt)."

# ---- 5. fleets (own servers, own work folder) --------------------------------------
if [ "${TIDE_BENCH_FLEET:-1}" != 0 ]; then
  echo
  TIDE_FLEET_RUNS=$runs bash "$src/bench/fleet.sh"
fi

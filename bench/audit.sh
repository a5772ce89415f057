#!/usr/bin/env bash
# tide audit against md5sum on three warm trees, every run pinned to the
# same cores, each of ours beside its reference so both meet the same load:
#   - 1 GiB in 2,000 files of log-uniform sizes (make_tree.py audit)
#   - 100,000 files of 1 to 16 KiB (make_tree.py small)
#   - 2.1 GB in 2,000 files, 20 of 64 MiB and a Pareto tail (make_tree.py mixed)
# For each row it also prints what limits it: the processor time (user /
# system) of one audit, where that time goes (`perf record`, when perf is
# installed), and the page-cache copy alone, every file read into one
# buffer on one of the cores (`cat` to /dev/null is no such measure: it may
# skip the copy). Then the MD5 paths' speed on cached data
# (tide_md5_lanes_bench).
#
#   bash bench/audit.sh [BUILD_DIR]        (default build/)
#
# TIDE_BENCH_CPUS (default 0,1) are the cores given to taskset;
# TIDE_BENCH_RUNS (default 5) the runs per row; TIDE_BENCH_DIR the scratch
# folder (default /var/tmp/tide-audit-bench, removed at the end).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
tide=$build/cli/tide
lanes_bench=$build/bench/tide_md5_lanes_bench
cores=${TIDE_BENCH_CPUS:-0,1}
first_core=${cores%%,*}
runs=${TIDE_BENCH_RUNS:-5}
work=${TIDE_BENCH_DIR:-/var/tmp/tide-audit-bench}
gnutime=/usr/bin/time
maketree=(/usr/bin/python3 "$src/bench/make_tree.py")
pin=(taskset -c "$cores")

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

md5sum_tree() { find "$1" -type f -print0 | xargs -0 md5sum; }
export -f md5sum_tree
# read_tree FOLDER: reads every file into one 1 MiB buffer.
read_tree() {
  /usr/bin/python3 - "$1" <<'PY'
import os, sys
buffer = bytearray(1 << 20)
for folder, _, names in os.walk(sys.argv[1]):
    for name in names:
        with open(os.path.join(folder, name), "rb", buffering=0) as f:
            while f.readinto(buffer):
                pass
PY
}
export -f read_tree

# seconds CMD...: the wall-clock seconds CMD took (its output dropped).
seconds() {
  "$gnutime" -o "$work/time" -f '%e %U %S' "$@" >/dev/null
  read -r wall user system < <(tail -n 1 "$work/time")
  echo "$wall"
}
spread() {  # "min / median / max" of the numbers on standard input
  sort -g | awk '{v[NR]=$1} END {printf "%s / %s / %s", v[1], v[int((NR+1)/2)], v[NR]}'
}

# bench_row LABEL FOLDER GOAL
bench_row() {
  local label=$1 dir=$2 goal=$3 ours=() refs=() ratios=() r bytes
  bytes=$(find "$dir" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
  # Same digests on every file (and both warm the page cache).
  "$tide" audit "$dir" | tr -d '\r' | awk -F'\t' '{print tolower($2) "  " $1}' | sort >"$work/ours.txt"
  md5sum_tree "$dir" | sort >"$work/md5sum.txt"
  cmp -s "$work/ours.txt" "$work/md5sum.txt" || { echo "tide audit and md5sum disagree on $dir" >&2; exit 1; }
  for r in $(seq "$runs"); do
    ours+=("$(seconds "${pin[@]}" "$tide" audit "$dir")")
    refs+=("$(seconds "${pin[@]}" bash -c 'md5sum_tree "$0"' "$dir")")
    ratios+=("$(awk "BEGIN {printf \"%.2f\", ${refs[-1]} / ${ours[-1]}}")")
  done
  "$gnutime" -o "$work/time" -f '%U %S' "${pin[@]}" "$tide" audit "$dir" >/dev/null
  local cpu read_s
  cpu=$(tail -n 1 "$work/time")
  read_s=$(seconds taskset -c "$first_core" bash -c 'read_tree "$0"' "$dir")
  printf '| %s | %s | %s | %s | %s |\n' "$label" \
    "$(printf '%s\n' "${ours[@]}" | spread)" "$(printf '%s\n' "${refs[@]}" | spread)" \
    "$(printf '%s\n' "${ratios[@]}" | spread)" "$goal"
  printf '|   one audit: user / system s %s; read alone, one core %s s (%.0f MB/s); %.0f MB |\n' \
    "${cpu/ / \/ }" "$read_s" "$(awk "BEGIN {print $bytes / $read_s / 1e6}")" \
    "$(awk "BEGIN {print $bytes / 1e6}")"
  if command -v perf >/dev/null 2>&1; then
    perf record -q -o "$work/perf" "${pin[@]}" "$tide" audit "$dir" >/dev/null 2>&1 || return 0
    # (awk stops reading early: the report's broken pipe is no failure)
    { perf report -i "$work/perf" --no-children --stdio --sort sym 2>/dev/null || true; } |
      awk '/^ +[0-9.]+%/ {name = $NF; sub(/.*::/, "", name); printf "%s%s %s", (n++ ? ", " : "|   where: "), $1, name}
           n == 8 {exit} END {print " |"}'
  fi
}

echo "Cores $cores, $runs runs per row, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo
echo '| row | tide s (min / median / max) | md5sum s | ratio | goal |'
echo '|---|---|---|---|---|'
"${maketree[@]}" audit "$work/tree" 2000 $((1 << 30))
bench_row "audit 1 GiB / 2,000 files" "$work/tree" ">= 9"
rm -rf "$work/tree"
"${maketree[@]}" small "$work/small" 100000
bench_row "audit 100,000 files of 1-16 KiB" "$work/small" ">= 4.5"
rm -rf "$work/small"
"${maketree[@]}" mixed "$work/mixed" 2000 2100000000
bench_row "audit 2.1 GB / 2,000 files, 20 of 64 MiB" "$work/mixed" ">= 8"
rm -rf "$work/mixed"
echo
echo "MD5 paths on cached data, one core ($first_core), per second of processor time:"
taskset -c "$first_core" "$lanes_bench" 1 | sed 's/^/    /'
echo "Load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"

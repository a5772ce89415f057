#!/usr/bin/env bash
# Compares `tide audit` with md5sum on a warm tree of ~1 GiB in 2,000 files
# of mixed sizes, and GetFileMD5 with md5sum on one 1 GiB file, on all cores
# and on one core (taskset -c 0). Best of ROUNDS runs each; the tree is made
# under /tmp and removed afterwards.
# usage: bench/audit_vs_md5sum.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [ROUNDS]}
rounds=${2:-5}
tide="$build/cli/tide"
md5_bench="$build/bench/tide_md5_bench"
work=$(mktemp -d /tmp/tide_bench_XXXXXX)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work/tree" <<'PY'
import os, random, sys
random.seed(7)
root = sys.argv[1]
sizes = [int(10 ** random.uniform(3, 7.3)) for _ in range(2000)]
scale = (1 << 30) / sum(sizes)
blob = os.urandom(32 << 20)
for i, size in enumerate(int(s * scale) for s in sizes):
    folder = os.path.join(root, f"d{i % 13}", f"s{i % 7}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"f{i}.bin"), "wb") as f:
        while size > 0:
            chunk = blob[:size]
            f.write(chunk)
            size -= len(chunk)
PY
head -c 1G /dev/urandom > "$work/one.bin"
find "$work" -type f -exec cat {} + > /dev/null  # warm the page cache

best() {  # best wall time in seconds of `rounds` runs of "$@"
  local best_time=999999 t
  for _ in $(seq "$rounds"); do
    /usr/bin/time -o "$work/time" -f %e "$@" > /dev/null 2>&1 || true
    t=$(tail -1 "$work/time")
    best_time=$(echo "$t $best_time" | awk '{print ($1 < $2) ? $1 : $2}')
  done
  echo "$best_time"
}
ratio() { echo "$1 $2" | awk '{printf "%.2fx", $1 / $2}'; }

md5sum_tree() { find "$work/tree" -type f -print0 | xargs -0 md5sum; }
export -f md5sum_tree
export work

for cpus in all 0; do
  pin=()
  [ "$cpus" = all ] || pin=(taskset -c "$cpus")
  m_tree=$(best "${pin[@]}" bash -c md5sum_tree)
  a_tree=$(best "${pin[@]}" "$tide" audit "$work/tree")
  m_one=$(best "${pin[@]}" md5sum "$work/one.bin")
  a_one=$(best "${pin[@]}" "$md5_bench" "$work/one.bin")
  echo "cpus=$cpus tree: md5sum ${m_tree}s, tide audit ${a_tree}s ($(ratio "$m_tree" "$a_tree") md5sum)"
  echo "cpus=$cpus 1 GiB file: md5sum ${m_one}s, GetFileMD5 ${a_one}s ($(ratio "$m_one" "$a_one") md5sum)"
done

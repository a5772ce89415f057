#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan and UBSan) into build-fuzz/ and
# fuzzes each for SECONDS (default 60), one target after another, starting
# from its checked-in corpus. Prints executions and crashes per target; a
# crashing input is kept in build-fuzz/crashes/<target>/ (add it to
# fuzz/corpus/<target>/ once fixed). Exits 1 when any target crashed.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]    targets: ini audit_list ftp_reply
#                                                 release_signature journal deltas
#
# Run it under `nice` on a shared machine: each target keeps one core busy.
set -euo pipefail
cd "$(dirname "$0")/.."
# The comment block above is the usage.
usage() { sed -n '2,/^set -euo/p' scripts/fuzz.sh | sed '$d; s/^# \{0,1\}//'; }
bad_usage() { { echo "scripts/fuzz.sh: $1"; usage; } >&2; exit 2; }
case "${1-}" in
  -h | --help) usage; exit 0 ;;
esac
seconds="${1:-60}"
shift || true
# libFuzzer takes -max_total_time=0 as "no limit": 0 is refused with the rest.
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" =~ [1-9] ]] ||
  bad_usage "SECONDS is a whole number of seconds above 0, not '$seconds'"
known=(ini audit_list ftp_reply release_signature journal deltas)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${known[@]}")
for t in "${targets[@]}"; do
  [[ " ${known[*]} " == *" $t "* ]] || bad_usage "unknown target '$t'"
done

bash scripts/setup.sh --clang
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DTIDE_LIBFUZZER=ON "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/%/_fuzzer}" >/dev/null

failed=0
summary=()
for t in "${targets[@]}"; do
  work="build-fuzz/corpus/$t"
  crashes="build-fuzz/crashes/$t"
  mkdir -p "$work" "$crashes"
  cp -n "fuzz/corpus/$t"/* "$work"/ 2>/dev/null || true
  # Slow units (slow-unit-*) are kept too but are no failure: on a busy
  # machine a unit can wait seconds for the processor.
  count_failures() { find "$crashes" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l; }
  before=$(count_failures)
  log="build-fuzz/$t.log"
  echo "== $t: fuzzing for ${seconds}s (log: $log)"
  # A .sig may be as long as a list of thousands of lines needs.
  extra=()
  [ "$t" != release_signature ] || extra=(-max_len=204800)
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "build-fuzz/fuzz/${t}_fuzzer" "$work" -max_total_time="$seconds" "${extra[@]}" \
      -timeout=20 -print_final_stats=1 -artifact_prefix="$crashes/" \
      >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(( $(count_failures) - before ))
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi
  [ "$found" -eq 0 ] || failed=1
  line="$t: ${execs:-?} executions in ${seconds}s, $found crashes, corpus $(ls "$work" | wc -l) inputs"
  echo "$line"
  summary+=("$line")
  if [ "$found" -ne 0 ]; then
    grep -m1 -E 'ERROR: |property failed|runtime error' "$log" || true
    ls -1t "$crashes" | head -3 | sed "s|^|  $crashes/|"
  fi
done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"

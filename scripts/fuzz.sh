#!/bin/bash
# Runs the libFuzzer programs of a fuzz build (make fuzz) and prints, per
# target, its executions, its coverage (libFuzzer's cov and ft at the end) and
# whether it crashed.
#   scripts/fuzz.sh BUILD_FOLDER SECONDS JOBS [NAME...]
# Each target runs SECONDS on a fresh copy of its seed corpus
# (fuzz/corpus/NAME), JOBS of them at a time; no NAME runs them all. What it
# finds stays in BUILD_FOLDER/fuzz-runs/NAME/: new inputs in corpus/, an input
# that broke something in artifacts/, and the log. The tree is never written.
# Exit status 1 when a target crashed.
set -eu
cd "$(dirname "$0")/.."
build=$1 seconds=$2 jobs=$3
shift 3

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for exe in "$build"/fuzz_*; do
    [ -x "$exe" ] && names+=("${exe##*/fuzz_}")
  done
fi

run_one() {
  local name=$1 work="$build/fuzz-runs/$1"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp fuzz/corpus/"$name"/* "$work/corpus/"
  local status=0
  UBSAN_OPTIONS=print_stacktrace=1 "$build/fuzz_$name" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" >"$work/log" 2>&1 || status=$?
  echo "$status" >"$work/status"
}

for name in "${names[@]}"; do
  [ -d "fuzz/corpus/$name" ] || { echo "no seed corpus fuzz/corpus/$name" >&2; exit 2; }
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzzing $name for ${seconds}s"
  run_one "$name" &
done
wait

crashed=0
printf '%-16s %12s %7s %7s %6s  %s\n' target executions cov ft new result
for name in "${names[@]}"; do
  work="$build/fuzz-runs/$name"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  new=$(sed -n 's/^stat::new_units_added: *//p' "$work/log")
  last=$(grep -E '^#[0-9]+.* cov: ' "$work/log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  artifact=$(find "$work/artifacts" -type f | head -n 1)
  result=ok
  if [ "$(cat "$work/status")" != 0 ] || [ -n "$artifact" ]; then
    result="CRASHED: ${artifact:-see $work/log}"
    crashed=1
  fi
  printf '%-16s %12s %7s %7s %6s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${new:-?}" \
    "$result"
done
exit $crashed

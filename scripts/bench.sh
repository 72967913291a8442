#!/bin/sh
# Runs every benchmark and prints its figures. Figures, not pass/fail.
set -eu
cd "$(dirname "$0")/.."
ninja -C build
for b in build/*_bench; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b"
done
for s in scripts/bench_*.sh; do
  [ -x "$s" ] || continue
  echo "== $s"
  "$s"
done

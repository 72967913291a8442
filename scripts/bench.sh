#!/bin/sh
# Runs every benchmark once and prints its figures: figures, not pass/fail.
#   bench_history.sh    history reads over 100,000 and 1,000,000 lines
#   bench_endpoints.sh  status and history requests, the status over a large folder
#   bench_scan.sh       one scan of 1,000 files
#   bench_upload.sh     a 256 MiB upload beside curl, and its peak memory
set -eu
cd "$(dirname "$0")/.."
for s in scripts/bench_history.sh scripts/bench_endpoints.sh scripts/bench_scan.sh \
  scripts/bench_upload.sh; do
  echo "== $s"
  "$s"
done

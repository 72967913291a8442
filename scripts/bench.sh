#!/bin/sh
# Runs every benchmark once and prints its figures: figures, not pass/fail.
#   bench_history.sh    history reads over 100,000 and 1,000,000 lines
#   bench_endpoints.sh  status and history requests, the status over a large folder
#   bench_scan.sh       one scan of 1,000 files
#   bench_far.sh        100 small files to a service 20 ms away, beside one kept-alive curl
#   bench_peer.sh       the owner check of each connection, with 0 and 10,000 others
#   bench_upload.sh     16 MiB and 1 GiB uploads beside curl, and the peak memory
set -eu
cd "$(dirname "$0")/.."
for s in scripts/bench_history.sh scripts/bench_endpoints.sh scripts/bench_scan.sh \
  scripts/bench_far.sh scripts/bench_peer.sh; do
  echo "== $s"
  "$s"
done
for size in 16 1024; do
  echo "== scripts/bench_upload.sh ($size MiB)"
  SIZE_MIB=$size RUNS=1 scripts/bench_upload.sh
done

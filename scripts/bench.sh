#!/bin/sh
# Runs every benchmark once and prints its figures: figures, not pass/fail.
#   bench_history.sh  history reads over 100,000 and 1,000,000 lines
#   bench_scan.sh     status requests, the folder walk, one scan of 1,000 files
#   bench_upload.sh   a 256 MiB upload beside curl, and its peak memory
#   bench_peer.sh     the owner check of each connection, with 0 and 10,000 others
set -eu
cd "$(dirname "$0")/.."
for s in scripts/bench_history.sh scripts/bench_scan.sh scripts/bench_upload.sh scripts/bench_peer.sh; do
  echo "== $s"
  "$s"
done

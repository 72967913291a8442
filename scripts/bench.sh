#!/bin/sh
# Runs every benchmark once and prints its figures: figures, not pass/fail.
#   bench_history.sh    history reads over 100,000 and 1,000,000 lines, and past a 100 MiB line
#                       and a 1 GiB tail of NUL bytes
#   bench_endpoints.sh  status and history requests, the status over a large folder
#   bench_scan.sh       scans of 1,000, 10,000 and 100,000 files, with the program's memory
#   bench_dead_service.sh  an hour of a service that answers nothing, and a minute beside an earlier build
#   bench_far.sh        100 small files to a service 20 ms away, beside one kept-alive curl
#   bench_proxy.sh      the same through a squid 20 ms away, over HTTPS, beside curl --proxy
#   bench_peer.sh       the owner check of each connection, with 0 and 10,000 others,
#                       and what other connections and a burst cost the user's requests
#   bench_upload.sh     a 16 MiB upload beside curl, and the peak memory
#   bench_big.sh        a 1 GiB file by scan and by the page beside curl -F, HTTP and HTTPS,
#                       with the memory of the program that served it
#   bench_windows_upload.sh  a 1 GiB file sent by the Windows build under Wine, beside plain loops
set -eu
cd "$(dirname "$0")/.."
for s in scripts/bench_history.sh scripts/bench_endpoints.sh scripts/bench_scan.sh \
  scripts/bench_dead_service.sh \
  scripts/bench_far.sh scripts/bench_proxy.sh scripts/bench_peer.sh; do
  echo "== $s"
  "$s"
done
echo "== scripts/bench_upload.sh (16 MiB)"
SIZE_MIB=16 RUNS=1 scripts/bench_upload.sh
echo "== scripts/bench_big.sh (1024 MiB)"
scripts/bench_big.sh
echo "== scripts/bench_windows_upload.sh (1024 MiB)"
scripts/bench_windows_upload.sh

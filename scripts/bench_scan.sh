#!/bin/sh
# Figures of the folder scanner (scanner_bench): one scan of 1,000 small
# files next to a shell loop of curl; then the program itself scanning
# folders of 1,000, 10,000 and 100,000 files, with the time of each scan and
# the program's memory before, at its peak and after. BESIDE names the
# program of an earlier build, measured the same way after today's:
#   BESIDE=/path/to/brivola-dorarodu scripts/bench_scan.sh
set -eu
cd "$(dirname "$0")/.."
ninja -C build scanner_bench brivola-dorarodu >/dev/null
build/scanner_bench
build/scanner_bench "$PWD/build/brivola-dorarodu"
if [ -n "${BESIDE:-}" ]; then
  build/scanner_bench "$BESIDE"
fi

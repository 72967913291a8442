#!/bin/sh
# Figures of the folder scanner (scanner_bench): one scan of 1,000 small
# files next to a shell loop of curl.
set -eu
cd "$(dirname "$0")/.."
ninja -C build scanner_bench >/dev/null
exec build/scanner_bench

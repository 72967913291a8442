#!/bin/sh
# Figures of the status requests and the folder scanner (scanner_bench):
# status and history over a long history, the status over a large watched
# folder next to find, and one scan next to a shell loop of curl.
set -eu
cd "$(dirname "$0")/.."
ninja -C build scanner_bench >/dev/null
exec build/scanner_bench

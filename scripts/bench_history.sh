#!/bin/sh
# Builds and runs the history benchmark: the peak RSS of reading a history
# with a 100 MiB line and one with a 1 GiB tail of NUL bytes, then the first
# and warm reads of a 100,000-line history and of a 1,000,000-line one (pass
# a number of lines to change the large one; 0 leaves it out).
set -eu
cd "$(dirname "$0")/.."
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build history_bench
exec ./build/history_bench "$@"

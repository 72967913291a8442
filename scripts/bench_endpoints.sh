#!/bin/sh
# Figures of the page's status and history requests (endpoints_bench): status
# and history over a long history, and the status over a large watched
# folder next to find.
set -eu
cd "$(dirname "$0")/.."
ninja -C build endpoints_bench >/dev/null
exec build/endpoints_bench

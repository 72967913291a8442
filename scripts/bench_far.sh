#!/bin/sh
# Figures of uploads to a far service (keepalive_bench): 100 small files
# through a relay that adds 20 ms of round trip, over HTTP and HTTPS, next to
# one kept-alive curl, with the connections the service saw.
set -eu
cd "$(dirname "$0")/.."
ninja -C build keepalive_bench >/dev/null
exec build/keepalive_bench

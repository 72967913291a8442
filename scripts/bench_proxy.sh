#!/bin/sh
# Figures of a scan through a far company proxy (proxy_bench): 100 small
# files over HTTPS through a real squid with 20 ms of round trip on the way
# to it, beside one kept-alive curl --proxy, with the tunnels the service
# saw. It runs beside the squid that scripts/test_proxy.sh starts in a
# network namespace of its own (as root, or through sudo). RUNS sets the
# number of runs (default 3); their medians come last.
set -eu
cd "$(dirname "$0")/.."
ninja -C build proxy_bench >/dev/null
exec scripts/test_proxy.sh build/proxy_bench "${RUNS:-3}"

#!/bin/sh
# Figures of the owner check that every accepted connection passes
# (peer_user_bench): its median and 99th percentile per connection, with no
# other loopback connection and with 10,000 others (pass another number),
# through sock_diag and through /proc/net/tcp. The other connections' server
# ends are held by a child process, so each process needs one descriptor per
# connection. The Windows way, under Wine:
#   scripts/wine_run.sh build-win/peer_user_bench.exe 100
set -eu
cd "$(dirname "$0")/.."
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build peer_user_bench >/dev/null
exec build/peer_user_bench "$@"

#!/bin/sh
# Figures of the owner check that every accepted connection passes
# (peer_user_bench): its median and 99th percentile per connection, with no
# other loopback connection and with 10,000 others (pass another number),
# through sock_diag and through /proc/net/tcp. The other connections' server
# ends are held by a child process, so each process needs one descriptor per
# connection. The Windows way, under Wine, where it also times the refusal
# of a Linux program's connection:
#   scripts/wine_run.sh build-win/peer_user_bench.exe 100
# Then what other connections cost the user's requests to the server
# (server_accept_bench): while 20, 40 and 200 of another user's arrive (a
# child run as nobody, so as root only) and 200 of our own that send
# nothing, and a burst of 1,000 requests right after 4,000 clients that
# sent nothing.
set -eu
cd "$(dirname "$0")/.."
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build peer_user_bench server_accept_bench >/dev/null
build/peer_user_bench "$@"
# The burst holds 5,000 clients and their server ends in one process.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  build/server_accept_bench --burst 4000 1000 --other-user "$(command -v setpriv)" \
    --reuid=65534 --regid=65534 --clear-groups "$PWD/build/server_accept_bench"
else
  build/server_accept_bench --burst 4000 1000
fi

#!/bin/sh
# Figures of a large file sent to a fast sink (build/ must be configured):
# curl -F, the program's scan and the page's path through "/api/subir", over
# HTTP and HTTPS, with the memory of the program that served each row
# (big_upload_bench, which runs the program as its users do).
# bench-sink reads at memory speed, so the sink is not what is measured.
# SIZE_MIB sets the file's size (default 1024); RUNS the repetitions (default 3).
set -eu
cd "$(dirname "$0")/.."
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-3}

ninja -C build bench-sink big_upload_bench brivola-dorarodu >/dev/null

. scripts/bench_lib.sh

./build/bench-sink >"$work/plain.out" &
started="$started $!"
./build/bench-sink --tls "$work/root.pem" >"$work/tls.out" &
started="$started $!"
http_url=$(wait_line "$work/plain.out" 'http://127\.0\.0\.1:[0-9]*')
https_url=$(wait_line "$work/tls.out" 'https://127\.0\.0\.1:[0-9]*')

# Random bytes: nothing on the way can make them smaller.
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$work/big.bin"
./build/big_upload_bench ./build/brivola-dorarodu "$work/big.bin" "$http_url" "$https_url" "$work/root.pem" "$RUNS"

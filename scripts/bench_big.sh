#!/bin/sh
# Figures of a large file sent to a fast sink (build/ must be configured):
# curl -F, the program's scan and the page's path through "/api/subir", over
# HTTP and HTTPS, with the program's peak memory (big_upload_bench).
# bench-sink reads at memory speed, so the sink is not what is measured.
# SIZE_MIB sets the file's size (default 1024); RUNS the repetitions (default 3).
set -eu
cd "$(dirname "$0")/.."
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-3}

ninja -C build bench-sink big_upload_bench >/dev/null

work=$(mktemp -d)
plain=""
tls=""
cleanup() {
  [ -n "$plain" ] && kill "$plain" 2>/dev/null || true
  [ -n "$tls" ] && kill "$tls" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The sink's address, the first line it prints, waiting up to 10 s for it.
sink_url() {
  i=0
  while [ $i -lt 100 ]; do
    if [ -s "$1" ]; then
      head -n 1 "$1"
      return 0
    fi
    sleep 0.1
    i=$((i + 1))
  done
  echo "no address in $1" >&2
  return 1
}

./build/bench-sink >"$work/plain.out" &
plain=$!
./build/bench-sink --tls "$work/root.pem" >"$work/tls.out" &
tls=$!
http_url=$(sink_url "$work/plain.out")
https_url=$(sink_url "$work/tls.out")

# Random bytes: nothing on the way can make them smaller.
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$work/big.bin"
./build/big_upload_bench "$work/big.bin" "$http_url" "$https_url" "$work/root.pem" "$RUNS"

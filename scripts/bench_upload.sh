#!/bin/sh
# Figures of large uploads (build/ must be configured):
#  1. curl -F against marbo-fake, the yardstick;
#  2. upload_file from memory against the same fake: wall time and peak memory;
#  3. the program itself through "/api/subir", which streams the body
#     through a file: its peak memory.
# SIZE_MIB sets the file's size (default 256); RUNS the repetitions (default 3).
set -eu
cd "$(dirname "$0")/.."
SIZE_MIB=${SIZE_MIB:-256}
RUNS=${RUNS:-3}

ninja -C build marbo-fake upload_bench brivola-dorarodu >/dev/null

. scripts/bench_lib.sh

file="$work/datos.bin"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$file"

./build/marbo-fake 0 >"$work/fake.out" &
started="$started $!"
url=$(wait_line "$work/fake.out" 'http://127\.0\.0\.1:[0-9]*')
echo "file: $SIZE_MIB MiB of random bytes; service: marbo-fake at $url"

i=0
while [ $i -lt "$RUNS" ]; do
  curl -sS -o /dev/null -H "X-Api-Key: bench" -F "file=@$file" \
    -w "curl -F        $SIZE_MIB MiB in %{time_total} s: HTTP %{http_code}\n" \
    "$url/api/v1/edi/upload"
  i=$((i + 1))
done

./build/upload_bench "$url" "$file" "$RUNS"

# The program, in the background with its own data folder and a key.
mkdir -p "$work/config/Brivola Dorarodu"
printf '{"api_key":"bench","vigilar_auto":false}' >"$work/config/Brivola Dorarodu/settings.json"
XDG_CONFIG_HOME="$work/config" MARBO_API_URL="$url" ./build/brivola-dorarodu --fondo \
  2>"$work/prog.err" &
prog=$!
started="$started $prog"
page=$(wait_line "$work/prog.err" 'http://127\.0\.0\.1:[0-9]*')
idle=$(awk '/VmRSS/ {print $2}' "/proc/$prog/status")
i=0
while [ $i -lt "$RUNS" ]; do
  curl -sS -o "$work/answer.json" -H "X-Filename: datos.bin" -X POST -T "$file" \
    -w "/api/subir     $SIZE_MIB MiB in %{time_total} s: " "$page/api/subir"
  cat "$work/answer.json"
  echo
  i=$((i + 1))
done
peak=$(awk '/VmHWM/ {print $2}' "/proc/$prog/status")
awk -v peak="$peak" -v idle="$idle" -v size="$SIZE_MIB" 'BEGIN {
  printf "program peak  %.1f MiB (%.1f MiB idle) for a %d MiB file; goal < 40 MiB whatever the size\n",
    peak / 1024, idle / 1024, size
}'

# The multipart boundary of a file crafted to hold many candidate delimiters,
# beside a plain file of the same size.
./build/upload_bench boundary 4

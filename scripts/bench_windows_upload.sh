#!/bin/sh
# Figures of the Windows build's send of a large file, under Wine, to a fast
# local sink (bench-sink, the Linux one, which reads at memory speed):
#  1. plain Windows loops, ReadFile and send() of one buffer at a time,
#     built with the same toolchain and run in the same Wine prefix: 64 KiB
#     (a common size), 512 KiB (the yardstick of the goal) and 2 MiB (the
#     largest piece libcurl sends in one round);
#  2. the program's own send of the file as the scan sends it
#     (send_file_bench.exe), against each loop; goal <= 1.5 x the 512 KiB one;
#  3. the same send by the Linux build, natively.
# Under Wine nearly every Windows socket call is a round trip to its server, so
# the number of calls a round, not the bytes, sets the pace. The runs take
# turns, so that a change in the machine's load falls on each alike. Needs
# build/ configured; builds build-win/ (make windows) when it is not.
# SIZE_MIB sets the file's size (default 1024); RUNS the repetitions
# (default 5: under Wine one run differs from the next by a fifth).
set -eu
cd "$(dirname "$0")/.."
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}

ninja -C build bench-sink send_file_bench >/dev/null
[ -f build-win/build.ninja ] || make windows >/dev/null
ninja -C build-win plain_send_bench_win32 send_file_bench >/dev/null

. scripts/bench_lib.sh

# Wine makes a program's sockets in its server: a server left from a run in
# another network namespace would make them there, away from the sink.
WINEPREFIX=$(pwd)/build-win/wine-prefix
export WINEPREFIX
/usr/lib/wine/wineserver -k 2>/dev/null || true
stop_wine() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  cleanup
}
trap stop_wine EXIT INT TERM

./build/bench-sink >"$work/sink.out" &
started="$started $!"
url=$(wait_line "$work/sink.out" 'http://127\.0\.0\.1:[0-9]*')

# Random bytes, in the page cache.
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$work/big.bin"
win_file="Z:$work/big.bin"
echo "$SIZE_MIB MiB of random bytes, in the page cache, to bench-sink at $url; $RUNS run(s) a row"
echo "load average $(cut -d' ' -f1-2 /proc/loadavg) on $(nproc) processors"

# Windows' standard output ends its lines in CRLF.
figure() { tr -d '\r' | sed -n "s/^$1 \([0-9.]*\) s\$/\1/p"; }
loops="64 512 2048"
i=0
while [ $i -lt "$RUNS" ]; do
  for kib in $loops; do
    scripts/wine_run.sh build-win/plain_send_bench_win32.exe "$url" "$win_file" 1 "$kib" |
      figure "plain loop $kib KiB:" >>"$work/plain$kib.txt"
  done
  scripts/wine_run.sh build-win/send_file_bench.exe "$url" "$win_file" 1 |
    figure 'program:' >>"$work/wine.txt"
  ./build/send_file_bench "$url" "$work/big.bin" 1 | figure 'program:' >>"$work/linux.txt"
  i=$((i + 1))
done

# The median (min-max) of a file of figures, one a line.
summary() {
  sort -n "$1" | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "failed"; exit }
    printf "%.3f (%.3f-%.3f)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
ratio() {
  awk -v a="$(median "$1")" -v b="$(median "$2")" \
    'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else printf "-" }'
}
row() { printf '%-46s  %-22s  %s\n' "$1" "$2" "$3"; }
row "row" "time s" "the program's time over it"
for kib in $loops; do
  goal=""
  [ "$kib" = 512 ] && goal="  (goal <= 1.5)"
  row "Wine: plain ReadFile + send() loop, $kib KiB" "$(summary "$work/plain$kib.txt")" \
    "$(ratio "$work/wine.txt" "$work/plain$kib.txt")$goal"
done
row "Wine: the program's send (send_file_bench)" "$(summary "$work/wine.txt")" ""
row "Linux: the program's send (send_file_bench)" "$(summary "$work/linux.txt")" ""
for f in "$work"/plain*.txt "$work/wine.txt" "$work/linux.txt"; do
  [ -s "$f" ]
done

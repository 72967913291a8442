#!/bin/sh
# Figures of the waits for a service that answers nothing (wait_bench): an
# hour of the watch loop on a clock of its own, then a minute of the real
# program beside the same minute of an earlier build (BASELINE, a git
# revision: by default the last one before the waits), 50 files waiting.
#   SECONDS_RUN=60 BASELINE=b988913 scripts/bench_dead_service.sh
set -eu
cd "$(dirname "$0")/.."
SECONDS_RUN=${SECONDS_RUN:-60}
BASELINE=${BASELINE:-b988913}
ninja -C build wait_bench brivola-dorarodu >/dev/null
build/wait_bench
old=build-bench-baseline
if [ ! -x "$old/build/brivola-dorarodu" ] || [ "$(cat "$old/.rev" 2>/dev/null)" != "$BASELINE" ]; then
  rm -rf "$old"
  git worktree prune
  git worktree add --detach "$old" "$BASELINE" >/dev/null 2>&1
  cmake -S "$old" -B "$old/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
  ninja -C "$old/build" brivola-dorarodu >/dev/null
  echo "$BASELINE" >"$old/.rev"
fi
echo "a minute of a real program, the same service and files:"
build/wait_bench "$PWD/build/brivola-dorarodu" "$SECONDS_RUN"
build/wait_bench "$PWD/$old/build/brivola-dorarodu" "$SECONDS_RUN"

# Shared by the benchmark scripts that start programs in the background
# (sourced, after `cd` to the tree): a work folder, removed at the end with
# the programs listed in $started, and wait_line.
work=$(mktemp -d)
started=""
cleanup() {
  for pid in $started; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The first text that matches $2 in file $1, waiting up to 10 s for it.
wait_line() {
  i=0
  while [ $i -lt 100 ]; do
    line=$(grep -o "$2" "$1" 2>/dev/null | head -n 1 || true)
    if [ -n "$line" ]; then
      echo "$line"
      return 0
    fi
    sleep 0.1
    i=$((i + 1))
  done
  echo "nothing like $2 in $1" >&2
  return 1
}

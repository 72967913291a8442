#!/bin/sh
# Installs what building, running and testing need on Debian 12, only when
# something is missing, so that `make run` and `make test` work on a fresh
# machine. The list is README.md's table of dependencies, where each package
# says why it is there: the first cell of each row, its names in backquotes.
set -eu

cd "$(dirname "$0")/.."

packages=$(sed -n '/^## Dependencies$/,/^## /s/^| \(`[^|]*\) |.*/\1/p' README.md | tr -d '`,')
if [ -z "$packages" ]; then
  echo "install_deps.sh: no table of dependencies in README.md" >&2
  exit 1
fi

missing=""
for p in $packages; do
  # Node.js is looked at on its own, below.
  case "$p" in nodejs | npm) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

# Node.js may come from elsewhere (with its own npm); Debian's only when
# there is none.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing="$missing nodejs npm"
fi

if [ -n "$missing" ]; then
  echo "Installing:$missing"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  # shellcheck disable=SC2086
  $sudo apt-get install -y -q --no-install-recommends $missing
fi

if [ -f package-lock.json ] && [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi

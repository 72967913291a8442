#!/bin/sh
# Installs what building, running and testing need on Debian 12, only when
# something is missing, so that `make run` and `make test` work on a fresh
# machine. The list is explained in README.md.
set -eu

packages="cmake ninja-build g++ pkgconf libboost1.81-dev nlohmann-json3-dev
libcurl4-openssl-dev libssl-dev libproxy-dev unicode-data ca-certificates openssl libgtest-dev libgmock-dev
curl chromium fonts-noto-color-emoji
g++-mingw-w64-x86-64-posix wine64 dpkg-dev
clang libclang-rt-14-dev
librsvg2-bin icoutils wixl msitools lintian desktop-file-utils iproute2
squid-openssl"

missing=""
for p in $packages; do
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

cd "$(dirname "$0")/.."
if [ -f package-lock.json ] && [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi

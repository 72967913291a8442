#!/bin/sh
# Tests the Debian package as a user gets it:  test_deb.sh PACKAGE.deb VERSION
#   - lintian finds no error, and its desktop entries pass desktop-file-validate;
#   - it installs with dpkg; /usr/bin/brivola-dorarodu --fondo prints its banner
#     and serves the page;
#   - dpkg -r removes every file it installed.
# Installing needs root (sudo otherwise). The machine is left as it was: the
# package is removed whatever happens, and the program runs in a network
# namespace of its own (unshare -n), so that its ports meet no other program.
set -eu
deb=$(realpath "$1")
version=$2
name=brivola-dorarodu
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

work=$(mktemp -d)
installed=""
cleanup() {
  if [ -n "$installed" ]; then
    $sudo dpkg -r "$name" >/dev/null 2>&1 || echo "test_deb: could not remove $name" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

echo "== lintian"
lintian --fail-on error "$deb" || fail "lintian reports an error"

echo "== desktop entries"
dpkg-deb -x "$deb" "$work/tree"
for f in "$work/tree/usr/share/applications/$name.desktop" \
         "$work/tree/usr/share/$name/$name-fondo.desktop"; do
  [ -f "$f" ] || fail "no ${f#"$work"/tree}"
  desktop-file-validate "$f" || fail "${f#"$work"/tree} is not valid"
done
grep -qx 'Categories=Network;FileTransfer;' "$work/tree/usr/share/applications/$name.desktop" ||
  fail "the desktop entry's categories"

echo "== install"
# Runs of this test on one machine take turns; a copy installed by someone
# else is left alone.
exec 9>"/tmp/$name-deb-test.lock"
flock 9
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q ' installed$'; then
  fail "$name is installed already; this test would replace and remove it"
fi
installed=yes
$sudo dpkg -i "$deb"
files=$(dpkg-query -L "$name")
for f in /usr/bin/$name /usr/share/applications/$name.desktop \
         /usr/share/icons/hicolor/scalable/apps/$name.svg \
         /usr/share/icons/hicolor/256x256/apps/$name.png \
         /usr/share/man/man1/$name.1.gz; do
  [ -f "$f" ] || fail "$f is not installed"
done

echo "== run"
cat >"$work/run.sh" <<'EOF'
set -eu
ip link set lo up
data=$1
version=$2
XDG_CONFIG_HOME=$data HOME=$data /usr/bin/brivola-dorarodu --fondo 2>"$data/stderr" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$data/stderr" ] && break
  sleep 0.1
done
# The banner comes first; lines of the failure log may follow it (a
# machine without a session bus has no place for the icon).
banner=$(head -n 1 "$data/stderr")
want="Brivola Dorarodu $version en http://127.0.0.1:8765 · datos en $data/Brivola Dorarodu"
[ "$banner" = "$want" ] || { echo "banner: '$banner', not '$want'" >&2; exit 1; }
curl -sS -D "$data/head" -o "$data/page" http://127.0.0.1:8765/
grep -q '<title>Brivola Dorarodu</title>' "$data/page" || { echo "no page" >&2; exit 1; }
grep -qi "^Server: Brivola-Dorarodu/$version" "$data/head" || { echo "Server header" >&2; exit 1; }
curl -sS -X POST -o /dev/null http://127.0.0.1:8765/api/salir
status=0
wait $pid || status=$?
trap - EXIT
[ $status -eq 0 ] || { echo "exit status $status after /api/salir" >&2; exit 1; }
echo "$banner"
EOF
mkdir "$work/data"
$sudo unshare -n sh "$work/run.sh" "$work/data" "$version" || fail "the installed program"

echo "== remove"
installed=""
$sudo dpkg -r "$name"
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -qv 'not-installed'; then
  fail "dpkg still knows $name: $(dpkg-query -W -f='${Status}' "$name")"
fi
echo "$files" | while read -r f; do
  # The folders that it shares with other packages stay.
  if [ -f "$f" ] || [ -L "$f" ]; then fail "$f is left behind"; fi
done
for d in /usr/share/$name /usr/share/doc/$name; do
  [ ! -e "$d" ] || fail "$d is left behind"
done
echo "PASS: $(basename "$deb")"

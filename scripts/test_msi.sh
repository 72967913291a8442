#!/bin/sh
# Tests the Windows installer under Wine:  test_msi.sh BUILD-WIN/msi-test.env
# (written by cmake/targets_package.cmake: the MSI, a rebuild of it, and the
# same program as the next version, for the upgrades).
#   - the program needs no DLL that Windows lacks (the MSI holds only it);
#   - msiexec /i installs it for the user: the program, the Start-menu and
#     Startup shortcuts, the Apps & features entry; the installed program
#     starts with --fondo, prints its banner and serves the page;
#   - a rebuild of the same version, and the next version, install over it
#     in place, keeping the user's data;
#   - the older one does not install over the newer one;
#   - msiexec /x removes the program and its shortcuts, not the data;
#   - without the autostart feature there is no Startup shortcut.
# Everything runs in a Wine prefix made for the test and in a network
# namespace of its own (unshare -n; needs root, sudo otherwise), whose
# loopback the program and the Wine server share.
set -eu
env_file=$(realpath "$1")
if [ -z "${BRIVOLA_IN_NETNS:-}" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  exec $sudo unshare -n env BRIVOLA_IN_NETNS=1 sh -c 'ip link set lo up && exec "$0" "$1"' "$0" "$env_file"
fi
# shellcheck disable=SC1090
. "$env_file"
build=$(dirname "$env_file")

WINEPREFIX=$build/msi-prefix
WINEDEBUG=-all
# No Mono or Gecko installers, and no menu entries of the host's desktop for
# the shortcuts that the MSI makes.
WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
wine=${WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
# The heap placed at random may lie on a page Wine needs at a fixed address;
# see wine_run.sh.
if [ $((0x$(cat /proc/self/personality) & 0x40000)) -eq 0 ]; then
  exec setarch "$(uname -m)" --addr-no-randomize "$0" "$@"
fi
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}
skip() {
  echo "SKIP: Wine: $*"
}

echo "== DLLs"
# The MSI carries the program alone: it may import only DLLs of Windows.
system_dlls="advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll
ole32.dll shell32.dll user32.dll winhttp.dll ws2_32.dll"
dlls=$(msiextract -C "$build/msi-files" "$msi" >/dev/null &&
  find "$build/msi-files" -iname '*.exe' -exec x86_64-w64-mingw32-objdump -p {} + |
  sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
rm -rf "$build/msi-files"
[ -n "$dlls" ] || fail "no program in $msi"
for dll in $dlls; do
  echo "$system_dlls" | tr ' ' '\n' | grep -qx "$dll" ||
    fail "the program needs $dll, which Windows lacks: put it in the MSI"
done
echo "$dlls" | tr '\n' ' '
echo

echo "== AppUserModelID"
# Both shortcuts carry the process's own, so that its notifications name
# the program that the Start menu shows.
aumids=$(msiinfo export "$msi" MsiShortcutProperty | tr -d '\r')
for shortcut in AccesoMenu AccesoInicio; do
  printf '%s\n' "$aumids" | grep -q "	$shortcut	System.AppUserModel.ID	$app_user_model_id\$" ||
    fail "the shortcut $shortcut has no AppUserModelID $app_user_model_id"
done
echo "$app_user_model_id"

"$wine" wineboot -i >/dev/null 2>&1
win() { "$wine" "$@" 2>/dev/null | tr -d '\r'; }
unix_path() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
folder() { unix_path "$(win cmd /c echo "%$1%")"; }
local_appdata=$(folder LOCALAPPDATA)
appdata=$(folder APPDATA)
programs=$local_appdata/Programs/Brivola\ Dorarodu
exe=$programs/brivola-dorarodu.exe
menu=$appdata/Microsoft/Windows/Start\ Menu/Programs
menu_lnk=$menu/Brivola\ Dorarodu.lnk
# Wine spells it StartUp; Windows, Startup.
startup_lnk=$(find "$menu" -maxdepth 1 -iname startup)/Brivola\ Dorarodu.lnk
data=$appdata/Brivola\ Dorarodu
all_users_menu=$(folder ProgramData)/Microsoft/Windows/Start\ Menu
uninstall_keys='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall
HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

msiexec() {
  "$wine" msiexec "$@" /qn >/dev/null 2>&1 || fail "msiexec $*: status $?"
}
# The Apps & features entries named Brivola Dorarodu, as "KEY|VALUE|DATA"
# lines, DisplayName omitted.
entries() {
  echo "$uninstall_keys" | while read -r root; do
    win reg query "$root" /s
  done | awk -v want="Brivola Dorarodu" '
    /^HK/ { key = $0; next }
    /^ +[A-Za-z]/ {
      n = $1; d = $0; sub(/^ +[^ ]+ +[^ ]+ +/, "", d)
      vals[key, n] = d; keys[key] = 1
    }
    END { for (k in keys) if (vals[k, "DisplayName"] == want) {
            printf "%s|DisplayVersion|%s\n", k, vals[k, "DisplayVersion"]
            printf "%s|Publisher|%s\n", k, vals[k, "Publisher"]
            printf "%s|UninstallString|%s\n", k, vals[k, "UninstallString"]
          } }'
}
# The text of a shortcut: its target, arguments, description (UTF-16).
lnk_text() { strings -el "$1" | tr '\n' ' '; }
check_installed() {  # VERSION
  [ -f "$exe" ] || fail "no $exe"
  [ -f "$menu_lnk" ] || fail "no Start-menu shortcut $menu_lnk"
  [ -f "$startup_lnk" ] || fail "no Startup shortcut $startup_lnk"
  case $(lnk_text "$menu_lnk") in
    *--fondo*) fail "the Start-menu shortcut starts without a window" ;;
    *' brivola-dorarodu.exe '*) ;;
    *) fail "the Start-menu shortcut's target: $(lnk_text "$menu_lnk")" ;;
  esac
  case $(lnk_text "$startup_lnk") in
    *' brivola-dorarodu.exe '*--fondo*) ;;
    *) fail "the Startup shortcut: $(lnk_text "$startup_lnk")" ;;
  esac
  # Per user: nothing in the folders of all users.
  if find "$all_users_menu" -iname 'Brivola Dorarodu*' | grep -q .; then
    fail "a shortcut for all users"
  fi
  win reg query 'HKCU\Software\Brivola Dorarodu' | grep .
  # A product of this user, with the icon that Apps & features shows.
  icon=$(win reg query 'HKCU\Software\Microsoft\Installer\Products' /s |
    sed -n 's/^ *ProductIcon *REG_SZ *\(.*brivola\.ico\)$/\1/p')
  [ -n "$icon" ] && [ -f "$(unix_path "$icon")" ] || fail "no product icon of the user's"
  list=$(entries)
  echo "$list"
  case $list in
    HKEY_LOCAL_MACHINE*)
      [ -n "${hklm_said:-}" ] ||
        skip "registers the Apps & features entry of a per-user install under HKLM, not HKCU"
      hklm_said=yes ;;
  esac
  [ "$(echo "$list" | grep -c '|DisplayVersion|')" -eq 1 ] || fail "not one Apps & features entry"
  echo "$list" | grep -q "|DisplayVersion|$1\$" || fail "the entry's version is not $1"
  echo "$list" | grep -q "|Publisher|$publisher\$" || fail "the entry's publisher"
  echo "$list" | grep -q '|UninstallString|MsiExec.exe /X{' || fail "the entry's uninstall"
}
# An HTTP request from a Windows program ("METHOD PORT TARGET"): the test
# program's client role. Writes the whole answer.
request() {
  BRIVOLA_HTTP_REQUEST=$1 "$wine" "$build/brivola_tests.exe" 2>/dev/null
}
# The installed program in background mode: its banner, the page, its end.
check_runs() {  # VERSION
  rm -f "$build/msi-stderr"
  "$wine" "$exe" --fondo 2>"$build/msi-stderr" &
  pid=$!
  for _ in $(seq 300); do
    [ -s "$build/msi-stderr" ] && break
    sleep 0.1
  done
  # The banner comes first; lines of the failure log may follow it (Wine
  # here has no notification area for the icon).
  banner=$(head -n 1 "$build/msi-stderr" | tr -d '\r')
  printf '%s\n' "$banner"
  case $banner in
    "Brivola Dorarodu $1 en http://127.0.0.1:8765 · datos en "*'\Brivola Dorarodu') ;;
    *) fail "banner: '$banner'" ;;
  esac
  # The client must be a program of the prefix: the program closes the
  # connections of Linux programs, whose owner Wine cannot show.
  request "GET 8765 /" | grep -q '<title>Brivola Dorarodu</title>' || fail "no page"
  request "POST 8765 /api/salir" >/dev/null
  wait "$pid" || fail "exit status $? after /api/salir"
  pid=""
}

# The user's data, there before the program is installed: the installer
# must never touch it.
mkdir -p "$data"
printf '{\n  "api_key": "clave",\n  "vigilar_auto": false\n}\n' >"$data/settings.json"
printf '{"ts":1,"fichero":"a.edi","origen":"manual","estado":"subido","http":201,"mensaje":"ok"}\n' \
  >"$data/history.jsonl"
keep=$(mktemp -d)
cp "$data/settings.json" "$data/history.jsonl" "$keep/"
check_data() {
  for f in settings.json history.jsonl; do
    cmp -s "$keep/$f" "$data/$f" || fail "$1 changed $f"
  done
}

echo "== install $version"
msiexec /i "$(win winepath -w "$msi")"
check_installed "$version"
check_runs "$version"
check_data "install"

echo "== a rebuild of $version"
first=$(entries)
msiexec /i "$(win winepath -w "$rebuilt_msi")"
check_installed "$version"
[ "$(entries)" != "$first" ] || fail "the rebuild has the product code of the first build"
check_data "the rebuild"

echo "== upgrade to $next_version"
msiexec /i "$(win winepath -w "$next_msi")"
check_installed "$next_version"
check_runs "$version"  # the same program, packed as the next version
check_data "the upgrade"

echo "== no downgrade to $version"
if "$wine" msiexec /i "$(win winepath -w "$msi")" /qn >/dev/null 2>&1; then
  fail "the older MSI installed over the newer one"
fi
check_installed "$next_version" >/dev/null

echo "== uninstall"
msiexec /x "$(win winepath -w "$next_msi")"
for f in "$exe" "$menu_lnk" "$startup_lnk"; do
  [ ! -e "$f" ] || fail "$f is left behind"
done
[ ! -e "$programs" ] || fail "$programs is left behind"
[ -z "$(entries)" ] || fail "the Apps & features entry is left behind"
if "$wine" reg query 'HKCU\Software\Brivola Dorarodu' >/dev/null 2>&1; then
  fail "its key HKCU\Software\Brivola Dorarodu is left behind"
fi
check_data "the uninstall"

echo "== install without autostart"
msiexec /i "$(win winepath -w "$msi")" ADDLOCAL=Programa
[ -f "$exe" ] && [ -f "$menu_lnk" ] || fail "the program without autostart"
[ ! -e "$startup_lnk" ] || fail "a Startup shortcut without the autostart feature"
msiexec /x "$(win winepath -w "$msi")"
[ ! -e "$exe" ] || fail "$exe is left behind"
rm -rf "$keep"
"$wineserver" -k
rm -rf "$WINEPREFIX"
echo "PASS: $(basename "$msi")"

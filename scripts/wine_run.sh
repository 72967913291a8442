#!/bin/sh
# Runs a Windows program of the build under Wine:  wine_run.sh PROGRAM.exe ARGS...
# The Wine prefix is a throw-away one beside the program (WINEPREFIX
# overrides it), made on first use. In it the roaming application-data
# folder is %BRIVOLA_TEST_APPDATA%, expanded from each process's own
# environment, so that every test gives the program a data folder of its own.
set -eu
# Debian's Wine has no preloader to keep Windows' fixed addresses free before
# the loader (itself at 0x7d000000) starts, and the kernel places the heap at
# a random distance after it: now and then the heap lies on the shared user
# data page at 0x7ffe0000, and the program ends at once with status 1 ("failed
# to map the shared user data", an error WINEDEBUG=-all hides). Without
# randomisation the heap starts right after the loader, far below that page.
if [ $((0x$(cat /proc/self/personality) & 0x40000)) -eq 0 ]; then
  exec setarch "$(uname -m)" --addr-no-randomize "$0" "$@"
fi
exe=$1
shift
WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "$exe")" && pwd)/wine-prefix}
WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX WINEDEBUG
wine=${WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver

if [ ! -f "$WINEPREFIX/.brivola-ready" ]; then
  mkdir -p "$WINEPREFIX"
  # Two tests may start at once; one makes the prefix, the other waits.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.brivola-ready" ]; then
      "$wine" wineboot -i >/dev/null 2>&1 || true
      # Drive D: is another file system (as a second disk is), for moves
      # across volumes.
      ln -sfn /dev/shm "$WINEPREFIX/dosdevices/d:"
      "$wine" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
        /v AppData /t REG_EXPAND_SZ /d '%BRIVOLA_TEST_APPDATA%' /f >/dev/null 2>&1
      # Windows without a display (the tray's): Wine's null graphics driver
      # makes them and draws nothing, where its X11 one, with no X server,
      # would make none. The desktop process takes its driver when it
      # starts, so the server that made the prefix ends here.
      "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
      "$wineserver" -k >/dev/null 2>&1 || true
      touch "$WINEPREFIX/.brivola-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# A server that stays between programs: starting one costs a second, and
# every test is a program of its own. The prefix's services (winedevice.exe)
# live as long as the server and keep the standard handles of the program
# that started them: started by a test, they would hold its output pipe, and
# the test runner would wait out the server's 30 s for each such test. So a
# new server gets its services here, from a program with no output.
if "$wineserver" -p30 </dev/null >/dev/null 2>&1; then
  "$wine" wineboot </dev/null >/dev/null 2>&1 || true
fi
exec "$wine" "$exe" "$@"

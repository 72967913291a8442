#!/usr/bin/env bash
# Screenshots of the program as a Linux desktop shows it without a window,
# each in a light (Adwaita) and a dark (Adwaita-dark) GTK theme, LOOK being
# claro or oscuro:
#   aviso-caido-LOOK.png    the notification "El servicio no está disponible
#                           …" as xfce4-notifyd draws it, below the panel;
#   panel-atencion-LOOK.png Xfce's panel with the program's icon in its Status
#                           Tray, in the look "something needs you";
#   consejo-LOOK.png        the icon's tooltip;
#   menu-LOOK.png           the icon's menu, opened with a right click as the
#                           panel expects, while a wait for the service runs;
#   aviso-enviado-LOOK.png  the notification "Todo enviado: 3 ficheros", once
#                           the service is back and "Reintentar ahora" in that
#                           menu has sent the files;
#   panel-bien-LOOK.png     the panel with the icon in the look "all is well".
# Last it chooses "Salir" in the menu and checks that the program ends with
# status 0.
#
#   scripts/screenshots_tray.sh [OUT]     (OUT: build/screenshots-tray/)
#
# Each theme runs on a desktop of its own: Xvfb on a free display, a private
# session bus (dbus-run-session), xfwm4, xfce4-panel, whose Status Tray
# plugin is the StatusNotifierWatcher and the host that draws the item and
# its dbusmenu menu, and xfce4-notifyd as the notification server. The
# program (build/brivola-dorarodu, from `make build`; BRIVOLA_PROGRAM names
# another) runs in --fondo mode with a data folder of its own, watching a
# folder with three files in it, towards a stand-in service on 127.0.0.1
# that answers 503 to everything until it is told to take the files. The
# packages it needs are installed when missing; neither the program nor its
# tests need any of them.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
self="$here/scripts/$(basename "$0")"

fail() {
  printf 'screenshots_tray: %s\n' "$*" >&2
  exit 1
}

# Runs `$@` until it succeeds, every 0.2 s, for at most $1 seconds.
wait_for() {
  local tries=$(($1 * 5))
  shift
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.2
  done
}

if [ "${1:-}" = "--on-bus" ]; then
  # --- On the desktop's own bus and display: one theme's screenshots ---
  # Called as: screenshots_tray.sh --on-bus WORK OUT LOOK
  work=$2 out=$3 look=$4
  pids=()
  cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
  }
  trap cleanup EXIT

  has_name() {
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
      -m org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
  }
  # The visible windows of X class $1, one id a line.
  windows() { xdotool search --onlyvisible --classname "$1" 2>/dev/null || true; }
  # Sets X, Y, WIDTH and HEIGHT to window $1's place on the screen.
  place() { eval "$(xdotool getwindowgeometry --shell "$1")"; }
  # Screenshot $1 of the screen's top right corner, down to row $2 and
  # from column $3 on (less a margin).
  shoot() {
    local left=$(($3 > 16 ? $3 - 16 : 0))
    import -window root -crop "$((screen_width - left))x$(($2 + 12))+$left+0" +repage "$out/$1"
    echo "made $out/$1"
  }

  # A backdrop, so that menus and notifications stand out from it.
  read -r screen_width screen_height < <(xdotool getdisplaygeometry)
  convert -size "${screen_width}x$screen_height" gradient:'#7f96ab-#4a5d70' "$work/backdrop.png"
  display -window root "$work/backdrop.png" || true # it sets the backdrop, then says 1

  xfwm4 >"$work/xfwm4.log" 2>&1 &
  pids+=($!)
  xfce4-panel >"$work/panel.log" 2>&1 &
  pids+=($!)
  /usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd >"$work/notifyd.log" 2>&1 &
  pids+=($!)
  wait_for 30 has_name org.kde.StatusNotifierWatcher ||
    fail "the panel's Status Tray did not start (see $work/panel.log)"
  wait_for 20 has_name org.freedesktop.Notifications ||
    fail "xfce4-notifyd did not start (see $work/notifyd.log)"

  # The stand-in service: to every request, once its body is read, 503
  # until the file $work/up exists, then 200.
  /usr/bin/python3 -c '
import http.server, os, sys
up = sys.argv[1]
class Service(http.server.BaseHTTPRequestHandler):
    def answer(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200 if os.path.exists(up) else 503)
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_POST = do_PUT = answer
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
print(server.server_port, flush=True)
server.serve_forever()' "$work/up" >"$work/service.port" &
  pids+=($!)
  wait_for 10 test -s "$work/service.port" || fail "the stand-in service did not start"

  # The program's data folder, with a key, the folder to watch (three files
  # wait in it) and the stand-in service.
  data="$work/config/Brivola Dorarodu"
  folder="$work/salida"
  mkdir -p "$data" "$folder"
  cat >"$data/settings.json" <<EOF
{"api_url": "http://127.0.0.1:$(cat "$work/service.port")", "api_key": "clave-de-prueba",
 "carpeta": "$folder", "intervalo_seg": 5, "extensiones": "", "vigilar_auto": true}
EOF
  chmod 600 "$data/settings.json"
  for name in pedido_12.edi pedido_13.edi factura_7.edi; do
    printf 'UNA:+.? \nUNB+UNOC:3+%s\n' "$name" >"$folder/$name"
  done

  # A wait for the service of up to a minute, so that it still runs when
  # the menu opens; notifications a second apart at the least.
  env XDG_CONFIG_HOME="$work/config" HOME="$work" \
    BRIVOLA_ESPERA_MAXIMA_SEG=60 BRIVOLA_AVISOS_SEPARACION_SEG=1 \
    "$program" --fondo >"$work/program.log" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
  item="org.kde.StatusNotifierItem-$program_pid-1"
  # Whether the icon's status is $1 (Active, NeedsAttention).
  icon_status() {
    gdbus call --session -d "$item" -o /StatusNotifierItem \
      -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Status |
      grep -q "'$1'"
  }
  wait_for 20 has_name "$item" || fail "the program showed no icon (see $work/program.log)"
  wait_for 60 icon_status NeedsAttention || fail "the icon never asked for attention"

  # Screenshot $1 of the next notification, as soon as it shows; then
  # waits until it has gone.
  notice() { [ -n "$(windows xfce4-notifyd)" ]; }
  shoot_notice() {
    wait_for 60 notice || fail "no notification came for $1 (see $work/notifyd.log)"
    sleep 0.5
    place "$(windows xfce4-notifyd | head -n 1)"
    shoot "$1" $((Y + HEIGHT)) "$X"
    wait_for 30 eval '! notice' || fail "the notification of $1 did not go"
  }

  # (1) The notification that the service is down.
  shoot_notice "aviso-caido-$look.png"

  # (2) The panel with the icon: the Status Tray is the only plugin that
  # runs in a process of its own, so its window is the only one of its class.
  place "$(windows xfce4-panel | head -n 1)"
  panel_height=$HEIGHT
  tray_window=$(windows wrapper-2.0 | head -n 1)
  [ -n "$tray_window" ] || fail "the panel shows no Status Tray"
  place "$tray_window"
  icon_x=$((X + WIDTH / 2)) icon_y=$((Y + HEIGHT / 2))
  shoot "panel-atencion-$look.png" "$panel_height" $((X - 300))

  # Windows of the tray's process beyond its own: its tooltip, its menu.
  popup() {
    local w
    for w in $(windows wrapper-2.0); do
      [ "$w" = "$tray_window" ] || { echo "$w"; return 0; }
    done
    return 1
  }

  # (3) The tooltip, with the pointer on the icon.
  xdotool mousemove "$icon_x" "$icon_y"
  wait_for 10 popup || fail "the icon shows no tooltip"
  sleep 0.5
  place "$(popup)"
  shoot "consejo-$look.png" $((Y + HEIGHT)) "$X"
  xdotool mousemove 10 300
  wait_for 10 eval '! popup' || fail "the tooltip did not go"

  # Opens the icon's menu with a right click, as the panel expects; sets
  # X, Y, WIDTH and HEIGHT to its place.
  open_menu() {
    xdotool mousemove "$icon_x" "$icon_y" click 3
    wait_for 10 popup || fail "the icon's menu did not open"
    sleep 0.5
    place "$(popup)"
  }
  # Chooses the item $1 places up from the menu's end ("Salir" is 1) with
  # the keyboard, which the menu has while it is open.
  choose_from_end() {
    local i
    for i in $(seq "$1"); do xdotool key Up; done
    xdotool key Return
    # The pointer leaves the icon, whose tooltip would show.
    xdotool mousemove 10 300
    wait_for 10 eval '! popup' || fail "the icon's menu did not close"
  }

  # (4) The menu, while the wait runs.
  open_menu
  shoot "menu-$look.png" $((Y + HEIGHT)) "$X"

  # (5) The service is back; "Reintentar ahora" (above "Salir", past the
  # separator) sends the files, and the icon says that all is well.
  touch "$work/up"
  choose_from_end 2
  wait_for 30 icon_status Active || fail "\"Reintentar ahora\" did not end the wait"
  shoot_notice "aviso-enviado-$look.png"
  place "$tray_window"
  shoot "panel-bien-$look.png" "$panel_height" $((X - 300))

  # (6) "Salir", and the program ends with status 0.
  open_menu
  choose_from_end 1
  wait_for 10 eval '! kill -0 "$program_pid"' || fail "\"Salir\" did not end the program"
  status=0
  wait "$program_pid" || status=$?
  [ "$status" -eq 0 ] || fail "after \"Salir\" the program ended with status $status"
  echo "\"Salir\" ended the program with status 0"
  exit 0
fi

# --- The whole run ---
out=${1:-$here/build/screenshots-tray}
program=${BRIVOLA_PROGRAM:-$here/build/brivola-dorarodu}
[ -x "$program" ] || fail "no $program: run \`make build\` first"
mkdir -p "$out"
out=$(cd "$out" && pwd)
export program

# xvfb: the X server; xfwm4 (which keeps notifications off the panel),
# xfce4-panel, xfce4-notifyd: the desktop; xdotool: the pointer and the keys;
# imagemagick: the backdrop and the screenshots. Adwaita and Adwaita-dark
# come with GTK 3.
packages=(xvfb xfwm4 xfce4-panel xfce4-notifyd xdotool imagemagick)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The desktop's settings. The panel: one across the top with a spacer, the
# Status Tray and a clock (on its first start the panel asks how to lay
# itself out). The notifications: at the top right, gone after 6 s, and not
# faded, so that a screenshot finds them whole.
write_desktop_settings() {
  mkdir -p "$1"
  cat >"$1/xfce4-panel.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
        <value type="int" value="3"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
    <property name="plugin-3" type="string" value="clock"/>
  </property>
</channel>
EOF
  cat >"$1/xfce4-notifyd.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-notifyd" version="1.0">
  <property name="notify-location" type="uint" value="2"/>
  <property name="expire-timeout" type="int" value="6"/>
  <property name="do-fadeout" type="bool" value="false"/>
  <property name="do-slideout" type="bool" value="false"/>
</channel>
EOF
  cat >"$1/xfwm4.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfwm4" version="1.0">
  <property name="general" type="empty">
    <property name="use_compositing" type="bool" value="false"/>
  </property>
</channel>
EOF
}

for look in claro oscuro; do
  work=$(mktemp -d)
  write_desktop_settings "$work/xfce/xfce4/xfconf/xfce-perchannel-xml"
  theme=Adwaita
  [ "$look" = oscuro ] && theme=Adwaita:dark

  Xvfb -displayfd 3 -screen 0 800x480x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  wait_for 10 test -s "$work/display" || fail "Xvfb did not start (see $work/xvfb.log)"

  # The desktop reads its settings from $work/xfce; the program has a
  # folder of its own. No accessibility bus: nothing here reads it.
  status=0
  env DISPLAY=":$(cat "$work/display")" GTK_THEME="$theme" XDG_CONFIG_HOME="$work/xfce" \
    HOME="$work" NO_AT_BRIDGE=1 \
    dbus-run-session -- "$self" --on-bus "$work" "$out" "$look" >"$work/run.log" 2>&1 || status=$?
  grep -E '^(made|"Salir")' "$work/run.log" || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    grep '^screenshots_tray:' "$work/run.log" >&2 || true
    fail "the $look run failed; its logs are in $work"
  fi
  rm -rf "$work"
done

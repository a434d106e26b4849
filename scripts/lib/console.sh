# shellcheck shell=bash disable=SC2154  # macsim, dir, work, shots and die come from the caller
# The console of a simulated Mac, for scripts that show the product as a person meets it: an X
# display and its tray, the console user's session bus, the windows of the simulated Mac's own
# applications driven with the pointer and keys, the application's menu read over D-Bus, and
# screenshots. Sourced by scripts/demo (bash).
#
# The caller sets: macsim (the macsim command), dir (the sandbox), work (a private directory on
# the host), shots (where screenshots go), and calls die for failures. Then these are set:
#   display         the X display everything shows on (console_display)
#   tools           where console_install_tools put the tools inside the simulated Mac
#   started         ids of the host processes started here (background), for the caller's teardown
#
# Nothing here writes from the host into a place a user of the simulated Mac can write: files go
# in on standard input, to programs run inside as root or as alex.

bus_path=/private/var/run/user/501/bus
bus_address=unix:path=$bus_path
tools=/usr/local/libexec/vesprin-demo
ui_map=/Users/alex/Library/Caches/vesprin-demo-ui
started=()
shot_number=0

in_mac() { "$macsim" run "$dir" -- "$@"; }
# As the console user, on the display and the session bus.
as_alex() {
  "$macsim" run "$dir" --user alex --env "DISPLAY=${display:-}" --env "DBUS_SESSION_BUS_ADDRESS=$bus_address" "$@"
}
# COMMAND… in the background, its output in LOG, its id kept for the teardown: a program's own
# (the subshell becomes it); a function's subshell, whose programs run in the simulated Mac and
# end with it.
background() {  # LOG COMMAND…
  local log=$1
  shift
  if [ "$(type -t "$1")" = function ]; then
    "$@" >"$log" 2>&1 </dev/null &
  else
    { exec "$@"; } >"$log" 2>&1 </dev/null &
  fi
  started+=($!)
}

wait_for() {  # SECONDS DESCRIPTION COMMAND…: polls COMMAND until it succeeds
  local limit=$1 what=$2 end=$((SECONDS + $1))
  shift 2
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || die "timed out after ${limit}s waiting for $what"
    sleep 0.3
  done
}

# --- the display and its tray

# The caller's DISPLAY when it names a local X server that answers: the simulated Mac reaches X
# servers only through their sockets in /tmp/.X11-unix.
caller_display_usable() {
  [[ ${DISPLAY:-} =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]] || return 1
  [ -S "/tmp/.X11-unix/X${BASH_REMATCH[2]}" ] && xdpyinfo >/dev/null 2>&1
}

start_xvfb() {
  Xvfb -displayfd 9 -screen 0 1440x900x24 -nolisten tcp 9>"$work/display-number" >"$work/xvfb.log" 2>&1 </dev/null &
  started+=($!)
  wait_for 20 "Xvfb" test -s "$work/display-number"
  display=":$(head -n 1 "$work/display-number")"
}

# Whether the display has an X tray: an owner of _NET_SYSTEM_TRAY_S<screen>, as Qt looks for it.
display_has_tray() {  # TRAY_HOST_PROGRAM
  DISPLAY=$display QT_QPA_PLATFORM=xcb "$1" --has-tray >/dev/null 2>&1
}

start_trayer() {
  background "$work/trayer.log" env DISPLAY="$display" trayer --edge bottom --align right --widthtype request \
    --height 32 --SetDockType true --transparent false --tint 0xe8e8e8
  wait_for 20 "the tray" display_has_tray "$1"
}

# alex's programs reach the display: with the caller's X cookie when its server asks for one.
console_share_display() {
  if command -v xauth >/dev/null && [ -n "$(xauth list "$display" 2>/dev/null)" ]; then
    xauth nextract - "$display" | as_alex -- xauth nmerge - || die "giving alex the display's X cookie"
  fi
  as_alex -- xdpyinfo >/dev/null 2>&1 || die "alex's programs in the simulated Mac cannot reach the display $display"
}

# --- the console user's session

console_install_tools() {  # NAME=FILE…: copied into $tools inside, root's
  local entry
  for entry in "$@"; do
    in_mac sh -c 'umask 022; mkdir -p "$1" && cat > "$1/$2.new" && chmod 0755 "$1/$2.new" && mv "$1/$2.new" "$1/$2"' \
      sh "$tools" "${entry%%=*}" <"${entry#*=}" || die "installing ${entry%%=*} in the simulated Mac"
  done
}

# A session bus, a StatusNotifierWatcher on it (as a desktop runs) and the tray host that shows
# its status items on the display's X tray.
console_start_session() {
  background "$work/dbus.log" as_alex -- dbus-daemon --session --address="$bus_address" --nofork --nopidfile
  wait_for 20 "the session bus" test -S "$dir/root$bus_path"
  background "$work/watcher.log" as_alex -- "$tools/sni_watcher"
  wait_for 20 "the status notifier watcher" grep -qx ready "$work/watcher.log"
  background "$work/tray-host.log" as_alex -- "$tools/sni_tray"
  wait_for 20 "the tray host" grep -qx ready "$work/tray-host.log"
  as_alex -- mkdir -p -m 0700 "$ui_map" || die "making the UI map directory"
}

# No update offer of the application's own (its updater's scheduled checks off in alex's
# settings), for a script whose windows must not be covered by one; "Check for Updates…" still
# checks.
console_no_update_offers() {
  as_alex -- sh -c 'mkdir -p "$HOME/Library/Preferences" &&
    echo "{\"automaticChecks\":false}" > "$HOME/Library/Preferences/com.vesprin.server.SoftwareUpdate.json"' ||
    die "turning the application's scheduled update checks off"
}

# --- windows, as alex's display shows them

json() {  # EXPRESSION [ARGUMENT…]: EXPRESSION on the JSON `o` from standard input, with a = the arguments
  node -e 'let s = ""; process.stdin.on("data", d => s += d).on("end", () => {
    const o = JSON.parse(s), a = process.argv.slice(2), v = eval(process.argv[1]);
    if (v === undefined || v === null || v === false) process.exit(1); process.stdout.write(String(v)); })' "$@"
}
windows() { as_alex -- macsim-windowlist; }
window_of() {  # OWNER [LAYER]: the frontmost window of OWNER (at LAYER), as JSON
  windows | json 'JSON.stringify(o.find(w => w.kCGWindowOwnerName === a[0] && (a[1] === "" || w.kCGWindowLayer == a[1])))' "$1" "${2:-}"
}
window_titled() { [ "$(window_of "$1" | json o.kCGWindowName)" = "$2" ]; }  # OWNER TITLE

# The pointer to X Y, once it is there. (This xdotool's mousemove --sync waits some 15 seconds
# when the pointer is there already.)
pointer_to() {  # X Y
  [ "$(DISPLAY=$display xdotool getmouselocation 2>/dev/null | cut -d' ' -f1-2)" = "x:$1 y:$2" ] ||
    DISPLAY=$display xdotool mousemove --sync "$1" "$2"
}

# A named widget's centre on screen, from the application's UI map (MACSIM_UI_MAP): "X Y".
widget_centre() {  # APPLICATION NAME
  as_alex -- cat "$ui_map/$1.json" 2>/dev/null |
    json '(m => m && m[2] > 0 && `${m[0] + Math.floor(m[2] / 2)} ${m[1] + Math.floor(m[3] / 2)}`)(o.widgets[a[0]])' "$2"
}
has_widget() { widget_centre "$1" "$2" >/dev/null; }
click_widget() {  # APPLICATION NAME
  local at x y
  at=$(widget_centre "$1" "$2") || die "no $2 in the $1 window"
  read -r x y <<<"$at"
  pointer_to "$x" "$y"
  DISPLAY=$display xdotool click 1
}
drag_widget() {  # FROM_APPLICATION FROM_NAME TO_APPLICATION TO_NAME: as a hand does, in steps
  local from to fx fy tx ty i
  from=$(widget_centre "$1" "$2") || die "no $2 in the $1 window"
  to=$(widget_centre "$3" "$4") || die "no $4 in the $3 window"
  read -r fx fy <<<"$from"
  read -r tx ty <<<"$to"
  pointer_to "$fx" "$fy"
  DISPLAY=$display xdotool mousedown 1
  for i in $(seq 1 12); do
    pointer_to $((fx + (tx - fx) * i / 12)) $((fy + (ty - fy) * i / 12))
    sleep 0.05
  done
  sleep 0.3
  DISPLAY=$display xdotool mouseup 1
}

# The administrator's dialog of the simulated Mac, answered as alex would: the password (given
# to xdotool on standard input, so it shows in no command line; the demo's passwords need no
# quoting there), then Return.
answer_password_dialog() {  # PASSWORD SCREENSHOT_NAME
  wait_for 60 "the administrator's dialog" window_of authorization-dialog
  sleep 0.7
  screenshot "$2"
  local id
  id=$(window_of authorization-dialog | json o.kCGWindowNumber)
  DISPLAY=$display xdotool windowfocus --sync "$id" 2>/dev/null || DISPLAY=$display xdotool windowfocus "$id"
  printf 'type --delay 20 %s\n' "$1" | DISPLAY=$display xdotool -
  DISPLAY=$display xdotool key Return
}

screenshot() {  # NAME: the whole screen
  shot_number=$((shot_number + 1))
  local file
  file=$(printf '%s/%02d-%s.png' "$shots" "$shot_number" "$1")
  import -display "$display" -window root "$file" 2>/dev/null || die "screenshot $1"
  echo "  screenshot: $file"
}

# --- the status item's menu, over the session bus

menu() { as_alex -- "$tools/menu_reader" print; }
menu_has() {  # LINE…: the menu has each of the lines ("enabled|TITLE", "disabled|TITLE")
  local lines line
  lines=$(menu) || return 1
  for line in "$@"; do grep -qxF -- "$line" <<<"$lines" || return 1; done
}
wait_menu() {  # SECONDS LINE…: until the menu has each of the lines
  local limit=$1
  shift
  wait_for "$limit" "the menu to show \"${1#*|}\"" menu_has "$@"
}
# The menu as a person sees it: greyed items marked (and dim on a terminal), separators as rules.
print_menu() {
  local dim='' plain='' line state title rest
  [ -t 1 ] && dim=$'\033[2m' plain=$'\033[0m'
  while IFS= read -r line; do
    IFS='|' read -r state title rest <<<"$line"
    case $state in
      tooltip) printf '  tooltip: %s\n' "$title" ;;
      separator) printf '    ────────────────\n' ;;
      disabled) printf '    %s%s  (greyed)%s\n' "$dim" "$title" "$plain" ;;
      enabled) printf '    %s%s\n' "$title" "${rest:+   ${rest/Control/Ctrl}}" ;;
    esac
  done < <(menu)
}

# The tray host's icon of the application, clicked as a person does: the application opens its
# menu at the pointer. A click that missed (the tray was still laying the icon out) is made again
# where the icon is now. Then a screenshot, and Escape closes the menu again.
shoot_open_menu() {  # NAME
  local x y w h try
  wait_for 20 "the status item on the tray" grep -q '^geometry ' "$work/tray-host.log"
  for try in 1 2 3 4 5; do
    read -r _ x y w h <<<"$(grep '^geometry ' "$work/tray-host.log" | tail -n 1)"
    pointer_to $((x + w / 2)) $((y + h / 2))
    DISPLAY=$display xdotool click 1
    menu_open_within 3 && break
    [ "$try" -lt 5 ] || die "the menu did not open from the tray (the icon at $x,$y ${w}x$h)"
  done
  sleep 0.5
  screenshot "$1"
  DISPLAY=$display xdotool key Escape
  wait_for 10 "the menu to close" menu_closed
}
menu_closed() { ! window_of "Vesprin Server" 101 >/dev/null; }
menu_open_within() {  # SECONDS
  local end=$((SECONDS + $1))
  until window_of "Vesprin Server" 101 >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.3
  done
}

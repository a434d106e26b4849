# shellcheck shell=bash
# The shell library of every script that drives a simulated Mac (tests, benchmarks, the demo):
# failing and skipping, waiting for events, the sandbox and its teardown, commands inside it, an
# X display and its tray, the console user's session (a session bus, the menu bar, the
# accessibility bus), windows and their widgets driven with the pointer, the administrator's
# dialog, screenshots, the menu of a status item, and the windows as a screen reader reads them.
# Sourced by bash; works with and without `set -e`.
#
#   macsim_init MACSIM NAME [--any-user]
#                             the macsim command of a build, and the script's name; skips
#                             without that command, and without root unless --any-user (a
#                             script that looks at the simulated Mac only from inside: macsim
#                             runs it in a user namespace of the caller's)
#   macsim_sandbox [PREFIX]   dir (for `macsim create`), root, work; all ended on exit
#
# The caller may define on_failure, which fail runs once (logs, a screenshot). These are set here
# and read by the functions: macsim, image (the simulated Mac's image), dir, root, work,
# launchd_log (the root service's log, from the host), hosted_log (the hosted service's), display (once there is one), shots (where screenshots go; the caller's), started (ids of host
# processes started in the background, ended on exit).
# A script's exit status: 0 passed, 1 failed, 77 skipped (the reason on standard output).
#
# Nothing here writes from the host into a place a user of the simulated Mac can write: files go
# in on standard input, to programs run inside as root or as alex.

macsim_bus=/private/var/run/user/501/bus
macsim_ui_map=/Users/alex/Library/Caches/macsim-ui
started=()
display=
session=
ui_map=
accessibility=
shots=${shots:-}
shot_number=0
numbered_shots=0  # 1: screenshots are named NN-NAME.png in the order taken

# --- failing, skipping, waiting

skip() {  # REASON…
  echo "SKIPPED: $*"
  exit 77
}

fail() {  # MESSAGE…
  echo "FAIL (${macsim_name:-$(basename "$0")}): $*" >&2
  # Once only: what on_failure runs may fail in turn.
  if [ -z "${macsim_failing:-}" ] && declare -F on_failure >/dev/null; then
    macsim_failing=1
    on_failure >&2 || true
  fi
  exit 1
}

show_log() {  # TITLE LINES FILE: the end of a log, for on_failure; nothing when it is empty
  [ -s "$3" ] || return 0
  echo "--- $1"
  tail -n "$2" "$3" 2>/dev/null || true
}
show_log_inside() {  # TITLE LINES PATH: the same for a log inside the simulated Mac, read there as root
  local lines
  lines=$("$macsim" run "$dir" -- tail -n "$2" "$3" 2>/dev/null) && [ -n "$lines" ] || return 0
  echo "--- $1"
  printf '%s\n' "$lines"
}

poll() {  # SECONDS COMMAND…: runs COMMAND every 0.2 s until it succeeds; status 1 after SECONDS
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

wait_for() {  # WHAT SECONDS COMMAND…: poll, failing with WHAT when the time is up
  local what=$1 limit=$2
  shift 2
  poll "$limit" "$@" || fail "timed out after ${limit}s waiting for $what"
}

need_commands() {  # COMMAND…: skips unless each is installed
  local command
  for command; do
    command -v "$command" >/dev/null || skip "$command is not installed (scripts/setup)"
  done
}

need_in_image() {  # FILE…: skips unless the simulated Mac's image holds each (paths below /)
  local file
  for file; do
    [ -e "$image/$file" ] || skip "the simulated Mac lacks /$file"
  done
}

# --- the simulated Mac

macsim_init() {  # MACSIM NAME [--any-user]
  macsim=$1
  macsim_name=$2
  image="$(dirname "$macsim")/root"
  [ "$(id -u)" = 0 ] || [ "${3:-}" = --any-user ] || skip "needs root: the script reads the simulated Mac's files from the host"
  [ -x "$macsim" ] || skip "$macsim is not built"
}

# What names the sandboxes of one build: the scripts' leftovers of a run that was killed are
# found by it (macsim_cleanup), and never another build's.
macsim_tag() { printf %s "$(dirname "$macsim")" | sha1sum | cut -c1-8; }

# The sandbox's directory and a host-side work directory (keys, logs, files a user of the
# simulated Mac must not reach), named PREFIX (default: after the build and the script). On exit
# the processes in `started` are ended by their ids, the sandbox is destroyed and the work
# directory removed.
macsim_sandbox() {  # [PREFIX]
  local prefix=${1:-macsim-$(macsim_tag)-$macsim_name}
  dir=$(mktemp -d "/tmp/$prefix.XXXXXX")
  work=$(mktemp -d "/tmp/$prefix-work.XXXXXX")
  root="$dir/root"
  launchd_log="$root/private/var/log/macsim-launchd.log"
  hosted_log="$root/private/var/log/macsim-hosted-service.log"
  trap macsim_finish EXIT
}

macsim_finish() {
  local status=$? pid
  trap - EXIT
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -e "$dir/.macsim" ]; then
    "$macsim" destroy "$dir" >/dev/null 2>&1 || echo "macsim destroy $dir failed" >&2
  else
    rmdir "$dir" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  rm -rf -- "$work"
  exit "$status"
}

# Destroys what this build's scripts left behind (a run that was killed cannot tear down):
# sandboxes and their work directories. Never while such a script runs: it takes their
# sandboxes away.
macsim_cleanup() {  # MACSIM
  macsim=$1
  local tag entry
  tag=$(macsim_tag)
  for entry in /tmp/macsim-"$tag"-*; do
    if [ -e "$entry/.macsim" ]; then
      "$macsim" destroy "$entry" || echo "macsim destroy $entry failed" >&2
    elif [[ $entry == *-work.* ]]; then
      rm -rf -- "$entry"
    fi
  done
}

in_mac() { "$macsim" run "$dir" -- "$@"; }  # COMMAND…: as root inside

# The programs run in the simulated Mac so far, one JSON line each, from the record its preload
# keeps (macsim-exec-record, beside macsim); with --ours PATH… only those of that program tree.
exec_record() { "$(dirname "$macsim")/macsim-exec-record" "$dir" "$@"; }

# Fails, naming each, when the program tree of PATH… (programs, or places ending in "/") ran a
# program where macOS has none, or ran nothing at all.
programs_as_on_macos() {  # PATH…
  local args=() place out
  for place in "$@"; do args+=(--ours "$place"); done
  out=$(exec_record "${args[@]}" --check 2>&1) || fail "programs run where macOS has none:
$out"
}

# The simulated Mac's processes as the host sees them (/proc/PID): those whose root directory
# is its root (which they see as /).
mac_processes() {
  local own process
  own=$(stat -c %d:%i "$root") || return 1
  for process in /proc/[0-9]*; do
    [ "$(stat -L -c %d:%i "$process/root" 2>/dev/null)" = "$own" ] && echo "$process"
  done
  return 0
}

# As the console user, with macsim run's options (--env, --cwd); on the display and in the
# session once there are.
as_alex() {  # [OPTION…] -- COMMAND…
  local env=()
  [ -z "$display" ] || env+=(--env "DISPLAY=$display")
  [ -z "$session" ] || env+=(--env "DBUS_SESSION_BUS_ADDRESS=unix:path=$macsim_bus")
  [ -z "$ui_map" ] || env+=(--env "MACSIM_UI_MAP=$macsim_ui_map")
  [ -z "$accessibility" ] || env+=(--env QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1)
  "$macsim" run "$dir" --user alex "${env[@]}" "$@"
}

# Standard input into PATH inside, as root, through a temporary file renamed into place. For
# root's places only: PATH's directory must be no user's to write.
in_mac_write() {  # PATH [MODE, default 0644]
  in_mac sh -c 'umask 077; cat > "$1.tmp$$" && chmod "$2" "$1.tmp$$" && mv -f "$1.tmp$$" "$1"' sh "$1" "${2:-0644}"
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

# --- the display and its tray

# The caller's DISPLAY when it names a local X server that answers: the simulated Mac reaches X
# servers only through their sockets in /tmp/.X11-unix.
caller_display_usable() {
  [[ ${DISPLAY:-} =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]] || return 1
  [ -S "/tmp/.X11-unix/X${BASH_REMATCH[2]}" ] && xdpyinfo >/dev/null 2>&1
}

# An X server of the script's own on a free display, in `display`, once it accepts clients;
# status 1 when it does not within 20 seconds. It never resets: by default an X server starts
# over whenever its last client leaves, and a client whose connection it took in that moment (a
# tray host starting while a wait's probe disconnects, on a busy machine) is dropped with it.
# Every client must show the server's cookie, through its socket in /tmp/.X11-unix and its
# abstract one alike: no other user, inside or out, reaches the display. The script's own X
# clients find the cookie through XAUTHORITY (exported), alex's session in its ~/.Xauthority once
# share_display gave it; the cookie goes to xauth on standard input, never on a command line.
start_display() {  # [SCREEN, default 1440x900x24]
  local cookie
  cookie=$(mcookie) || return 1
  (umask 077 && printf 'add :0 MIT-MAGIC-COOKIE-1 %s\n' "$cookie" | xauth -q -f "$work/xserver-auth" source -) ||
    return 1
  Xvfb -displayfd 9 -screen 0 "${1:-1440x900x24}" -nolisten tcp -noreset -auth "$work/xserver-auth" \
    9>"$work/display-number" >"$work/xvfb.log" 2>&1 </dev/null &
  started+=($!)
  poll 20 test -s "$work/display-number" || return 1
  display=":$(head -n 1 "$work/display-number")"
  export XAUTHORITY="$work/Xauthority"
  (umask 077 && printf 'add %s MIT-MAGIC-COOKIE-1 %s\n' "$display" "$cookie" | xauth -q source -) || return 1
}

# Whether the display has an X tray: an owner of _NET_SYSTEM_TRAY_S<screen>, as Qt looks for it.
display_has_tray() {
  # A runtime directory of its own: without one Qt says it made one up.
  mkdir -p -m 0700 "$work/runtime"
  DISPLAY=$display QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" "$image/usr/libexec/macsim/menubar-tray" --has-tray
}

# trayer at the bottom right as the display's X tray, once it owns the tray.
start_tray() {
  background "$work/trayer.log" env DISPLAY="$display" trayer --edge bottom --align right --widthtype request \
    --height 32 --SetDockType true --transparent false --tint 0xe8e8e8
  local tray=$!
  wait_for "the tray" 20 tray_up "$tray"
}
tray_up() {  # PID: the display has a tray; a tray host that ended fails at once, with its words
  kill -0 "$1" 2>/dev/null || fail "the tray host ended: $(tail -n 3 "$work/trayer.log")"
  display_has_tray
}

# The update framework's scheduled checks off for the application IDENTIFIER (in alex's settings
# for it): no offer of its own covers the windows a script works; a check the person asks for
# still checks.
no_update_offers() {  # IDENTIFIER
  as_alex -- sh -c 'mkdir -p "$HOME/Library/Preferences" &&
    echo "{\"automaticChecks\":false}" > "$HOME/Library/Preferences/$1.SoftwareUpdate.json"' sh "$1" ||
    fail "turning the scheduled update checks of $1 off"
}

# alex's programs reach the display: with the caller's X cookie when its server asks for one
# (its own display's, or one the caller handed in, which keeps its access control). The
# administrator's dialog, which runs as a user of its own, gets it from alex's session. Once the
# simulated Mac is started, before anything of alex's uses the display.
share_display() {
  if command -v xauth >/dev/null && [ -n "$(xauth list "$display" 2>/dev/null)" ]; then
    xauth nextract - "$display" | as_alex -- xauth nmerge - || fail "giving alex the display's X cookie"
  fi
  as_alex -- xdpyinfo >/dev/null 2>&1 || fail "alex's programs in the simulated Mac cannot reach the display $display"
}

# --- the console user's session

# The UI map: where the simulated Mac's applications, started after this as alex, say where
# their widgets are on screen (for widget_rect and the functions on it).
start_ui_map() {
  as_alex -- mkdir -p -m 0700 "$macsim_ui_map" || fail "making the UI map's directory"
  ui_map=1
}

# alex's session bus, the menu bar's watcher on it (as a desktop runs one), the UI map; with
# --tray the host that shows the status items on the display's X tray, and with --accessibility
# the accessibility bus, on which the Qt programs started after it as alex answer
# (macsim/accessibility/README.md).
start_session() {  # [--tray] [--accessibility]
  local tray= option
  for option; do
    case $option in
      --tray) tray=1 ;;
      --accessibility) accessibility=1 ;;
      *) fail "start_session: unknown option $option" ;;
    esac
  done
  background "$work/dbus.log" as_alex -- dbus-daemon --session --address="unix:path=$macsim_bus" --nofork --nopidfile
  wait_for "the session bus" 20 as_alex -- test -S "$macsim_bus"
  session=1
  background "$work/watcher.log" as_alex -- /usr/libexec/macsim/menubar-watcher
  wait_for "the menu bar's watcher" 20 grep -qx ready "$work/watcher.log"
  if [ -n "$tray" ]; then
    background "$work/tray-host.log" as_alex -- /usr/libexec/macsim/menubar-tray
    wait_for "the menu bar on the tray" 20 grep -qx ready "$work/tray-host.log"
  fi
  if [ -n "$accessibility" ]; then
    background "$work/atspi.log" as_alex -- /usr/libexec/at-spi-bus-launcher --launch-immediately
    wait_for "the accessibility bus" 20 as_alex -- dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
      org.a11y.Bus.GetAddress
  fi
  start_ui_map
}

# --- windows, as alex's display shows them

json() {  # EXPRESSION [ARGUMENT…]: EXPRESSION on the JSON `o` from standard input, with a = the arguments
  node -e 'let s = ""; process.stdin.on("data", d => s += d).on("end", () => {
    const o = JSON.parse(s), a = process.argv.slice(2), v = eval(process.argv[1]);
    if (v === undefined || v === null || v === false) process.exit(1); process.stdout.write(String(v)); })' "$@"
}
json_field() {  # FILE EXPRESSION: EXPRESSION on the file's object `o`, as text (false and null too)
  node -e 'const o = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    process.stdout.write(String(eval(process.argv[2])))' "$1" "$2" 2>/dev/null
}
field_is() { [ "$(json_field "$1" "$2")" = "$3" ]; }  # FILE EXPRESSION VALUE

windows() { as_alex -- macsim-windowlist; }  # the window list, front to back, as JSON
window_of() {  # OWNER [LAYER]: the frontmost window of OWNER (at LAYER), as JSON
  windows | json 'JSON.stringify(o.find(w => w.kCGWindowOwnerName === a[0] && (a[1] === "" || w.kCGWindowLayer == a[1])))' "$1" "${2:-}"
}
window_titled() { [ "$(window_of "$1" | json o.kCGWindowName)" = "$2" ]; }  # OWNER TITLE
no_window() { ! window_of "$@" >/dev/null 2>&1; }  # OWNER [LAYER]: none of OWNER's windows (at LAYER) shows
window_named() {  # OWNER TITLE: OWNER's frontmost window titled TITLE, as JSON
  windows | json 'JSON.stringify(o.find(w => w.kCGWindowOwnerName === a[0] && w.kCGWindowName === a[1]))' "$1" "$2"
}
count_windows() { windows | json 'String(o.filter(w => w.kCGWindowOwnerName === a[0]).length)' "$1"; }  # OWNER
# OWNER's frontmost window moved to X Y, once the window list shows it there.
move_window() {  # OWNER X Y
  local id
  id=$(window_of "$1" | json o.kCGWindowNumber) || fail "no window of $1 to move"
  DISPLAY=$display xdotool windowmove "$id" "$2" "$3"
  wait_for "the $1 window at $2,$3" 10 window_at "$1" "$2" "$3"
}
window_at() { window_of "$1" | json '(b => b.X == a[0] && b.Y == a[1])(o.kCGWindowBounds)' "$2" "$3" >/dev/null; }  # OWNER X Y
# The window on standard input (window list JSON) as a geometry: "WIDTHxHEIGHT+X+Y".
geometry_of() { json '(b => `${b.Width}x${b.Height}+${b.X}+${b.Y}`)(o.kCGWindowBounds)'; }
frontmost_is() { windows | json 'o.find(w => w.kCGWindowLayer == 0)?.kCGWindowOwnerName === a[0]' "$1" >/dev/null; }  # OWNER: in front of the normal windows

# The pointer to X Y, once it is there. (This xdotool's mousemove --sync waits some 15 seconds
# when the pointer is there already.)
pointer_to() {  # X Y
  [ "$(DISPLAY=$display xdotool getmouselocation 2>/dev/null | cut -d' ' -f1-2)" = "x:$1 y:$2" ] ||
    DISPLAY=$display xdotool mousemove --sync "$1" "$2"
}

# A named widget's rectangle on screen from its application's UI map: "X Y WIDTH HEIGHT".
widget_rect() {  # APPLICATION NAME
  as_alex -- cat "$macsim_ui_map/$1.json" 2>/dev/null | json '(m => m && m[2] > 0 && m.join(" "))(o.widgets[a[0]])' "$2"
}
widget_centre() {  # APPLICATION NAME: "X Y"
  local x y w h
  read -r x y w h <<<"$(widget_rect "$1" "$2")" || return 1
  [ -n "${h:-}" ] || return 1
  echo "$((x + w / 2)) $((y + h / 2))"
}
has_widget() { widget_rect "$1" "$2" >/dev/null; }  # APPLICATION NAME
click_widget() {  # APPLICATION NAME
  local at x y
  at=$(widget_centre "$1" "$2") || fail "no $2 in the $1 window"
  read -r x y <<<"$at"
  pointer_to "$x" "$y"
  DISPLAY=$display xdotool click 1
}
drag_widget() {  # FROM_APPLICATION FROM_NAME TO_APPLICATION TO_NAME: as a hand does, in steps
  local from to fx fy tx ty i
  from=$(widget_centre "$1" "$2") || fail "no $2 in the $1 window"
  to=$(widget_centre "$3" "$4") || fail "no $4 in the $3 window"
  read -r fx fy <<<"$from"
  read -r tx ty <<<"$to"
  pointer_to "$fx" "$fy"
  DISPLAY=$display xdotool mousedown 1
  # At a hand's pace: a toolkit takes a press and a move only so fast for the start of a drag,
  # and the target answers the drag's arrival before it takes the drop.
  for i in $(seq 1 12); do
    pointer_to $((fx + (tx - fx) * i / 12)) $((fy + (ty - fy) * i / 12))
    sleep 0.05
  done
  sleep 0.3
  DISPLAY=$display xdotool mouseup 1
}

# Whether OWNER's frontmost window shows the same on screen twice in a row a moment apart: it has
# drawn what it had to draw.
window_still() {  # OWNER
  local geometry first second
  geometry=$(window_of "$1" | geometry_of) || return 1
  first=$(import -display "$display" -window root -crop "$geometry" +repage -format %# info: 2>/dev/null) || return 1
  sleep 0.2
  second=$(import -display "$display" -window root -crop "$geometry" +repage -format %# info: 2>/dev/null) || return 1
  [ "$first" = "$second" ]
}

# Whether OWNER's frontmost window (at LAYER) shows more than its background: the screen has more
# than a few colours there.
window_painted() {  # OWNER [LAYER]
  local geometry
  geometry=$(window_of "$1" "${2:-}" | geometry_of) || return 1
  painted "$geometry"
}
painted() { [ "$(import -display "$display" -window root -crop "$1" +repage -format %k info: 2>/dev/null)" -gt 4 ]; }  # GEOMETRY

# The administrator's dialog of the simulated Mac, answered as alex would: the password (given
# to xdotool on standard input, so it shows in no command line; the passwords of our scripts
# need no quoting there), then Return.
answer_password_dialog() {  # PASSWORD [SCREENSHOT_NAME]
  wait_for "the administrator's dialog" 60 window_of authorization-dialog
  wait_for "the administrator's dialog to be drawn" 20 window_painted authorization-dialog
  [ -z "${2:-}" ] || screenshot "$2"
  local id
  id=$(window_of authorization-dialog | json o.kCGWindowNumber) || fail "the administrator's dialog went away"
  DISPLAY=$display xdotool windowfocus --sync "$id" 2>/dev/null || DISPLAY=$display xdotool windowfocus "$id"
  printf 'type --delay 20 %s\n' "$1" | DISPLAY=$display xdotool -
  DISPLAY=$display xdotool key Return
  wait_for "the administrator's dialog to go" 30 window_gone "$id"
}
window_gone() { ! windows | grep -q "\"kCGWindowNumber\":${1}[,}]"; }  # NUMBER: no window has it

# Where the next screenshot named NAME goes (numbered in order with numbered_shots=1), in
# `shot_file`; a program that takes the picture itself is given it.
next_shot_file() {  # NAME
  if [ "$numbered_shots" = 1 ]; then
    shot_number=$((shot_number + 1))
    shot_file=$(printf '%s/%02d-%s.png' "$shots" "$shot_number" "$1")
  else
    shot_file="$shots/$1.png"
  fi
}

# The whole screen, or only OWNER's frontmost window (titled TITLE), into $shots/NAME.png.
screenshot() {  # NAME [OWNER [TITLE]]
  local file crop=()
  next_shot_file "$1"
  file=$shot_file
  if [ -n "${2:-}" ]; then
    local geometry window
    if [ -n "${3:-}" ]; then window=$(window_named "$2" "$3"); else window=$(window_of "$2"); fi ||
      fail "no $2 window ${3:+titled $3 }to photograph"
    geometry=$(geometry_of <<<"$window")
    crop=(-crop "$geometry" +repage)
  fi
  import -display "$display" -window root "${crop[@]}" "$file" 2>/dev/null || fail "screenshot $1"
  echo "  screenshot: $file"
}

# --- the status item's menu, over the session bus (macsim/menubar/README.md)

menubar() { as_alex -- macsim-menubar "$@"; }  # print | wait FILE SECONDS | click TITLE | gone SECONDS
menu() { menubar print; }
menu_has() {  # LINE…: the menu has each of the lines ("enabled|TITLE", "disabled|TITLE")
  local lines line
  lines=$(menu) || return 1
  for line in "$@"; do grep -qxF -- "$line" <<<"$lines" || return 1; done
}
menu_lacks() {  # LINE…: the menu has none of the lines
  local lines line
  lines=$(menu) || return 1
  for line in "$@"; do ! grep -qxF -- "$line" <<<"$lines" || return 1; done
}
click_menu() { menubar click "$1" || fail "clicking \"$1\" in the menu"; }  # TITLE
wait_menu() {  # SECONDS LINE…: until the menu has each of the lines
  local limit=$1
  shift
  wait_for "the menu to show \"${1#*|}\"" "$limit" menu_has "$@"
}
# Until the menu is exactly the lines on standard input (the tooltip and every item, in order, as
# `menu` prints them); fails with what was expected and the last reading.
wait_menu_is() {  # SECONDS
  local expected last
  expected=$(cat)
  if ! poll "$1" eval '[ "$(menu 2>/dev/null)" = "$expected" ]'; then
    last=$(menu 2>&1)
    fail "the menu was not, within $1s,
$(sed 's/^/    /' <<<"$expected")
  but
$(sed 's/^/    /' <<<"$last")"
  fi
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

# The status item's icon clicked in its middle, as a person does, until OWNER's menu opens (a
# window at the menus' layer); COMMAND… says where the icon is ("X Y WIDTH HEIGHT"), asked again
# before each click, since a click that missed (the tray was still laying the icon out) is made
# again where the icon is now. Returns once the menu is drawn.
open_menu_from() {  # OWNER COMMAND…
  local owner=$1 try x y w h
  shift
  for try in 1 2 3 4 5; do
    read -r x y w h <<<"$("$@")"
    pointer_to $((x + w / 2)) $((y + h / 2))
    DISPLAY=$display xdotool click 1
    poll 3 window_of "$owner" 101 && break
    [ "$try" -lt 5 ] || fail "the menu of $owner did not open from the tray (the icon at $x,$y ${w}x$h)"
  done
  wait_for "the menu to be drawn" 10 window_painted "$owner" 101
}
close_menu() {  # OWNER: Escape, as a person closes it
  DISPLAY=$display xdotool key Escape
  wait_for "the menu to close" 10 menu_closed "$1"
}

# Where the menu bar shows the newest status item's icon: "X Y WIDTH HEIGHT".
menubar_item_geometry() { grep '^geometry ' "$work/tray-host.log" | tail -n 1 | cut -d' ' -f2-; }

# The menu bar's newest status item opened from the tray, a screenshot, and closed again.
shoot_open_menu() {  # NAME OWNER
  wait_for "the status item on the tray" 20 grep -q '^geometry ' "$work/tray-host.log"
  open_menu_from "$2" menubar_item_geometry
  screenshot "$1"
  close_menu "$2"
}
menu_closed() { no_window "$1" 101; }  # OWNER

# --- the windows as a screen reader reads them (macsim/accessibility/README.md), once the
# session has the accessibility bus

accessibility() { as_alex -- macsim-accessibility "$@"; }  # print [WINDOW] | wait … | gone … | press … | extents …
# Until WINDOW shows each LINE (as `accessibility print` prints them, without the indentation),
# failing with WHAT.
wait_windows() {  # WHAT SECONDS WINDOW LINE…
  local what=$1 limit=$2
  shift 2
  accessibility wait "$1" "$limit" "${@:2}" || fail "timed out waiting for $what"
}
window_shows() {  # WINDOW LINE: the line, without its indentation, is in the window
  accessibility print "$1" | sed 's/^ *//' | grep -qxF -- "$2"
}
windows_lack() {  # SECONDS WINDOW LINE…: until none of the LINEs is in the window
  local limit=$1 window=$2
  shift 2
  poll "$limit" macsim_window_lacks "$window" "$@"
}
macsim_window_lacks() {  # WINDOW LINE…
  local line
  for line in "${@:2}"; do ! window_shows "$1" "$line" || return 1; done
}
press_in() {  # WINDOW ROLE: NAME: the element pressed, as a screen reader presses it
  accessibility press "$1" 10 "$2" || fail "pressing \"$2\" in $1"
}

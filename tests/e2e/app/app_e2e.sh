#!/bin/bash
# End-to-end scenarios of the menu-bar application in a fresh simulated Mac, run as the console
# user alex with a display (Xvfb on the host) and, for reading the menu, a session bus inside.
#
#   app_e2e.sh BUILD_DIR SCENARIO MODEL
#     install       started from ~/Downloads: installs itself through the authorization service,
#                   relaunches from /Applications, registers the login item and the supervisor;
#                   the menu (read over D-Bus) goes from "needs your OK" to "Starting" to what
#                   the payload writes, then matches the model (MODEL, the menu_model program)
#                   for several status files; Quit.
#     screenshots   the open menu under a real X tray (trayer), docked there by Qt itself (no
#                   session bus), in three states, as PNG files in BUILD_DIR/e2e-screenshots/
#
# Exit 0 passed, 1 failed, 77 skipped (with the reason on standard output).
set -uo pipefail

# shellcheck source=SCRIPTDIR/../../../macsim/shell/macsim.sh
. "$(dirname "$0")/../../../macsim/shell/macsim.sh"
# shellcheck source=SCRIPTDIR/../our_programs.sh
. "$(dirname "$0")/../our_programs.sh"
build=${1:?usage: app_e2e.sh BUILD_DIR SCENARIO MODEL}
scenario=${2:?}
model=${3:?}
macsim_init "$build/macsim/macsim" "app-$scenario"
bundle="$build/bundle/Vesprin Server.app"
need_in_image usr/libexec/macsim/launchd usr/bin/macsimctl usr/bin/osascript usr/bin/ditto usr/bin/open \
  usr/libexec/macsim/menubar-watcher usr/libexec/macsim/menubar-tray usr/bin/macsim-menubar usr/bin/macsim-windowlist
[ -x "$bundle/Contents/MacOS/Vesprin Server" ] || skip "the bundle has no application"
need_commands Xvfb
case $scenario in
  install) need_commands dbus-daemon xdotool ;;
  screenshots) need_commands trayer xdotool import convert xwininfo ;;
  *) echo "unknown scenario $scenario"; exit 1 ;;
esac
macsim_sandbox

app_dir="/Library/Application Support/Vesprin Server"
installed="/Applications/Vesprin Server.app"
plist=com.vesprin.server.supervisor.plist
# The model's menus, root's, for alex to read.
expected=/private/var/db/e2e-expected
supervisor_log="$root/Library/Logs/Vesprin Server/supervisor.log"

on_failure() {
  show_log "application (first process)" 30 "$work/app.log"
  show_log "root service log" 30 "$launchd_log"
  show_log "supervisor log" 20 "$supervisor_log"
  show_log "tray" 10 "$work/trayer.log"
}

# --- the simulated Mac
if [ "$scenario" = screenshots ]; then
  "$macsim" create "$dir" --app "$bundle" >/dev/null || fail "macsim create"
else
  "$macsim" create "$dir" >/dev/null || fail "macsim create"
fi
start_display 1280x800x24 || fail "the X display did not start: $(cat "$work/xvfb.log")"
"$macsim" start "$dir" || fail "macsim start"
share_display
if [ "$scenario" != screenshots ]; then
  # Downloaded by alex: unpacked inside as alex, so it is alex's.
  tar -C "$(dirname "$bundle")" -cf - "$(basename "$bundle")" |
    as_alex -- sh -c 'mkdir -p /Users/alex/Downloads && tar -xf - -C /Users/alex/Downloads' ||
    fail "copying the bundle into Downloads"
fi
in_mac mkdir -m 0755 "$expected" || fail "making the directory of the expected menus"
in_mac macsimctl policy allow >/dev/null || fail "setting the authorization policy"
no_update_offers com.vesprin.server
# The supervisor waits while this (empty) hold file is there, so that the application's
# "Starting" state lasts until the test lets the payload go on.
in_mac sh -c "mkdir -p '$app_dir' && : > '$app_dir/hold'" || fail "writing the hold file"

# The model's menu for the simulated Mac's files with the registration in STATE (the bundle
# names an update feed, so the application has an updater), as a file alex can read inside.
expect() {
  local name=$1 state=$2
  "$model" "$root" "$state" --updater >"$work/$name" || fail "menu_model"
  in_mac_write "$expected/$name" <"$work/$name" || fail "handing the expected menu in"
}

# The application's modal alert (its window at the modal layer), dismissed with Return (its
# default button) as a person would.
dismiss_notice() {  # CASE
  wait_for "the notice of case $1" 30 window_of "Vesprin Server" 8
  local id
  id=$(window_of "Vesprin Server" 8 | json o.kCGWindowNumber) || fail "the notice of case $1 went away"
  DISPLAY=$display xdotool windowfocus --sync "$id" 2>/dev/null || DISPLAY=$display xdotool windowfocus "$id"
  DISPLAY=$display xdotool key Return
  wait_for "the notice of case $1 to close" 20 no_window "Vesprin Server" 8
}

registration_state() {
  in_mac macsimctl status "$installed" $plist 2>/dev/null
}

if [ "$scenario" = install ]; then
  start_session
  background "$work/app.log" as_alex --cwd /Users/alex/Downloads -- "/Users/alex/Downloads/Vesprin Server.app/Contents/MacOS/Vesprin Server"
  first=$!

  # Installed through the authorization service: the chain ran as root, the copy is alex's.
  wait_for "the installed copy" 60 test -x "$root$installed/Contents/MacOS/Vesprin Server"
  wait_for "the first process to quit after relaunching" 30 bash -c "! kill -0 $first 2>/dev/null"
  owner=$(in_mac stat -c %u:%g "$installed")
  [ "$owner" = 501:20 ] || fail "the installed copy belongs to $owner, not alex:staff"
  [ "$(in_mac find "$installed" ! -uid 501 | wc -l)" = 0 ] || fail "parts of the installed copy are not alex's"
  [ ! -e "$root$installed.next" ] || fail "the staging copy was left behind"
  [ -d "$root/Users/alex/Downloads/Vesprin Server.app" ] || fail "the downloaded copy is gone"
  grep -q 'authoriz' "$launchd_log" || fail "no authorization in the root service's log"
  in_mac codesign --verify --deep --strict "$installed" || fail "the installed copy's seal does not verify"

  # Registered by the relaunched copy: the login item at once, the supervisor waiting.
  wait_for "the supervisor's registration" 30 bash -c "[ \"\$('$macsim' run '$dir' -- macsimctl status '$installed' $plist)\" = requiresApproval ]"
  [ "$(in_mac macsimctl status --login-item "$installed" --uid 501)" = enabled ] || fail "the login item is not enabled"
  pgrep_app() { in_mac pgrep -f -- "$installed/Contents/MacOS/Vesprin Server" >/dev/null; }
  pgrep_app || fail "the installed copy does not run"

  expect approval requiresApproval
  grep -qx 'disabled|Vesprin Server needs your OK to run' "$work/approval" || fail "the model's first line for approval"
  grep -qx 'enabled|Allow Vesprin Server to run…' "$work/approval" || fail "the model's approval item"
  menubar wait $expected/approval 30 || fail "the menu while approval is needed"
  # Nothing to wait for but the application's 15-second timer: a refresh later it still asks.
  sleep 16
  menubar wait $expected/approval 5 || fail "the menu after a refresh without approval"

  in_mac macsimctl approve "$installed" $plist >/dev/null || fail "approving the supervisor"
  wait_for "the supervisor to wait on the hold" 30 grep -q '"event":"held"' "$supervisor_log"
  expect starting enabled
  grep -qx 'disabled|Starting Vesprin Server…' "$work/starting" || fail "the model's first line while starting"
  menubar wait $expected/starting 20 || fail "the menu while the service starts"

  in_mac rm -f "$app_dir/hold"
  wait_for "the payload's status file" 90 test -s "$root$app_dir/status.json"
  matched=no
  for attempt in 1 2 3 4; do
    expect payload enabled
    if menubar wait $expected/payload 17; then
      matched=yes
      break
    fi
  done
  [ $matched = yes ] || fail "the menu for the payload's own status"
  grep -qx 'disabled|This Mac is not paired' "$work/payload" || fail "the payload's Mac is not unpaired"
  grep -qx 'enabled|Pair this Mac…' "$work/payload" || fail "no pairing item for the payload's status"

  # From here the test writes the status files: the service is taken down, its registration
  # stays enabled.
  in_mac launchctl bootout system/com.vesprin.server.supervisor >/dev/null 2>&1
  wait_for "the service to stop" 30 bash -c "! '$macsim' run '$dir' -- launchctl print system/com.vesprin.server.supervisor >/dev/null 2>&1"
  in_mac rm -f "$app_dir/paused" "$app_dir/auto-qualify.json"

  now=2025-06-01T12:00:00Z
  check_case() {
    local name=$1 first=$2
    expect "$name" enabled
    grep -qx "$first" "$work/$name" || fail "case $name: the model's menu lacks: $first"
    menubar wait "$expected/$name" 20 || fail "case $name: the menu does not match the model"
  }

  echo "{\"paired\":true,\"state\":\"online\",\"paused\":true,\"version\":\"1.0.0\",\"updatedAt\":\"$now\"}" |
    in_mac_write "$app_dir/status.json"
  in_mac touch "$app_dir/paused"
  check_case paused 'enabled|Resume Vesprin Server'

  in_mac rm -f "$app_dir/paused"
  echo "{\"paired\":false,\"state\":\"unpaired\",\"paused\":false,\"fullDiskAccess\":false,\"ownerControls\":{\"gui\":true,\"screen\":true},\"updatedAt\":\"$now\"}" |
    in_mac_write "$app_dir/status.json"
  check_case unpaired 'enabled|Allow Full Disk Access…'

  echo "{\"paired\":true,\"state\":\"online\",\"paused\":false,\"version\":\"1.0.0\",\"ownerControls\":{\"gui\":true,\"screen\":true},\"updatedAt\":\"$now\"}" |
    in_mac_write "$app_dir/status.json"
  check_case controls 'enabled|Open Privacy & Security settings'
  # Switched on, the owner controls are explained once, in a notice alex dismisses.
  dismiss_notice controls

  echo "{\"paired\":true,\"state\":\"online\",\"paused\":false,\"fullDiskAccess\":true,\"qualification\":{\"qualified\":false,\"reason\":\"config_exposed\"},\"updatedAt\":\"$now\"}" |
    in_mac_write "$app_dir/status.json"
  echo "{\"checkedAt\":\"$now\",\"ok\":false,\"reason\":\"config_exposed\"}" | in_mac_write "$app_dir/auto-qualify.json"
  check_case isolation 'enabled|Run isolation checks now…'

  # A pairing link goes to the running instance (Launch Services finds its channel) and starts
  # no second one.
  as_alex -- open 'vesprin-server://pair?origin=http%3A%2F%2Flocalhost%3A47080&code=x' ||
    fail "open could not hand a pairing link to the running application"
  [ "$(in_mac pgrep -c -f -- "$installed/Contents/MacOS/Vesprin Server")" = 1 ] || fail "a second instance was started"

  # Quit from the menu, as a person would.
  menubar click "Quit menu" || fail "clicking Quit"
  wait_for "the application to quit" 20 bash -c "! '$macsim' run '$dir' -- pgrep -f -- '$installed/Contents/MacOS/Vesprin Server' >/dev/null"
  menubar gone 10 || fail "the status item is still registered after Quit"
  # What the application, its daemons and the payload ran: all of it where macOS has it.
  programs_as_on_macos "${our_places[@]}"
  echo "PASS (install)"
  exit 0
fi

# --- screenshots: the menu opened on an X tray
shots="$build/e2e-screenshots"
mkdir -p "$shots"
start_tray

background "$work/app.log" as_alex -- "$installed/Contents/MacOS/Vesprin Server"
wait_for "the supervisor's registration" 30 bash -c "[ \"\$('$macsim' run '$dir' -- macsimctl status '$installed' $plist)\" = requiresApproval ]"

# The tray's window, and the icon in it (the only one): "X Y WIDTH HEIGHT".
tray_geometry() {
  DISPLAY=$display xwininfo -root -tree | grep '"panel"' | head -n 1 |
    sed -E 's/.* ([0-9]+)x([0-9]+)\+(-?[0-9]+)\+(-?[0-9]+) +\+(-?[0-9]+)\+(-?[0-9]+).*/\5 \6 \1 \2/'
}
icon_docked() {
  read -r x y w h <<<"$(tray_geometry)"
  [ -n "${w:-}" ] && [ "$w" -gt 8 ]
}
wait_for "the status item in the tray" 30 icon_docked
# Qt's own tray icon paints once it is docked and shown.
icon_painted() {
  read -r x y w h <<<"$(tray_geometry)"
  [ "$(import -display "$display" -window root -crop "${w}x${h}+${x}+${y}" +repage -format %k info: 2>/dev/null)" -gt 4 ]
}
wait_for "the status item's icon" 20 icon_painted

shoot() {
  local name=$1
  read -r x y w h <<<"$(tray_geometry)"
  # The status item itself, magnified, before its menu covers it.
  DISPLAY=$display import -window root "$work/$name-item-full.png" || fail "screenshot $name"
  convert "$work/$name-item-full.png" -crop $((w + 16))x$((h + 8))+$((x - 8))+$((y - 4)) +repage \
    -scale 400% "$shots/$name-item.png" || fail "cropping the item of $name"
  open_menu_from "Vesprin Server" tray_geometry
  DISPLAY=$display import -window root "$work/$name-full.png" || fail "screenshot $name"
  # The bottom right corner: the menu opens from the tray up and to the left.
  convert "$work/$name-full.png" -crop 560x460+720+340 +repage "$shots/$name.png" || fail "cropping $name"
  close_menu "Vesprin Server"
  # An open menu is a large area that is neither the black root window nor the tray.
  local colours
  colours=$(convert "$shots/$name.png" -crop 520x380+0+0 +repage -format %k info:)
  [ "$colours" -gt 8 ] || fail "screenshot $name shows no menu ($colours colours)"
  echo "screenshot: $shots/$name.png"
}

shoot needs-approval

in_mac macsimctl approve "$installed" $plist >/dev/null || fail "approving the supervisor"
wait_for "the supervisor to wait on the hold" 30 grep -q '"event":"held"' "$supervisor_log"
# Nothing to wait for but the application's 15-second timer, without a session bus to read its
# menu over: the next refresh.
sleep 16
shoot starting

now=2025-06-01T12:00:00Z
echo "{\"paired\":true,\"state\":\"online\",\"paused\":false,\"version\":\"1.0.0\",\"ownerControls\":{\"gui\":true,\"screen\":true},\"fullDiskAccess\":true,\"updatedAt\":\"$now\"}" |
  in_mac_write "$app_dir/status.json"
dismiss_notice online-owner-controls
shoot online-owner-controls
# What the application, its daemons and the payload ran: all of it where macOS has it.
programs_as_on_macos "${our_places[@]}"
echo "PASS (screenshots)"
exit 0

#!/bin/bash
# System Settings, the Finder and Launch Services driven as a person would, in a fresh simulated
# Mac with the built bundle, on an X server of the test's own (Xvfb, pointer and keys through
# xdotool, the administrator's dialog answered with the console user's password):
#
#   "Allow in the Background" switched on → the registration is enabled, the supervisor installs
#   the payload, the helper reports no Full Disk Access → the helper bundle, revealed in a Finder
#   window, is dragged onto the Full Disk Access list → after the password its next run reports
#   Full Disk Access. On the way: the window list's owners and bounds, a second address handed
#   to the running System Settings, and screenshots of both panes.
#
#   settings_e2e.sh BUILD_DIR [SCREENSHOT_DIR]
#
# Exit 0 passed, 1 failed, 77 skipped (with the reason on standard output).
set -uo pipefail

# shellcheck source=SCRIPTDIR/../../../tests/e2e/lib.sh
. "$(dirname "$0")/../../../tests/e2e/lib.sh"
build=${1:?usage: settings_e2e.sh BUILD_DIR [SCREENSHOT_DIR]}
shots=${2:-$build/macsim/settings/screenshots}
e2e_init "$build" settings
need_commands Xvfb xdotool import convert node
need_in_image usr/libexec/macsim/launchd usr/bin/open usr/bin/macsim-windowlist \
  "System/Applications/System Settings.app/Contents/MacOS/System Settings" \
  System/Library/CoreServices/Finder.app/Contents/MacOS/Finder
[ -x "$bundle/Contents/MacOS/VesprinServerSupervisor" ] || skip "the bundle has no supervisor"
e2e_sandbox

app_path="/Applications/Vesprin Server.app"
app_dir="$root/Library/Application Support/Vesprin Server"
helper_bundle="/Library/Application Support/Vesprin Server/Vesprin Server Helper.app"
plist=com.vesprin.server.supervisor.plist
ui="$root/private/tmp/ui"

on_failure() {
  [ -n "${display:-}" ] && import -display "$display" -window root "$shots/failure.png" 2>/dev/null &&
    echo "screen at the failure: $shots/failure.png"
  echo "--- window list"; in_mac_as_alex macsim-windowlist 2>&1
  show_log "root service log" 40 "$launchd_log"
  show_log "supervisor log" 20 "$supervisor_log"
}

in_mac_as_alex() { as_alex --env "DISPLAY=${display:-}" --env MACSIM_UI_MAP=/tmp/ui -- "$@"; }

# A named widget's rectangle on screen, from the application's UI map: "X Y WIDTH HEIGHT".
rect_of() {  # APPLICATION NAME
  node -e 'const m = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).widgets[process.argv[2]];
           if (!m || m[2] <= 0) process.exit(1); process.stdout.write(m.join(" "))' "$ui/$1.json" "$2" 2>/dev/null
}
has_rect() { rect_of "$1" "$2" >/dev/null; }
center_of() {  # APPLICATION NAME: "X Y"
  local r
  r=$(rect_of "$1" "$2") || fail "no $2 in the $1 window"
  read -r x y w h <<< "$r"
  echo "$((x + w / 2)) $((y + h / 2))"
}
click() {  # APPLICATION NAME
  read -r cx cy <<< "$(center_of "$1" "$2")"
  xdotool mousemove --sync "$cx" "$cy" click 1
}

# The window list, as the simulated Mac's console user reads it.
window_list() { in_mac_as_alex macsim-windowlist; }
window_of() {  # OWNER: the first entry of that owner, as JSON
  window_list | node -e 'let s = ""; process.stdin.on("data", d => s += d).on("end", () => {
    const w = JSON.parse(s).find(w => w.kCGWindowOwnerName === process.argv[1]);
    if (!w) process.exit(1); process.stdout.write(JSON.stringify(w)); })' "$1"
}
window_named() {  # OWNER TITLE
  [ "$(window_of "$1" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).kCGWindowName))')" = "$2" ]
}
count_windows() {  # OWNER
  window_list | node -e 'let s = ""; process.stdin.on("data", d => s += d).on("end", () =>
    process.stdout.write(String(JSON.parse(s).filter(w => w.kCGWindowOwnerName === process.argv[1]).length)))' "$1"
}
other_window() {  # the id of a window of no owner named here (the administrator's dialog)
  window_list | node -e 'let s = ""; process.stdin.on("data", d => s += d).on("end", () => {
    const w = JSON.parse(s).find(w => !["System Settings", "Finder"].includes(w.kCGWindowOwnerName));
    if (!w) process.exit(1); process.stdout.write(String(w.kCGWindowNumber)); })'
}

# Answers the administrator's dialog as alex would: the password, then Return.
approve_in_dialog() {
  wait_for "the administrator's dialog" 30 eval 'other_window > /dev/null'
  local id
  id=$(other_window)
  sleep 0.5
  import -display "$display" -window root "$shots/$1" 2>/dev/null
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  xdotool type --delay 20 "$password"
  xdotool key Return
}

screenshot() {  # OWNER FILE: that window, cut from the screen
  local w
  w=$(window_of "$1") || fail "no $1 window to photograph"
  local geometry
  geometry=$(node -e 'const b = JSON.parse(process.argv[1]).kCGWindowBounds; process.stdout.write(`${b.Width}x${b.Height}+${b.X}+${b.Y}`)' "$w")
  import -display "$display" -window root "$work/screen.png" && convert "$work/screen.png" -crop "$geometry" +repage "$shots/$2" ||
    fail "screenshot $2"
}

mkdir -p "$shots"
# --- an X server and a simulated Mac whose console user has a password
start_display 1440x900x24 || skip "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=$display
password="e2e-$RANDOM-secret"
printf '%s\n' "$password" > "$work/password"
"$macsim" create "$dir" --app "$bundle" --password-file "$work/password" >/dev/null || fail "macsim create"
"$macsim" start "$dir" || fail "macsim start"
install -d -o 501 -g 20 -m 0755 "$ui"
as_alex -- macsimctl register "$app_path" "$plist" >/dev/null || fail "register as alex"

# --- Login Items & Extensions, opened through Launch Services
in_mac_as_alex open "x-apple.systempreferences:com.apple.LoginItems-Settings.extension" || fail "open the login items"
wait_for "the System Settings window" 30 window_named "System Settings" "Login Items & Extensions"
switch="allowInBackground:$app_path:$plist"
wait_for "the background item" 20 has_rect "System Settings" "$switch"
sleep 0.5
screenshot "System Settings" login-items-requires-approval.png
# The window list's bounds are the window's own.
settings_window=$(window_of "System Settings")
read -r wx wy ww wh <<< "$(rect_of "System Settings" settingsWindow)"
[ "$(node -e 'const b = JSON.parse(process.argv[1]).kCGWindowBounds; process.stdout.write([b.X, b.Y, b.Width, b.Height].join(" "))' "$settings_window")" = "$wx $wy $ww $wh" ] ||
  fail "the window list's bounds $settings_window differ from the window's $wx $wy $ww $wh"
field_is <(echo "$settings_window") o.kCGWindowLayer 0 || fail "System Settings is not at the normal layer"

click "System Settings" "$switch"
approve_in_dialog dialog-allow-in-background.png
wait_for "the enabled registration" 30 bash -c "'$macsim' run '$dir' -- macsimctl status '$app_path' '$plist' | grep -qx enabled"
wait_for "the payload's installation" 90 test -s "$app_dir/status.json"
sleep 1.5
screenshot "System Settings" login-items-enabled.png

# The helper runs when the service daemon queues a removal; without access it says so.
wait_for "the service daemon's spool" 30 test -d "$app_dir/spool"
spool session-a.json '{"seconds":1}'
wait_for "the helper's first report" 90 field_is "$app_dir/helper-status.json" o.fullDiskAccess false

# --- Full Disk Access: the address goes to the running System Settings, no second one starts
pid_before=$(window_of "System Settings" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(String(JSON.parse(s).kCGWindowOwnerPID)))')
in_mac_as_alex open "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles" ||
  fail "open Full Disk Access"
wait_for "the Full Disk Access pane" 20 window_named "System Settings" "Full Disk Access"
[ "$(count_windows "System Settings")" = 1 ] || fail "a second System Settings window"
pid_after=$(window_of "System Settings" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(String(JSON.parse(s).kCGWindowOwnerPID)))')
[ "$pid_before" = "$pid_after" ] || fail "another System Settings answered ($pid_before, then $pid_after)"
wait_for "the Full Disk Access list" 20 has_rect "System Settings" fullDiskAccessList
sleep 0.5
screenshot "System Settings" full-disk-access-before.png

# --- the helper bundle, revealed in the Finder and dragged onto the list
in_mac_as_alex open -R "$helper_bundle" || fail "open -R the helper"
selection="finderSelection:/Library/Application Support/Vesprin Server"
wait_for "the Finder window with the helper selected" 30 has_rect Finder "$selection"
window_of Finder > /dev/null || fail "the window list shows no Finder window"
sleep 0.5
screenshot Finder finder-reveal.png
read -r fx fy <<< "$(center_of Finder "$selection")"
read -r lx ly <<< "$(center_of "System Settings" fullDiskAccessList)"
xdotool mousemove --sync "$fx" "$fy" mousedown 1
for step in 1 2 3 4 5 6 7 8 9 10 11 12; do
  xdotool mousemove --sync $((fx + (lx - fx) * step / 12)) $((fy + (ly - fy) * step / 12))
  sleep 0.05
done
sleep 0.3
xdotool mouseup 1
approve_in_dialog dialog-full-disk-access.png
granted_switch="fullDiskAccess:$helper_bundle"
wait_for "the helper's entry in the list" 30 has_rect "System Settings" "$granted_switch"
in_mac macsimctl list-fda | grep -qxF "$helper_bundle" || fail "the service has no grant for the helper: $(in_mac macsimctl list-fda)"
# Opened again without an address: the running System Settings comes forward.
in_mac_as_alex open -a "System Settings" || fail "open -a System Settings"
sleep 1.5
screenshot "System Settings" full-disk-access-granted.png

# The Privacy & Security overview, from its address.
in_mac_as_alex open "x-apple.systempreferences:com.apple.preference.security?Privacy" || fail "open Privacy & Security"
wait_for "the Privacy & Security pane" 20 window_named "System Settings" "Privacy & Security"
wait_for "its Full Disk Access row" 20 has_rect "System Settings" "privacyCategory:Privacy_AllFiles"
sleep 0.5
screenshot "System Settings" privacy-security.png

# The helper's next run has the access.
spool session-b.json '{"seconds":1}'
wait_for "the helper's report with access" 90 field_is "$app_dir/helper-status.json" o.fullDiskAccess true

echo "screenshots: $shots"
echo "PASS (settings)"

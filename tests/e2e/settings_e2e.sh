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

# shellcheck source=SCRIPTDIR/../../macsim/shell/macsim.sh
. "$(dirname "$0")/../../macsim/shell/macsim.sh"
# shellcheck source=SCRIPTDIR/our_programs.sh
. "$(dirname "$0")/our_programs.sh"
build=${1:?usage: settings_e2e.sh BUILD_DIR [SCREENSHOT_DIR]}
shots=${2:-$build/e2e-screenshots/settings}
macsim_init "$build/macsim/macsim" settings
bundle="$build/bundle/Vesprin Server.app"
need_commands Xvfb xdotool import node
need_in_image usr/libexec/macsim/launchd usr/bin/open usr/bin/macsim-windowlist \
  "System/Applications/System Settings.app/Contents/MacOS/System Settings" \
  System/Library/CoreServices/Finder.app/Contents/MacOS/Finder
[ -x "$bundle/Contents/MacOS/VesprinServerSupervisor" ] || skip "the bundle has no supervisor"
macsim_sandbox

app_path="/Applications/Vesprin Server.app"
app_dir="$root/Library/Application Support/Vesprin Server"
helper_bundle="/Library/Application Support/Vesprin Server/Vesprin Server Helper.app"
plist=com.vesprin.server.supervisor.plist
supervisor_log="$root/Library/Logs/Vesprin Server/supervisor.log"

on_failure() {
  [ -n "$display" ] && import -display "$display" -window root "$shots/failure.png" 2>/dev/null &&
    echo "screen at the failure: $shots/failure.png"
  echo "--- window list"; windows 2>&1
  show_log "root service log" 40 "$launchd_log"
  show_log "supervisor log" 20 "$supervisor_log"
}

spool() {  # NAME CONTENT: a trigger for the service daemon, root-only like the spool itself
  printf '%s\n' "$2" | in_mac_write "/Library/Application Support/Vesprin Server/spool/$1" 0600
}
window_pid() { window_of "$1" | json o.kCGWindowOwnerPID; }  # OWNER

mkdir -p "$shots"
# --- an X server and a simulated Mac whose console user has a password
start_display 1440x900x24 || skip "Xvfb did not start: $(cat "$work/xvfb.log")"
password="e2e-$RANDOM-secret"
printf '%s\n' "$password" > "$work/password"
"$macsim" create "$dir" --app "$bundle" --password-file "$work/password" >/dev/null || fail "macsim create"
"$macsim" start "$dir" || fail "macsim start"
share_display
# The display is alex's session's and the dialog's alone: nobody inside, and a host user, are
# refused (the X server's abstract socket, which every user reaches, asks for the cookie too).
reaches_display() { "$@" xdpyinfo -display "$display" >/dev/null 2>&1; }  # COMMAND…
! reaches_display "$macsim" run "$dir" --user nobody -- || fail "nobody inside the simulated Mac reaches the display"
! reaches_display setpriv --reuid=65534 --regid=65534 --clear-groups env -u XAUTHORITY ||
  fail "a host user reaches the display"
reaches_display as_alex -- || fail "alex's session does not reach the display"
start_ui_map
as_alex -- macsimctl register "$app_path" "$plist" >/dev/null || fail "register as alex"

# --- Login Items & Extensions, opened through Launch Services
as_alex -- open "x-apple.systempreferences:com.apple.LoginItems-Settings.extension" || fail "open the login items"
wait_for "the System Settings window" 30 window_titled "System Settings" "Login Items & Extensions"
switch="allowInBackground:$app_path:$plist"
wait_for "the background item" 20 has_widget "System Settings" "$switch"
wait_for "System Settings to be drawn" 20 window_painted "System Settings"
screenshot login-items-requires-approval "System Settings"
# The window list's bounds are the window's own.
settings_window=$(window_of "System Settings")
read -r wx wy ww wh <<< "$(widget_rect "System Settings" settingsWindow)"
[ "$(json '(b => [b.X, b.Y, b.Width, b.Height].join(" "))(o.kCGWindowBounds)' <<<"$settings_window")" = "$wx $wy $ww $wh" ] ||
  fail "the window list's bounds $settings_window differ from the window's $wx $wy $ww $wh"
field_is <(echo "$settings_window") o.kCGWindowLayer 0 || fail "System Settings is not at the normal layer"

click_widget "System Settings" "$switch"
answer_password_dialog "$password" dialog-allow-in-background
wait_for "the enabled registration" 30 bash -c "'$macsim' run '$dir' -- macsimctl status '$app_path' '$plist' | grep -qx enabled"
wait_for "the payload's installation" 90 test -s "$app_dir/status.json"
wait_for "System Settings to be drawn" 20 window_painted "System Settings"
screenshot login-items-enabled "System Settings"

# The helper runs when the service daemon queues a removal; without access it says so.
wait_for "the service daemon's spool" 30 test -d "$app_dir/spool"
spool session-a.json '{"seconds":1}'
wait_for "the helper's first report" 90 field_is "$app_dir/helper-status.json" o.fullDiskAccess false

# --- Full Disk Access: the address goes to the running System Settings, no second one starts
pid_before=$(window_pid "System Settings")
as_alex -- open "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles" ||
  fail "open Full Disk Access"
wait_for "the Full Disk Access pane" 20 window_titled "System Settings" "Full Disk Access"
[ "$(count_windows "System Settings")" = 1 ] || fail "a second System Settings window"
pid_after=$(window_pid "System Settings")
[ "$pid_before" = "$pid_after" ] || fail "another System Settings answered ($pid_before, then $pid_after)"
wait_for "the Full Disk Access list" 20 has_widget "System Settings" fullDiskAccessList
wait_for "System Settings to be drawn" 20 window_painted "System Settings"
screenshot full-disk-access-before "System Settings"

# --- the helper bundle, revealed in the Finder and dragged onto the list
as_alex -- open -R "$helper_bundle" || fail "open -R the helper"
selection="finderSelection:/Library/Application Support/Vesprin Server"
wait_for "the Finder window with the helper selected" 30 has_widget Finder "$selection"
window_of Finder > /dev/null || fail "the window list shows no Finder window"
wait_for "the Finder to be drawn" 20 window_painted Finder
screenshot finder-reveal Finder
drag_widget Finder "$selection" "System Settings" fullDiskAccessList
answer_password_dialog "$password" dialog-full-disk-access
granted_switch="fullDiskAccess:$helper_bundle"
wait_for "the helper's entry in the list" 30 has_widget "System Settings" "$granted_switch"
in_mac macsimctl list-fda | grep -qxF "$helper_bundle"$'\t'com.vesprin.server.helper$'\t'VSPRNTEAM1 || fail "the service has no grant for the helper: $(in_mac macsimctl list-fda)"
# Opened again without an address: the running System Settings comes forward.
as_alex -- open -a "System Settings" || fail "open -a System Settings"
wait_for "System Settings in front" 20 frontmost_is "System Settings"
screenshot full-disk-access-granted "System Settings"

# The Privacy & Security overview, from its address.
as_alex -- open "x-apple.systempreferences:com.apple.preference.security?Privacy" || fail "open Privacy & Security"
wait_for "the Privacy & Security pane" 20 window_titled "System Settings" "Privacy & Security"
wait_for "its Full Disk Access row" 20 has_widget "System Settings" "privacyCategory:Privacy_AllFiles"
wait_for "System Settings to be drawn" 20 window_painted "System Settings"
screenshot privacy-security "System Settings"

# The helper's next run has the access.
spool session-b.json '{"seconds":1}'
wait_for "the helper's report with access" 90 field_is "$app_dir/helper-status.json" o.fullDiskAccess true

# --- the helper's launch daemon under "Allow in the Background": off without a password, and
# launchd no longer runs it; on again with the administrator's password
helper_switch="allowInBackground:$helper_bundle:/Library/LaunchDaemons/com.vesprin.server.helper.plist"
helper_loaded() { in_mac launchctl print system/com.vesprin.server.helper >/dev/null 2>&1; }
as_alex -- open "x-apple.systempreferences:com.apple.LoginItems-Settings.extension" || fail "open the login items again"
wait_for "the Login Items pane" 20 window_titled "System Settings" "Login Items & Extensions"
wait_for "the helper's background item" 20 has_widget "System Settings" "$helper_switch"
helper_loaded || fail "the helper's job is not loaded"
click_widget "System Settings" "$helper_switch"
wait_for "the helper's job to be gone" 30 bash -c "! '$macsim' run '$dir' -- launchctl print system/com.vesprin.server.helper >/dev/null 2>&1"
in_mac macsimctl registrations | grep -qF $'requiresApproval\tlaunchDaemon\t'"$helper_bundle" ||
  fail "the helper's item is not switched off: $(in_mac macsimctl registrations)"
wait_for "System Settings to be drawn" 20 window_painted "System Settings"
screenshot login-items-helper-off "System Settings"
click_widget "System Settings" "$helper_switch"
answer_password_dialog "$password" dialog-helper-background
wait_for "the helper's job to be loaded again" 30 helper_loaded

echo "screenshots: $shots"
# What the application, its daemons and the payload ran: all of it where macOS has it.
programs_as_on_macos "${our_places[@]}"
echo "PASS (settings)"

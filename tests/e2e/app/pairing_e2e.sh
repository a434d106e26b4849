#!/bin/bash
# The application's onboarding windows in a fresh simulated Mac, as the console user alex on an
# X server of the test's own, read as a screen reader reads them (the accessibility bus) and
# pressed through it, the administrator's dialog answered with alex's password:
#
#   the approval window, opened at start-up while approval is needed, opens System Settings at
#   Login Items and turns to its success when "Allow in the Background" is switched on there;
#   the pairing window from the menu, replaced by a link to another server (its warning), then
#   by the link the hosted service's pairing page gives in headless Chromium (the account owner
#   signed in), opened with
#   /usr/bin/open: the running instance shows it prefilled; Pair asks for the password, the
#   tool pairs as root with the code on standard input, the window turns to its confirmation and
#   the next refresh shows the Mac online. Meanwhile the code stands in no command line or
#   environment and, afterwards, in no file of the Mac but the service's own store. Last, a
#   link opened while the application does not run starts it and opens its pairing window.
#
#   pairing_e2e.sh BUILD_DIR WATCHER READER A11Y_READER
#
# Screenshots in BUILD_DIR/e2e-screenshots/windows/. Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail

# shellcheck source=SCRIPTDIR/../lib.sh
. "$(dirname "$0")/../lib.sh"
build=${1:?usage: pairing_e2e.sh BUILD_DIR WATCHER READER A11Y_READER}
watcher=${2:?}
reader=${3:?}
a11y=${4:?}
here=$(cd "$(dirname "$0")" && pwd)
e2e_init "$build" app-pairing
need_in_image usr/libexec/macsim/launchd usr/bin/macsimctl usr/bin/open usr/bin/macsim-windowlist \
  usr/libexec/macsim/hosted-service "System/Applications/System Settings.app/Contents/MacOS/System Settings"
[ -x "$bundle/Contents/MacOS/Vesprin Server" ] || skip "the bundle has no application"
need_commands Xvfb xdotool import convert node dbus-daemon
[ -x /usr/libexec/at-spi-bus-launcher ] || skip "at-spi2-core is not installed (scripts/setup)"
[ -x /usr/bin/chromium ] || skip "chromium is not installed (scripts/setup)"
e2e_sandbox

installed="/Applications/Vesprin Server.app"
plist=com.vesprin.server.supervisor.plist
bus=/private/var/run/user/501/bus
tools=/private/tmp/e2e-tools
shots="$build/e2e-screenshots/windows"
approval="Allow Vesprin Server"
pairing="Pair this Mac with Vesprin"
tool=/usr/local/bin/vesprin-server

on_failure() {
  [ -n "${display:-}" ] && import -display "$display" -window root "$shots/failure.png" 2>/dev/null &&
    echo "screen at the failure: $shots/failure.png"
  echo "--- windows"; a11y print 2>&1 | head -n 60
  echo "--- processes"; in_mac ps -eo pid,user,args 2>&1 | head -n 40
  show_log "accessibility bus" 20 "$work/atspi.log"
  [ -n "${E2E_KEEP:-}" ] && { echo "kept: $dir"; sleep 900; }
  show_log "application" 30 "$work/app.log"
  show_log "root service log" 30 "$launchd_log"
  show_log "supervisor log" 20 "$supervisor_log"
}

session_env=(--env "DISPLAY=${display:-}" --env "DBUS_SESSION_BUS_ADDRESS=unix:path=$bus")
a11y() { as_alex "${session_env[@]}" -- $tools/a11y_reader "$@"; }
menu() { as_alex "${session_env[@]}" -- $tools/menu_reader "$@"; }
window_list() { as_alex "${session_env[@]}" -- macsim-windowlist; }
# The first window of OWNER in the window list, as "ID X Y WIDTH HEIGHT".
window_of() {
  window_list | node -e 'let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => {
    const w = JSON.parse(s).find((w) => w.kCGWindowOwnerName === process.argv[1]);
    if (!w) process.exit(1);
    const b = w.kCGWindowBounds;
    process.stdout.write([w.kCGWindowNumber, b.X, b.Y, b.Width, b.Height].join(" ")); })' "$1"
}
has_window() { window_of "$1" >/dev/null; }
# The administrator's dialog: the one window of none of the applications named here.
dialog_window() {
  window_list | node -e 'let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => {
    const w = JSON.parse(s).find((w) => !["System Settings", "Vesprin Server", "Finder"].includes(w.kCGWindowOwnerName));
    if (!w) process.exit(1); process.stdout.write(String(w.kCGWindowNumber)); })'
}
has_dialog() { dialog_window >/dev/null; }
# Answers the administrator's dialog as alex would: the password, then Return.
approve_in_dialog() {
  wait_for "the administrator's dialog" 30 has_dialog
  local id
  id=$(dialog_window)
  sleep 0.5
  [ -n "${1:-}" ] && shoot_screen "$1"
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  xdotool type --delay 20 "$password"
  xdotool key Return
}
move_window() {  # OWNER X Y
  local id
  read -r id _ <<<"$(window_of "$1")" || fail "no window of $1 to move"
  xdotool windowmove "$id" "$2" "$3"
}
shoot_screen() {  # FILE: the whole screen
  import -display "$display" -window root "$shots/$1" || fail "screenshot $1"
  echo "screenshot: $shots/$1"
}
shoot_window() {  # OWNER FILE: that window, cut from the screen
  local id x y w h
  read -r id x y w h <<<"$(window_of "$1")" || fail "no window of $1 to photograph"
  import -display "$display" -window root "$work/screen.png" &&
    convert "$work/screen.png" -crop "${w}x${h}+${x}+${y}" +repage "$shots/$2" || fail "screenshot $2"
  echo "screenshot: $shots/$2"
}
instances() { in_mac pgrep -c -f -- "$installed/Contents/MacOS/Vesprin Server"; }

# --- the simulated Mac, its console user's display, session bus and accessibility bus
rm -rf "$shots" && mkdir -p "$shots"
start_display 1440x900x24 || fail "the X display did not start: $(cat "$work/xvfb.log")"
export DISPLAY=$display
session_env=(--env "DISPLAY=$display" --env "DBUS_SESSION_BUS_ADDRESS=unix:path=$bus")
password="e2e-$RANDOM-secret"
printf '%s\n' "$password" >"$work/password"
# The hosted account's owner signs in to the pairing page with a password of their own.
printf '%s\n' "owner-$RANDOM-$RANDOM" >"$work/owner-password"
"$macsim" create "$dir" --app "$bundle" --password-file "$work/password" --owner-password-file "$work/owner-password" \
  >/dev/null || fail "macsim create"
mkdir -p "$root$tools"
cp "$watcher" "$root$tools/sni_watcher"
cp "$reader" "$root$tools/menu_reader"
cp "$a11y" "$root$tools/a11y_reader"
chmod 0755 "$root$tools" "$root$tools/"*
"$macsim" start "$dir" || fail "macsim start"
no_update_offers

as_alex -- dbus-daemon --session --address=unix:path=$bus --nofork --nopidfile >"$work/dbus.log" 2>&1 &
started+=($!)
wait_for "the session bus" 20 test -S "$root$bus"
as_alex "${session_env[@]}" -- $tools/sni_watcher >"$work/watcher.log" 2>&1 &
started+=($!)
wait_for "the status notifier watcher" 20 grep -qx ready "$work/watcher.log"
as_alex "${session_env[@]}" -- /usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
started+=($!)

as_alex "${session_env[@]}" --env QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 -- "$installed/Contents/MacOS/Vesprin Server" \
  >"$work/app.log" 2>&1 &
started+=($!)

# --- the approval window, opened by start-up while the supervisor waits for approval
a11y wait "$approval" 40 "filler: $approval" "graphic: Vesprin Server" "label: Allow Vesprin Server to run" \
  "label: Vesprin Server runs a background service that keeps this Mac connected to Vesprin and runs agent sessions as separate hidden users. macOS asks you to allow it once." \
  "label: In System Settings › General › Login Items & Extensions, turn on Vesprin Server under “Allow in the Background”, then enter your password if macOS asks." \
  "push button: Later" "push button: Open Login Items" || fail "the approval window's request"
[ "$(in_mac macsimctl status "$installed" $plist)" = requiresApproval ] || fail "the supervisor does not wait for approval"

a11y press "$approval" 10 "push button: Open Login Items" || fail "pressing Open Login Items"
wait_for "System Settings" 30 has_window "System Settings"
settings_title="Login Items & Extensions"
# The switch, as a screen reader names it.
switch_line() {
  a11y print "$settings_title" | sed -n 's/^ *\([a-z ]*: Allow Vesprin Server in the Background\)\( \[.*\]\)*$/\1/p' | head -n 1
}
wait_for "the switch for Vesprin Server in System Settings" 20 test -n "$(switch_line)"
move_window "System Settings" 20 40
move_window "Vesprin Server" 840 220
sleep 1
shoot_screen approval-request.png

# A person's click on the switch, where the screen reader says it is (System Settings acts on a
# click, not on an accessibility toggle).
read -r sx sy sw sh <<<"$(a11y extents "$settings_title" "$(switch_line)")" || fail "where the switch is"
xdotool mousemove --sync $((sx + sw / 2)) $((sy + sh / 2)) click 1
approve_in_dialog
wait_for "the enabled registration" 30 bash -c "[ \"\$('$macsim' run '$dir' -- macsimctl status '$installed' $plist)\" = enabled ]"
# At the next tick of its watch.
a11y wait "$approval" 10 "graphic: Vesprin Server" "graphic: Allowed (Allowed)" "label: Vesprin Server is running" \
  "label: You can close System Settings. Next, pair this Mac with Vesprin." "push button: Done" ||
  fail "the approval window's success"
a11y print "$approval" | grep -q "Open Login Items" && fail "the request is still shown beside the success"
sleep 0.5
shoot_screen approval-success.png
a11y press "$approval" 10 "push button: Done" || fail "pressing Done"
a11y gone "$approval" 10 || fail "the approval window did not close"

# --- the service installs itself; the tool is there and the Mac is not paired
wait_for "the command-line tool" 90 in_mac test -x $tool
menu_shows() { menu print 2>/dev/null | grep -qxF "$1"; }
wait_for "the menu's pairing item" 40 menu_shows "enabled|Pair this Mac…"

# --- the pairing window from the menu: empty, Pair disabled
menu click "Pair this Mac…" || fail "clicking Pair this Mac…"
a11y wait "$pairing" 20 "label: Pair this Mac with Vesprin" "label: Step 1" \
  "label: Open Vesprin on any device, or click Get a pairing code below." \
  "text: Pairing code (vsp_mac_pair_…) = " "push button: Paste" "push button: Get a pairing code…" \
  "label: Server: localhost" "push button: Change…" "push button: Cancel" "push button: Pair [disabled]" ||
  fail "the empty pairing window"
shoot_window "Vesprin Server" pairing-empty.png

# --- a link to another server replaces it, with its warning
other_code="vsp_mac_pair_$(head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' | cut -c1-43)"
as_alex -- open "vesprin-server://pair?origin=http%3A%2F%2Flocalhost%3A3000&code=$other_code" ||
  fail "open could not hand the link to the application"
a11y wait "$pairing" 20 "text: Pairing code (vsp_mac_pair_…) = $other_code" \
  "label: This link pairs with localhost, not your usual Vesprin server. Only continue if you started pairing there yourself." \
  "push button: Pair with localhost" || fail "the pairing window for another server's link"
[ "$(instances)" = 1 ] || fail "the link started a second instance"
shoot_window "Vesprin Server" pairing-other-server.png

# --- the account owner's pairing page in a browser: its code and its link
page_origin="http://$("$macsim" address "$dir"):47080"
page=$(node "$here/pairing_page.mjs" "$page_origin" <"$work/owner-password") || fail "the pairing page in the browser"
code=$(json_field <(echo "$page") o.code)
link=$(json_field <(echo "$page") o.navigated)
[ "$link" = "$(json_field <(echo "$page") o.link)" ] || fail "the browser went elsewhere than the page's link: $page"
[[ "$code" =~ ^vsp_mac_pair_[A-Za-z0-9_-]{43}$ ]] || fail "the page's code: $code"
as_alex -- open "$link" || fail "open could not hand the page's link to the application"
a11y wait "$pairing" 20 "text: Pairing code (vsp_mac_pair_…) = $code" \
  "label: Vesprin filled in the pairing code. Click Pair to finish." "push button: Pair" ||
  fail "the pairing window for the page's link"
[ "$(instances)" = 1 ] || fail "the link started a second instance"

# --- Pair: busy, the administrator's dialog, the code only in its file meanwhile
# Moved while it can still draw itself: the dialog holds the application's main thread.
move_window "Vesprin Server" 40 200
sleep 0.5
a11y press "$pairing" 10 "push button: Pair" || fail "pressing Pair"
wait_for "the administrator's dialog" 30 has_dialog
tmpdir=$(as_alex -- sh -c 'printf %s "$TMPDIR"')
pairing_file=$(in_mac sh -c "ls '$tmpdir' | grep '^vesprin-pair-'")
[ "$(printf '%s\n' "$pairing_file" | grep -c .)" = 1 ] || fail "not one pairing file in $tmpdir: $pairing_file"
[[ "$pairing_file" =~ ^vesprin-pair-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$ ]] ||
  fail "the pairing file's name: $pairing_file"
[ "$(in_mac stat -c '%a %U' "$tmpdir$pairing_file")" = "600 alex" ] || fail "the pairing file is not alex's alone"
[ "$(in_mac cat "$tmpdir$pairing_file")" = "$code" ] || fail "the pairing file does not hold the code"
# No command line and no environment of the Mac's processes holds it (read from the host, so
# that the reading itself carries no code).
holders=""
scanned=0
for process in /proc/[0-9]*; do
  [ "$(readlink "$process/root" 2>/dev/null)" = "$root" ] || continue
  scanned=$((scanned + 1))
  for part in cmdline environ; do
    content=$(tr '\0' '\n' <"$process/$part" 2>/dev/null)
    [[ "$content" == *"$code"* ]] && holders+=" $process/$part ($(tr '\0' ' ' <"$process/cmdline" | cut -c1-80))"
  done
done
[ "$scanned" -gt 5 ] || fail "only $scanned processes of the Mac were found to scan"
[ -z "$holders" ] || fail "the code stands in$holders"
approve_in_dialog pairing-busy.png

a11y wait "$pairing" 60 "graphic: Vesprin Server" "graphic: Paired (Paired)" "label: This Mac is paired" \
  "label: It shows up in Vesprin under Settings › Account within a minute. You can pause it or check its status any time from the Vesprin item in the menu bar." \
  "push button: Done" || fail "the pairing window's confirmation"
in_mac test ! -e "$tmpdir$pairing_file" || fail "the pairing file is still there"
shoot_window "Vesprin Server" pairing-paired.png
a11y press "$pairing" 10 "push button: Done" || fail "pressing Done"
a11y gone "$pairing" 10 || fail "the pairing window did not close"
wait_for "the menu to show the Mac online" 40 menu_shows "disabled|Online: this Mac can run your sphere Computers"

# --- afterwards the code is in no file of the Mac but the hosted service's own store
grep -rlF --exclude-dir=proc --exclude-dir=dev -- "$code" "$root" "$dir/usr-upper" 2>/dev/null |
  grep -v "^$root/private/var/db/macsim-hosted/" >"$work/files"
[ ! -s "$work/files" ] || fail "the code is kept in $(tr '\n' ' ' <"$work/files")"
grep -qF -- "$code" "$work/app.log" && fail "the application's output holds the code"

# --- a link that starts the application: Launch Services launches it and hands it the link,
# which opens its pairing window once start-up is over
menu click "Quit menu" || fail "clicking Quit"
wait_for "the application to quit" 20 bash -c "! '$macsim' run '$dir' -- pgrep -f -- '$installed/Contents/MacOS/Vesprin Server' >/dev/null"
as_alex "${session_env[@]}" --env QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 -- \
  open "vesprin-server://pair?origin=http%3A%2F%2Flocalhost%3A47080&code=$other_code" ||
  fail "open could not start the application for the link"
a11y wait "$pairing" 30 "text: Pairing code (vsp_mac_pair_…) = $other_code" \
  "label: Vesprin filled in the pairing code. Click Pair to finish." || fail "the pairing window of the started application"
[ "$(instances)" = 1 ] || fail "the link started more than one instance"
menu click "Quit menu" || fail "clicking Quit"
echo "PASS (pairing)"
exit 0

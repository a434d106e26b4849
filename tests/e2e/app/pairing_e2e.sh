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
#   pairing_e2e.sh BUILD_DIR
#
# Screenshots in BUILD_DIR/e2e-screenshots/windows/. Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail

# shellcheck source=SCRIPTDIR/../../../macsim/shell/macsim.sh
. "$(dirname "$0")/../../../macsim/shell/macsim.sh"
# shellcheck source=SCRIPTDIR/../road.sh
. "$(dirname "$0")/../road.sh"
# shellcheck source=SCRIPTDIR/../our_programs.sh
. "$(dirname "$0")/../our_programs.sh"
build=${1:?usage: pairing_e2e.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
macsim_init "$build/macsim/macsim" app-pairing
bundle="$build/bundle/Vesprin Server.app"
need_in_image usr/libexec/macsim/launchd usr/bin/macsimctl usr/bin/open usr/bin/macsim-windowlist \
  usr/bin/macsim-menubar usr/bin/macsim-accessibility usr/libexec/macsim/menubar-watcher \
  usr/libexec/macsim/hosted-service "System/Applications/System Settings.app/Contents/MacOS/System Settings"
[ -x "$bundle/Contents/MacOS/Vesprin Server" ] || skip "the bundle has no application"
need_commands Xvfb xdotool import node dbus-daemon
[ -x /usr/libexec/at-spi-bus-launcher ] || skip "at-spi2-core is not installed (scripts/setup)"
[ -x /usr/bin/chromium ] || skip "chromium is not installed (scripts/setup)"
macsim_sandbox

installed="/Applications/Vesprin Server.app"
plist=com.vesprin.server.supervisor.plist
shots="$build/e2e-screenshots/windows"
approval="Allow Vesprin Server"
pairing="Pair this Mac with Vesprin"
tool=/usr/local/bin/vesprin-server
supervisor_log="$root/Library/Logs/Vesprin Server/supervisor.log"

on_failure() {
  [ -n "$display" ] && import -display "$display" -window root "$shots/failure.png" 2>/dev/null &&
    echo "screen at the failure: $shots/failure.png"
  echo "--- windows"; accessibility print 2>&1 | head -n 60
  echo "--- processes"; in_mac ps -eo pid,user,args 2>&1 | head -n 40
  show_log "accessibility bus" 20 "$work/atspi.log"
  [ -n "${E2E_KEEP:-}" ] && { echo "kept: $dir"; sleep 900; }
  show_log "application" 30 "$work/app.log"
  show_log "root service log" 30 "$launchd_log"
  show_log "supervisor log" 20 "$supervisor_log"
}

instances() { in_mac pgrep -c -f -- "$installed/Contents/MacOS/Vesprin Server"; }
# A window drawn as it now is, into $shots (the whole screen, or OWNER's window).
shoot() {  # NAME [OWNER]
  wait_for "${2:-the screen} to be drawn" 20 window_still "${2:-Vesprin Server}"
  screenshot "$@"
}

# --- the simulated Mac, its console user's display, session bus and accessibility bus
rm -rf "$shots" && mkdir -p "$shots"
start_display 1440x900x24 || fail "the X display did not start: $(cat "$work/xvfb.log")"
password="e2e-$RANDOM-secret"
printf '%s\n' "$password" >"$work/password"
# The hosted account's owner signs in to the pairing page with a password of their own.
printf '%s\n' "owner-$RANDOM-$RANDOM" >"$work/owner-password"
"$macsim" create "$dir" --app "$bundle" --password-file "$work/password" --owner-password-file "$work/owner-password" \
  >/dev/null || fail "macsim create"
"$macsim" start "$dir" || fail "macsim start"
share_display
no_update_offers com.vesprin.server
start_session --accessibility

background "$work/app.log" as_alex -- "$installed/Contents/MacOS/Vesprin Server"

# --- the approval window, opened by start-up while the supervisor waits for approval, and
# System Settings' switch (the road's step)
road_approve

# --- the service installs itself; the tool is there and the Mac is not paired
wait_for "the command-line tool" 90 in_mac test -x $tool
menu_shows() { menu 2>/dev/null | grep -qxF "$1"; }
wait_for "the menu's pairing item" 40 menu_shows "enabled|Pair this Mac…"

# --- the pairing window from the menu: empty, Pair disabled
menubar click "Pair this Mac…" || fail "clicking Pair this Mac…"
accessibility wait "$pairing" 20 "label: Pair this Mac with Vesprin" "label: Step 1" \
  "label: Open Vesprin on any device, or click Get a pairing code below." \
  "text: Pairing code (vsp_mac_pair_…) = " "push button: Paste" "push button: Get a pairing code…" \
  "label: Server: localhost" "push button: Change…" "push button: Cancel" "push button: Pair [disabled]" ||
  fail "the empty pairing window"
shoot pairing-empty "Vesprin Server"

# --- a link to another server replaces it, with its warning
other_code="vsp_mac_pair_$(head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' | cut -c1-43)"
as_alex -- open "vesprin-server://pair?origin=http%3A%2F%2Flocalhost%3A3000&code=$other_code" ||
  fail "open could not hand the link to the application"
accessibility wait "$pairing" 20 "text: Pairing code (vsp_mac_pair_…) = $other_code" \
  "label: This link pairs with localhost, not your usual Vesprin server. Only continue if you started pairing there yourself." \
  "push button: Pair with localhost" || fail "the pairing window for another server's link"
[ "$(instances)" = 1 ] || fail "the link started a second instance"
shoot pairing-other-server "Vesprin Server"

# --- the account owner's pairing page in a browser: its code and its link
page_origin="http://$("$macsim" address "$dir"):47080"
page=$(node "$here/pairing_page.mjs" "$page_origin/app?settings=vesprin-server" <"$work/owner-password") || fail "the pairing page in the browser"
code=$(json_field <(echo "$page") o.code)
link=$(json_field <(echo "$page") o.navigated)
[ "$link" = "$(json_field <(echo "$page") o.link)" ] || fail "the browser went elsewhere than the page's link: $page"
[[ "$code" =~ ^vsp_mac_pair_[A-Za-z0-9_-]{43}$ ]] || fail "the page's code: $code"
as_alex -- open "$link" || fail "open could not hand the page's link to the application"
accessibility wait "$pairing" 20 "text: Pairing code (vsp_mac_pair_…) = $code" \
  "label: Vesprin filled in the pairing code. Click Pair to finish." "push button: Pair" ||
  fail "the pairing window for the page's link"
[ "$(instances)" = 1 ] || fail "the link started a second instance"

# --- Pair: busy, the administrator's dialog, the code only in its file meanwhile
# Moved while it can still draw itself: the dialog holds the application's main thread.
move_window "Vesprin Server" 40 200
wait_for "the pairing window to be drawn" 20 window_still "Vesprin Server"
accessibility press "$pairing" 10 "push button: Pair" || fail "pressing Pair"
wait_for "the administrator's dialog" 30 window_of authorization-dialog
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
for process in $(mac_processes); do
  scanned=$((scanned + 1))
  for part in cmdline environ; do
    content=$(tr '\0' '\n' <"$process/$part" 2>/dev/null)
    [[ "$content" == *"$code"* ]] && holders+=" $process/$part ($(tr '\0' ' ' <"$process/cmdline" | cut -c1-80))"
  done
done
[ "$scanned" -gt 5 ] || fail "only $scanned processes of the Mac were found to scan"
[ -z "$holders" ] || fail "the code stands in$holders"
answer_password_dialog "$password" pairing-busy

accessibility wait "$pairing" 60 "graphic: Vesprin Server" "graphic: Paired (Paired)" "label: This Mac is paired" \
  "label: It shows up in Vesprin under Settings › Account within a minute. You can pause it or check its status any time from the Vesprin item in the menu bar." \
  "push button: Done" || fail "the pairing window's confirmation"
in_mac test ! -e "$tmpdir$pairing_file" || fail "the pairing file is still there"
shoot pairing-paired "Vesprin Server"
accessibility press "$pairing" 10 "push button: Done" || fail "pressing Done"
accessibility gone "$pairing" 10 || fail "the pairing window did not close"
wait_for "the menu to show the Mac online" 40 menu_shows "disabled|Online: this Mac can run your sphere Computers"

# --- afterwards the code is in no file of the Mac but the hosted service's own store (and the
# record of programs run, which holds the link this script opened)
grep -rlF --exclude-dir=proc --exclude-dir=dev --exclude-dir=macsim-exec-record -- "$code" "$root" "$dir/usr-upper" 2>/dev/null |
  grep -v "^$root/private/var/db/macsim-hosted/" >"$work/files"
[ ! -s "$work/files" ] || fail "the code is kept in $(tr '\n' ' ' <"$work/files")"
grep -qF -- "$code" "$work/app.log" && fail "the application's output holds the code"
# No program that the application, its daemons, the payload or the administrator's commands ran
# had the code on its command line or in its environment, from the first to the last.
ours=()
for place in "${our_places[@]}"; do ours+=(--ours "$place"); done
exec_record "${ours[@]}" >"$work/runs" || fail "the record of programs run"
grep -qF '"/usr/local/bin/vesprin-server","pair","--origin"' "$work/runs" || fail "the record lacks the pairing tool's run"
! grep -F -- "$code" "$work/runs" >"$work/runs-with-code" ||
  fail "the code stands in the command line or environment of: $(cut -c1-300 "$work/runs-with-code")"

# --- a link that starts the application: Launch Services launches it and hands it the link,
# which opens its pairing window once start-up is over
menubar click "Quit menu" || fail "clicking Quit"
wait_for "the application to quit" 20 bash -c "! '$macsim' run '$dir' -- pgrep -f -- '$installed/Contents/MacOS/Vesprin Server' >/dev/null"
as_alex -- open "vesprin-server://pair?origin=http%3A%2F%2Flocalhost%3A47080&code=$other_code" ||
  fail "open could not start the application for the link"
accessibility wait "$pairing" 30 "text: Pairing code (vsp_mac_pair_…) = $other_code" \
  "label: Vesprin filled in the pairing code. Click Pair to finish." || fail "the pairing window of the started application"
[ "$(instances)" = 1 ] || fail "the link started more than one instance"
menubar click "Quit menu" || fail "clicking Quit"
# What the application, its daemons and the payload ran: all of it where macOS has it.
programs_as_on_macos "${our_places[@]}"
echo "PASS (pairing)"
exit 0

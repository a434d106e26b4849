#!/bin/bash
# The application's onboarding and its commands in a fresh simulated Mac, as the console user
# alex meets them: the menu read and clicked over D-Bus, the windows read and pressed over the
# accessibility bus (as a screen reader does), the pointer and keys on an Xvfb display, the
# administrator's dialog answered with alex's password.
#
#   onboarding_e2e.sh BUILD_DIR SCENARIO
#     access     "Allow Full Disk Access…" opens the window; "Open System Settings" opens the
#                Full Disk Access list and the window goes beside System Settings; the helper
#                tile dragged onto the list grants the helper, and the window turns to its
#                confirmation by itself
#     commands   opened from ~/Downloads, installed and paired: the owner-control notice; pause
#                and resume through the dialog; the isolation checks failing, then passing;
#                uninstall through the panel, its first attempt failing and the forced one
#                going through; then the residue check of the whole Mac
# Screenshots go to BUILD_DIR/e2e-screenshots/onboarding/.
#
# Exit 0 passed, 1 failed, 77 skipped (with the reason on standard output).
set -uo pipefail

here=$(dirname "$0")
# shellcheck source=SCRIPTDIR/../../../macsim/shell/macsim.sh
. "$here/../../../macsim/shell/macsim.sh"
# shellcheck source=SCRIPTDIR/../our_programs.sh
. "$here/../our_programs.sh"
# shellcheck source=SCRIPTDIR/../residue.sh
. "$here/../residue.sh"
# shellcheck source=SCRIPTDIR/../road.sh
. "$here/../road.sh"
build=${1:?usage: onboarding_e2e.sh BUILD_DIR SCENARIO}
scenario=${2:?}
macsim_init "$build/macsim/macsim" "onboarding-$scenario"
bundle="$build/bundle/Vesprin Server.app"
need_in_image usr/libexec/macsim/launchd usr/bin/macsimctl usr/bin/osascript usr/bin/open usr/bin/macsim-windowlist \
  usr/bin/macsim-menubar usr/bin/macsim-accessibility usr/libexec/macsim/menubar-watcher \
  "System/Applications/System Settings.app/Contents/MacOS/System Settings"
[ -x "$bundle/Contents/MacOS/Vesprin Server" ] || skip "the bundle has no application"
need_commands Xvfb xdotool import node dbus-daemon
[ -x /usr/libexec/at-spi-bus-launcher ] || skip "at-spi2-core is not installed (scripts/setup)"
case $scenario in access | commands) ;; *) echo "unknown scenario $scenario"; exit 1 ;; esac
macsim_sandbox

# The road's names of the application's places.
app=$road_app installed=$road_installed plist=$road_plist app_dir=$road_app_dir helper_bundle=$road_helper
shots="$build/e2e-screenshots/onboarding"
mkdir -p "$shots"
supervisor_log="$root/Library/Logs/Vesprin Server/supervisor.log"

on_failure() {
  [ -n "$display" ] && import -display "$display" -window root "$shots/$scenario-failure.png" 2>/dev/null &&
    echo "the screen at the failure: $shots/$scenario-failure.png"
  echo "--- the application's windows"; accessibility print 2>&1 | head -n 60
  echo "--- the menu"; menu 2>&1
  echo "--- the window list"; windows 2>&1
  show_log "application" 30 "$work/app.log"
  show_log "root service log" 30 "$launchd_log"
  show_log "supervisor log" 20 "$supervisor_log"
}

# The road's steps (road.sh): the application's windows as a screen reader reads them (WINDOW is
# the window's name, its title: "Allow Full Disk Access", "Vesprin Server" for the alerts and
# the progress panel), screenshots of the window a step shows, named after the scenario.
road_shot_prefix="$scenario-"
road_crop=1

file_in_mac() { in_mac test -e "$1"; }
registration_is() { [ "$(in_mac macsimctl status "$installed" "$plist" 2>/dev/null)" = "$1" ]; }

# --- the simulated Mac and the console

password="e2e-$RANDOM-$RANDOM"
(umask 077 && printf '%s\n' "$password" >"$work/password")
version=15.0
[ "$scenario" = access ] && version=27.3
if [ "$scenario" = access ]; then
  "$macsim" create "$dir" --app "$bundle" --password-file "$work/password" --os-version "$version" >/dev/null ||
    fail "macsim create"
  start_display 1920x1080x24 || fail "the X display did not start: $(cat "$work/xvfb.log")"
else
  (umask 077 && head -c 18 /dev/urandom | base64 >"$work/owner-password") || fail "an owner password"
  "$macsim" create "$dir" --password-file "$work/password" --owner-password-file "$work/owner-password" \
    --os-version "$version" >/dev/null || fail "macsim create"
  start_display 1440x900x24 || fail "the X display did not start: $(cat "$work/xvfb.log")"
fi
"$macsim" start "$dir" || fail "macsim start"
share_display
if [ "$scenario" = commands ]; then
  # Downloaded: alex's own copy in Downloads.
  tar -C "$(dirname "$bundle")" -cf - "Vesprin Server.app" |
    as_alex -- sh -c 'mkdir -p Downloads && tar -C Downloads -xpf -' || fail "copying the bundle into Downloads"
fi
# The build's feed offers a newer build; its window would cover the ones this scenario drives.
no_update_offers com.vesprin.server

start_session --accessibility

# The application, as alex, with the accessibility bridge on (a screen reader's session has it);
# System Settings, opened by it, writes where its widgets are for the pointer (the UI map).
start_app() {  # EXECUTABLE [CWD]
  background "$work/app.log" as_alex --cwd "${2:-/Users/alex}" -- "$1"
}

# The supervisor allowed (System Settings' switch is the approval window's business), the
# payload installed and the helper reporting.
allow_and_install() {
  wait_for "the supervisor's registration" 60 registration_is requiresApproval
  in_mac macsimctl approve "$installed" $plist >/dev/null || fail "approving the supervisor"
  wait_for "the payload's status file" 120 file_in_mac "$app_dir/status.json"
  wait_for "the helper's first report" 90 file_in_mac "$app_dir/helper-status.json"
}

# The account owner's side of the hosted service (signed in with the owner's password).
hosted() {  # COMMAND ARGUMENT…
  node "$here/../hosted_client.mjs" "$1" "http://$("$macsim" address "$dir"):47080" "${@:2}" <"$work/owner-password"
}

pair() {
  local code
  code=$(hosted code) || fail "no pairing code from the hosted service"
  printf '%s\n' "$code" | in_mac vesprin-server pair --origin http://localhost:47080 >/dev/null || fail "pairing"
}

if [ "$scenario" = access ]; then
  start_app "$installed/Contents/MacOS/Vesprin Server"
  allow_and_install
  wait_for "the menu's Full Disk Access item" 30 menu_has 'enabled|Allow Full Disk Access…'
  click_menu "Allow Full Disk Access…"

  # The third and fourth steps of macOS 27.3, then the rest of the road's step.
  wait_windows "the Full Disk Access window's steps of macOS 27.3" 20 "Allow Full Disk Access" \
    "label: Step 3" "label: If macOS asks what to allow, choose Bypass System Protections. Removing users isn’t limited to folders." \
    "label: Step 4" "label: Enter your password if macOS asks."
  road_grant_access
  wait_for "the menu without the Full Disk Access item" 30 menu_lacks 'enabled|Allow Full Disk Access…'
  # What the application, its daemons and the payload ran: all of it where macOS has it.
  programs_as_on_macos "${our_places[@]}"
  echo "PASS (access)"
  exit 0
fi

# --- commands: from Downloads to the residue check
residue_baseline "$work/residue-baseline" || fail "listing the Mac's files before the installation"

start_app "/Users/alex/Downloads/Vesprin Server.app/Contents/MacOS/Vesprin Server" /Users/alex/Downloads
road_install
allow_and_install
in_mac macsimctl grant-fda "$helper_bundle" >/dev/null || fail "granting the helper Full Disk Access"
# Paired only once the helper says so, so that no refresh finds the paired Mac without it and
# offers the Full Disk Access window.
wait_for "the helper's report of its access" 60 field_is "$root$app_dir/helper-status.json" o.fullDiskAccess true
pair
wait_for "the paired menu" 60 menu_has 'disabled|Online: this Mac can run your sphere Computers' 'enabled|Pause Vesprin Server'

# The account owner switches both owner controls on: one notice explains them.
computer=$(in_mac cat "$app_dir/config.json" | json o.computerId) ||
  fail "no Computer in the service's configuration"
hosted controls "$computer" gui screen || fail "switching the owner controls on"
notice="Agents can now open and use apps on this Mac, signed in to your apps and browser. macOS may ask whether an app may control your computer (Accessibility) or other apps (Automation).

Members of this Mac's spheres can now watch this screen and take control. macOS may ask whether Vesprin Server or the apps it opens may record the screen (Screen Recording).

Allow a macOS request only if you want agents to do this. You can turn access off in Vesprin under Settings > Account, and revoke what you allowed in Privacy & Security."
wait_windows "the owner-control notice" 60 "$app" "label: You turned on access in Vesprin" \
  "push button: OK" "push button: Open Privacy & Security"
accessibility print | grep -qF "$(head -n 1 <<<"$notice")" || fail "the notice lacks its first paragraph"
accessibility print | tr '\n' '\a' | grep -qF "$(tr '\n' '\a' <<<"$notice")" || fail "the notice's paragraphs are not in order"
road_shot owner-control-notice "$app"
press_in "$app" "push button: OK"
wait_for "the owner controls in the menu" 30 menu_has 'disabled|⚠︎ Agents can open apps on this Mac' \
  'disabled|⚠︎ Members can watch and control this screen'
hosted controls "$computer" || fail "switching the owner controls off"

# Pause and resume, each through the administrator's dialog.
road_pause_and_resume

# The isolation checks: a configuration other users can read fails them; the menu offers them
# again, and they pass once it is the service's alone.
in_mac chmod 0644 "$app_dir/config.json" || fail "exposing the configuration"
in_mac vesprin-server qualify >/dev/null 2>&1
wait_for "the menu's isolation item" 60 menu_has \
  "disabled|This Mac didn't pass its isolation checks, so sessions are off. They run again by themselves in a few hours." \
  'enabled|Run isolation checks now…'
road_run_checks "This Mac didn't pass the isolation checks" \
  "Sessions stay off. vesprin-server: The service configuration is readable by other users." checks-failed
in_mac chmod 0600 "$app_dir/config.json" || fail "closing the configuration again"
road_run_checks "This Mac passed the isolation checks" "It can run sessions again." checks-passed
wait_for "the online menu without isolation lines" 30 menu_lacks 'enabled|Run isolation checks now…'

# Uninstall, with a session running, a sphere checkout, and the account out of reach for the
# first attempt.
in_mac sh -c 'umask 077; printf "{\"seconds\":900}" > "$1/spool/session-long.json"
              mkdir -p "$1/spheres/demo" && echo checkout > "$1/spheres/demo/README"
              echo "Vesprin could not be reached." > "$1/simulate-leave-failure"' sh "$app_dir" ||
  fail "preparing the uninstall"
session_user() { in_mac dscl . -list /Users | grep -E '^_vesprin_s[0-9]+$'; }
wait_for "the session's user" 60 eval 'session_user >/dev/null'
user=$(session_user | head -n 1)

road_uninstall
# A second "Uninstall Vesprin Server…" while it runs asks nothing again.
click_menu "Uninstall Vesprin Server…"
! accessibility wait "$app" 2 "label: Uninstall Vesprin Server?" 2>/dev/null || fail "a second uninstall asked again"
answer_password_dialog "$password" "$scenario-uninstall-panel"
wait_windows "the offer to uninstall anyway" 120 "$app" "label: Couldn't remove this Mac from your Vesprin account" \
  "push button: Uninstall anyway" "push button: Cancel"
windows_lack 1 "$app" "label: Uninstalling Vesprin Server…" || fail "the panel is still up with the alert"
road_shot uninstall-anyway "$app"
press_in "$app" "push button: Uninstall anyway"
answer_password_dialog "$password" "$scenario-dialog-uninstall-forced"
road_uninstalled

# What stays, and nothing else.
[ "$(in_mac cat "$app_dir/spheres/demo/README")" = checkout ] || fail "the sphere checkout did not stay"
! in_mac dscl . -read "/Users/$user" >/dev/null 2>&1 || fail "the session user $user is still there"
if ! residue_check "$work/residue-baseline" >"$work/residue.txt"; then
  cat "$work/residue.txt"
  fail "the uninstall left something behind"
fi
cat "$work/residue.txt"
# What the application, its daemons and the payload ran: all of it where macOS has it.
programs_as_on_macos "${our_places[@]}"
echo "PASS (commands)"
exit 0

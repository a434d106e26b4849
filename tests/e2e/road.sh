# shellcheck shell=bash
# The road a person takes with Vesprin Server in a simulated Mac, one function per step, for the
# demo and the application's scenarios alike. Each step waits for what the person would see (the
# windows as a screen reader reads them, the menu over D-Bus), does what the person would do
# there — the pointer, the keys and a screen reader's presses on the display — or, on the
# person's own display, says what to do and waits for them, and then waits for the outcome.
#
# Sourced after macsim/shell/macsim.sh, once the console user's session has the accessibility
# bus (start_session --accessibility). The caller sets `password` (alex's) and may set:
#   road_driven       1 (default): the steps are done here; 0: the person does them
#   road_shot_prefix  put before each screenshot's name
#   road_crop         1: a step's screenshot shows only its window; 0 (default): the screen
#   road_browser      what the pairing page opens in: "headless" (default), or "display" (a
#                     browser window on the display; the person's own part there when not driven)
#   road_owner_password_file   the hosted account owner's password, for the browser's sign-in

road_driven=${road_driven:-1}
road_shot_prefix=${road_shot_prefix:-}
road_crop=${road_crop:-0}
road_browser=${road_browser:-headless}
road_owner_password_file=${road_owner_password_file:-}

road_app="Vesprin Server"
road_installed="/Applications/Vesprin Server.app"
road_plist=com.vesprin.server.supervisor.plist
road_app_dir="/Library/Application Support/Vesprin Server"
road_helper="$road_app_dir/Vesprin Server Helper.app"
road_download="/Users/alex/Downloads/Vesprin Server.app"
road_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# --- how a step waits, tells and photographs

# A person takes their time: when they act, a step waits up to half an hour.
road_limit() { if [ "$road_driven" = 1 ]; then echo "$1"; else echo 1800; fi; }  # SECONDS
road_wait() { wait_for "$1" "$(road_limit "$2")" "${@:3}"; }  # WHAT SECONDS COMMAND…
road_window() { wait_windows "$1" "$(road_limit "$2")" "${@:3}"; }  # WHAT SECONDS WINDOW LINE…
# What the person does next (on their own display only).
road_tell() {  # TEXT
  [ "$road_driven" = 1 ] || printf '\n  \033[1;33m→ %s\033[0m\n' "$*"
}
# The administrator's dialog, answered with alex's password (or by the person), screenshot NAME.
road_password() {  # NAME WHY
  if [ "$road_driven" = 1 ]; then
    answer_password_dialog "$password" "$road_shot_prefix$1"
  else
    road_tell "The administrator's dialog asks for alex's password ($password) $2: type it and press OK."
    road_wait "the administrator's dialog" 60 window_of authorization-dialog
    road_wait "the administrator's dialog to go" 60 no_window authorization-dialog
  fi
}
# A screenshot once OWNER's window (titled TITLE) is drawn: the screen, or the window alone.
road_shot() {  # NAME OWNER [TITLE]
  if [ -n "${3:-}" ]; then
    wait_for "the window \"$3\" to be drawn" 20 road_titled_painted "$2" "$3"
  else
    wait_for "the $2 window to be drawn" 20 window_painted "$2"
  fi
  if [ "$road_crop" = 1 ]; then screenshot "$road_shot_prefix$1" "${@:2}"; else screenshot "$road_shot_prefix$1"; fi
}
road_titled_painted() { local geometry; geometry=$(window_named "$1" "$2" | geometry_of) && painted "$geometry"; }  # OWNER TITLE
# A menu command, chosen from the status item's menu.
road_choose() {  # TITLE
  if [ "$road_driven" = 1 ]; then click_menu "$1"; else road_tell "Choose \"$1\" in the menu of Vesprin Server's status item."; fi
}
# A button of one of the application's windows, pressed as a screen reader presses it.
road_press() {  # WINDOW ROLE: NAME
  if [ "$road_driven" = 1 ]; then press_in "$1" "$2"; else road_tell "Click \"${2#*: }\" in the window \"$1\"."; fi
}
road_bounds() {  # OWNER TITLE: "X Y WIDTH HEIGHT" of OWNER's window titled TITLE
  window_named "$1" "$2" | json '(b => [b.X, b.Y, b.Width, b.Height].join(" "))(o.kCGWindowBounds)'
}
road_runs() { in_mac pgrep -f -- "$1" >/dev/null; }  # EXECUTABLE: a process of the Mac runs it
# OWNER's frontmost window closed as a person closes it, with Command-W (on the person's display,
# they are told they may).
road_close() {  # OWNER
  local id
  if [ "$road_driven" = 1 ]; then
    id=$(window_of "$1" | json o.kCGWindowNumber) || fail "no $1 window to close"
    DISPLAY=$display xdotool windowfocus --sync "$id" key ctrl+w
    wait_for "the $1 window to close" 10 window_gone "$id"
  else
    road_tell "You can close the $1 window."
  fi
}

# --- the steps

# The download shown in the Finder (as a browser shows what it downloaded) and opened there with
# a double click.
road_open_downloaded() {
  local selection="finderSelection:/Users/alex/Downloads" x y
  as_alex -- open -R "$road_download" || fail "showing the download in the Finder"
  wait_for "the Finder window with the download selected" 30 has_widget Finder "$selection"
  wait_for "the Finder window to be drawn" 20 window_still Finder
  road_shot downloads Finder
  if [ "$road_driven" = 1 ]; then
    read -r x y <<<"$(widget_centre Finder "$selection")" || fail "no Vesprin Server in the Finder window"
    pointer_to "$x" "$y"
    DISPLAY=$display xdotool click --repeat 2 --delay 120 1
  else
    road_tell "Double-click Vesprin Server in the Finder window of your Downloads folder."
  fi
  road_wait "Vesprin Server to start from Downloads" 30 road_runs "$road_download/Contents/MacOS/Vesprin Server"
  # So that it covers nothing later.
  road_close Finder
}

# It installs itself into /Applications through the administrator's dialog; the copy in Downloads
# opens the installed one and quits.
road_install() {
  road_password install-password "so that Vesprin Server can install itself in Applications"
  road_wait "the installed copy" 60 in_mac test -x "$road_installed/Contents/MacOS/Vesprin Server"
  wait_for "the copy in Downloads to quit" 30 eval '! road_runs "$road_download/Contents/MacOS/Vesprin Server"'
  wait_for "the installed copy to run" 30 road_runs "$road_installed/Contents/MacOS/Vesprin Server"
}

# The approval window, opened at start-up while the supervisor waits for approval: "Open Login
# Items" opens System Settings there; "Allow in the Background" switched on (the password
# again) turns the window to its success; Done closes it.
road_approve() {
  local approval="Allow Vesprin Server" settings_title="Login Items & Extensions" sx sy sw sh
  road_window "the approval window" 40 "$approval" "filler: $approval" "graphic: Vesprin Server" \
    "label: Allow Vesprin Server to run" \
    "label: Vesprin Server runs a background service that keeps this Mac connected to Vesprin and runs agent sessions as separate hidden users. macOS asks you to allow it once." \
    "label: In System Settings › General › Login Items & Extensions, turn on Vesprin Server under “Allow in the Background”, then enter your password if macOS asks." \
    "push button: Later" "push button: Open Login Items"
  [ "$(in_mac macsimctl status "$road_installed" "$road_plist")" = requiresApproval ] ||
    fail "the supervisor does not wait for approval"
  road_press "$approval" "push button: Open Login Items"
  road_wait "System Settings at Login Items" 30 window_titled "System Settings" "$settings_title"
  wait_for "the switch for Vesprin Server in System Settings" 20 eval '[ -n "$(road_switch_line)" ]'
  if [ "$road_driven" = 1 ]; then
    move_window "System Settings" 20 40
    move_window "$road_app" 840 220
  fi
  wait_for "System Settings to be drawn" 20 window_still "System Settings"
  road_shot approval-request "$road_app" "$approval"
  if [ "$road_driven" = 1 ]; then
    # A person's click on the switch, where the screen reader says it is (System Settings acts on
    # a click, not on an accessibility toggle).
    read -r sx sy sw sh <<<"$(accessibility extents "$settings_title" "$(road_switch_line)")" || fail "where the switch is"
    pointer_to $((sx + sw / 2)) $((sy + sh / 2))
    DISPLAY=$display xdotool click 1
  else
    road_tell "In System Settings, switch on Vesprin Server under \"Allow in the Background\"."
  fi
  road_password allow-password "so that System Settings can allow Vesprin Server in the background"
  road_wait "the enabled registration" 30 eval '[ "$(in_mac macsimctl status "$road_installed" "$road_plist")" = enabled ]'
  # At the next tick of the window's watch.
  road_window "the approval window's success" 10 "$approval" "graphic: Vesprin Server" "graphic: Allowed (Allowed)" \
    "label: Vesprin Server is running" "label: You can close System Settings. Next, pair this Mac with Vesprin." \
    "push button: Done"
  ! window_shows "$approval" "push button: Open Login Items" || fail "the request is still shown beside the success"
  wait_for "the approval window to be drawn" 20 window_still "$road_app"
  road_shot approval-success "$road_app" "$approval"
  road_press "$approval" "push button: Done"
  # System Settings stays open where it is: the Full Disk Access window goes beside it later (a
  # fresh one, in the middle of the screen, leaves it no room on either side).
  accessibility gone "$approval" "$(road_limit 10)" || fail "the approval window did not close"
}
# System Settings' switch for Vesprin Server, as a screen reader names it.
road_switch_line() {
  accessibility print "Login Items & Extensions" |
    sed -n 's/^ *\([a-z ]*: Allow Vesprin Server in the Background\)\( \[.*\]\)*$/\1/p' | head -n 1
}

# The account owner's pairing page at URL in a browser, signed in with the owner's password
# (typed there by the browser's driver, or by the person), and the pairing link it gives: the
# link is printed as the browser hands it to the system. With road_browser=display the browser's
# window shows on the display, and the sign-in and pairing pages are photographed there.
# The link goes into `road_link`.
road_pairing_link() {  # URL
  local options=() sign_in out
  if [ "$road_browser" = display ]; then
    next_shot_file "${road_shot_prefix}browser-sign-in"
    sign_in=$shot_file
    next_shot_file "${road_shot_prefix}browser-pairing-page"
    options=(--display "$display" --shots "$sign_in" "$shot_file")
    [ "$road_driven" = 1 ] || options+=(--person)
  fi
  out=$(node "$road_here/app/pairing_page.mjs" "$1" "${options[@]}" <"$road_owner_password_file") ||
    fail "the pairing page in the browser gave no link"
  road_link=$(json o.navigated <<<"$out") || fail "the browser followed no pairing link"
}

# The pairing window, offered by the application itself once the service runs unpaired: "Get a
# pairing code…" has the application open the account's pairing page, which the browser shows;
# its pairing link, opened, fills the window in; Pair (the password again) pairs, Done closes.
road_pair() {  # PAGE_ORIGIN: where the host reaches the hosted service the Mac knows as localhost
  local pairing="Pair this Mac with Vesprin" opened page
  road_window "the pairing window, offered by itself" 60 "$pairing" "label: Pair this Mac with Vesprin" \
    "label: Step 1" "label: Open Vesprin on any device, or click Get a pairing code below." \
    "text: Pairing code (vsp_mac_pair_…) = " "push button: Paste" "push button: Get a pairing code…" \
    "label: Server: localhost" "push button: Change…" "push button: Cancel" "push button: Pair [disabled]"
  # Clear of where the browser's window opens, as a person would move it.
  [ "$road_driven" != 1 ] || [ "$road_browser" != display ] || move_window "$road_app" 20 160
  wait_for "the pairing window to be drawn" 20 window_still "$road_app"
  road_shot pairing-offered "$road_app" "$pairing"
  road_press "$pairing" "push button: Get a pairing code…"
  road_wait "the application to open the pairing page" 20 road_opened_url
  opened=$(road_opened_url)
  [ "$opened" = "http://localhost:47080/app?settings=vesprin-server" ] || fail "the application opened $opened"
  page="$1${opened#http://localhost:47080}"
  [ "$road_driven" = 1 ] || road_tell "The pairing page opens in a browser: sign in with the account owner's password, then click \"Pair this Mac with Vesprin Server\"."
  road_pairing_link "$page"
  # What the person's browser does with it: hands it to the system, which gives it to the
  # application that declares the scheme.
  as_alex -- open "$road_link" || fail "open could not hand the pairing link to the application"
  road_window "the pairing window filled in by the link" 20 "$pairing" \
    "label: Vesprin filled in the pairing code. Click Pair to finish." "push button: Pair"
  [ "$(in_mac pgrep -c -f -- "$road_installed/Contents/MacOS/Vesprin Server")" = 1 ] || fail "the link started a second instance"
  # Drawn before Pair: the dialog holds the application's main thread.
  wait_for "the pairing window to be drawn" 20 window_still "$road_app"
  road_shot pairing-filled-in "$road_app" "$pairing"
  road_press "$pairing" "push button: Pair"
  road_password pair-password "so that Vesprin Server can pair this Mac"
  road_window "the pairing window's confirmation" 60 "$pairing" "graphic: Vesprin Server" "graphic: Paired (Paired)" \
    "label: This Mac is paired" \
    "label: It shows up in Vesprin under Settings › Account within a minute. You can pause it or check its status any time from the Vesprin item in the menu bar." \
    "push button: Done"
  wait_for "the pairing window to be drawn" 20 window_still "$road_app"
  road_shot paired "$road_app" "$pairing"
  road_press "$pairing" "push button: Done"
  accessibility gone "$pairing" "$(road_limit 10)" || fail "the pairing window did not close"
}
# The last web page the application asked the workspace to open.
road_opened_url() { as_alex -- sh -c 'tail -n 1 "$HOME/Library/Logs/macsim-opened-urls.log"' 2>/dev/null | grep .; }

# The Full Disk Access window (shown by the caller's step: offered by itself, or from the menu),
# read as a screen reader reads it; "Open System Settings" opens the Full Disk Access list and
# puts the window beside it; the helper's tile, dragged onto the list (the password again),
# grants the helper; the window turns to its confirmation by itself once the helper reports it.
road_grant_access() {
  local access="Allow Full Disk Access" sx sy sw sh ax ay aw ah tx ty tw th lx ly fx fy step
  local tile="panel: Vesprin Server Helper (Drag Vesprin Server Helper into the Full Disk Access list in System Settings)"
  road_window "the Full Disk Access window" 60 "$access" \
    "filler: Allow Full Disk Access" "label: Allow Full Disk Access" \
    "$tile" "label: Drag into the Full Disk Access list" "graphic: Drag (Drag)" \
    "push button: Show Vesprin Server Helper in Finder" \
    "progress bar: Waiting" "label: Waiting for Full Disk Access…" \
    "push button: Later" "push button: Open System Settings"
  road_shot access-waiting "$road_app" "$access"

  road_press "$access" "push button: Open System Settings"
  road_wait "System Settings at Full Disk Access" 30 window_named "System Settings" "Full Disk Access"
  wait_for "the window beside System Settings" 10 road_access_beside
  read -r sx sy sw sh <<<"$(road_bounds "System Settings" "Full Disk Access")"
  read -r ax ay aw ah <<<"$(road_bounds "$road_app" "$access")"
  echo "  System Settings at $sx,$sy (${sw}x$sh); the Full Disk Access window at $ax,$ay (${aw}x$ah)"
  [ "$(window_named "$road_app" "$access" | json 'String(o.kCGWindowLayer)')" = 3 ] ||
    fail "the Full Disk Access window is not at the floating level"
  wait_for "System Settings to be drawn" 20 window_still "System Settings"
  screenshot "${road_shot_prefix}access-beside-system-settings"

  if [ "$road_driven" = 1 ]; then
    # The tile, dragged onto the list at a hand's pace, with a picture on the way.
    read -r tx ty tw th <<<"$(accessibility extents "$access" "$tile")" || fail "no tile on screen"
    wait_for "the Full Disk Access list" 20 has_widget "System Settings" fullDiskAccessList
    read -r lx ly <<<"$(widget_centre "System Settings" fullDiskAccessList)"
    fx=$((tx + tw / 3)) fy=$((ty + th / 2))
    pointer_to "$fx" "$fy"
    DISPLAY=$display xdotool mousedown 1
    for step in $(seq 1 12); do
      pointer_to $((fx + (lx - fx) * step / 12)) $((fy + (ly - fy) * step / 12))
      sleep 0.05
      [ "$step" = 8 ] && screenshot "${road_shot_prefix}access-dragging"
    done
    sleep 0.3
    DISPLAY=$display xdotool mouseup 1
  else
    road_tell "Drag the Vesprin Server Helper tile from the window onto System Settings' Full Disk Access list."
  fi
  road_password access-password "so that System Settings can give Vesprin Server Helper Full Disk Access"
  road_wait "the helper's grant" 30 eval 'in_mac macsimctl list-fda | cut -f1 | grep -qxF "$road_helper"'

  # The helper's next run reports the access; the window turns by itself, and never back.
  road_window "the Full Disk Access window's confirmation" 60 "$access" "graphic: Granted (Granted)" \
    "label: Full Disk Access is on" "push button: Done"
  windows_lack 1 "$access" "label: Waiting for Full Disk Access…" "$tile" || fail "the request content is still there"
  road_shot access-granted "$road_app" "$access"
  road_press "$access" "push button: Done"
  accessibility gone "$access" "$(road_limit 10)" || fail "the Full Disk Access window is still open after Done"
  road_close "System Settings"
}
# The Full Disk Access window beside System Settings' window, the tops level.
road_access_beside() {
  local sx sy sw sh ax ay aw ah
  read -r sx sy sw sh <<<"$(road_bounds "System Settings" "Full Disk Access")" || return 1
  read -r ax ay aw ah <<<"$(road_bounds "$road_app" "Allow Full Disk Access")" || return 1
  [ "$ay" = "$sy" ] && { [ "$ax" = $((sx + sw + 12)) ] || [ "$ax" = $((sx - aw - 12)) ]; }
}

# Pause, then resume, from the menu, each through the administrator's dialog.
road_pause_and_resume() {
  road_choose "Pause Vesprin Server"
  road_password pause-password "so that Vesprin Server can pause"
  road_wait "the paused file" 30 in_mac test -e "$road_app_dir/paused"
  wait_menu 30 'disabled|Paused: Computers on this Mac are not offered' 'enabled|Resume Vesprin Server'
  road_paused_shown
  road_choose "Resume Vesprin Server"
  road_password resume-password "so that Vesprin Server can resume"
  road_wait "the paused file to go" 30 eval '! in_mac test -e "$road_app_dir/paused"'
  wait_menu 30 'enabled|Pause Vesprin Server'
}
# What the caller shows of the paused state (the demo: the menu); nothing by default.
road_paused_shown() { :; }

# The isolation checks from the menu ("Run isolation checks now…"): the confirmation, Run checks,
# the password, and the result alert with RESULT and INFORMATIVE, dismissed with OK.
road_run_checks() {  # RESULT INFORMATIVE SHOT
  road_choose "Run isolation checks now…"
  road_window "the confirmation of the checks" 20 "$road_app" "label: Check that sessions on this Mac are isolated?" \
    "push button: Run checks" "push button: Cancel"
  road_shot checks-confirmation "$road_app"
  road_press "$road_app" "push button: Run checks"
  road_password "$3-password" "so that Vesprin Server can run the isolation checks"
  road_window "the checks' result" 120 "$road_app" "label: $1" "label: $2"
  road_shot "$3" "$road_app"
  road_press "$road_app" "push button: OK"
  windows_lack "$(road_limit 10)" "$road_app" "label: $1" || fail "the result alert did not close"
}

# "Uninstall Vesprin Server…": the confirmation, Uninstall, the progress panel; the caller goes
# on from the administrator's dialog the tool's run asks for.
road_uninstall() {
  road_choose "Uninstall Vesprin Server…"
  road_window "the uninstall confirmation" 20 "$road_app" "label: Uninstall Vesprin Server?" \
    "label: This removes the Mac from your Vesprin account, stops its sessions and removes Vesprin Server. Sphere checkouts stay in /Library/Application Support/Vesprin Server/spheres." \
    "push button: Uninstall" "push button: Cancel"
  road_shot uninstall-confirmation "$road_app"
  road_press "$road_app" "push button: Uninstall"
  road_window "the progress panel" 20 "$road_app" "filler: Vesprin Server" "progress bar: In progress" \
    "label: Uninstalling Vesprin Server…" "label: Stopping sessions and removing their users. This can take a few minutes."
}
# Once uninstall is through: the application has quit, its bundle is in the Trash, and the copy
# in Downloads stays.
road_uninstalled() {
  road_wait "the application to quit" 180 eval '! road_runs "Vesprin Server.app/Contents/MacOS/Vesprin Server"'
  in_mac test -d "/Users/alex/.Trash/Vesprin Server.app" || fail "the bundle is not in the Trash"
  in_mac test -d "$road_download" || fail "the downloaded copy is gone"
}

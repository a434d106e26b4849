#!/bin/bash
# The application updating itself in a fresh simulated Mac: the build's bundle (version N) in
# /Applications, run by alex on an X display with a tray, a session bus and an accessibility
# bus; the hosted service serves the update feed. The menu is read and clicked over D-Bus, the
# update framework's window read and its buttons pressed over the accessibility bus, as a
# screen reader would.
#
#   update_e2e.sh BUILD_DIR SCENARIO UPDATE_TOOL UPDATE_KEY
#     install    the build's feed offers N+1: offered by the check soon after start, installed
#                at once once the person chose "Install Update", relaunched; the running
#                instance is N+1 (its own "Check for Updates…" says so); screenshots of the offer,
#                of that answer and of the menu after the update
#     channels   a feed whose N+1 is on the beta channel: the person's check finds nothing for
#                a release without a channel; the same build with the channel "beta" in its
#                release file is offered N+1
#     refusals   N+1 with an Ed25519 signature of another key, then N+1 sealed by another team:
#                each is downloaded, refused in words, and changes nothing
#
# Exit 0 passed, 1 failed, 77 skipped (with the reason on standard output).
set -uo pipefail

# shellcheck source=SCRIPTDIR/../../../macsim/shell/macsim.sh
. "$(dirname "$0")/../../../macsim/shell/macsim.sh"
# shellcheck source=SCRIPTDIR/../our_programs.sh
. "$(dirname "$0")/../our_programs.sh"
build=${1:?usage: update_e2e.sh BUILD_DIR SCENARIO UPDATE_TOOL UPDATE_KEY}
scenario=${2:?}
update_tool=${3:?}
update_key=${4:?}
case $scenario in
  install | channels | refusals) ;;
  *) echo "unknown scenario $scenario"; exit 1 ;;
esac
macsim_init "$build/macsim/macsim" "update-$scenario"
bundle="$build/bundle/Vesprin Server.app"
updates=/usr/share/macsim/hosted-service/updates
need_in_image usr/libexec/macsim/launchd usr/libexec/macsim/hosted-service usr/bin/macsimctl usr/bin/codesign \
  usr/bin/macsim-windowlist usr/bin/macsim-menubar usr/bin/macsim-accessibility usr/libexec/macsim/menubar-tray \
  "${updates#/}/appcast.json"
[ -x "$bundle/Contents/MacOS/Vesprin Server" ] || skip "the bundle has no application"
[ -r "$update_key" ] || skip "the build has no update key"
need_commands Xvfb trayer xdotool import convert dbus-daemon node
[ -x /usr/libexec/at-spi-bus-launcher ] || skip "at-spi2-core is not installed (scripts/setup)"
macsim_sandbox
shots="$build/e2e-screenshots"
mkdir -p "$shots"

app_dir="/Library/Application Support/Vesprin Server"
installed="/Applications/Vesprin Server.app"
executable="$installed/Contents/MacOS/Vesprin Server"
plist=com.vesprin.server.supervisor.plist
offer_window="Vesprin Server Software Update"
codesign="$image/usr/bin/codesign"
signing_key="$build/macsim/signing/signing.key"
nbsp=$(printf '\302\240')

on_failure() {
  show_log "application" 30 "$work/app.log"
  show_log "hosted service" 10 "$root/private/var/log/macsim-hosted-service.log"
  show_log "root service" 20 "$launchd_log"
  [ -n "$display" ] && import -display "$display" -window root "$shots/update-$scenario-failure.png" 2>/dev/null &&
    echo "screenshot: $shots/update-$scenario-failure.png"
}

plist_string() {  # PLIST KEY: the string under KEY
  sed -n "/<key>$2<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;q}" "$1"
}
version_of() {  # BUNDLE (a host path): "VERSION (BUILD)" as the update window writes it
  echo "$(plist_string "$1/Contents/Info.plist" CFBundleShortVersionString)$nbsp($(plist_string "$1/Contents/Info.plist" CFBundleVersion))"
}
feed="$image$updates/appcast.json"
current=$(version_of "$bundle")
newer="$(json_field "$feed" 'o.items[0].version')$nbsp($(json_field "$feed" 'o.items[0].build'))"
[ -n "$newer" ] || skip "the build's feed offers nothing"

# --- the feed

# The build's newer bundle, unpacked from the build's feed into $work/newer.
unpack_newer() {
  mkdir -p "$work/newer"
  tar -xzf "$image$updates/$(json_field "$feed" 'o.items[0].url')" -C "$work/newer" || fail "unpacking the newer build"
  newer_app="$work/newer/Vesprin Server.app"
  [ -d "$newer_app" ] || fail "the build's archive holds no Vesprin Server.app"
}

# A feed in $work/NAME of one entry for BUNDLE, packed and signed with KEY (the tool's options
# after them).
make_feed() {  # NAME BUNDLE KEY [OPTION…]
  local name=$1 app=$2 key=$3
  shift 3
  mkdir -p "$work/$name"
  "$update_tool" archive --bundle "$app" --key "$key" --feed "$work/$name/appcast.json" --name "$name.tar.gz" \
    --minimum-system-version 13.0 "$@" >/dev/null || fail "making the $name feed"
}

# The hosted service serves the feed in $work/NAME from now on: its archive first, then the
# feed moved over the old one (a dot file is never served while it is written).
serve_feed() {  # NAME
  local file
  for file in "$1.tar.gz" appcast.json; do
    in_mac sh -c 'umask 022; cat > "$1/.$2.new" && mv "$1/.$2.new" "$1/$2"' sh "$updates" "$file" <"$work/$1/$file" ||
      fail "serving $1/$file"
  done
}

# --- the simulated Mac

# A fresh Mac with APP in /Applications, its supervisor registered, approved and held (so the
# service never runs: the test writes the status), and the console's session with an
# accessibility bus.
boot_mac() {  # APP
  "$macsim" create "$dir" --app "$1" >/dev/null || fail "macsim create"
  start_display || fail "the X display did not start: $(cat "$work/xvfb.log")"
  start_tray
  "$macsim" start "$dir" || fail "macsim start"
  in_mac sh -c "mkdir -p '$app_dir' && : > '$app_dir/hold'" || fail "writing the hold file"
  in_mac macsimctl register "$installed" $plist >/dev/null || fail "macsimctl register"
  in_mac macsimctl approve "$installed" $plist >/dev/null || fail "macsimctl approve"
  echo '{"paired":true,"state":"online","paused":false,"version":"1.0.0","fullDiskAccess":true,"updatedAt":"2025-06-01T12:00:00Z"}' |
    in_mac_write "$app_dir/status.json" || fail "writing the status"
  share_display
  start_session --tray --accessibility
  wait_for "the accessibility bus" 20 accessibility print
}

app_pid() { in_mac pgrep -f -x -- "$executable"; }
# The application as alex starts it from /Applications, exposing its windows to screen readers.
start_app() {
  background "$work/app.log" as_alex -- "$executable"
  wait_for "the application" 30 app_pid
  pid=$(app_pid)
  wait_menu 30 "enabled|Check for Updates…"
}

window() { accessibility "$@"; }
window_shows() {  # TITLE SECONDS LINE…
  window wait "$@" || fail "the window \"$1\" does not show what it should"
}
# The update window as a person presses its button.
press() {  # BUTTON
  window press "$offer_window" 10 "push button: $1" || fail "pressing \"$1\""
}
# The person's own check, from the menu.
check_for_updates() {
  menubar click "Check for Updates…" || fail "clicking Check for Updates…"
}

# Everything in /Applications (names, modes, owners, contents) as one digest.
bundle_digest() {
  in_mac sh -c 'cd /Applications && find . -printf "%p %m %u\n" | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum' | sha256sum
}

# A screenshot of the window titled TITLE (the whole screen when the window list lacks it).
shoot_window() {  # NAME TITLE
  local file="$shots/update-$1.png" bounds
  wait_for "the window \"$2\" to be drawn" 20 window_still "Vesprin Server"
  import -display "$display" -window root "$work/$1.png" || fail "screenshot $1"
  bounds=$(windows | json '(w => w && `${w.kCGWindowBounds.Width + 24}x${w.kCGWindowBounds.Height + 24}+${Math.max(0, w.kCGWindowBounds.X - 12)}+${Math.max(0, w.kCGWindowBounds.Y - 12)}`)(o.find(w => w.kCGWindowName === a[0]))' "$2") ||
    bounds=""
  if [ -n "$bounds" ]; then
    convert "$work/$1.png" -crop "$bounds" +repage "$file" || fail "cropping $1"
  else
    cp "$work/$1.png" "$file"
  fi
  echo "screenshot: $file"
}
# The menu opened from the tray: the bottom right corner of the screen, without the empty
# screen around the menu.
shoot_menu() {  # NAME
  shoot_open_menu "update-$1-screen" "Vesprin Server"
  local full="$shots/update-$1-screen.png"
  convert "$full" -gravity SouthEast -crop 640x560+0+0 +repage -trim +repage -bordercolor black -border 8 \
    "$shots/update-$1.png" && rm -f "$full"
  echo "screenshot: $shots/update-$1.png"
}

# --- the scenarios

if [ "$scenario" = install ]; then
  boot_mac "$bundle"
  before=$(bundle_digest)
  start_app
  # The check soon after start offers N+1, without the person asking.
  window_shows "$offer_window" 60 "label: A new version is available" \
    "label: Version $newer of Vesprin Server is available. This Mac has $current. Would you like to install it now?" \
    "push button: Install Update" "push button: Remind Me Later" "push button: Skip This Version"
  shoot_window offer "$offer_window"
  press "Install Update"

  # Downloaded, checked, installed at once and relaunched: a new process, from the same place.
  wait_for "the old instance to end" 120 bash -c "! '$macsim' run '$dir' -- kill -0 $pid 2>/dev/null"
  wait_for "the new instance" 60 app_pid
  relaunched=$(app_pid)
  [ "$relaunched" != "$pid" ] || fail "the application was not relaunched"
  [ "$(in_mac readlink "/proc/$relaunched/exe")" = "$executable" ] || fail "the new instance does not run from $installed"
  [ "$(version_of "$root$installed")" = "$newer" ] || fail "the installed bundle is $(version_of "$root$installed"), not $newer"
  [ "$(bundle_digest)" != "$before" ] || fail "the bundle did not change"
  in_mac codesign --verify --deep --strict "$installed" || fail "the installed update's seal does not verify"
  [ "$(in_mac ls -A /Applications)" = "Vesprin Server.app" ] || fail "something was left beside the bundle: $(in_mac ls -A /Applications)"
  [ "$(in_mac stat -c %U "$installed")" = alex ] || fail "the updated bundle is not alex's"

  # The running instance knows itself as N+1.
  wait_menu 30 "enabled|Check for Updates…" "disabled|Online: this Mac can run your sphere Computers"
  check_for_updates
  window_shows "$offer_window" 30 "label: You're up to date" "label: Vesprin Server $newer is the newest version available." \
    "push button: OK"
  shoot_window up-to-date-after-update "$offer_window"
  press OK
  window gone "$offer_window" 10 || fail "the update window stayed"
  shoot_menu menu-after-update
  # What the application, its daemons and the payload ran: all of it where macOS has it.
  programs_as_on_macos "${our_places[@]}"
  echo "PASS (update install)"
  exit 0
fi

if [ "$scenario" = channels ]; then
  unpack_newer
  make_feed beta "$newer_app" "$update_key" --channel beta
  # The build's bundle with the channel "beta" in its release file, sealed again as the build
  # seals it.
  team=$("$codesign" -dv "$bundle" 2>&1 | sed -n 's/^TeamIdentifier=//p')
  [ -n "$team" ] && [ "$team" != "not set" ] || skip "the built bundle carries no team"
  mkdir -p "$work/beta-app"
  cp -a "$bundle" "$work/beta-app/" || fail "copying the bundle"
  beta_app="$work/beta-app/Vesprin Server.app"
  release="$beta_app/Contents/Resources/payload/release.json"
  node -e 'const fs = require("fs"), o = JSON.parse(fs.readFileSync(process.argv[1], "utf8")); o.channel = "beta";
    fs.writeFileSync(process.argv[1], JSON.stringify(o) + "\n")' "$release" || fail "giving the release the beta channel"
  "$codesign" --force --sign "$signing_key" --identifier com.vesprin.server --team "$team" "$beta_app" >/dev/null ||
    fail "sealing the beta build"

  boot_mac "$bundle"
  serve_feed beta
  start_app
  # No channel in the release: the person's own check finds nothing newer.
  check_for_updates
  window_shows "$offer_window" 60 "label: You're up to date" "label: Vesprin Server $current is the newest version available."
  shoot_window beta-ignored "$offer_window"
  press OK
  menubar click "Quit menu" || fail "clicking Quit"
  wait_for "the application to quit" 20 bash -c "! '$macsim' run '$dir' -- kill -0 $pid 2>/dev/null"

  # The beta build in its place, as alex would put it there: offered N+1 by the check soon
  # after start.
  as_alex -- rm -rf "$installed" || fail "removing the bundle"
  tar -C "$work/beta-app" -cf - "Vesprin Server.app" | as_alex -- tar -C /Applications -xpf - || fail "installing the beta build"
  start_app
  window_shows "$offer_window" 60 "label: A new version is available" \
    "label: Version $newer of Vesprin Server is available. This Mac has $current. Would you like to install it now?"
  shoot_window beta-offer "$offer_window"
  press "Remind Me Later"
  window gone "$offer_window" 10 || fail "the offer stayed"
  [ "$(version_of "$root$installed")" = "$current" ] || fail "the bundle changed"
  # What the application, its daemons and the payload ran: all of it where macOS has it.
  programs_as_on_macos "${our_places[@]}"
  echo "PASS (update channels)"
  exit 0
fi

# refusals
unpack_newer
"$update_tool" generate-key "$work/other-update-key" >/dev/null || fail "another update key"
make_feed forged "$newer_app" "$work/other-update-key/update.key"
# N+1 sealed by another team, every piece of it, with a key this Mac trusts: only the team
# tells it from the build's.
other_app="$work/other-team/Vesprin Server.app"
mkdir -p "$work/other-team" && cp -a "$newer_app" "$other_app" || fail "copying the newer build"
for part in "Contents/Resources/payload/Vesprin Server Helper.app:com.vesprin.server.helper" \
  "Contents/MacOS/VesprinServerSupervisor:com.vesprin.server.supervisor" ":com.vesprin.server"; do
  "$codesign" --force --sign "$signing_key" --identifier "${part#*:}" --team OTHERTEAM9 "$other_app/${part%%:*}" >/dev/null ||
    fail "sealing ${part%%:*} for another team"
done
make_feed other-team "$other_app" "$update_key"

boot_mac "$bundle"
serve_feed forged
before=$(bundle_digest)
start_app
window_shows "$offer_window" 60 "label: A new version is available"
press "Install Update"
window_shows "$offer_window" 120 "label: The update couldn’t be installed" \
  "label: The update isn’t signed with this application’s update key." "push button: OK"
shoot_window refused-signature "$offer_window"
press OK
[ "$(bundle_digest)" = "$before" ] || fail "the forged update changed the bundle"
[ "$(app_pid)" = "$pid" ] || fail "the application did not go on running"

serve_feed other-team
check_for_updates
window_shows "$offer_window" 60 "label: A new version is available"
press "Install Update"
window_shows "$offer_window" 120 "label: The update couldn’t be installed" "push button: OK"
window print "$offer_window" | grep -q "^ *label: The update’s code signature isn’t valid for this application: " ||
  fail "the refusal does not name the code signature: $(window print "$offer_window")"
shoot_window refused-other-team "$offer_window"
press OK
[ "$(bundle_digest)" = "$before" ] || fail "the other team's update changed the bundle"
[ "$(app_pid)" = "$pid" ] || fail "the application did not go on running"
[ "$(version_of "$root$installed")" = "$current" ] || fail "the installed bundle is no longer $current"
# What the application, its daemons and the payload ran: all of it where macOS has it.
programs_as_on_macos "${our_places[@]}"
echo "PASS (update refusals)"
exit 0

#!/bin/bash
# End-to-end scenarios of the supervisor, the helper and the service payload in a fresh
# simulated Mac, with the built bundle in /Applications and no menu-bar application: the
# registration is made and approved through the root service's own commands.
#
#   service_e2e.sh BUILD_DIR SCENARIO
#
# SCENARIO: install | signature | unverified | otherteam | unsigned | hold | helper | tool | update
#
# The script never writes into places of the simulated Mac that its users can write (its /tmp,
# the bundle in /Applications, home directories): a link a user planted there would lead a
# write from the host onto a host file. It writes there as the user through `macsim run`, and
# from the host only into places of root's.
#
# Exit 0 passed, 1 failed, 77 skipped (with the reason on standard output).
set -uo pipefail

# shellcheck source=SCRIPTDIR/../../macsim/shell/macsim.sh
. "$(dirname "$0")/../../macsim/shell/macsim.sh"
# shellcheck source=SCRIPTDIR/our_programs.sh
. "$(dirname "$0")/our_programs.sh"
build=${1:?usage: service_e2e.sh BUILD_DIR SCENARIO}
scenario=${2:?usage: service_e2e.sh BUILD_DIR SCENARIO}
macsim_init "$build/macsim/macsim" "$scenario"
bundle="$build/bundle/Vesprin Server.app"
need_in_image usr/libexec/macsim/launchd usr/bin/macsimctl bin/launchctl usr/bin/dscl usr/bin/ditto usr/bin/codesign
[ -x "$bundle/Contents/MacOS/VesprinServerSupervisor" ] || skip "the bundle has no supervisor"
[ -x "$bundle/Contents/Resources/payload/Vesprin Server Helper.app/Contents/MacOS/VesprinServerHelper" ] ||
  skip "the bundle has no helper"
macsim_sandbox

app_path="/Applications/Vesprin Server.app"
app_dir="$root/Library/Application Support/Vesprin Server"
helper_bundle="/Library/Application Support/Vesprin Server/Vesprin Server Helper.app"
log="$root/Library/Logs/Vesprin Server/supervisor.log"
plist=com.vesprin.server.supervisor.plist
release=$(cat "$bundle/Contents/Resources/payload/release.json")
version=$(node -e 'process.stdout.write(JSON.parse(process.argv[1]).version)' "$release")
build_number=$(node -e 'process.stdout.write(JSON.parse(process.argv[1]).build)' "$release")
key="$version+$build_number"

codesign="$image/usr/bin/codesign"
build_key="$build/macsim/signing/signing.key"

on_failure() {
  show_log "supervisor log" 60 "$log"
  show_log "root service log" 40 "$launchd_log"
}

spool() {  # NAME CONTENT: a trigger for the service daemon, root-only like the spool itself
  printf '%s\n' "$2" | in_mac_write "/Library/Application Support/Vesprin Server/spool/$1" 0600
}

# Whole lines of the supervisor log, matched exactly.
logged() {
  grep -Fxq -- "$1" "$log" 2>/dev/null
}
line_number() {
  grep -Fxn -- "$1" "$log" | head -n 1 | cut -d: -f1
}
count_lines() {
  grep -Fxc -- "$1" "$log" 2>/dev/null
}
started_at_least() {  # N: the service daemon has started N times
  [ "$(count_lines "$started_line")" -ge "$1" ]
}
fresh_status() {  # the status file was rewritten after the given time stamp
  local at
  at=$(json_field "$app_dir/status.json" o.updatedAt) || return 1
  [[ "$at" > "$1" ]]
}
mode_of() {  # HOST-PATH below $root: its mode and owner as the simulated Mac sees them
  in_mac stat -c '%a %u' "${1#"$root"}"
}
in_passwd() {
  grep -q "^$1:" "$root/private/etc/passwd"
}
not_in_passwd() {
  ! in_passwd "$1"
}
not_exists() {
  [ ! -e "$1" ]
}
not() {
  ! "$@"
}
job_running() {  # SERVICE-TARGET
  in_mac /bin/launchctl print "$1" 2>/dev/null | grep -q $'^\tstate = running$'
}

installing_line="{\"build\":\"$key\",\"event\":\"installing\",\"from\":\"\\/Applications\\/Vesprin Server.app\",\"source\":\"launcher\"}"
installed_line="{\"build\":\"$build_number\",\"event\":\"installed\",\"source\":\"launcher\",\"version\":\"$version\"}"
started_line="{\"app\":\"\\/Applications\\/Vesprin Server.app\",\"event\":\"service_started\",\"source\":\"service\",\"version\":\"$version\"}"

# A fresh Mac with BUNDLE (default: the build's) in /Applications and the supervisor
# registered and approved. Public keys given after the bundle become trusted anchors, as
# further certificate authorities would be.
start_mac() {
  local app=${1:-$bundle}
  shift || true
  # The hosted account's owner password, given as a person gives it, in a file of their own.
  (umask 077 && head -c 18 /dev/urandom | base64 > "$work/owner-password") || fail "an owner password"
  "$macsim" create "$dir" --app "$app" --owner-password-file "$work/owner-password" >/dev/null || fail "macsim create"
  local anchor
  for anchor in "$@"; do
    install -m 0644 "$anchor" "$root/private/var/db/macsim/codesign-anchors/" || fail "anchor $anchor"
  done
  "$macsim" start "$dir" || fail "macsim start"
  in_mac macsimctl register "$app_path" "$plist" >/dev/null || fail "macsimctl register"
  in_mac macsimctl approve "$app_path" "$plist" >/dev/null || fail "macsimctl approve"
}

# start_mac, then waits until the service daemon has written its status.
boot() {
  start_mac "$@"
  wait_for "the installation" 60 logged "$installed_line"
  wait_for "the service daemon" 60 logged "$started_line"
  wait_for "status.json" 30 test -s "$app_dir/status.json"
}

# The build's bundle with its supervisor signed anew by `codesign ARGS…` (or its signature
# removed with "unsigned"), then the bundle sealed again as the build seals it; in $variant.
make_variant() {
  variant="$work/variant/Vesprin Server.app"
  mkdir -p "$work/variant" && cp -a "$bundle" "$variant" || fail "copy the bundle"
  local supervisor="$variant/Contents/MacOS/VesprinServerSupervisor"
  if [ "$1" = unsigned ]; then
    # A program swapped in without a signature: the bundle's seal no longer holds either.
    "$codesign" --remove-signature "$supervisor" || fail "remove the supervisor's signature"
    return
  fi
  "$codesign" --force "$@" --identifier com.vesprin.server.supervisor "$supervisor" ||
    fail "sign the variant's supervisor"
  "$codesign" --force --sign "$build_key" --identifier com.vesprin.server --team "$team" "$variant" ||
    fail "seal the variant bundle"
}

team=$("$codesign" -dv "$bundle" 2>&1 | sed -n 's/^TeamIdentifier=//p')
[ -n "$team" ] && [ "$team" != "not set" ] || skip "the built bundle carries no team"

# Ends the service daemon (it runs as the supervisor's job); launchd starts the supervisor again.
restart_service() {
  local pid
  pid=$(tr -d '\n' < "$app_dir/daemon.pid")
  [[ "$pid" =~ ^[0-9]+$ ]] || fail "no daemon pid"
  in_mac kill "$pid" || fail "kill $pid"
}

scenario_install() {
  boot
  # The bundle stays alex's, as the application leaves it; the supervisor stages a root copy.
  [ "$(in_mac stat -c %u "$app_path/Contents/Info.plist")" = 501 ] || fail "the bundle is not alex's"
  local a b
  a=$(line_number "$installing_line")
  b=$(line_number "$installed_line")
  [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ] || fail "installing is not logged before installed"
  field_is "$app_dir/installed.json" 'o.version + "+" + o.build' "$key" || fail "installed.json: $(cat "$app_dir/installed.json")"
  [ "$(mode_of "$app_dir/installed.json")" = "644 0" ] || fail "installed.json mode"
  [ -x "$app_dir/runtime/node" ] || fail "runtime/node is not executable"
  [ -f "$app_dir/cloud-runner/mac-supervisor-daemon.mjs" ] || fail "no daemon script"
  cmp -s "$app_dir/release.json" "$bundle/Contents/Resources/payload/release.json" || fail "installed release.json differs"
  [ -x "$root$helper_bundle/Contents/MacOS/VesprinServerHelper" ] || fail "no helper bundle"
  [ "$(mode_of "$root/Library/LaunchDaemons/com.vesprin.server.helper.plist")" = "644 0" ] || fail "helper job plist"
  [ "$(mode_of "$root/private/var/run/vesprin-server/helper")" = "700 0" ] || fail "helper queue directory"
  # The staged copy was verified against the supervisor's team, not installed unverified.
  ! grep -q '"event":"install_unverified"' "$log" || fail "installed without verification"
  # launchd does not look at /Library/LaunchDaemons by itself: the helper's job is there
  # because the install script bootstrapped it, and the helper first ran after that.
  local helper_job
  helper_job=$(in_mac launchctl print system/com.vesprin.server.helper) || fail "the helper's job is not loaded"
  grep -qx $'\tpath = /Library/LaunchDaemons/com.vesprin.server.helper.plist' <<< "$helper_job" ||
    fail "the helper's job: $helper_job"
  local loaded
  loaded=$(grep -n "system/com.vesprin.server.helper bootstrapped from /Library/LaunchDaemons/com.vesprin.server.helper.plist by uid 0" \
    "$launchd_log" | head -n 1 | cut -d: -f1)
  [ -n "$loaded" ] || fail "the install script did not bootstrap the helper's job"
  ! grep -q "system/com.vesprin.server.helper loaded from" "$launchd_log" ||
    fail "launchd loaded the helper's job by itself"
  wait_for "the helper's first run" 60 test -s "$app_dir/helper-status.json"
  local first_run
  first_run=$(grep -n "system/com.vesprin.server.helper started" "$launchd_log" | head -n 1 | cut -d: -f1)
  [ -n "$first_run" ] && [ "$first_run" -gt "$loaded" ] || fail "the helper ran before its job was bootstrapped"
  in_mac test -x /usr/local/bin/vesprin-server || fail "no tool"
  [ ! -e "$app_dir/.incoming" ] || fail "the staging area is left behind"
  # The isolation check ran before the daemon: the helper has not reported yet.
  field_is "$app_dir/auto-qualify.json" 'o.ok + " " + o.reason' "false helper_not_ready" ||
    fail "auto-qualify.json: $(cat "$app_dir/auto-qualify.json")"
  field_is "$app_dir/status.json" 'JSON.stringify([o.paired, o.state, o.paused, o.version, o.qualification])' \
    "[false,\"unpaired\",false,\"$version\",{\"qualified\":false,\"reason\":\"helper_not_ready\"}]" ||
    fail "status.json: $(cat "$app_dir/status.json")"
  [ "$(mode_of "$app_dir/config.json")" = "600 0" ] || fail "config.json mode"
  # The supervisor became the daemon: same process and launchd job, exactly the command line
  # and environment it is given.
  local pid job
  pid=$(tr -d '\n' < "$app_dir/daemon.pid")
  job=$(in_mac launchctl print system/com.vesprin.server.supervisor) || fail "launchctl print"
  grep -qx $'\tpid = '"$pid" <<< "$job" || fail "the daemon (pid $pid) is not the supervisor's job: $job"
  grep -qx $'\truns = 1' <<< "$job" || fail "the job was started more than once: $job"
  local a="/Library/Application Support/Vesprin Server"
  [ "$(in_mac cat "/proc/$pid/cmdline" | tr '\0' '|')" = \
    "$a/runtime/node|$a/cloud-runner/mac-supervisor-daemon.mjs|daemon|$a/config.json|" ] || fail "daemon command line"
  [ "$(in_mac cat "/proc/$pid/environ" | tr '\0' '|')" = "PATH=/usr/bin:/bin:/usr/sbin:/sbin|VESPRIN_SERVER_APP=$app_path|" ] ||
    fail "daemon environment"
  # The status file stays current.
  local at
  at=$(json_field "$app_dir/status.json" o.updatedAt)
  wait_for "a rewritten status" 30 fresh_status "$at"
}

scenario_signature() {
  boot
  # A changed payload file in the bundle (a new build number) fails the signature check.
  as_alex -- sed -i "s/\"build\":\"$build_number\"/\"build\":\"$((build_number + 1))\"/" \
    "$app_path/Contents/Resources/payload/release.json" || fail "change the bundle as its owner"
  local new_key="$version+$((build_number + 1))"
  restart_service
  wait_for "the new installation attempt" 60 logged \
    "{\"build\":\"$new_key\",\"event\":\"installing\",\"from\":\"\\/Applications\\/Vesprin Server.app\",\"source\":\"launcher\"}"
  wait_for "the previous build" 60 logged "{\"build\":\"$key\",\"event\":\"running_previous_build\",\"source\":\"launcher\"}"
  grep -q '^{"detail":.*"event":"install_failed","reason":"signature_invalid","source":"launcher"}$' "$log" ||
    fail "no signature_invalid line"
  wait_for "the previous build's daemon" 60 started_at_least 2
  field_is "$app_dir/installed.json" 'o.version + "+" + o.build' "$key" || fail "installed.json changed"
  [ ! -e "$app_dir/.incoming" ] || fail "the staging area is left behind"
}

scenario_unverified() {
  # A supervisor signed without a team installs, but without a signature check.
  make_variant --sign "$build_key"
  boot "$variant"
  logged '{"event":"install_unverified","reason":"unsigned_build","source":"launcher"}' ||
    fail "no install_unverified line"
  local a b
  a=$(line_number '{"event":"install_unverified","reason":"unsigned_build","source":"launcher"}')
  b=$(line_number "$installed_line")
  [ "$a" -lt "$b" ] || fail "install_unverified is not logged before installed"
}

scenario_otherteam() {
  # A supervisor signed by another team, under a trusted authority: the bundle, sealed by
  # ours, does not satisfy the requirement built from the supervisor's team.
  mkdir -m 0700 "$work/other-key" && "$codesign" --generate-key "$work/other-key" || fail "second key"
  make_variant --sign "$work/other-key/signing.key" --team OTHERTEAM1
  start_mac "$variant" "$work/other-key/signing.pub"
  wait_for "the refused installation" 60 grep -q '"event":"install_failed","reason":"signature_invalid"' "$log"
  grep '"event":"install_failed","reason":"signature_invalid"' "$log" |
    grep -q '^{"detail":"test-requirement: code failed to satisfy specified code requirement(s)' ||
    fail "signature_invalid does not say why"
  [ ! -e "$app_dir/installed.json" ] || fail "installed.json written"
  ! logged "$started_line" || fail "the service daemon started"
  # The staging area goes as the installation returns, just after its last log line.
  wait_for "the staging area's removal" 10 test ! -e "$app_dir/.incoming"
}

scenario_unsigned() {
  # A supervisor program without a signature never runs: the root service checks the program
  # file's own signature at every launch and refuses it.
  make_variant unsigned
  start_mac "$variant"
  wait_for "the refused launch" 30 grep -q 'system/com.vesprin.server.supervisor: not started: ' "$launchd_log"
  # Nothing to wait for but time: past the job's throttle interval launchd has tried again.
  sleep 11
  [ ! -e "$log" ] || fail "the unsigned supervisor ran"
}

scenario_hold() {
  boot
  spool session-hold.json '{"seconds":30}'
  wait_for "the session's hold file" 30 test -s "$app_dir/hold"
  local holder
  holder=$(tr -d '\n' < "$app_dir/hold")
  restart_service
  wait_for "the held start" 60 logged '{"event":"held","source":"launcher"}'
  [ -f "$app_dir/held" ] || fail "no held marker while held"
  # The marker names the waiting supervisor, which is the job launchd runs now.
  local job
  job=$(in_mac launchctl print system/com.vesprin.server.supervisor) || fail "launchctl print"
  grep -qx $'\tpid = '"$(tr -d '\n' < "$app_dir/held")" <<< "$job" || fail "the held marker names no waiting supervisor"
  in_mac kill -0 "$holder" || fail "the holder ended too early for the test"
  [ "$(count_lines "$started_line")" = 1 ] || fail "the service started while held"
  wait_for "the release" 60 logged '{"event":"hold_released","reason":"holder_gone","source":"launcher"}'
  wait_for "the service after the hold" 60 started_at_least 2
  [ ! -e "$app_dir/held" ] || fail "the held marker is left"
  [ ! -e "$app_dir/hold" ] || fail "the hold file is left"
  # The new daemon takes over the ended session's account and asks the helper to remove it
  # (refused here: the helper has no Full Disk Access in this scenario).
  wait_for "the removal request of the held session" 60 logged \
    '{"error":"full_disk_access_required","event":"removal_failed","record":"\/Users\/_vesprin_s5000","source":"service"}'
}

scenario_helper() {
  boot
  # Without Full Disk Access the helper answers full_disk_access_required and the user stays.
  spool session-a.json '{"seconds":1}'
  wait_for "the session" 30 logged '{"event":"session_ended","source":"service","user":"_vesprin_s5000"}'
  wait_for "the helper's refusal" 60 logged \
    '{"error":"full_disk_access_required","event":"removal_failed","record":"\/Users\/_vesprin_s5000","source":"service"}'
  in_passwd _vesprin_s5000 || fail "the session user is missing before the deletion"
  field_is "$app_dir/helper-status.json" o.fullDiskAccess false || fail "helper status: $(cat "$app_dir/helper-status.json")"
  wait_for "fullDiskAccess false in status.json" 30 field_is "$app_dir/status.json" o.fullDiskAccess false

  local err status
  err=$(in_mac vesprin-server qualify 2>&1)
  status=$?
  [ "$status" = 1 ] && [ "$err" = "vesprin-server: Vesprin Server Helper needs Full Disk Access." ] ||
    fail "qualify without access: $status $err"

  in_mac macsimctl grant-fda "$helper_bundle" >/dev/null || fail "macsimctl grant-fda"
  wait_for "the user's removal" 60 logged '{"event":"record_removed","record":"\/Users\/_vesprin_s5000","source":"service"}'
  wait_for "the group's removal" 60 logged '{"event":"record_removed","record":"\/Groups\/_vesprin_s5000","source":"service"}'
  not_in_passwd _vesprin_s5000 || fail "the session user is still there"
  ! grep -q '^_vesprin_s5000:' "$root/private/etc/group" || fail "the session group is still there"
  wait_for "fullDiskAccess true in status.json" 30 field_is "$app_dir/status.json" o.fullDiskAccess true
  # With access the isolation check runs again by itself and passes.
  wait_for "a passed isolation check" 60 field_is "$app_dir/status.json" 'o.qualification.qualified' true
  field_is "$app_dir/auto-qualify.json" o.ok true || fail "auto-qualify.json: $(cat "$app_dir/auto-qualify.json")"
  in_mac vesprin-server qualify || fail "qualify with access"

  # Users that are not session accounts are refused, even with access: by name, and by full
  # name when the name and number fit.
  in_mac dscl . -create /Users/_vesprin_s7777 UniqueID 7777 >/dev/null &&
    in_mac dscl . -create /Users/_vesprin_s7777 RealName "Alex Example" >/dev/null || fail "dscl -create"
  spool remove-alex.json '{"record":"/Users/alex"}'
  spool remove-lookalike.json '{"record":"/Users/_vesprin_s7777"}'
  wait_for "the refusal by name" 60 logged \
    '{"error":"invalid_record","event":"removal_failed","record":"\/Users\/alex","source":"service"}'
  wait_for "the refusal by full name" 60 logged \
    '{"error":"not_a_session_user","event":"removal_failed","record":"\/Users\/_vesprin_s7777","source":"service"}'
  in_passwd alex || fail "alex was deleted"
  in_mac dscl . -read /Users/_vesprin_s7777 RealName >/dev/null || fail "a user that is not a session account was deleted"
  local left
  left=$(find "$root/private/var/run/vesprin-server/helper" -name 'res-*' | wc -l)
  [ "$left" = 0 ] || fail "$left result files left in the queue"

  # Uninstall during a session: the session stops and its account goes through the helper.
  spool session-long.json '{"seconds":600}'
  wait_for "a long session" 30 session_started_for _vesprin_s5001
  local pid
  pid=$(session_pid_of _vesprin_s5001)
  in_mac vesprin-server uninstall --keep-app || fail "uninstall during a session"
  ! in_mac kill -0 "$pid" 2>/dev/null || fail "the session process still runs"
  not_in_passwd _vesprin_s5001 || fail "the session user of the stopped session is still there"
  [ ! -e "$app_dir/hold" ] || fail "the hold file is left"
}

session_started_for() {  # USER
  [ -n "$(session_pid_of "$1")" ]
}
session_pid_of() {  # USER: the pid the daemon logged for the user's session, if any
  grep -o '"pid":"[0-9]*","source":"service","user":"'"$1"'"' "$log" 2>/dev/null | head -n 1 | cut -d'"' -f4
}

# The simulated Mac's hosted service, the one `macsim start` runs: its origin inside the Mac
# (http://localhost:47080) in hosted_origin, and where the host reaches it in page_origin.
hosted_service() {
  local log="$root/private/var/log/macsim-hosted-service.log"
  wait_for "the hosted service" 30 test -s "$log"
  hosted_origin=$(head -n 1 "$log")
  page_origin="http://$("$macsim" address "$dir"):47080"
  [[ "$hosted_origin" =~ ^http://[a-z0-9.]+:[0-9]+$ ]] || fail "the hosted service printed no origin: $hosted_origin"
}
hosted() {  # the person's side of the hosted service, signed in with the owner's password
  node "$(dirname "$0")/hosted_client.mjs" "$1" "$page_origin" "${@:2}" < "$work/owner-password"
}

scenario_tool() {
  boot
  hosted_service
  local code origin=$hosted_origin
  code=$(hosted code) || fail "no pairing code from $page_origin"
  # A sandbox user's link in the sandbox's /tmp, aimed at a host file: nothing the test does
  # may write through it. The code goes to the tool on its standard input.
  local canary="$work/host-file"
  echo "host file" > "$canary"
  as_alex -- ln -s "$canary" /tmp/pairing-code || fail "plant the link as alex"

  # The code as an argument is refused, and pairs nothing.
  local status
  in_mac vesprin-server pair --origin "$origin" "$code" 2>/dev/null
  status=$?
  [ "$status" = 2 ] || fail "a code given as an argument: status $status"
  printf '%s\n' "$code" | in_mac vesprin-server pair --origin "$origin" || fail "pair"
  [ "$(cat "$canary")" = "host file" ] || fail "the host file behind the planted link was written"
  wait_for "the paired status" 30 field_is "$app_dir/status.json" 'o.paired + " " + o.state' "true online"
  field_is "$app_dir/status.json" 'JSON.stringify(o.ownerControls)' '{"gui":false,"screen":false}' || fail "owner controls"
  field_is "$app_dir/config.json" o.origin "$origin" || fail "config.json origin"
  ! grep -rqF -- "${code#vsp_mac_pair_}" "$app_dir" "$log" "$root/private/var/db/macsim-hosted" ||
    fail "the pairing code was stored"
  ! grep -rqF -- "$(cat "$work/owner-password")" "$root/private/var/db/macsim-hosted" "$root/private/var/log" ||
    fail "the owner's password was stored or logged"
  # A code pairs once.
  local err
  err=$(printf '%s\n' "$code" | in_mac vesprin-server pair --origin "$origin" 2>&1)
  status=$?
  [ "$status" = 1 ] && [ "$err" = "vesprin-server: This pairing code has already been used." ] || fail "a spent code: $status $err"
  # The owner turns screen access on in the account; the daemon shows it.
  hosted controls "$(json_field "$app_dir/config.json" o.computerId)" screen || fail "switching the owner controls"
  wait_for "the owner controls" 30 field_is "$app_dir/status.json" 'JSON.stringify(o.ownerControls)' '{"gui":false,"screen":true}'

  # Not as root: refused with one line.
  err=$(as_alex -- /usr/local/bin/vesprin-server pause 2>&1 >/dev/null)
  status=$?
  [ "$status" = 1 ] && [ "$err" = "vesprin-server: pause must be run as root" ] || fail "pause as alex: $status $err"
  [ ! -e "$app_dir/paused" ] || fail "paused by a non-root user"

  in_mac vesprin-server pause || fail "pause"
  [ -e "$app_dir/paused" ] || fail "no paused file"
  wait_for "the paused status" 30 field_is "$app_dir/status.json" o.paused true
  in_mac vesprin-server resume || fail "resume"
  [ ! -e "$app_dir/paused" ] || fail "the paused file stays"
  wait_for "the resumed status" 30 field_is "$app_dir/status.json" o.paused false

  # Uninstall: the service goes, the bundle and the sphere checkouts stay.
  mkdir -p "$app_dir/spheres/demo" && echo keep > "$app_dir/spheres/demo/file"
  in_mac vesprin-server uninstall --keep-app || fail "uninstall"
  local rest
  rest=$(ls -A "$app_dir")
  [ "$rest" = spheres ] || [ "$(echo "$rest" | sort | tr '\n' ' ')" = "helper-status.json spheres " ] ||
    fail "left in the application directory: $rest"
  [ -f "$app_dir/spheres/demo/file" ] || fail "the sphere checkout was removed"
  [ -d "$root$app_path" ] || fail "the application bundle was removed"
  in_mac test ! -e /usr/local/bin/vesprin-server || fail "the tool is still installed"
  [ ! -e "$root/Library/LaunchDaemons/com.vesprin.server.helper.plist" ] || fail "the helper job is still defined"
}

# An update of the payload while its helper runs: bootout returns while the helper is still
# ending, so the install script must wait for its job to be gone before loading it again.
scenario_update() {
  boot
  local plist_path=/Library/LaunchDaemons/com.vesprin.server.helper.plist helper_job=system/com.vesprin.server.helper
  in_mac_write "$plist_path" <<'PLIST' || fail "a slow helper's plist"
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.vesprin.server.helper</string>
	<key>ProgramArguments</key>
	<array>
		<string>/bin/sh</string>
		<string>-c</string>
		<string>trap 'sleep 3; exit 0' TERM; while :; do sleep 1; done</string>
	</array>
</dict>
</plist>
PLIST
  in_mac /bin/launchctl bootout "$helper_job" >/dev/null 2>&1
  wait_for "the helper job's end" 30 not in_mac /bin/launchctl print "$helper_job"
  in_mac /bin/launchctl bootstrap system "$plist_path" || fail "bootstrap the slow helper"
  in_mac /bin/launchctl kickstart "$helper_job" >/dev/null || fail "kickstart the slow helper"
  wait_for "the slow helper running" 30 job_running "$helper_job"

  local payload="$app_path/Contents/Resources/payload" out
  out=$(in_mac /bin/bash "$payload/install-payload.sh" "$payload" 2>&1) || fail "the update failed: $out"
  local job
  job=$(in_mac /bin/launchctl print "$helper_job") || fail "the helper's job is not loaded after the update"
  grep -qx $'\tprogram = /Library/Application Support/Vesprin Server/Vesprin Server Helper.app/Contents/MacOS/VesprinServerHelper' \
    <<< "$job" || fail "the helper's job after the update: $job"
  local down up
  down=$(grep -n "system/com.vesprin.server.helper removed" "$launchd_log" | tail -n 1 | cut -d: -f1)
  up=$(grep -n "system/com.vesprin.server.helper bootstrapped from" "$launchd_log" | tail -n 1 | cut -d: -f1)
  [ -n "$down" ] && [ -n "$up" ] && [ "$down" -lt "$up" ] || fail "the new job was not loaded after the old one ended"
}

case "$scenario" in
  install | signature | unverified | otherteam | unsigned | hold | helper | tool | update) "scenario_$scenario" ;;
  *) echo "unknown scenario: $scenario"; exit 2 ;;
esac
# What the supervisor, the helper, the payload and the commands they run ran: all of it where
# macOS has it.
programs_as_on_macos "${our_places[@]}"
echo "PASS ($scenario)"

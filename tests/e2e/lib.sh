# shellcheck shell=bash disable=SC2034  # the variables it sets are for the scripts that source it
# What the scripts that drive a simulated Mac share (the e2e scenarios, System Settings' and the
# application's process benchmark). Sourced, after `set -uo pipefail`:
#
#   . tests/e2e/lib.sh
#   e2e_init BUILD_DIR NAME     build, macsim, bundle, image; skips without root or macsim
#   need_in_image FILE…         skips unless the built image holds each (paths below /)
#   need_commands COMMAND…      skips unless each is installed
#   e2e_sandbox                 dir (for `macsim create`), root, work, started; all ended on exit
#
# A script may define on_failure to show what helps (logs, a screenshot) when it fails.
# Exit statuses: 0 passed, 1 failed, 77 skipped (with the reason on standard output).

skip() {
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "FAIL ($e2e_name): $*"
  # Once only: what on_failure runs may fail in turn.
  if [ -z "${e2e_failing:-}" ] && declare -F on_failure >/dev/null; then
    e2e_failing=1
    on_failure
  fi
  exit 1
}

# show_log TITLE LINES FILE: the end of a log, for on_failure.
show_log() {
  echo "--- $1"
  tail -n "$2" "$3" 2>/dev/null
}

# poll LIMIT COMMAND…: runs COMMAND every 0.2 s until it succeeds; status 1 after LIMIT seconds.
poll() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# wait_for WHAT LIMIT COMMAND…: poll, failing with WHAT when the time is up.
wait_for() {
  local what=$1 limit=$2
  shift 2
  poll "$limit" "$@" || fail "timed out after ${limit}s waiting for $what"
}

e2e_init() {
  build=$1
  e2e_name=$2
  macsim="$build/macsim/macsim"
  bundle="$build/bundle/Vesprin Server.app"
  image="$build/macsim/root"
  [ "$(id -u)" = 0 ] || skip "needs root: the simulated Mac mounts file systems and changes root"
  [ -x "$macsim" ] || skip "$macsim is not built"
}

need_in_image() {
  local file
  for file; do
    [ -e "$image/$file" ] || skip "the simulated Mac lacks /$file"
  done
}

need_commands() {
  local command
  for command; do
    command -v "$command" >/dev/null || skip "$command is not installed (scripts/setup)"
  done
}

# The sandbox's directory and a host-side work directory (variant bundles, keys, logs, files a
# sandbox user must not reach), both named after the build tree: the e2e.cleanup test of this
# build (tests/e2e/CMakeLists.txt) finds what a run that CTest killed left, and never touches
# another build's. On exit the processes in `started` are ended by their ids, the sandbox is
# destroyed and the work directory removed.
e2e_sandbox() {
  local tag
  tag=$(printf %s "$build" | sha1sum | cut -c1-8)
  dir=$(mktemp -d "/tmp/vesprin-e2e-$tag-$e2e_name.XXXXXX")
  work=$(mktemp -d "/tmp/vesprin-e2e-work-$tag-$e2e_name.XXXXXX")
  root="$dir/root"
  launchd_log="$root/private/var/log/macsim-launchd.log"
  supervisor_log="$root/Library/Logs/Vesprin Server/supervisor.log"
  started=()
  trap e2e_finish EXIT
}

e2e_finish() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
  "$macsim" destroy "$dir" || echo "macsim destroy $dir failed"
  rm -rf -- "$work"
}

in_mac() { "$macsim" run "$dir" -- "$@"; }
# as_alex [OPTION…] -- COMMAND…: as the console user, with macsim run's options (--env, --cwd).
as_alex() { "$macsim" run "$dir" --user alex "$@"; }

# The application's updater checks on no schedule of its own (in alex's settings): the build's
# feed offers a newer build, whose window has no part in a scenario that is not about updates.
# "Check for Updates…" still checks.
no_update_offers() {
  as_alex -- sh -c 'mkdir -p "$HOME/Library/Preferences" &&
    echo "{\"automaticChecks\":false}" > "$HOME/Library/Preferences/com.vesprin.server.SoftwareUpdate.json"' ||
    fail "turning the application's scheduled update checks off"
}

# start_display SCREEN: an X server of the script's own (SCREEN as 1280x800x24) on a free
# display, in `display`; status 1 when it is not up within 20 seconds.
start_display() {
  Xvfb -displayfd 9 -screen 0 "$1" -nolisten tcp 9>"$work/display" >"$work/xvfb.log" 2>&1 &
  started+=($!)
  poll 20 test -s "$work/display" || return 1
  display=":$(head -n 1 "$work/display")"
}

json_field() {  # FILE EXPRESSION: evaluates EXPRESSION on the file's object `o`
  node -e 'const o = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); process.stdout.write(String(eval(process.argv[2])))' "$1" "$2" 2>/dev/null
}
field_is() {  # FILE EXPRESSION VALUE
  [ "$(json_field "$1" "$2")" = "$3" ]
}

spool() {  # NAME CONTENT: a trigger for the service daemon, root-only like the spool itself
  local file="$root/Library/Application Support/Vesprin Server/spool/$1"
  printf '%s\n' "$2" > "$file.tmp" && chmod 600 "$file.tmp" && mv "$file.tmp" "$file"
}

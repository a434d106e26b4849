#!/bin/bash
# Whole-process comparison of the menu-bar application with a minimal Qt 6 tray application
# built beside it, both run the same way in one simulated Mac as the console user (a display,
# a session bus with a status notifier watcher):
#   start to first menu     median over RUNS starts, from the spawn until the menu has items
#                           over D-Bus                                           goal: ratio < 1.2
#   resident memory         idle, after the first menu and a settling pause      goal: ratio < 1.2
#   idle wake-ups           context switches of all threads, second by second, over IDLE
#                           seconds                           goal: none but the 15-second refresh
#
#   app_process_bench.sh BUILD_DIR [--quick]     (root; --quick: 1 start, 20 idle seconds)
# Exit 0 measured (the figures on standard output), 1 failed, 77 skipped.
set -uo pipefail

# shellcheck source=SCRIPTDIR/../../macsim/shell/macsim.sh
. "$(dirname "$0")/../../macsim/shell/macsim.sh"
build=${1:?usage: app_process_bench.sh BUILD_DIR [--quick]}
runs=5
idle=60
[ "${2:-}" = --quick ] && runs=1 && idle=20
minimal="$build/bench/app/app_bench_minimal_tray"
probe="$build/bench/app/app_bench_process_probe"
macsim_init "$build/macsim/macsim" app-bench
bundle="$build/bundle/Vesprin Server.app"
[ -x "$minimal" ] && [ -x "$probe" ] || skip "not built"
[ -x "$bundle/Contents/MacOS/Vesprin Server" ] || skip "the bundle has no application"
need_commands Xvfb dbus-daemon
need_in_image usr/libexec/macsim/menubar-watcher
macsim_sandbox

# The two programs measured beside the application, root's, for alex to run.
tools=/usr/local/libexec/app-bench
"$macsim" create "$dir" --app "$bundle" >/dev/null || fail "macsim create"
start_display 1280x800x24 || fail "the X display did not start: $(cat "$work/xvfb.log")"
"$macsim" start "$dir" || fail "macsim start"
share_display
in_mac mkdir -p -m 0755 "$tools" || fail "making $tools"
in_mac_write "$tools/minimal_tray" 0755 <"$minimal" || fail "installing the minimal tray application"
in_mac_write "$tools/process_probe" 0755 <"$probe" || fail "installing the probe"
# The console user's session: the display, the session bus and the menu bar's watcher.
start_session

# The application checks its update feed soon after it starts (before the probe's settling
# pause ends); the feed offers nothing newer, as it mostly does, so the idle application is one
# that found itself up to date (the build's feed would open the offer window).
in_mac sh -c 'umask 022; echo "{\"items\":[]}" > /usr/share/macsim/hosted-service/updates/appcast.json' ||
  fail "emptying the update feed"

# The supervisor approved, as on a Mac in use (while approval is needed the application's
# approval window watches the registration every second), and held, so that the payload never
# runs beside the measurements.
installed="/Applications/Vesprin Server.app"
in_mac sh -c "mkdir -p '/Library/Application Support/Vesprin Server' && : > '/Library/Application Support/Vesprin Server/hold'" ||
  fail "writing the hold file"
in_mac macsimctl register "$installed" com.vesprin.server.supervisor.plist >/dev/null || fail "macsimctl register"
in_mac macsimctl approve "$installed" com.vesprin.server.supervisor.plist >/dev/null || fail "macsimctl approve"

app="$installed/Contents/MacOS/Vesprin Server"
# One start first, so that both find their libraries in the page cache and the login item
# registered: what is measured is a start, not a first start.
as_alex -- $tools/process_probe start "$app" >/dev/null || fail "the application shows no menu"
as_alex -- $tools/process_probe start $tools/minimal_tray >/dev/null || fail "the minimal tray application shows no menu"

number() { sed -E "s/.*\"$1\":([0-9.]+).*/\1/"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
app_starts=()
minimal_starts=()
for ((i = 0; i < runs; i++)); do
  app_starts+=("$(as_alex -- $tools/process_probe start "$app" | number startToMenuMs)")
  minimal_starts+=("$(as_alex -- $tools/process_probe start $tools/minimal_tray | number startToMenuMs)")
done
app_start=$(printf '%s\n' "${app_starts[@]}" | median)
minimal_start=$(printf '%s\n' "${minimal_starts[@]}" | median)

as_alex -- $tools/process_probe idle $idle "$app" >"$work/app-idle.json" || fail "measuring the idle application"
as_alex -- $tools/process_probe idle $idle $tools/minimal_tray >"$work/minimal-idle.json" || fail "measuring the minimal one"
app_rss=$(number residentKiB <"$work/app-idle.json")
minimal_rss=$(number residentKiB <"$work/minimal-idle.json")
app_wakeups=$(sed -E 's/.*"wakeupsPerSecond":\[([^]]*)\].*/\1/' "$work/app-idle.json")
minimal_wakeups=$(sed -E 's/.*"wakeupsPerSecond":\[([^]]*)\].*/\1/' "$work/minimal-idle.json")

# The seconds in which the application woke at all, and the gaps between them.
active=$(awk -v list="$app_wakeups" 'BEGIN { n = split(list, w, ","); for (i = 1; i <= n; i++) if (w[i] > 0) printf "%d ", i }')
gaps=$(awk -v list="$active" 'BEGIN { n = split(list, s, " "); for (i = 2; i <= n; i++) printf "%d ", s[i] - s[i - 1] }')

echo "start to first menu (median of $runs, ms): application $app_start, minimal $minimal_start," \
  "ratio $(awk -v a="$app_start" -v b="$minimal_start" 'BEGIN { printf "%.2f", a / b }')"
echo "resident memory when idle (KiB): application $app_rss, minimal $minimal_rss," \
  "ratio $(awk -v a="$app_rss" -v b="$minimal_rss" 'BEGIN { printf "%.2f", a / b }')"
echo "wake-ups per second over ${idle}s, application: $app_wakeups"
echo "wake-ups per second over ${idle}s, minimal: $minimal_wakeups"
echo "seconds with wake-ups: ${active:-none}(gaps: ${gaps:-none})"
# Every burst of activity must be a refresh: at least 14 seconds apart (the timer is 15 s; a
# burst can straddle the sampling of two seconds, which shows as a gap of 1).
awk -v list="$gaps" 'BEGIN { n = split(list, g, " "); for (i = 1; i <= n; i++) if (g[i] > 1 && g[i] < 14) exit 1 }' ||
  fail "the idle application woke between its refreshes"
exit 0

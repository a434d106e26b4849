# shellcheck shell=bash disable=SC2016  # the find runs inside
# The residue check: what Vesprin Server leaves in a simulated Mac once it is uninstalled. The
# Mac is looked at from inside, as root, as a person with an administrator's shell would:
# its files (against a snapshot taken before the product came onto it), its launchd jobs, its
# registrations and items of "Allow in the Background", its Full Disk Access grants, its session users and groups, and its processes.
# Nothing of ours may be left but what uninstall keeps on purpose:
#   - the sphere checkouts, under /Library/Application Support/Vesprin Server/spheres
#   - the supervisor log, /Library/Logs/Vesprin Server/supervisor.log
#   - the application's user defaults, ~/Library/Preferences/com.vesprin.server.plist
#   - the helper's Full Disk Access grant (macOS keeps a grant when its application goes)
#   - a copy the person downloaded (~/Downloads/Vesprin Server….app)
#   - the application's bundle in ~/.Trash
# Sourced after macsim/shell/macsim.sh (whose in_mac it runs commands with), once the script has
# its sandbox:
#
#   residue_baseline FILE   the Mac's files now, before the product is installed
#   residue_check FILE      status 1, each finding on standard output, when anything else of
#                           ours is left; the kept items are listed as such
#
# Files of the simulated Mac's own machinery (its root service's state, logs and sockets, the
# console user's runtime directory and caches, the test's own files in /tmp) may change; they
# count only when their name is ours.

# Every file, one line each: PATH, a tab, then its kind ("d" a directory, "f HASH" a regular
# file with its content's SHA-1, "l TARGET" a link, the find letter for anything else).
# Directories are judged by what they hold, files by their content, not their times.
residue_files() {
  in_mac sh -c '
    prune="( -path /proc -o -path /dev -o -path /sys ) -prune"
    find / /usr/local -xdev $prune -o ! -type f -printf "%p\t%y %l\n"
    find / /usr/local -xdev $prune -o -type f -exec sha1sum {} + | sed "s/^\([0-9a-f]*\)  \(.*\)$/\2\tf \1/"
  ' 2>/dev/null | sed 's/\t\([dlsp]\) $/\t\1/' | LC_ALL=C sort -u
}

residue_baseline() {  # FILE
  residue_files >"$1" && [ -s "$1" ]
}

# Whether PATH (inside the Mac) is one uninstall keeps.
residue_kept() {
  case $1 in
    "/Library/Application Support/Vesprin Server" | "/Library/Application Support/Vesprin Server/spheres" | \
      "/Library/Application Support/Vesprin Server/spheres/"*) return 0 ;;
    "/Library/Logs/Vesprin Server" | "/Library/Logs/Vesprin Server/supervisor.log") return 0 ;;
    /Users/*/Library/Preferences/com.vesprin.server.plist) return 0 ;;
    "/Users/"*"/Downloads/Vesprin Server"*.app | "/Users/"*"/Downloads/Vesprin Server"*.app/*) return 0 ;;
    "/Users/"*"/.Trash/Vesprin Server"*.app | "/Users/"*"/.Trash/Vesprin Server"*.app/*) return 0 ;;
  esac
  return 1
}

# Whether PATH belongs to the simulated Mac's own machinery or the test, whose files come and go.
residue_volatile() {
  case $1 in
    /private/var/db/macsim/* | /private/var/db/macsim-hosted/* | /private/var/log/macsim-* | /private/var/run/macsim/* | \
      /private/var/run/user/* | /private/var/db/dslocal/nodes/Default/.lock | /private/tmp/* | \
      /Users/*/.cache/* | /Users/*/Library/Caches/* | /Users/*/Library/Logs/macsim-*) return 0 ;;
  esac
  return 1
}

# A new directory that holds only what is kept (or the Mac's own files): ~/Library, ~/.Trash.
residue_parent_of_kept() {  # PATH AFTER_FILE
  local child kind found=1
  while IFS=$'\t' read -r child kind; do
    [ "$kind" = d ] && continue
    residue_kept "$child" || residue_volatile "$child" || return 1
    found=0
  done < <(grep -F -- "$1/" "$2" | grep -- "^$(printf '%s' "$1" | sed 's/[][\.*^$]/\\&/g')/")
  return $found
}

residue_check() {  # BASELINE
  local baseline=$1 after findings=0 path kind line
  after=$(mktemp) || return 1
  residue_files >"$after" || {
    echo "residue: the Mac's files could not be listed"
    rm -f "$after"
    return 1
  }
  report() {
    echo "residue: $*"
    findings=$((findings + 1))
  }

  # Files: what is new, and files of the baseline that changed.
  while IFS=$'\t' read -r path kind; do
    residue_kept "$path" && { [ "$kind" = d ] || [ "${kind%% *}" = d ] || echo "residue: kept $path"; continue; }
    if residue_volatile "$path"; then
      case ${path,,} in *vesprin*) report "file of ours among the Mac's own: $path" ;; esac
      continue
    fi
    if [ "$kind" = d ] && residue_parent_of_kept "$path" "$after"; then continue; fi
    report "file: $path ($kind)"
  done < <(LC_ALL=C comm -13 "$baseline" "$after")

  # launchd's jobs and the registrations of the service-management facility.
  while IFS= read -r line; do report "launchd job: $line"; done < <(in_mac macsimctl jobs | grep -i vesprin)
  for label in com.vesprin.server.supervisor com.vesprin.server.helper; do
    in_mac launchctl print "system/$label" >/dev/null 2>&1 && report "launchd job: system/$label"
  done
  # A launch daemon's item in "Allow in the Background" (the helper's) goes with its plist.
  while IFS= read -r line; do
    case $line in
      *$'\t'launchDaemon$'\t'*) report "Background item: $line" ;;
      *) report "registration: $line" ;;
    esac
  done < <(in_mac macsimctl registrations | grep -i vesprin)

  # Full Disk Access: the helper's grant stays, as macOS keeps it (keyed to the helper's
  # identifier and team, at its path); nothing else of ours.
  local helper_grant="/Library/Application Support/Vesprin Server/Vesprin Server Helper.app"$'\t'com.vesprin.server.helper$'\t'
  while IFS= read -r line; do
    if [[ $line == "$helper_grant"* && $line != *$'\t'-* && $line != *" (off)" ]]; then
      echo "residue: kept the Full Disk Access grant of $line"
    else
      case ${line,,} in *vesprin*) report "Full Disk Access grant: $line" ;; esac
    fi
  done < <(in_mac macsimctl list-fda)

  # Session users and groups in the local directory.
  for kind in Users Groups; do
    while IFS= read -r line; do report "session account: /$kind/$line"; done < <(
      in_mac dscl . -list "/$kind" | grep -E '^_vesprin_s[0-9]+$')
  done

  # Processes: anything of ours, or running as a session user.
  while IFS= read -r line; do report "process: $line"; done < <(
    in_mac ps -eo pid=,user:32=,args= |
      awk '{ pid = $1; user = $2; $1 = ""; $2 = ""
             # The first process is the sandbox itself, named after the test.
             if (pid == 1) next
             if (user ~ /^_vesprin_s[0-9]+$/ || (tolower($0) ~ /vesprin/ && $0 !~ / ps -eo /)) print user $0 }')

  rm -f "$after"
  unset -f report
  [ "$findings" = 0 ]
}

#!/bin/bash
# Puts the staged payload in place. Run as root by the supervisor with the staged payload's
# path as its one argument; the staged copy is deleted as soon as this returns.
set -euo pipefail
umask 022

fail() {
  echo "install-payload.sh: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || fail "must be run as root"
[ $# -eq 1 ] || fail "usage: install-payload.sh STAGED_PAYLOAD"
src=$1
[ -d "$src" ] && [ ! -L "$src" ] || fail "no staged payload at $src"

app="/Library/Application Support/Vesprin Server"
helper_app="$app/Vesprin Server Helper.app"
helper_program="$helper_app/Contents/MacOS/VesprinServerHelper"
helper_label=com.vesprin.server.helper
helper_plist=/Library/LaunchDaemons/$helper_label.plist
queue_parent=/private/var/run/vesprin-server
queue=$queue_parent/helper
tool=/usr/local/bin/vesprin-server
system_node=/usr/bin/node

[ -x "$system_node" ] || fail "no Node.js runtime at $system_node"
for f in release.json vesprin-server cloud-runner/mac-supervisor-daemon.mjs cloud-runner/mac-auto-qualify.mjs \
         "Vesprin Server Helper.app/Contents/MacOS/VesprinServerHelper"; do
  [ -f "$src/$f" ] && [ ! -L "$src/$f" ] || fail "the payload lacks $f"
done

# A directory of root's at an exact mode; a symbolic link in its place is refused rather
# than followed by chown or chmod.
root_directory() {
  local dir=$1 mode=$2
  [ ! -L "$dir" ] || fail "$dir is a symbolic link"
  mkdir -p -- "$dir" || fail "cannot create $dir"
  chown 0:0 -- "$dir" && chmod "$mode" -- "$dir" || fail "cannot set up $dir"
}

# Replaces a file or directory by a prepared copy: the old one is moved aside first, so a
# reader finds either the old or the new tree, never a half-copied one.
swap_into_place() {
  local new=$1 dst=$2 old="$2.old.$$"
  chown -R 0:0 -- "$new" && chmod -R go-w,ug-s -- "$new" || fail "cannot set ownership of $dst"
  rm -rf -- "$old"
  if [ -e "$dst" ] || [ -L "$dst" ]; then mv -- "$dst" "$old" || fail "cannot move $dst aside"; fi
  mv -- "$new" "$dst" || fail "cannot put $dst in place"
  rm -rf -- "$old"
}

copy_into_place() {
  local from=$1 dst=$2 new="$2.new.$$"
  rm -rf -- "$new"
  cp -R -- "$from" "$new" || fail "cannot copy $(basename "$dst")"
  swap_into_place "$new" "$dst"
}

root_directory "$app" 0755

# The runtime is the system's Node.js.
runtime_new="$app/runtime.new.$$"
rm -rf -- "$runtime_new"
mkdir -m 0755 -- "$runtime_new" && ln -s "$system_node" "$runtime_new/node" || fail "cannot link the runtime"
swap_into_place "$runtime_new" "$app/runtime"

copy_into_place "$src/cloud-runner" "$app/cloud-runner"
copy_into_place "$src/Vesprin Server Helper.app" "$helper_app"
copy_into_place "$src/release.json" "$app/release.json"
chmod 0644 -- "$app/release.json"

# The helper runs when its queue holds requests; the queue is root's alone.
root_directory "$queue_parent" 0755
root_directory "$queue" 0700
root_directory /Library/LaunchDaemons 0755
plist_new="$helper_plist.new.$$"
rm -f -- "$plist_new"
cat > "$plist_new" <<PLIST || fail "cannot write $helper_plist"
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>$helper_label</string>
	<key>Program</key>
	<string>$helper_program</string>
	<key>QueueDirectories</key>
	<array>
		<string>$queue</string>
	</array>
</dict>
</plist>
PLIST
chmod 0644 -- "$plist_new"
swap_into_place "$plist_new" "$helper_plist"

# launchd reads /Library/LaunchDaemons only at boot: take down the job of an earlier install
# (none on a first install) and load the new definition now, or the helper would not run
# until the next restart. Bootout returns while a running helper is still ending, and its job
# stays loaded until it has: bootstrapping before that fails ("Bootstrap failed: 5").
if ! out=$(/bin/launchctl bootout "system/$helper_label" 2>&1); then
  case $out in
    *"No such process"*) ;;
    *) fail "cannot boot out the old helper job: $out" ;;
  esac
fi
gone=
for _ in $(seq 1 90); do
  if ! /bin/launchctl print "system/$helper_label" >/dev/null 2>&1; then gone=1; break; fi
  sleep 1
done
[ -n "$gone" ] || fail "the old helper job did not end"
out=$(/bin/launchctl bootstrap system "$helper_plist" 2>&1) || fail "cannot load $helper_plist: $out"

root_directory /usr/local/bin 0755
copy_into_place "$src/vesprin-server" "$tool"
chmod 0755 -- "$tool"

[ -x "$app/runtime/node" ] || fail "the runtime is not executable"

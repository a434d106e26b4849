#!/bin/bash
# The payload's install script in a test bundle, run with the staged payload as $1:
# APP/.incoming/Vesprin Server.app/Contents/Resources/payload, APP being
# ROOT/Library/Application Support/Vesprin Server. Appends its command line to ROOT/calls,
# records in ROOT/staged-unsafe every staged file not root's or with set-id or group/other write
# bits, and puts the runtime and the scripts into APP. ROOT/fake/kill-at (install-script,
# install-script-done) kills the supervisor before or after that work; ROOT/fake/fail-install-script
# makes it print that file and fail.
payload=$1
app=$(cd "$payload/../../../../.." && pwd)
root=$(cd "$app/../../.." && pwd)
ctl=$root/fake
printf '[%s]' install-payload.sh "$0" "$@" >> "$root/calls"
echo >> "$root/calls"
[ "$(cat "$ctl/kill-at" 2>/dev/null)" = install-script ] && kill -9 $PPID && exit 0
if [ -f "$ctl/fail-install-script" ]; then
  cat "$ctl/fail-install-script"
  exit 1
fi
find "$payload/../../.." ! -user 0 -o -perm /6022 ! -type l > "$root/staged-unsafe"
rm -rf "$app/runtime" "$app/cloud-runner"
mkdir -p "$app/runtime" "$app/cloud-runner"
cp "$payload/runtime/node" "$app/runtime/node"
cp "$payload/cloud-runner/"*.mjs "$app/cloud-runner/"
[ "$(cat "$ctl/kill-at" 2>/dev/null)" = install-script-done ] && kill -9 $PPID && exit 0
echo "installing payload"

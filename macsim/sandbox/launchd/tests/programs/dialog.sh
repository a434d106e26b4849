#!/bin/sh
# The authorization dialog, played from a plan: the service's tests put it where the dialog
# program belongs (ROOT/usr/libexec/macsim/authorization-dialog). ROOT/dialog-plan holds what
# the user types (a name and a password per try, or "cancel"); it records its arguments,
# who it runs as and the service's verdicts in ROOT/dialog-out.
root=$(cd "$(dirname "$0")/../../.." && pwd)
out="$root/dialog-out"
printf '%s\n' "$@" > "$out/args"
{ id -u; echo "DISPLAY=$DISPLAY"; echo "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; } > "$out/who"
echo $$ > "$out/pid"
[ -e "$root/dialog-hang" ] && exec sleep 600
exec 3< "$root/dialog-plan"
while IFS= read -r name <&3; do
  if [ "$name" = cancel ]; then echo cancel; exit 0; fi
  IFS= read -r password <&3
  printf '%s\n%s\n' "$name" "$password"
  IFS= read -r verdict || { echo end >> "$out/verdicts"; exit 0; }
  echo "$verdict" >> "$out/verdicts"
  [ "$verdict" = ok ] && exit 0
done

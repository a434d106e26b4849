#!/bin/sh
# A job for the root service's tests; its first argument says what it does.
mode=$1
shift
case "$mode" in
  record)  # OUT STATUS: one line per start (time, pid, uid, directory, umask, PATH, GREETING), then exit
    echo "$(date +%s.%N) $$ $(id -u) $(pwd) $(umask) $PATH ${GREETING:-}" >> "$1"
    exit "$2" ;;
  hold)  # PIDS: its pid per start, then it stays
    echo $$ >> "$1"
    exec sleep 600 ;;
  linger)  # PIDS: its pid and a child's that ignores SIGTERM, in its process group; it ends on SIGTERM
    sh -c 'trap "" TERM; exec sleep 600' &
    echo "$$ $!" >> "$1"
    trap 'exit 0' TERM
    while :; do sleep 1; done ;;
  queue)  # QUEUE DONE LOG: takes one entry of QUEUE into DONE per run; overlapping runs are logged
    busy="$3.busy"
    [ -e "$busy" ] && echo overlap >> "$3"
    touch "$busy"
    date +%s.%N >> "$3"
    sleep 0.3
    for f in "$1"/*; do mv "$f" "$2"/; break; done
    unlink "$busy"
    exit 0 ;;
  probe)  # PROTECTED OUT: whether PROTECTED reads, whether it can be made readable, the capability sets
    if cat "$1" >/dev/null 2>&1; then echo read; else echo denied; fi >> "$2"
    if chmod 0644 "$1" 2>/dev/null; then echo chmod; fi >> "$2"
    grep -E '^Cap(Inh|Prm|Eff|Bnd)' /proc/self/status >> "$2"
    exit 0 ;;
  whoami)  # OUT: its user id, then it stays
    id -u > "$1"
    exec sleep 600 ;;
  *)
    echo "job.sh: unknown mode $mode" >&2
    exit 64 ;;
esac

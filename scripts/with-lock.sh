#!/usr/bin/env bash
# Runs a command while holding an advisory lock, so that two builds of one tree take turns instead
# of writing the same folders at once; says so when it has to wait for the other one.
#   scripts/with-lock.sh <lock file> <who waits> <command> [arguments...]
set -euo pipefail
[ $# -ge 3 ] || {
  echo "usage: scripts/with-lock.sh <lock file> <who waits> <command> [arguments...]" >&2
  exit 2
}
lock=$1
who=$2
shift 2

exec 9>>"$lock"
if ! flock -n 9; then
  echo "$who: another build of this tree is running; waiting for it to finish ($lock)" >&2
  flock 9
  echo "$who: the other build has finished; going on" >&2
fi
# The command does not inherit the lock: a process it leaves behind must not hold it.
"$@" 9>&-

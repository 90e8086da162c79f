#!/usr/bin/env bash
# scripts/with-lock.sh: a second holder waits, saying so, and its command runs only once the
# first one has finished; a process that a command leaves behind does not hold the lock.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
locked="bash $src/scripts/with-lock.sh $tmp/tree.lock"
mkfifo "$tmp/held" "$tmp/release" "$tmp/said"

# The first build holds the lock until the test writes to "release".
$locked "first" bash -c "echo held > '$tmp/held'; read -r _ < '$tmp/release'" &
first=$!
read -r _ < "$tmp/held"

# The second one, started meanwhile, says that it waits (its first line on standard error).
$locked "make release" bash -c "echo ran" > "$tmp/second.out" 2> "$tmp/said" &
second=$!
exec 3< "$tmp/said"
read -r said <&3
expect_contains "waiting" "$said" "make release: another build of this tree is running; waiting for it to finish"
[ ! -s "$tmp/second.out" ] || fail "the second command ran while the first one held the lock"

echo go > "$tmp/release"
wait "$first"
wait "$second"
read -r went_on <&3 || true
exec 3<&-
expect_contains "after the wait" "$went_on" "the other build has finished"
[ "$(cat "$tmp/second.out")" = ran ] || fail "the second command did not run after the first one"

# A command that leaves a process behind: the lock is free once the command has ended.
mkfifo "$tmp/left"
$locked "leaver" bash -c "(read -r _ < '$tmp/left') &"
flock -n "$tmp/tree.lock" true || fail "a process left behind kept the lock"
echo go > "$tmp/left"
finish

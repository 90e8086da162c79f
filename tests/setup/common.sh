# shellcheck shell=bash
# Shared by the set-up tests: a temporary folder removed at the end, and checks that name the case.
set -euo pipefail
src=${CORVESTA_SOURCE_DIR:?}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect_contains <case> <text> <part>
expect_contains() { [[ $2 == *"$3"* ]] || fail "$1: expected \"$3\" in: $2"; }
expect_lacks() { [[ $2 != *"$3"* ]] || fail "$1: did not expect \"$3\" in: $2"; }
finish() {
  [ "$failures" = 0 ] || exit 1
  echo "ok"
}

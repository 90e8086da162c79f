#!/usr/bin/env bash
# scripts/install-deps.sh: what each command would install (--dry-run, against a dpkg database of
# the test's own), and the words it says when Node.js is missing or too old.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
script=$src/scripts/install-deps.sh
bash_exe=$(command -v bash)

# A dpkg database with only build-essential installed, and bin folders with only what the script
# calls, so that node can be absent or of a chosen version. apt-get and sudo there only record
# that they ran: a dry run must call neither.
mkdir -p "$tmp/dpkg" "$tmp/bin" "$tmp/node-bin"
cat > "$tmp/dpkg/status" <<'STATUS'
Package: build-essential
Status: install ok installed
Priority: optional
Section: devel
Maintainer: nobody <nobody@localhost>
Architecture: amd64
Version: 12.9
Description: the one package present

STATUS
for tool in dpkg-query grep cut tr id; do ln -s "$(command -v "$tool")" "$tmp/bin/$tool"; done
for tool in apt-get sudo; do
  printf '#!/bin/sh\necho %s >> "%s/ran"\nexit 1\n' "$tool" "$tmp" > "$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done
printf '#!/bin/sh\necho "$TEST_NODE_VERSION"\n' > "$tmp/node-bin/node"
chmod +x "$tmp/node-bin/node"

# deps <node version or "none"> <arguments...>: standard output in $out, standard error in $err.
deps() {
  local version=$1 path=$tmp/node-bin:$tmp/bin
  shift
  [ "$version" = none ] && path=$tmp/bin
  rc=0
  out=$(TEST_NODE_VERSION=$version PATH=$path DPKG_ADMINDIR=$tmp/dpkg "$bash_exe" "$script" "$@" 2> "$tmp/err") || rc=$?
  err=$(cat "$tmp/err")
}

# mode | listed | not listed
while IFS='|' read -r mode listed unlisted; do
  deps 22.12.0 --dry-run $mode
  [ "$rc" = 0 ] || fail "$mode: exit $rc ($err)"
  list=" $(echo $out) "
  for p in $listed; do expect_contains "$mode" "$list" " $p "; done
  for p in $unlisted build-essential nodejs; do expect_lacks "$mode" "$list" " $p "; done
done <<'CASES'
run|cmake libwebkit2gtk-4.1-dev libcurl4-openssl-dev|chromium webkit2gtk-driver hyperfine aria2 nginx nginx-light clang-format libgtest-dev openjdk-17-jdk-headless xvfb curl
demo|cmake libcpp-httplib-dev libgtest-dev openjdk-17-jdk-headless|chromium clang-format hyperfine nginx xvfb
test|cmake chromium clang-format libgtest-dev xvfb dbus-daemon curl|hyperfine aria2 nginx nginx-light webkit2gtk-driver
bench|cmake libgtest-dev xvfb nginx hyperfine strace python3|chromium clang-format webkit2gtk-driver
CASES
[ ! -e "$tmp/ran" ] || fail "a dry run called $(cat "$tmp/ran")"

deps 22.12.0 --dry-run
[ "$rc" = 2 ] || fail "no command: exit $rc, expected the usage (2)"

needs="install-deps: the interface build needs Node.js 20.19 or newer (20.x from 20.19, or 22.12 and later)"
while read -r version verdict; do
  deps "$version" --dry-run run
  if [ "$verdict" = accepted ]; then
    [ "$rc" = 0 ] || fail "node $version: exit $rc ($err)"
  else
    want="$needs; found v$version"
    [ "$version" = none ] && want="$needs; node was not found"
    [ "$rc" = 1 ] && [ "$err" = "$want" ] || fail "node $version: exit $rc, said: $err"
  fi
done <<'CASES'
none refused
18.19.0 refused
20.18.1 refused
20.19.0 accepted
21.7.3 refused
22.11.0 refused
22.12.0 accepted
24.1.0 accepted
CASES

# The README quotes the words a newcomer meets: node missing, and Debian 12's own nodejs.
for version in none 18.19.0; do
  deps "$version" --dry-run run
  grep -qF -- "$err" "$src/README.md" || fail "the README does not quote: $err"
done
finish

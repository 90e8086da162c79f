#!/usr/bin/env bash
# Installs what one command needs, and nothing more: a player who only builds and runs the
# launcher gets no test or benchmark tools. Idempotent: does nothing when all is present.
#   scripts/install-deps.sh [--dry-run] run|demo|test|bench
#     run    the player's build (`make run`)
#     demo   that, plus the test programs the demo network is made of (`make demo`)
#     test   that, plus the window, interface and format checks (`make test`)
#     bench  the demo set, plus the benchmarks' tools (`make bench`)
#   --dry-run prints the packages it would install, one a line, and installs nothing.
set -euo pipefail

usage() {
  echo "usage: scripts/install-deps.sh [--dry-run] run|demo|test|bench" >&2
  exit 2
}

dry_run=0
mode=""
for arg in "$@"; do
  case $arg in
    --dry-run) dry_run=1 ;;
    run | demo | test | bench) [ -z "$mode" ] || usage; mode=$arg ;;
    *) usage ;;
  esac
done
[ -n "$mode" ] || usage

# The player's build: compiler, build tools and the libraries the launcher links.
run_packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbus-1-dev libayatana-appindicator3-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev zlib1g-dev libbrotli-dev libfmt-dev
)
# The test programs: the fake network, the test game and its agent (Java), the test framework.
test_build_packages=(libcpp-httplib-dev libgtest-dev libgmock-dev libarchive-dev openjdk-17-jdk-headless)
# The real window under Xvfb with a private session bus, and its screenshot series (X11).
window_packages=(xvfb xauth dbus-daemon libx11-dev)
# The format check, the interface's browser tests, and a real HTTP client for the sign-in tests.
test_packages=(clang-format chromium curl)
# The benchmarks: nginx serves the download benchmark (started by the benchmark itself), curl and
# openssl are its reference, hyperfine, time and strace measure, python3 runs the measurements.
bench_packages=(nginx curl openssl hyperfine time strace python3)

packages=("${run_packages[@]}")
case $mode in
  demo) packages+=("${test_build_packages[@]}") ;;
  test) packages+=("${test_build_packages[@]}" "${window_packages[@]}" "${test_packages[@]}") ;;
  bench) packages+=("${test_build_packages[@]}" "${window_packages[@]}" "${bench_packages[@]}") ;;
esac

# One query for all: the packages dpkg does not know are left out of its answer.
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  grep ' install ok installed$' | cut -d' ' -f1 | tr '\n' ' ' || true) "
missing=()
for p in "${packages[@]}"; do
  [[ $installed == *" $p "* ]] || missing+=("$p")
done

if [ "$dry_run" = 1 ] && [ ${#missing[@]} -gt 0 ]; then
  printf '%s\n' "${missing[@]}"
fi

# Every command builds the interface. Node comes with the machine image: Debian 12's own nodejs
# is 18, too old, and must not replace it. The interface's build tool runs on 20.19 and later
# 20.x, and on 22.12 and later.
node_needed="install-deps: the interface build needs Node.js 20.19 or newer (20.x from 20.19, or 22.12 and later)"
if ! command -v node >/dev/null 2>&1; then
  echo "$node_needed; node was not found" >&2
  exit 1
fi
node_version=$(node -p 'process.versions.node')
IFS=. read -r node_major node_minor _ <<<"$node_version"
if ! { [ "$node_major" -eq 20 ] && [ "$node_minor" -ge 19 ]; } &&
  ! { [ "$node_major" -eq 22 ] && [ "$node_minor" -ge 12 ]; } &&
  ! [ "$node_major" -ge 23 ]; then
  echo "$node_needed; found v$node_version" >&2
  exit 1
fi

[ "$dry_run" = 0 ] && [ ${#missing[@]} -gt 0 ] || exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# nginx is only a tool of the download benchmark, which starts its own on loopback: the package
# must not leave a web server running or enabled at boot. Services are kept from starting while
# it installs, and its service is disabled afterwards.
installs_nginx=0
for p in "${missing[@]}"; do [ "$p" = nginx ] && installs_nginx=1; done
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ "$installs_nginx" = 1 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Written by install-deps.sh while it installs packages: start no service.\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=1
fi
remove_policy() { [ "$own_policy" = 0 ] || $sudo rm -f "$policy"; }
trap remove_policy EXIT

# Another install at the same time holds dpkg's lock: wait for it rather than fail.
apt=($sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"

if [ "$installs_nginx" = 1 ]; then
  if command -v systemctl >/dev/null 2>&1; then
    # Stops it too where a policy of the machine's own let it start.
    $sudo systemctl disable --now --quiet nginx.service 2>/dev/null || $sudo systemctl disable --quiet nginx.service
  else
    $sudo deb-systemd-helper disable nginx.service
    $sudo update-rc.d nginx disable >/dev/null 2>&1 || true
  fi
fi

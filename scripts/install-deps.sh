#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need. Idempotent: does nothing when all is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbus-1-dev libayatana-appindicator3-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libarchive-dev zlib1g-dev libbrotli-dev
  libcpp-httplib-dev libfmt-dev libgtest-dev libgmock-dev ca-certificates
  openjdk-17-jdk-headless chromium webkit2gtk-driver xvfb xauth dbus-x11 hyperfine time aria2
  nginx-light libx11-dev  # the download benchmark serves the build from nginx; the screenshot series reads X
  curl  # the browser sign-in tests call the loopback callback with a real HTTP client
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node 20 comes with the machine image; Debian's older nodejs must not replace it.
if ! command -v node >/dev/null 2>&1; then
  echo "install-deps: Node.js 20 or newer is required (node not found)" >&2
  exit 1
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
  echo "install-deps: Node.js 20 or newer is required (found $(node --version))" >&2
  exit 1
fi

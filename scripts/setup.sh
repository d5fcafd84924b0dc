#!/usr/bin/env bash
# Installs the build, test and tool dependencies from Debian 12 packages; the local
# platform's own packages come from npm, pinned by its lock file (end of this script).
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libasio-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libfmt-dev libtomlplusplus-dev libyaml-cpp-dev
  libpugixml-dev libinih-dev libsqlite3-dev libsystemd-dev
  libgtest-dev libgmock-dev
  mosquitto mosquitto-clients
  libmodbus-dev prometheus-cpp-dev
  python3 curl strace prometheus haproxy openssl libcrypt-dev
  chromium systemd dpkg-dev devscripts lintian man-db
  clang-14 libfuzzer-14-dev libclang-rt-14-dev clang-format-14
  liburing-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js runs the local platform stand-in; a machine may already carry a newer one.
if ! command -v node >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi

# The local platform's own packages, pinned by its lock file.
sim="$(dirname "$0")/../tools/platform-sim"
if [ ! -d "$sim/node_modules" ] || [ "$sim/package-lock.json" -nt "$sim/node_modules" ]; then
  (cd "$sim" && npm ci --no-audit --no-fund --loglevel=error)
fi

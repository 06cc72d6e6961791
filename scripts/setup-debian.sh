#!/usr/bin/env bash
# Installs the Debian packages that building and testing rkcache needs, and
# only those that are missing. Does nothing when everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build clang libclang-rt-14-dev pkg-config
  libboost-dev libboost-thread-dev libboost-system-dev libboost-date-time-dev libboost-locale-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-program-options-dev libxxhash-dev  # the demo host's command line and frame checks
  libleveldb-dev libsnappy-dev  # LevelDB's cache, the hit path benchmark's peer
  dpkg-dev  # dpkg-shlibdeps, which finds the Debian package's dependencies
  doxygen  # the API reference (target docs)
  nlohmann-json3-dev python3  # the rkcache tool's JSON, and the check that it parses
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs the Debian packages that building and testing rkcache needs, and
# only those that are missing, then builds the Windows target's libraries
# once (setup-mingw-deps.sh). Does nothing when everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build clang libclang-rt-14-dev pkg-config
  libboost-dev libboost-thread-dev libboost-system-dev libboost-date-time-dev libboost-locale-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-program-options-dev libxxhash-dev  # the demo host's command line and frame checks
  libabsl-dev  # Abseil's clock, which stamps every use of an item
  libleveldb-dev libsnappy-dev  # LevelDB's cache, the hit path benchmark's peer
  dpkg-dev  # dpkg-shlibdeps, which finds the Debian package's dependencies
  doxygen  # the API reference (target docs)
  nlohmann-json3-dev python3  # the rkcache tool's JSON, and the check that it parses
  # The Windows stage: the mingw-w64 cross compiler (POSIX threads) and Wine
  # to run what it builds (64-bit only; its runtime DLLs come with the compiler).
  g++-mingw-w64-x86-64-posix wine64 xz-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# What the Windows target needs and Debian does not ship for it (GoogleTest,
# Boost.Program_options), built once into RK_MINGW_DEPS.
$sudo env RK_MINGW_DEPS="${RK_MINGW_DEPS:-/opt/rkcache-mingw64}" "$(dirname "$0")/setup-mingw-deps.sh"

#!/usr/bin/env bash
# Builds, once, what the Windows cross build needs and Debian does not ship
# for the target: GoogleTest (from /usr/src/googletest) and
# Boost.Program_options (from Debian's Boost source package), both static,
# into $RK_MINGW_DEPS (/opt/rkcache-mingw64). Does nothing when they are
# there. Called by setup-debian.sh after the packages are installed.
set -euo pipefail
prefix=${RK_MINGW_DEPS:-/opt/rkcache-mingw64}
here=$(cd "$(dirname "$0")/.." && pwd)
triplet=x86_64-w64-mingw32
cxx=${triplet}-g++-posix
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$prefix"

if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "Building GoogleTest for $triplet into $prefix"
  cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/windows/mingw-w64-x86_64.cmake" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$work/gtest" -j 2 >/dev/null
  cmake --install "$work/gtest" >/dev/null
fi

if [ ! -f "$prefix/lib/libboost_program_options.a" ]; then
  echo "Building Boost.Program_options for $triplet into $prefix"
  # The source package of the Boost whose headers are installed (1.74 on Debian 12).
  boost_dev=$(dpkg-query -W -f='${Depends}' libboost-dev | grep -o 'libboost[0-9.]*-dev' | head -n1)
  src_package=$(apt-cache show "$boost_dev" | sed -n 's/^Source: \([^ ]*\).*/\1/p' | head -n1)
  # Debian's source packages need a deb-src entry.
  if ! apt-get source --print-uris -qq "$src_package" >/dev/null 2>&1; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        >/etc/apt/sources.list.d/rkcache-deb-src.sources
    else
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/rkcache-deb-src.list
    fi
    apt-get update -q
  fi
  (cd "$work" && chmod 777 . && apt-get source --download-only -qq "$src_package")
  orig=$(ls "$work"/*.orig.tar.* | head -n1)
  # Only the library's sources are unpacked; the headers come from libboost-dev.
  tar -xf "$orig" -C "$work" --wildcards '*/libs/program_options/src/*.cpp'
  mkdir -p "$work/include"
  ln -s /usr/include/boost "$work/include/boost"
  objs=()
  for f in "$work"/*/libs/program_options/src/*.cpp; do
    o="$work/$(basename "$f" .cpp).o"
    "$cxx" -std=c++17 -O2 -w -DBOOST_ALL_NO_LIB -isystem "$work/include" -c "$f" -o "$o"
    objs+=("$o")
  done
  mkdir -p "$prefix/lib"
  ${triplet}-ar rcs "$prefix/lib/libboost_program_options.a" "${objs[@]}"
fi

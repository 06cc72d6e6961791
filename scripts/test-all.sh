#!/usr/bin/env bash
# The whole test suite, as CI runs it: installs what is missing, then builds
# and tests three configurations:
#   build/       GCC, RelWithDebInfo, warnings as errors: every test
#   build-asan/  GCC, AddressSanitizer + UndefinedBehaviorSanitizer: every test
#   build-tsan/  Clang, ThreadSanitizer: the concurrency tests
#   build-fuzz/  Clang, libFuzzer + AddressSanitizer: each fuzz target for
#                RK_FUZZ_SECONDS (60 unless set)
#   build-win/   mingw-w64 cross build for 64-bit Windows: every test under
#                Wine, then the demo host twice on one disk cache folder
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup-debian.sh

jobs=$(nproc 2>/dev/null || echo 2)
export CTEST_OUTPUT_ON_FAILURE=1
# Tests write their temporary folders on the real file system of the build
# folder, not on a RAM file system where O_DIRECT is refused.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

configure_and_test() {
  local dir=$1 label=$2 target=$3; shift 3
  echo "=== ${dir}: configure"
  cmake -S "$root" -B "$root/$dir" -G Ninja -DRK_WARNINGS_AS_ERRORS=ON "$@"
  echo "=== ${dir}: build"
  cmake --build "$root/$dir" -j "$jobs" ${target:+--target "$target"}
  echo "=== ${dir}: test"
  (cd "$root/$dir" && RK_TEST_TMPDIR="$root/$dir/test-tmp" ctest -j "$jobs" --timeout 300 ${label:+-L "$label"})
}

configure_and_test build "" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure_and_test build-asan "" "" -DCMAKE_BUILD_TYPE=Debug -DRK_SANITIZE=address -DRK_BUILD_BENCH=OFF
configure_and_test build-tsan concurrency rk_concurrency_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRK_SANITIZE=thread \
  -DCMAKE_CXX_COMPILER=clang++ -DRK_BUILD_BENCH=OFF -DRK_BUILD_TOOLS=OFF

configure_and_test build-fuzz fuzz "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRK_SANITIZE=address \
  -DCMAKE_CXX_COMPILER=clang++ -DRK_BUILD_TESTS=OFF -DRK_BUILD_BENCH=OFF -DRK_BUILD_TOOLS=OFF \
  -DRK_BUILD_FUZZ=ON -DRK_FUZZ_SECONDS="${RK_FUZZ_SECONDS:-60}"

# Windows: cross-built, run under Wine. One persistent Wine server for the
# stage, started (with Wine's own services) outside ctest's output pipes.
echo "=== build-win: configure"
cmake -S "$root" -B "$root/build-win" -G Ninja -DRK_WARNINGS_AS_ERRORS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows/mingw-w64-x86_64.cmake" -DRK_BUILD_BENCH=OFF
export WINEPREFIX="$root/build-win/wineprefix" RK_WINEPREFIX="$root/build-win/wineprefix" WINEDEBUG=-all
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
mkdir -p "$WINEPREFIX"
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$root/cmake/windows/wine-run.sh" cmd /c exit >/dev/null 2>&1 </dev/null
echo "=== build-win: build"
cmake --build "$root/build-win" -j "$jobs"
echo "=== build-win: test"
# Each killed-and-restarted host is a Wine process start: fewer rounds than on Linux.
# A test that fails here gets one more run (never on Linux): Wine 8 itself now
# and then hangs a process at exit (a thread spinning in ntdll's wait-on-address
# lock held by a thread the exit killed; a 20-line program with none of our
# code does it about once in 60 runs).
(cd "$root/build-win" && RK_TEST_TMPDIR="$root/build-win/test-tmp" RK_CRASH_ROUNDS="${RK_CRASH_ROUNDS:-15}" \
  ctest -j "$jobs" --timeout 180 --repeat until-pass:2)
echo "=== build-win: demo host, twice on one disk cache folder"
demo_cache="$root/build-win/demo-cache"
rm -rf "$demo_cache"
for run in 1 2; do
  "$root/cmake/windows/wine-run.sh" "$root/build-win/bin/rkdemo.exe" --disk-cache "$demo_cache" --seed 7 \
    --min-free-space 0 </dev/null | tr -d '\r' | tee "$root/build-win/demo-run-$run.txt"
done
# The second run finds the first run's frames and reads them back whole.
grep -Eq '^  found at start +[1-9]' "$root/build-win/demo-run-2.txt"
grep -Eq '^  hits .*, [1-9][0-9]* read back from disk\)' "$root/build-win/demo-run-2.txt"
grep -Eq '^  read back wrong +0 ' "$root/build-win/demo-run-2.txt"

echo "=== build-win: example host, built against the installed package, twice"
example="$root/build-win/example"
rm -rf "$example"
cmake --install "$root/build-win" --prefix "$example/prefix" >/dev/null
cmake -S "$root/examples" -B "$example/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows/mingw-w64-x86_64.cmake" -Drkcache_DIR="$example/prefix/lib/cmake/rkcache"
cmake --build "$example/build"
printf '[Additional Disk Cache Controls]\nMinimum Volume Free Space (Gigabytes)=0\n' >"$example/prefs.ini"
for run in 1 2; do
  RKHOST_PREFERENCES="$example/prefs.ini" WINEPATH="$(printf 'Z:%s' "$example/prefix/bin" | tr / '\\')" \
    "$root/cmake/windows/wine-run.sh" "$example/build/bin/cached_image.exe" "$example/cache" </dev/null 2>&1 |
    tr -d '\r' | grep '^cached_image:' | tee "$example/run-$run.txt"
done
# The first run computes and writes; the second reads the same image back.
grep -q '^cached_image: written to the disk cache' "$example/run-1.txt"
grep -q '^cached_image: read back from disk' "$example/run-2.txt"
if grep -q 'computed in' "$example/run-2.txt"; then echo "the second run computed again" >&2; exit 1; fi
[ "$(grep checksum "$example/run-1.txt")" = "$(grep checksum "$example/run-2.txt")" ]

echo "=== all test builds passed"

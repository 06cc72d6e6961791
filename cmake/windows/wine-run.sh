#!/bin/sh
# Runs a Windows program of this build under Wine: the emulator ctest and
# gtest_discover_tests use. The build puts every program and DLL in its
# bin/ folder, so a program finds the module and the platform beside it; the
# mingw-w64 runtime DLLs come through WINEPATH. RK_WINEPREFIX, when set,
# is the Wine prefix to use (made on first use).
set -e
runtime="/usr/lib/gcc/x86_64-w64-mingw32/12-posix;/usr/x86_64-w64-mingw32/lib"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ -n "$RK_WINEPREFIX" ]; then export WINEPREFIX="$RK_WINEPREFIX"; fi
to_win() { printf 'Z:%s' "$1" | tr / '\\'; }
path=""
for d in $(echo "$runtime" | tr ';' ' '); do
  path="${path:+$path;}$(to_win "$d")"
done
export WINEPATH="${path}${WINEPATH:+;$WINEPATH}"
if [ -x /usr/lib/wine/wine64 ]; then exec /usr/lib/wine/wine64 "$@"; fi
exec wine "$@"

# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX
# threading flavour, g++-mingw-w64-x86-64-posix), tests run under Wine.
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/windows/mingw-w64-x86_64.cmake
#
# RK_MINGW_DEPS is the prefix where scripts/setup-debian.sh builds what
# Debian does not ship for this target (GoogleTest, Boost.Program_options);
# /opt/rkcache-mingw64 unless set in the environment or on the command line.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(RK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${RK_MINGW_TRIPLET}-windres)

if(NOT RK_MINGW_DEPS)
  if(DEFINED ENV{RK_MINGW_DEPS})
    set(RK_MINGW_DEPS "$ENV{RK_MINGW_DEPS}")
  else()
    set(RK_MINGW_DEPS /opt/rkcache-mingw64)
  endif()
endif()
set(RK_MINGW_DEPS "${RK_MINGW_DEPS}" CACHE PATH "Prefix of the target's GoogleTest and Boost.Program_options")

set(CMAKE_FIND_ROOT_PATH /usr/${RK_MINGW_TRIPLET} ${RK_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's Boost headers serve the target as they are (what the project
# uses of Boost is header-only on Windows); cmake/windows/boost holds the
# package file that says so, plus the one compiled library the tools need.
set(Boost_DIR "${CMAKE_CURRENT_LIST_DIR}/boost" CACHE PATH "Boost for the Windows target" FORCE)
set(GTest_DIR "${RK_MINGW_DEPS}/lib/cmake/GTest" CACHE PATH "GoogleTest built for the Windows target")

# Test programs (and gtest_discover_tests' listing) run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")

# Every program and DLL in one folder: Windows finds a program's DLLs beside it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

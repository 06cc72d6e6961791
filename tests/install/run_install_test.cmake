# Installs the build tree to a fresh prefix, checks that the installed
# module exports its interface and not its internals, then builds the
# example host against the installed copy through pkg-config and runs it.
#
# Variables: those of install_steps.cmake (SOURCE_DIR is examples/), NM.
if(NOT DEFINED NM)
  message(FATAL_ERROR "run_install_test: NM is not set")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/install_steps.cmake)

# The installed headers a host compiles against; the test hooks stay behind.
foreach(header rkcache/rkcache.h rkcache/stuff.h rkcache/lifecycle.h plinth/plinth.h host/hk.h)
  if(NOT EXISTS ${prefix}/include/${header})
    message(FATAL_ERROR "not installed: include/${header}")
  endif()
endforeach()
if(EXISTS ${prefix}/include/rkcache/testing.h)
  message(FATAL_ERROR "the test hooks header was installed")
endif()
file(READ ${prefix}/include/rkcache/export.h installed_export)
if(installed_export MATCHES "RK_TEST_Access")
  message(FATAL_ERROR "the installed export.h still befriends the test accessor")
endif()

# Only the external interface is exported: no private helper, no global
# object other than the message table.
file(GLOB libs ${prefix}/lib*/librkcache.so)
list(LENGTH libs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one installed librkcache.so, found: ${libs}")
endif()
run(${NM} -D -C --defined-only ${libs})
string(REPLACE "\n" ";" symbols "${run_output}")
set(leaked "")
foreach(line IN LISTS symbols)
  # AddressSanitizer adds one-definition-rule markers for exported globals.
  if(line MATCHES " __odr_asan[.]")
    continue()
  endif()
  if(line MATCHES "RKp_" OR line MATCHES "RK_TEST_" OR (line MATCHES "RK_G_" AND NOT line MATCHES " RK_G_zref$"))
    list(APPEND leaked "${line}")
  endif()
endforeach()
if(leaked)
  string(REPLACE ";" "\n" leaked "${leaked}")
  message(FATAL_ERROR "internal symbols exported by librkcache.so:\n${leaked}")
endif()
foreach(expected "RK_Birth(bool)" "RK_StopAllAsyncWork()" "RK_Death()" " RK_G_zref"
                 "RK_Stuff::RegisterFactory" "vx::rk::ReadAheadInfo::Get()")
  string(FIND "${run_output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "not exported by librkcache.so: ${expected}")
  endif()
endforeach()

# The example host of examples/ (built through find_package by
# run_example_test.cmake) built here with the flags of rkcache.pc alone,
# and run once on a fresh folder without a free-space floor.
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB pc_dirs ${prefix}/lib*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
run(${PKG_CONFIG} --cflags --libs rkcache)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run(${PKG_CONFIG} --variable=libdir rkcache)
string(STRIP "${run_output}" pc_libdir)
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${LINKER_FLAGS}")
run(${CXX_COMPILER} -std=c++17 -Wall -Wextra -Werror ${cxx_flags} ${SOURCE_DIR}/cached_image.cpp
    -o ${WORK_DIR}/pc_host ${pc_flags} -Wl,-rpath,${pc_libdir})
file(WRITE ${WORK_DIR}/prefs.ini "[Additional Disk Cache Controls]\nMinimum Volume Free Space (Gigabytes)=0\n")
set(ENV{RKHOST_PREFERENCES} ${WORK_DIR}/prefs.ini)
run(${WORK_DIR}/pc_host ${WORK_DIR}/disk-cache)
if(NOT run_output MATCHES "written to the disk cache")
  message(FATAL_ERROR "the pkg-config build did not write its image:\n${run_output}")
endif()
message(STATUS "pkg-config: ${run_output}")
file(REMOVE_RECURSE ${WORK_DIR})

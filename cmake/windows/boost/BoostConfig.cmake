# Boost for the Windows target: Debian's headers (libboost-dev), shared with
# the Linux build. What the module and the platform use of Boost.Thread,
# System, DateTime and Locale is header-only on Windows (the Win32 mutexes
# and once-flags, utf_to_utf), so those components are header targets; only
# Boost.Program_options (the tools' command line) is a compiled library,
# built once for the target by scripts/setup-mingw-deps.sh.
set(_rk_boost_include "${CMAKE_BINARY_DIR}/rk-target-include")
if(NOT EXISTS "${_rk_boost_include}/boost")
  # The headers alone: /usr/include itself would put the Linux C headers
  # ahead of the target's.
  file(MAKE_DIRECTORY "${_rk_boost_include}")
  file(CREATE_LINK /usr/include/boost "${_rk_boost_include}/boost" SYMBOLIC)
endif()

if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_rk_boost_include}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_rk_boost_include}"
    # No auto-linking; Windows 10 API level (Asio and the platform's calls).
    INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB;_WIN32_WINNT=0x0A00;WINVER=0x0A00"
    # Boost.Uuid's random generator draws from BCryptGenRandom.
    INTERFACE_LINK_LIBRARIES bcrypt)
  add_library(Boost::boost ALIAS Boost::headers)
  foreach(_rk_c thread system date_time locale)
    add_library(Boost::${_rk_c} INTERFACE IMPORTED)
    set_target_properties(Boost::${_rk_c} PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
  endforeach()
  # Asio's thread pool and timers sit on Winsock.
  set_property(TARGET Boost::thread APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
  if(EXISTS "${RK_MINGW_DEPS}/lib/libboost_program_options.a")
    add_library(Boost::program_options STATIC IMPORTED)
    set_target_properties(Boost::program_options PROPERTIES
      IMPORTED_LOCATION "${RK_MINGW_DEPS}/lib/libboost_program_options.a"
      INTERFACE_LINK_LIBRARIES Boost::headers)
  endif()
endif()

set(Boost_INCLUDE_DIRS "${_rk_boost_include}")
set(Boost_LIBRARIES "")
foreach(_rk_c IN LISTS Boost_FIND_COMPONENTS)
  if(TARGET Boost::${_rk_c})
    set(Boost_${_rk_c}_FOUND TRUE)
  else()
    set(Boost_${_rk_c}_FOUND FALSE)
    if(Boost_FIND_REQUIRED_${_rk_c})
      set(Boost_FOUND FALSE)
      set(Boost_NOT_FOUND_MESSAGE "Boost.${_rk_c} for the Windows target is missing (run scripts/setup-mingw-deps.sh)")
    endif()
  endif()
endforeach()

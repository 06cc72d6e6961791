# What a Windows target needs beyond the Linux build's set-up (included by
# the top-level CMakeLists.txt when WIN32).

# xxHash header-only: Debian's headers compiled into the module
# (XXH_INLINE_ALL), as no xxHash library is built for the target. Without
# the library there is no run-time dispatch: XXH3 runs on SSE2, which every
# 64-bit Windows machine has.
set(_rk_target_include "${CMAKE_BINARY_DIR}/rk-target-include")
foreach(_rk_h xxhash.h xxh3.h)
  if(NOT EXISTS "${_rk_target_include}/${_rk_h}")
    file(MAKE_DIRECTORY "${_rk_target_include}")
    file(CREATE_LINK /usr/include/${_rk_h} "${_rk_target_include}/${_rk_h}" SYMBOLIC)
  endif()
endforeach()
add_library(rk_xxhash INTERFACE)
target_include_directories(rk_xxhash SYSTEM INTERFACE "${_rk_target_include}")
target_compile_definitions(rk_xxhash INTERFACE XXH_INLINE_ALL)

# nlohmann-json, header-only, from the build machine's package, through the
# same folder (its own package would put all of /usr/include on the path).
if(NOT EXISTS "${_rk_target_include}/nlohmann")
  file(CREATE_LINK /usr/include/nlohmann "${_rk_target_include}/nlohmann" SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${_rk_target_include}")

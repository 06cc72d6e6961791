# Builds the example host of examples/ against the installed package and
# runs it twice on one disk cache folder: the first run computes the image
# and writes it to the disk cache, the second must read it back from there,
# with the same content. See install_steps.cmake for the variables.
include(${CMAKE_CURRENT_LIST_DIR}/install_steps.cmake)

build_host(${WORK_DIR}/example-build)
set(example ${WORK_DIR}/example-build/cached_image)
set(folder ${WORK_DIR}/disk-cache)
# No free-space floor (the host's default keeps 10 GB free), so that the
# write does not depend on the build machine's free space.
file(WRITE ${WORK_DIR}/prefs.ini "[Additional Disk Cache Controls]\nMinimum Volume Free Space (Gigabytes)=0\n")
set(ENV{RKHOST_PREFERENCES} ${WORK_DIR}/prefs.ini)

run(${example} ${folder})
set(first "${run_output}")
foreach(expected "0 item" "computed in" "written to the disk cache" "in memory: no")
  if(NOT first MATCHES "${expected}")
    message(FATAL_ERROR "first run: no '${expected}' in:\n${first}")
  endif()
endforeach()

run(${example} ${folder})
set(second "${run_output}")
foreach(expected "1 item" "read back from disk")
  if(NOT second MATCHES "${expected}")
    message(FATAL_ERROR "second run: no '${expected}' in:\n${second}")
  endif()
endforeach()
if(second MATCHES "computed in")
  message(FATAL_ERROR "second run computed the image again:\n${second}")
endif()

# The image read back is the image computed.
string(REGEX MATCH "checksum [0-9a-f]+" computed "${first}")
string(REGEX MATCH "checksum [0-9a-f]+" read "${second}")
if(NOT computed OR NOT computed STREQUAL read)
  message(FATAL_ERROR "read back '${read}', computed '${computed}'")
endif()
message(STATUS "${first}${second}")
file(REMOVE_RECURSE ${WORK_DIR})

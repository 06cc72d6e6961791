# Steps shared by the tests that build hosts against an installed copy of
# the module (included by the run_*_test.cmake scripts).
#
# Variables: BUILD_DIR, SOURCE_DIR (the host's folder), WORK_DIR, GENERATOR,
# CXX_COMPILER, CXX_FLAGS, LINKER_FLAGS.
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${CMAKE_SCRIPT_MODE_FILE}: ${var} is not set")
  endif()
endforeach()

# Runs a command; fails the test if it fails. Its output is in run_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${shown}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Installs the build tree to a fresh prefix.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Configures and builds the CMake project in SOURCE_DIR against the
# installed package, in `binary`.
function(build_host binary)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${binary} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
      -DCMAKE_BUILD_TYPE=Debug)
  run(${CMAKE_COMMAND} --build ${binary})
endfunction()

# The Debian package (cpack -G DEB in the build folder): everything
# `cmake --install` lays out, below /usr. That is the module, the two
# platform libraries it links, the headers, the CMake package files and
# rkcache.pc, the API reference (share/doc/rkcache/api, when Doxygen made it)
# and the rkcache tool (and the demo host, which tools/ installs too).
#
# The package's dependencies are found by dpkg-shlibdeps (Debian package
# dpkg-dev) from what the installed binaries link.
set(RK_PACKAGE_MAINTAINER "rkcache developers" CACHE STRING "The Debian package's Maintainer field")

set(CPACK_PACKAGE_NAME rkcache)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cache module of a desktop media rendering host, and its disk cache tool")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "A shared library that keeps expensive results, render results above all, in memory\n"
       "and in a disk cache, with its headers, CMake package files (find_package(rkcache)),\n"
       "pkg-config file (rkcache.pc) and API reference (/usr/share/doc/rkcache/api),\n"
       "and rkcache, the tool that looks into a disk cache folder, checks, trims and purges it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What find_package(rkcache) finds in turn, for building a host against the package.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "libboost-dev (>= 1.74), libboost-thread-dev (>= 1.74), libboost-system-dev (>= 1.74), libboost-date-time-dev (>= 1.74), libboost-locale-dev (>= 1.74)")
# The package's own libraries, which its tools link, are not dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/platform/plinth ${PROJECT_BINARY_DIR}/platform/host)
include(CPack)

# rkcache.pc, for hosts that build with pkg-config (Meson, Make), installed
# beside the CMake package files' folder: `pkg-config --cflags --libs rkcache`.
# Boost's headers come from the system include path, as with find_package.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "rkcache.pc needs a relative CMAKE_INSTALL_LIBDIR")
endif()
file(RELATIVE_PATH RK_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/rkcache.pc.in ${CMAKE_CURRENT_BINARY_DIR}/rkcache.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/rkcache.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

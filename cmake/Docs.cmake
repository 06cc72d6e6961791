# The API reference, made by Doxygen (Debian: doxygen) from the public
# headers' comments, with docs/hosting.md as its front page: the target
# `docs` (part of every build, remade when a header or the guide changes)
# writes <build>/docs/html, which is installed below share/doc/rkcache/api.
# Without Doxygen there is neither target nor reference.
find_package(Doxygen)
if(DOXYGEN_FOUND)
  set(RK_DOCS_DIR ${CMAKE_CURRENT_BINARY_DIR}/docs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/Doxyfile.in ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile @ONLY)
  file(GLOB RK_DOCS_INPUTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/rkcache/*.h)
  add_custom_command(OUTPUT ${RK_DOCS_DIR}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E remove_directory ${RK_DOCS_DIR}/html
    COMMAND Doxygen::doxygen ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile
    DEPENDS ${RK_DOCS_INPUTS} ${PROJECT_SOURCE_DIR}/docs/hosting.md ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile
            ${CMAKE_CURRENT_LIST_DIR}/doxygen_filter.sed ${CMAKE_CURRENT_LIST_DIR}/doxygen_markdown.awk
    COMMENT "API reference (Doxygen) in ${RK_DOCS_DIR}/html"
    VERBATIM)
  add_custom_target(docs ALL DEPENDS ${RK_DOCS_DIR}/html/index.html)
  install(DIRECTORY ${RK_DOCS_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/api)
endif()

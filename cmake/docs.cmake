# The API documentation of the public headers: the target `docs` runs Debian's doxygen into
# docs/html of the build tree (part of `all`: about a second), installed beside the README. The
# Doxyfile is configured also without doxygen, for the test api_docs to name.
set(ZOR_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
set(ZOR_DOXYFILE ${ZOR_DOCS_DIR}/Doxyfile)
configure_file(${PROJECT_SOURCE_DIR}/doc/Doxyfile.in ${ZOR_DOXYFILE} @ONLY)

find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "doxygen not found: the API documentation is left out (scripts/deps.sh installs it)")
  return()
endif()
set(zor_docs_inputs
  ${PROJECT_SOURCE_DIR}/doc/api-mainpage.md
  ${PROJECT_SOURCE_DIR}/library/include/COM-ZOR4.h
  ${PROJECT_SOURCE_DIR}/library/include/COMPort.h
  ${PROJECT_SOURCE_DIR}/library/include/com_zor4_export.h)
# A fresh folder each time, so that no page of an earlier run stays behind.
add_custom_command(OUTPUT ${ZOR_DOCS_DIR}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZOR_DOCS_DIR}/html
  COMMAND Doxygen::doxygen ${ZOR_DOXYFILE}
  DEPENDS ${zor_docs_inputs} ${ZOR_DOXYFILE}
  COMMENT "API documentation with doxygen: ${ZOR_DOCS_DIR}/html/index.html"
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${ZOR_DOCS_DIR}/html/index.html)
include(GNUInstallDirs)
install(DIRECTORY ${ZOR_DOCS_DIR}/html DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zorline)

# Install step: the manual pages, each with the version of the build in
# its title line (.TH NAME 1 DATE "papiprobes VERSION" ...), so a page
# never names another release than --version. Needs PROBES_SOURCE_DIR,
# PROBES_VERSION and PROBES_MANDIR; gzipinstalled.cmake compresses them.
foreach(name colsweep spinprobe papiprobes)
  file(READ "${PROBES_SOURCE_DIR}/doc/${name}.1" text)
  string(REGEX REPLACE "^(\\.TH [^\n]*\")papiprobes [^\"]*\"" "\\1papiprobes ${PROBES_VERSION}\"" page "${text}")
  if(page STREQUAL text AND NOT text MATCHES "^\\.TH [^\n]*\"papiprobes ${PROBES_VERSION}\"")
    message(FATAL_ERROR "doc/${name}.1 has no title line naming papiprobes and its version")
  endif()
  set(dest "${CMAKE_INSTALL_PREFIX}/${PROBES_MANDIR}/man1/${name}.1")
  message(STATUS "Installing: $ENV{DESTDIR}${dest}")
  file(WRITE "$ENV{DESTDIR}${dest}" "${page}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}")
endforeach()

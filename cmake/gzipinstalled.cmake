# Install step, run after every other install rule: compresses the manual
# pages and the changelog just installed with gzip -9n, as Debian wants
# them (-n keeps the name and time stamp out, so every build gives the same
# bytes), and puts the compressed names in the install manifest instead.
# Only files this project installed are touched, never other pages in a
# shared prefix such as /usr/local. Needs PROBES_GZIP.
set(compressed "")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  if(file MATCHES "/man/man[1-9]/[^/]+\\.[1-9]$" OR file MATCHES "/doc/papiprobes/changelog$")
    execute_process(COMMAND "${PROBES_GZIP}" -9nf "$ENV{DESTDIR}${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip could not compress $ENV{DESTDIR}${file}")
    endif()
    string(APPEND file ".gz")
  endif()
  list(APPEND compressed "${file}")
endforeach()
set(CMAKE_INSTALL_MANIFEST_FILES "${compressed}")

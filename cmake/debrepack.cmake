# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS).
# Mends what CPack 3.25's Debian generator gets wrong, then packs again:
# - a library in a folder of its own under /usr/lib (lib/papiprobes, loaded
#   only with LD_PRELOAD) gets postinst and postrm scripts that run
#   ldconfig, which only libraries in the loader's own folders need;
# - the -dbgsym package's md5sums names its files by their path in the
#   build tree, so dpkg --verify finds none of them; it has no copyright
#   either, where Debian links its doc folder to the main package's; and
#   its .debug files are executable.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(DPKG_DEB dpkg-deb REQUIRED)

# The scripts CPack writes when all they do is run ldconfig.
set(ldconfig_postinst "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n")
set(ldconfig_postrm "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"remove\" ]; then\n\tldconfig\nfi\n")

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repack")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${DPKG_DEB}" -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${DPKG_DEB}" -f "${deb}" Package
    OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(changed FALSE)

  foreach(script postinst postrm)
    if(EXISTS "${tree}/DEBIAN/${script}")
      file(READ "${tree}/DEBIAN/${script}" text)
      if(text STREQUAL "${ldconfig_${script}}")
        file(REMOVE "${tree}/DEBIAN/${script}")
        set(changed TRUE)
      endif()
    endif()
  endforeach()

  if(package MATCHES "-dbgsym$" AND EXISTS "${tree}/DEBIAN/md5sums")
    # "<sum>  <build path>/usr/lib/debug/..." becomes "<sum>  usr/lib/debug/...".
    file(READ "${tree}/DEBIAN/md5sums" sums)
    string(REGEX REPLACE "  [^\n]*/(usr/lib/debug/)" "  \\1" sums "${sums}")
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
    string(REGEX REPLACE "-dbgsym$" "" main "${package}")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${main}" "${tree}/usr/share/doc/${package}" SYMBOLIC)
    file(GLOB_RECURSE debugfiles "${tree}/usr/lib/debug/*.debug")
    foreach(f IN LISTS debugfiles)
      file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endforeach()
    set(changed TRUE)
  endif()

  if(changed)
    execute_process(COMMAND "${DPKG_DEB}" --root-owner-group -Zgzip -b "${tree}" "${deb}"
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()

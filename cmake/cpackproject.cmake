# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "RPM")
  # rpmbuild only strips debug information (strip -g) and CPack makes no
  # debuginfo package here, so strip fully at install, as the .deb is.
  set(CPACK_STRIP_FILES ON)
  # CPack tests whether rpm takes weak dependencies by running
  # ${RPM_EXECUTABLE} --suggests, but never sets RPM_EXECUTABLE itself, so
  # without this line it drops Suggests even where rpm supports it.
  find_program(RPM_EXECUTABLE rpm)
endif()

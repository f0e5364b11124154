# Finds PAPI: the header papi.h and the library libpapi.
#
# Looks first under PAPI_ROOT (CMake variable or environment variable) for
# a PAPI built by hand, then where pkg-config says, then the usual places.
# Distributions name PAPI's pkg-config file after its version (Debian 12:
# papi-7.0.0.0.pc), so pkg-config is only a hint, never a requirement.
#
# Defines PAPI_FOUND, PAPI_INCLUDE_DIR, PAPI_LIBRARY, PAPI_VERSION and the
# imported target PAPI::PAPI.

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_search_module(PC_PAPI QUIET
    papi papi-7.0.0.0 papi-7.0 papi-6.0.0.1 papi-6.0.0.0 papi-6.0 papi-5)
endif()

find_path(PAPI_INCLUDE_DIR papi.h
  HINTS ${PC_PAPI_INCLUDEDIR} ${PC_PAPI_INCLUDE_DIRS})
find_library(PAPI_LIBRARY NAMES papi
  HINTS ${PC_PAPI_LIBDIR} ${PC_PAPI_LIBRARY_DIRS})

if(PAPI_INCLUDE_DIR AND EXISTS "${PAPI_INCLUDE_DIR}/papi.h")
  file(STRINGS "${PAPI_INCLUDE_DIR}/papi.h" _papi_version_line
    REGEX "^#define[ \t]+PAPI_VERSION[ \t]+PAPI_VERSION_NUMBER\\(")
  if(_papi_version_line MATCHES "PAPI_VERSION_NUMBER\\(([0-9]+),([0-9]+),([0-9]+),([0-9]+)\\)")
    set(PAPI_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
  endif()
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(PAPI
  REQUIRED_VARS PAPI_LIBRARY PAPI_INCLUDE_DIR
  VERSION_VAR PAPI_VERSION)

if(PAPI_FOUND AND NOT TARGET PAPI::PAPI)
  add_library(PAPI::PAPI UNKNOWN IMPORTED)
  set_target_properties(PAPI::PAPI PROPERTIES
    IMPORTED_LOCATION "${PAPI_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${PAPI_INCLUDE_DIR}")
endif()

mark_as_advanced(PAPI_INCLUDE_DIR PAPI_LIBRARY)

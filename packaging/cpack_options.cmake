# Read by cpack once per generator. The .debs strip their files themselves,
# keeping the debug information for the -dbgsym packages; the archives are
# stripped as they are installed.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_STRIP_FILES ON)
endif()

# vorsa_add_fmu(<module target> VERSION <3|2> OUTPUT <file.fmu> [PARAMS_FILE <file.json>] [LEVEL0 <value>]
#               [CONTAINED])
#
# Makes an FMU of a module at build time with the built vorsa fmu: the
# module's file, the staged FMU binary (fmu/) and the start values given;
# with CONTAINED, vorsa fmu --contained.
function(vorsa_add_fmu module)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CONTAINED" "VERSION;OUTPUT;PARAMS_FILE;LEVEL0" "")
  if(NOT arg_VERSION MATCHES "^[23]$" OR NOT arg_OUTPUT)
    message(FATAL_ERROR "vorsa_add_fmu(${module}): give VERSION 3 or 2 and OUTPUT")
  endif()
  set(options "")
  set(depends "")
  if(arg_PARAMS_FILE)
    list(APPEND options --params ${arg_PARAMS_FILE})
    list(APPEND depends ${arg_PARAMS_FILE})
  endif()
  if(DEFINED arg_LEVEL0)
    list(APPEND options --level0 ${arg_LEVEL0})
  endif()
  if(arg_CONTAINED)
    list(APPEND options --contained)
  endif()
  get_filename_component(dir ${arg_OUTPUT} DIRECTORY)
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND $<TARGET_FILE:vorsa> fmu $<TARGET_FILE:${module}> --output-file ${arg_OUTPUT} --fmi-version ${arg_VERSION}
            ${options}
    DEPENDS vorsa ${module} vorsa_fmu_binaries ${VORSA_FMU_BINARIES_STAMP} ${depends}
    COMMENT "Making the FMI ${arg_VERSION}.0 FMU of ${module}"
    VERBATIM)
endfunction()

# vorsa_fmu_variant(<name> <of> <STATIC|SHARED> [<library>...] [EXCEPT <source>...])
#
# Target <of> built again for the inside of an FMU: the same sources (but the
# ones named after EXCEPT), include folders and definitions, with fmt compiled in (header-only) and, for a
# shared library, the C++ runtime linked statically, the functions whose
# default version is newer than the modules' C library floor taken at their
# old versions (fmu/glibc_floor.c), and the static libraries' symbols hidden.
# Linked with the libraries given.
function(vorsa_fmu_variant name of kind)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "EXCEPT")
  get_target_property(sources ${of} SOURCES)
  if(arg_EXCEPT)
    list(REMOVE_ITEM sources ${arg_EXCEPT})
  endif()
  get_target_property(dir ${of} SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${dir}/ REGEX "^[^/]")
  add_library(${name} ${kind} ${sources})
  get_target_property(includes ${of} INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(${name} PUBLIC ${includes})
  endif()
  get_target_property(definitions ${of} COMPILE_DEFINITIONS)
  if(definitions)
    target_compile_definitions(${name} PRIVATE ${definitions})
  endif()
  target_link_libraries(${name} PRIVATE fmt::fmt-header-only vorsa_warnings)
  if(arg_UNPARSED_ARGUMENTS)
    target_link_libraries(${name} PUBLIC ${arg_UNPARSED_ARGUMENTS})
  endif()
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(kind STREQUAL "SHARED")
    vorsa_fmu_floor(${name})
  endif()
endfunction()

# vorsa_fmu_floor(<shared library target>)
#
# What makes a shared library an FMU carries load on an older C library and
# need no C++ runtime of the system: see vorsa_fmu_variant.
function(vorsa_fmu_floor name)
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fmu/glibc_floor.c)
  target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL -Wl,--no-as-needed
                      -l:libdl.so.2 -l:libpthread.so.0)
  if(NOT VORSA_SANITIZE_BUILD)
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
  set_target_properties(${name} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
endfunction()

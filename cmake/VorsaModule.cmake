# vorsa_add_module(<name> CONFIG_DIR <dir> SOURCES <component sources...>)
#
# Makes the plug-in module <name>.so from the shared runtime and one
# component. Everything that makes a module loadable by the host is applied
# here and only here: position-independent code, hidden visibility with
# kazFunction the only export, immediate binding with RELRO, no undefined
# symbols (except in sanitizer builds, whose runtime the host process brings),
# no exceptions, no RTTI, no C++ runtime library, bit-exact arithmetic, and no
# RPATH: the host binds libqelvox.so and the utility library itself.

set(VORSA_RUNTIME_DIR ${CMAKE_CURRENT_LIST_DIR}/../runtime)
set(VORSA_HOST_API_DIR ${CMAKE_CURRENT_LIST_DIR}/../host_api)
set(VORSA_RUNTIME_SOURCES
    ${VORSA_RUNTIME_DIR}/entry.cpp
    ${VORSA_RUNTIME_DIR}/parameters.cpp
    ${VORSA_RUNTIME_DIR}/generic_callbacks.cpp)

set(VORSA_MODULES "" CACHE INTERNAL "the module targets")
# Where the modules are installed, relative to the prefix: a folder of their
# own, which the host's module path names (nothing else is installed there).
set(VORSA_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/vorsa/modules)

# Bit-exact IEEE arithmetic: no contraction into fused multiply-add, and every
# pow a real call. A module's own flags; the project's CMakeLists.txt gives
# the tests and tools the same.
set(VORSA_EXACT_ARITHMETIC_FLAGS -ffp-contract=off -fno-builtin-pow)

function(vorsa_add_module name)
  # TEST_ONLY, EXPORT_MAP and RUNTIME_SOURCES are for modules built only by
  # the tests: not installed, not in VORSA_MODULES, with another export map or
  # runtime sources replaced.
  cmake_parse_arguments(PARSE_ARGV 1 arg "TEST_ONLY" "CONFIG_DIR;EXPORT_MAP" "SOURCES;INCLUDE_DIRS;RUNTIME_SOURCES")
  if(NOT arg_EXPORT_MAP)
    set(arg_EXPORT_MAP ${VORSA_RUNTIME_DIR}/exports.map)
  endif()
  if(NOT arg_RUNTIME_SOURCES)
    set(arg_RUNTIME_SOURCES ${VORSA_RUNTIME_SOURCES})
  endif()
  add_library(${name} MODULE ${arg_RUNTIME_SOURCES} ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${arg_CONFIG_DIR} ${arg_INCLUDE_DIRS} ${VORSA_RUNTIME_DIR} ${VORSA_HOST_API_DIR})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    # Linked by the C driver: nothing of libstdc++ is pulled in.
    LINKER_LANGUAGE C
    SKIP_BUILD_RPATH ON
    INSTALL_RPATH ""
    LINK_DEPENDS ${arg_EXPORT_MAP})
  target_compile_options(${name} PRIVATE
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
    $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns> -fno-stack-protector -fno-plt
    ${VORSA_EXACT_ARITHMETIC_FLAGS}
    -Wpedantic -Wshadow -Wconversion -Werror=return-type)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${arg_EXPORT_MAP}
    -Wl,-z,now -Wl,-z,relro -Wl,--no-undefined-version
    # Only what the module uses is needed, and libc always: the host relies on
    # exactly libqelvox.so, the utility library, libm.so.6 and libc.so.6.
    -Wl,--as-needed -Wl,--push-state,--no-as-needed,-lc,--pop-state)
  if(NOT VORSA_SANITIZE_BUILD)
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
  target_link_libraries(${name} PRIVATE vorsa_warnings qelvox vemtra_common_foundation_core_util m)
  if(NOT arg_TEST_ONLY)
    install(TARGETS ${name} LIBRARY DESTINATION ${VORSA_MODULE_INSTALL_DIR} COMPONENT modules)
    set(VORSA_MODULES ${VORSA_MODULES} ${name} CACHE INTERNAL "the module targets")
  endif()
endfunction()

# Packages, one per install component, each as a .deb and a .tar.gz:
#
#   modules  the tank modules, in <prefix>/${VORSA_MODULE_INSTALL_DIR}, a
#            folder of their own for the host's module path
#   tools    vorsa, with its private stand-in host in
#            <prefix>/${CMAKE_INSTALL_LIBDIR}/vorsa/stand-in-host, its manual
#            pages, the Python package and the FMUs of every module
#
# As Debian's own: stripped, the debug information in a -dbgsym package of
# each (.ddeb), a copyright file and a changelog in usr/share/doc/<package>,
# a summary and a description of each, and the Python package byte-compiled
# by postinst and cleaned by prerm (packaging/).
#
# `cpack --config <build>/CPackConfig.cmake` in the build tree makes them;
# tests/tools/package_test.sh installs the .debs into a scratch root, runs
# them there and removes them, and tests/tools/lintian_test.sh runs lintian.
set(CPACK_PACKAGE_NAME vorsa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vorsa maintainers <vorsa@example.org>")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# What the packages carry beside the built files; it reads
# CPACK_PACKAGING_INSTALL_PREFIX.
add_subdirectory(${PROJECT_SOURCE_DIR}/packaging ${PROJECT_BINARY_DIR}/packaging)

set(CPACK_COMPONENTS_ALL modules)
if(VORSA_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_COMPONENT_MODULES_DISPLAY_NAME "Tank modules")
set(CPACK_COMPONENT_TOOLS_DISPLAY_NAME "vorsa")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The first line of each description is the package's summary, the rest its
# extended description (lines of at most 80 characters). No
# CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before both.
set(CPACK_DEBIAN_MODULES_PACKAGE_SECTION science)
set(CPACK_DEBIAN_MODULES_DESCRIPTION
    "liquid-tank modules for the host simulation engine
The plug-in modules dolvy_module.so, dolvy2_module.so and dolvy3_module.so
of the liquid-tank component of the package Vorsa, each a shared object that
the host simulation engine loads and calls through kazFunction.
.
They are installed in /usr/${VORSA_MODULE_INSTALL_DIR}, a folder that holds
nothing else: add it to the host's module path. The host provides
libqelvox.so and the utility library the modules link against, so no package
provides them. The tool that inspects, evaluates and checks the modules is in
vorsa-tools.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "inspect, evaluate, simulate and check liquid-tank modules
The command vorsa loads a module built for the host simulation engine into a
private stand-in host, in a contained child process, and describes,
evaluates, solves, simulates, checks, compares it or makes an FMU of it
(FMI 3.0 and 2.0); one manual page per command, vorsa(1) to begin with.
.
It also carries the Python package vorsa with the same commands, and the FMUs
of every module of vorsa-modules in /usr/share/vorsa/fmu. Installed beside
vorsa-modules, vorsa and vorsa.modules() find the modules in
/usr/${VORSA_MODULE_INSTALL_DIR}.")

# Debug information out of the packages, into vorsa-<component>-dbgsym.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

# The modules need only the host's libraries, which no package provides, and
# libc: dpkg-shlibdeps finds the host's two in the build tree, and names no
# package for them. vorsa needs what it links, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR}/vorsa/stand-in-host)
get_target_property(vorsa_host_library_dir qelvox BINARY_DIR)
list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${vorsa_host_library_dir})

if(VORSA_TOOLS_MAINTAINER_SCRIPTS)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${VORSA_TOOLS_MAINTAINER_SCRIPTS})
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
# The archives are stripped too (packaging/cpack_options.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_options.cmake)
include(CPack)

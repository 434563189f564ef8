# Whether the Python module `vorsa` (python/) is built: on by default where
# Python's development files, NumPy and pybind11 are found, off in the
# sanitizer builds (an instrumented extension cannot be loaded into an
# interpreter that is not).
#
# The interpreter is Debian's /usr/bin/python3 unless Python3_EXECUTABLE says
# otherwise: its dist-packages hold NumPy, pytest and Dask, which a python3
# earlier on PATH (pyenv, a virtual environment) does not see.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "the Python the vorsa module is built for and tested with")
endif()

set(vorsa_python_default OFF)
if(NOT VORSA_SANITIZE_BUILD)
  find_package(Python3 COMPONENTS Interpreter Development.Module NumPy)
  if(Python3_FOUND)
    set(PYBIND11_FINDPYTHON ON)
    find_package(pybind11 CONFIG)
    if(pybind11_FOUND)
      set(vorsa_python_default ON)
    endif()
  endif()
endif()
option(VORSA_BUILD_PYTHON "Build the Python module vorsa (needs Python 3 development files, NumPy and pybind11)"
       ${vorsa_python_default})
if(VORSA_BUILD_PYTHON AND NOT pybind11_FOUND)
  message(FATAL_ERROR "VORSA_BUILD_PYTHON is ON but Python 3 development files, NumPy or pybind11 were not found "
                      "(Debian: python3-dev python3-numpy pybind11-dev)")
endif()

if(VORSA_BUILD_PYTHON)
  # Where the platform's interpreter looks for packages under a prefix, relative
  # to it: lib/python3/dist-packages on Debian.
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c
            "import sysconfig as s; n = 'deb_system' if 'deb_system' in s.get_scheme_names() else 'posix_prefix'; print(s.get_path('platlib', n, vars={'base': '', 'platbase': ''}).lstrip('/'))"
    OUTPUT_VARIABLE vorsa_python_platlib OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(VORSA_PYTHON_INSTALL_DIR ${vorsa_python_platlib} CACHE STRING
      "where the package vorsa is installed, relative to the prefix")
endif()

if(VORSA_BUILD_PYTHON)
  # The tools package carries the package vorsa, built for this interpreter's
  # version, which needs NumPy at run time.
  math(EXPR vorsa_python_next_minor "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
      "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${vorsa_python_next_minor}), python3-numpy")
endif()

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

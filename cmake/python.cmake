# The Python package: on by default when pybind11 and NumPy are found for Debian's
# interpreter. The first python3 on a developer's PATH may be another one that cannot see
# Debian's packages, so /usr/bin/python3 is the one looked for unless Python3_EXECUTABLE is
# given. Sanitizer and fuzz builds leave it off: the interpreter is not built with them.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter of the package")
endif()

set(QZ_PYTHON_WHY "")
find_package(Python3 COMPONENTS Interpreter Development.Module QUIET)
if(NOT Python3_FOUND)
  set(QZ_PYTHON_WHY "no Python 3 interpreter with its headers (python3-dev)")
else()
  find_package(pybind11 CONFIG QUIET)
  if(NOT pybind11_FOUND)
    set(QZ_PYTHON_WHY "pybind11 not found (pybind11-dev)")
  else()
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import numpy"
                    RESULT_VARIABLE QZ_NUMPY_MISSING OUTPUT_QUIET ERROR_QUIET)
    if(QZ_NUMPY_MISSING)
      set(QZ_PYTHON_WHY "NumPy not found for ${Python3_EXECUTABLE} (python3-numpy)")
    endif()
  endif()
endif()

set(QZ_PYTHON_DEFAULT OFF)
if(QZ_PYTHON_WHY STREQUAL "" AND NOT (QZJP2_SANITIZE OR QZJP2_TSAN OR QZJP2_FUZZ))
  set(QZ_PYTHON_DEFAULT ON)
endif()
option(QZJP2_PYTHON "Build the Python package qzjp2 (pybind11, NumPy)" ${QZ_PYTHON_DEFAULT})

if(QZJP2_PYTHON AND NOT QZ_PYTHON_WHY STREQUAL "")
  message(FATAL_ERROR "QZJP2_PYTHON is on, but ${QZ_PYTHON_WHY}")
endif()

set(QZJP2_PYTHON_INSTALL_DIR "" CACHE PATH
    "Where cmake --install puts the Python package (relative: under the prefix); empty: ask the interpreter")
if(QZJP2_PYTHON)
  # Where cmake --install puts the package: the interpreter's own site-packages when it
  # lies under the install prefix, otherwise the same place under the prefix.
  if(NOT QZJP2_PYTHON_INSTALL_DIR)
    execute_process(
      COMMAND ${Python3_EXECUTABLE} -c
        "import sysconfig, os, sys\nprefix = os.path.abspath(sys.argv[1])\nplat = sysconfig.get_paths()['platlib']\nif os.path.commonpath([prefix, plat]) == prefix:\n    print(os.path.relpath(plat, prefix))\nelse:\n    print(os.path.relpath(sysconfig.get_path('platlib', 'posix_prefix', vars={'base': prefix, 'platbase': prefix}), prefix))"
        ${CMAKE_INSTALL_PREFIX}
      OUTPUT_VARIABLE QZ_PYTHON_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE QZ_PYTHON_DIR_FAILED)
    if(QZ_PYTHON_DIR_FAILED OR QZ_PYTHON_DIR STREQUAL "")
      message(FATAL_ERROR "cannot ask ${Python3_EXECUTABLE} where its packages go")
    endif()
  else()
    set(QZ_PYTHON_DIR ${QZJP2_PYTHON_INSTALL_DIR})
  endif()
  message(STATUS "Python package: on, for ${Python3_EXECUTABLE} ${Python3_VERSION}; "
                 "installed into ${QZ_PYTHON_DIR} (under the prefix when relative)")
elseif(QZ_PYTHON_WHY STREQUAL "")
  message(STATUS "Python package: off (QZJP2_PYTHON=OFF)")
else()
  message(STATUS "Python package: off, ${QZ_PYTHON_WHY}")
endif()

# SPDX-License-Identifier: MIT
# The Python package (bindings/python) against the built library and kivbroker, through its
# pytest suite. Skipped (77) when pytest is missing. A sanitizer build runs it with the
# sanitizer's runtime preloaded, without which python3 cannot load the library
# (bindings/python/tests/run.py).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND TARGET kiv_client AND TARGET kivbroker)
  add_test(NAME python_package
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/bindings/python/tests/run.py)
  set_tests_properties(python_package PROPERTIES
    TIMEOUT 120
    SKIP_RETURN_CODE 77
    ENVIRONMENT "KIV_CLIENT_LIB=$<TARGET_FILE:kiv_client>;KIVBROKER=$<TARGET_FILE:kivbroker>;KIV_SANITIZE=${KIV_SANITIZE};PYTHONDONTWRITEBYTECODE=1")
endif()

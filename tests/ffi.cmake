# SPDX-License-Identifier: MIT
# The shared object driven through a foreign-function interface (Python's ctypes), loaded by
# path, for a whole session against kivbroker: once with the runtime stand-in, fetching through
# the Julia calls, and once with nothing else loaded, fetching bytes. Skipped (77) in sanitizer
# builds: an instrumented shared object does not load into an uninstrumented python3.
find_package(Python3 COMPONENTS Interpreter)
function(kiv_ffi_session_test name runtime)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ffi_session.py
            $<TARGET_FILE:kiv_client> ${runtime} $<TARGET_FILE:kivbroker>)
  set_tests_properties(${name} PROPERTIES
    TIMEOUT 60
    SKIP_RETURN_CODE 77
    ENVIRONMENT "KIV_SANITIZE=${KIV_SANITIZE}")
endfunction()
if(Python3_Interpreter_FOUND AND TARGET kivbroker)
  if(TARGET kiv_julia_standin)
    kiv_ffi_session_test(ffi_session $<TARGET_FILE:kiv_julia_standin>)
  endif()
  kiv_ffi_session_test(ffi_session_no_runtime --no-runtime)
endif()

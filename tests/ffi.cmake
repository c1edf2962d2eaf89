# The shared object driven through a foreign-function interface (Python's ctypes), loaded by
# path with the runtime stand-in, for a whole session against kivbroker. Skipped (77) in
# sanitizer builds: an instrumented shared object does not load into an uninstrumented python3.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND TARGET kivbroker AND TARGET kiv_julia_standin)
  add_test(NAME ffi_session
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ffi_session.py
            $<TARGET_FILE:kiv_client> $<TARGET_FILE:kiv_julia_standin> $<TARGET_FILE:kivbroker>)
  set_tests_properties(ffi_session PROPERTIES
    TIMEOUT 60
    SKIP_RETURN_CODE 77
    ENVIRONMENT "KIV_SANITIZE=${KIV_SANITIZE}")
endif()

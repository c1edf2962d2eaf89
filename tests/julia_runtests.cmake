# SPDX-License-Identifier: MIT
# The Julia package's own tests (bindings/julia/test/runtests.jl) under a real Julia, with one
# thread, with four, and with four and an interactive one, against this build's library and
# kivbroker. Skipped, with a message, where no julia is found (JULIA, then PATH). Only in a build
# without sanitizers: Julia's runtime is built without them and cannot load a library built with
# them.
if(NOT KIV_SANITIZE STREQUAL "")
  return()
endif()
foreach(threads 1 4 4,1)
  string(REPLACE "," "_" name ${threads})
  add_test(NAME julia_runtests_t${name}
    COMMAND ${PROJECT_SOURCE_DIR}/bindings/julia/test/run.sh ${threads}
            $<TARGET_FILE:kiv_client> $<TARGET_FILE:kivbroker>)
  set_tests_properties(julia_runtests_t${name} PROPERTIES
    TIMEOUT 600
    SKIP_RETURN_CODE 77)
endforeach()

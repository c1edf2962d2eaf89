# SPDX-License-Identifier: MIT
# The Julia package's own tests (bindings/julia/test/runtests.jl) under a real Julia, with one
# thread and with four, against this build's library and kivbroker. Skipped, with a message,
# where no julia is found (JULIA, then PATH).
foreach(threads 1 4)
  add_test(NAME julia_runtests_t${threads}
    COMMAND ${PROJECT_SOURCE_DIR}/bindings/julia/test/run.sh ${threads}
            $<TARGET_FILE:kiv_client> $<TARGET_FILE:kivbroker>)
  set_tests_properties(julia_runtests_t${threads} PROPERTIES
    TIMEOUT 600
    SKIP_RETURN_CODE 77)
endforeach()

# SPDX-License-Identifier: MIT
# The fault, soak, URL list and TLS tests start the built broker as a child process: they need the program's
# path, and the program built before them.
foreach(kiv_reliability_test test_faults test_soak test_url_list test_tls)
  if(TARGET ${kiv_reliability_test} AND TARGET kivbroker)
    target_compile_definitions(${kiv_reliability_test} PRIVATE KIVBROKER_PATH="$<TARGET_FILE:kivbroker>")
    add_dependencies(${kiv_reliability_test} kivbroker)
  endif()
endforeach()

# SPDX-License-Identifier: MIT
# The demo (examples/) against kivbroker, in every build, sanitizer builds included.
if(TARGET kiv_demo AND TARGET kivbroker)
  add_test(NAME demo_against_kivbroker
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/demo_smoke.sh $<TARGET_FILE:kiv_demo> $<TARGET_FILE:kivbroker>)
  set_tests_properties(demo_against_kivbroker PROPERTIES TIMEOUT 90)
endif()
# The C example (examples/receive.c), which has no host runtime, against kivbroker.
if(TARGET kiv_receive AND TARGET kivbroker)
  add_test(NAME receive_example_against_kivbroker
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/receive_smoke.sh $<TARGET_FILE:kiv_receive> $<TARGET_FILE:kivbroker>)
  set_tests_properties(receive_example_against_kivbroker PROPERTIES TIMEOUT 90)
endif()
# The two-client example (examples/two_brokers.c) against two kivbrokers at once.
if(TARGET kiv_two_brokers AND TARGET kivbroker)
  add_test(NAME two_brokers_example_against_kivbroker
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/two_brokers_smoke.sh $<TARGET_FILE:kiv_two_brokers> $<TARGET_FILE:kivbroker>)
  set_tests_properties(two_brokers_example_against_kivbroker PROPERTIES TIMEOUT 90)
endif()

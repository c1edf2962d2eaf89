# SPDX-License-Identifier: MIT
# test_kivbroker starts the built broker as a child process: it needs the program's path, and
# the program built before it.
if(TARGET test_kivbroker AND TARGET kivbroker)
  target_compile_definitions(test_kivbroker PRIVATE KIVBROKER_PATH="$<TARGET_FILE:kivbroker>")
  add_dependencies(test_kivbroker kivbroker)
endif()

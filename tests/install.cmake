# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and builds programs against it with
# find_package(kiv_client) and with pkg-config (tests/install_consumer/), and runs them against
# the installed kivbroker.
if(TARGET kivbroker)
  set(KIV_EXPECT_BROKER 1)
else()
  set(KIV_EXPECT_BROKER 0)
endif()
add_test(NAME install_and_consume
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_consumer/run.sh
          ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/install_consumer
          ${CMAKE_CURRENT_BINARY_DIR}/install_consumer_work ${CMAKE_C_COMPILER} "${KIV_SANITIZE}"
          ${KIV_EXPECT_BROKER} ${PROJECT_VERSION})
set_tests_properties(install_and_consume PROPERTIES TIMEOUT 120)

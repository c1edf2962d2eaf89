# SPDX-License-Identifier: MIT
# Checks of the Julia package that need no Julia (tests/julia_check/, run under Node): every .jl
# file and every ```julia block of a Markdown file parses, and every KivClient name it uses is one
# the module defines; the package's foreign calls agree with kiv_client.h, and every call that may
# wait is made GC-safe while those that return a Julia value are not; and each check fails on a
# planted drift. Without Node or the npm packages the
# checks are skipped, their message giving the npm command.
set(KIV_JULIA_CHECK ${CMAKE_CURRENT_SOURCE_DIR}/julia_check/run.sh)
set(KIV_JULIA_HEADER ${PROJECT_SOURCE_DIR}/src/kiv_client/kiv_client.h)
set(KIV_JULIA_PACKAGE ${PROJECT_SOURCE_DIR}/bindings/julia)
add_test(NAME julia_parse
  COMMAND ${KIV_JULIA_CHECK} check_parse.mjs ${PROJECT_SOURCE_DIR})
add_test(NAME julia_foreign_calls
  COMMAND ${KIV_JULIA_CHECK} check_ffi.mjs ${KIV_JULIA_HEADER} ${KIV_JULIA_PACKAGE}/src)
add_test(NAME julia_checks_catch_drift
  COMMAND ${KIV_JULIA_CHECK} self_test.mjs ${KIV_JULIA_HEADER} ${KIV_JULIA_PACKAGE})
set_tests_properties(julia_parse julia_foreign_calls julia_checks_catch_drift PROPERTIES
  TIMEOUT 60
  SKIP_RETURN_CODE 77)

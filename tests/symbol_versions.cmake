# SPDX-License-Identifier: MIT
# The symbol versions as the loader sees them (tests/symbol_versions/): a stand-in 0.1 library
# under the real soname, in a folder of its own, a program built against it and one built
# against the real library, each run with either library.
set(kiv_sv ${CMAKE_CURRENT_SOURCE_DIR}/symbol_versions)
add_library(kiv_client_v0_1 SHARED ${kiv_sv}/lib_v0_1.c)
target_include_directories(kiv_client_v0_1 PRIVATE ${PROJECT_SOURCE_DIR}/src/kiv_client
  ${PROJECT_SOURCE_DIR}/src)
set_target_properties(kiv_client_v0_1 PROPERTIES
  OUTPUT_NAME kiv_client
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/library_v0_1
  LINK_DEPENDS ${kiv_sv}/lib_v0_1.map)
target_link_options(kiv_client_v0_1 PRIVATE -Wl,--version-script=${kiv_sv}/lib_v0_1.map)

foreach(release 0_1 0_2)
  add_executable(kiv_program_v${release} ${kiv_sv}/program_v${release}.c)
  # The library is chosen when the test runs, through LD_LIBRARY_PATH: no run path.
  # Linked as C++: under clang's sanitizers the checks need their C++ runtime.
  set_target_properties(kiv_program_v${release} PROPERTIES
    SKIP_BUILD_RPATH ON
    LINKER_LANGUAGE CXX)
endforeach()
target_include_directories(kiv_program_v0_1 PRIVATE ${PROJECT_SOURCE_DIR}/src/kiv_client
  ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kiv_program_v0_1 PRIVATE kiv_client_v0_1)
target_link_libraries(kiv_program_v0_2 PRIVATE kiv_client)

add_test(NAME symbol_versions_refuse_an_older_library
  COMMAND ${kiv_sv}/run.sh $<TARGET_FILE_DIR:kiv_client> $<TARGET_FILE_DIR:kiv_client_v0_1>
          $<TARGET_FILE:kiv_program_v0_1> $<TARGET_FILE:kiv_program_v0_2> ${PROJECT_VERSION})
set_tests_properties(symbol_versions_refuse_an_older_library PROPERTIES TIMEOUT 30)

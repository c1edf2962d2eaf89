# SPDX-License-Identifier: MIT
# The library's header beside the runtime's (a stand-in with the runtime's names), in C and in
# C++, both orders: the build fails if a name clashes; the test runs the two programs.
foreach(lang c cpp)
  add_executable(headers_with_runtime_${lang} ${CMAKE_CURRENT_SOURCE_DIR}/headers_with_runtime.${lang})
  target_include_directories(headers_with_runtime_${lang} PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/support/julia_h)
  target_link_libraries(headers_with_runtime_${lang} PRIVATE kiv_client)
  # Linked as C++ either way: under clang's sanitizers the library's checks need their C++
  # runtime, which clang links only into C++ programs.
  set_target_properties(headers_with_runtime_${lang} PROPERTIES LINKER_LANGUAGE CXX)
  add_test(NAME headers_with_runtime_${lang} COMMAND headers_with_runtime_${lang})
endforeach()

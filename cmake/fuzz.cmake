# SPDX-License-Identifier: MIT
# libFuzzer targets, built with -DKIV_FUZZ=ON and clang, in a build tree of their own (the top
# CMakeLists.txt configures nothing else in it). Each target is one file under fuzz/ and links the
# library's own objects, which get the fuzzer's coverage instrumentation here. Everything runs
# under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKIV_FUZZ=ON
#   cmake --build build-fuzz
#
# scripts/fuzz.sh does this and runs every target for a bounded time; fuzz/README.md says more.

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR
    "KIV_FUZZ=ON needs clang (libFuzzer): configure with CC=clang CXX=clang++ "
    "(the C++ compiler found is ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}).")
endif()
if(KIV_SANITIZE STREQUAL "thread")
  message(FATAL_ERROR "KIV_FUZZ=ON runs under AddressSanitizer: use -DKIV_SANITIZE=address or none, not thread.")
endif()

set(KIV_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Coverage feedback from the library's code, not only from the fuzz targets. When the whole build
# is not already under the sanitizers, the library objects get them too.
target_compile_options(kiv_client_objects PRIVATE -fsanitize=fuzzer-no-link)
if(NOT KIV_SANITIZE STREQUAL "address")
  target_compile_options(kiv_client_objects PRIVATE ${KIV_FUZZ_SANITIZE})
endif()

function(kiv_add_fuzzer name)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${KIV_FUZZ_SANITIZE})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE kiv_client_static)
  add_dependencies(kiv_fuzzers ${name})
endfunction()

add_custom_target(kiv_fuzzers)
# (a) the frame judge, parser and encoder
kiv_add_fuzzer(fuzz_protocol)
# (b) the receive path: byte streams over a socketpair into read_frames and dispatch, and the
# same through TLS (built only with TLS)
kiv_add_fuzzer(fuzz_receive)
if(KIV_WITH_TLS)
  kiv_add_fuzzer(fuzz_receive_tls)
endif()
# (c) json_bool and the URL parser
kiv_add_fuzzer(fuzz_parsers)

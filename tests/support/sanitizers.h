// SPDX-License-Identifier: MIT
// Which sanitizer a test program is built with, for the tests that scale down, give more room or
// step aside under one. GCC says so with __SANITIZE_*__, clang with __has_feature.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define KIVTEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIVTEST_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KIVTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVTEST_ASAN 1
#endif
#endif

#if defined(KIVTEST_TSAN) || defined(KIVTEST_ASAN)
#define KIVTEST_SANITIZED 1 // a sanitizer runtime owns the heap and writes reports
#endif

namespace kivtest {
#ifdef KIVTEST_TSAN
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#ifdef KIVTEST_ASAN
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
} // namespace kivtest

// SPDX-License-Identifier: MIT
// Small helpers every part of the library uses: the monotonic clock, a pause for spin loops,
// futex waits and the text of a system error.
#pragma once

#include <stdint.h>
#include <time.h>

// Monotonic milliseconds.
uint64_t now_ms();
// Monotonic nanoseconds.
inline uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
// The CLOCK_MONOTONIC time ms from now, for the condition waits (their clock is the monotonic one).
struct timespec monotonic_in(uint64_t ms);
// A hint to the processor inside a loop that watches memory another thread will change.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}
// Sleeps on a 32-bit word while it holds expected, for at most timeout_ns (0: no limit), or
// until a futex_wake of the word; may return early (a signal, a spurious wake-up), so the caller
// reads its word again. Process-private futexes.
void futex_wait(void *word, uint32_t expected, uint64_t timeout_ns = 0);
// Wakes up to n sleepers of the word.
void futex_wake(void *word, int n = 1);
// strerror's text for err, safe on any thread.
const char *error_text(int err);

// SPDX-License-Identifier: MIT
// The clock, futex waits and the text of a system error.
#include "util.h"

#include <string.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

uint64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

struct timespec monotonic_in(uint64_t ms) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000u);
    ts.tv_nsec += static_cast<long>((ms % 1000u) * 1000000u);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

void futex_wait(void *word, uint32_t expected, uint64_t timeout_ns) {
    struct timespec ts = {static_cast<time_t>(timeout_ns / 1000000000u),
                          static_cast<long>(timeout_ns % 1000000000u)};
    syscall(SYS_futex, static_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, expected,
            timeout_ns != 0 ? &ts : nullptr, nullptr, 0);
}

void futex_wake(void *word, int n) {
    syscall(SYS_futex, static_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

const char *error_text(int err) {
    // strerrordesc_np needs no buffer and is safe on any thread; it is null for unknown numbers.
    const char *text = strerrordesc_np(err);
    return text != nullptr ? text : "unknown error";
}

// SPDX-License-Identifier: MIT
// The clock and the text of a system error.
#include "util.h"

#include <string.h>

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

const char *error_text(int err) {
    // strerrordesc_np needs no buffer and is safe on any thread; it is null for unknown numbers.
    const char *text = strerrordesc_np(err);
    return text != nullptr ? text : "unknown error";
}

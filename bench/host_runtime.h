// SPDX-License-Identifier: MIT
// The bench's host runtime (host_runtime.cpp): what the library looks up, plus the calls with
// which the bench looks at and releases the values that the fetch calls hand it.
#pragma once

#include <stddef.h>

#include "julia/julia_runtime.h"

#define KIV_BENCH_HOST_API __attribute__((visibility("default")))

extern "C" {
// 1 for a String or Vector made by this runtime; 0 for nothing, null or the type value.
int bench_host_is_value(const void *value);
// Bytes held by a String or Vector.
size_t bench_host_len(const void *value);
// Gives a value back; nothing and null are ignored.
void bench_host_release(void *value);
}

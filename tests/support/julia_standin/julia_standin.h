// SPDX-License-Identifier: MIT
// A stand-in for the host's Julia runtime, for tests: it defines the four items the library
// looks up in the process, keeps every value it made, and lets a test read them back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "julia/julia_runtime.h"

extern "C" {
// The same readers for hosts that call C: standin_kind gives the Kind as an int; standin_len and
// standin_data the bytes of a String or Vector value.
int standin_kind(const void *value);
size_t standin_len(const void *value);
const uint8_t *standin_data(const void *value);
}

namespace standin {

enum class Kind { String, Vector, Nothing, Other };

// What a value handed out by the stand-in is.
Kind kind_of(const void *value);
// The bytes of a String or Vector value made by the stand-in.
std::string bytes_of(const void *value);
// The runtime's nothing.
kiv_jl_value_t *nothing();
// Makes every String and Vector allocation take `us` microseconds (0: none), as a real
// runtime's may when a collection falls due.
void set_alloc_delay_us(int64_t us);
// Makes the next `count` jl_alloc_array_1d calls return null.
void fail_next_array_allocs(int count);
// Values made so far (Strings and Vectors).
size_t values_made();

} // namespace standin

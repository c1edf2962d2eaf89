// SPDX-License-Identifier: MIT
// The bench's host runtime: the four items of the Julia runtime that the library looks up in the
// process that loaded it. Values are plain heap blocks that the bench hands back with
// bench_host_release once it has looked at them, as a collecting host reclaims the values it no
// longer holds. (The tests' stand-in keeps every value until the process ends so that a test can
// read it back later; over millions of fetches that would grow without bound, and each message
// would be charged with faulting in fresh pages.)
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "host_runtime.h"

namespace {

struct HostValue {
    kiv_jl_memref_t ref; // first, as in the runtime's arrays
    size_t len;
    // the bytes follow the header
};

uint8_t *bytes_of(HostValue *v) { return reinterpret_cast<uint8_t *>(v + 1); }

HostValue *make(size_t len) {
    HostValue *v = static_cast<HostValue *>(malloc(sizeof(HostValue) + (len > 0 ? len : 1)));
    if (v == nullptr) return nullptr;
    v->ref.ptr_or_offset = bytes_of(v);
    v->ref.mem = v;
    v->len = len;
    return v;
}

HostValue g_nothing_value{{nullptr, nullptr}, 0};
HostValue g_uint8_type_value{{nullptr, nullptr}, 0};

} // namespace

extern "C" {

KIV_BENCH_HOST_API kiv_jl_value_t *jl_nothing =
    reinterpret_cast<kiv_jl_value_t *>(&g_nothing_value);
KIV_BENCH_HOST_API kiv_jl_value_t *jl_array_uint8_type =
    reinterpret_cast<kiv_jl_value_t *>(&g_uint8_type_value);

KIV_BENCH_HOST_API kiv_jl_value_t *jl_pchar_to_string(const char *str, size_t len) {
    HostValue *v = make(len);
    if (v == nullptr) return nullptr;
    if (len > 0) memcpy(bytes_of(v), str, len);
    return reinterpret_cast<kiv_jl_value_t *>(v);
}

KIV_BENCH_HOST_API kiv_jl_array_t *jl_alloc_array_1d(kiv_jl_value_t *atype, size_t nr) {
    if (atype != jl_array_uint8_type) return nullptr;
    return reinterpret_cast<kiv_jl_array_t *>(make(nr));
}

KIV_BENCH_HOST_API int bench_host_is_value(const void *value) {
    return value != nullptr && value != &g_nothing_value && value != &g_uint8_type_value;
}

KIV_BENCH_HOST_API size_t bench_host_len(const void *value) {
    return bench_host_is_value(value) ? static_cast<const HostValue *>(value)->len : 0;
}

KIV_BENCH_HOST_API void bench_host_release(void *value) {
    if (bench_host_is_value(value)) free(value);
}

} // extern "C"

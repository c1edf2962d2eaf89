// SPDX-License-Identifier: MIT
// The stand-in runtime. Values are records that begin like the runtime's own (an array begins
// with its memory reference) and stay alive until the process ends, as values held by a
// garbage-collected host would while a test looks at them.
#include "julia_standin.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>

namespace {

struct Value {
    kiv_jl_memref_t ref; // first, as in the runtime's arrays
    standin::Kind kind;
    std::vector<uint8_t> bytes;
};

std::mutex g_lock; // guards g_values
// Never destroyed: the values must stay reachable through the end of the process, so that the
// leak checker, which runs after static destructors, does not count them as lost.
std::vector<Value *> *const g_values = new std::vector<Value *>;
std::atomic<int> g_fail_allocs{0};
std::atomic<int64_t> g_alloc_delay_us{0};

// A real runtime's allocation may take a while (a collection that falls due).
void alloc_delay() {
    if (int64_t us = g_alloc_delay_us.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

Value g_nothing_value{{nullptr, nullptr}, standin::Kind::Nothing, {}};
Value g_uint8_type_value{{nullptr, nullptr}, standin::Kind::Other, {}};

Value *keep(Value *v) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_values->push_back(v);
    return v;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) kiv_jl_value_t *jl_nothing =
    reinterpret_cast<kiv_jl_value_t *>(&g_nothing_value);
__attribute__((visibility("default"))) kiv_jl_value_t *jl_array_uint8_type =
    reinterpret_cast<kiv_jl_value_t *>(&g_uint8_type_value);

__attribute__((visibility("default"))) kiv_jl_value_t *jl_pchar_to_string(const char *str,
                                                                         size_t len) {
    alloc_delay();
    Value *v = new Value{{nullptr, nullptr}, standin::Kind::String, {}};
    v->bytes.assign(reinterpret_cast<const uint8_t *>(str), reinterpret_cast<const uint8_t *>(str) + len);
    return reinterpret_cast<kiv_jl_value_t *>(keep(v));
}

__attribute__((visibility("default"))) kiv_jl_array_t *jl_alloc_array_1d(kiv_jl_value_t *atype,
                                                                        size_t nr) {
    if (atype != jl_array_uint8_type) return nullptr;
    int left = g_fail_allocs.load();
    while (left > 0 && !g_fail_allocs.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) return nullptr;
    alloc_delay();
    Value *v = new Value{{nullptr, nullptr}, standin::Kind::Vector, {}};
    v->bytes.assign(nr, 0xAA); // not zero, so a missed copy shows
    v->ref.ptr_or_offset = v->bytes.data();
    v->ref.mem = v;
    return reinterpret_cast<kiv_jl_array_t *>(keep(v));
}

// Readers for hosts that cannot use the C++ API below (a test driving the library from Python
// through its foreign-function interface): the kind as an int (0 String, 1 Vector, 2 nothing,
// 3 anything else, as standin::Kind), and a String's or Vector's bytes.
__attribute__((visibility("default"))) int standin_kind(const void *value) {
    return static_cast<int>(standin::kind_of(value));
}

__attribute__((visibility("default"))) size_t standin_len(const void *value) {
    return static_cast<const Value *>(value)->bytes.size();
}

__attribute__((visibility("default"))) const uint8_t *standin_data(const void *value) {
    return static_cast<const Value *>(value)->bytes.data();
}

} // extern "C"

namespace standin {

Kind kind_of(const void *value) {
    if (value == nullptr) return Kind::Other;
    return static_cast<const Value *>(value)->kind;
}

std::string bytes_of(const void *value) {
    const Value *v = static_cast<const Value *>(value);
    return std::string(v->bytes.begin(), v->bytes.end());
}

kiv_jl_value_t *nothing() { return jl_nothing; }

void fail_next_array_allocs(int count) { g_fail_allocs = count; }

void set_alloc_delay_us(int64_t us) { g_alloc_delay_us = us; }

size_t values_made() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_values->size();
}

} // namespace standin

// SPDX-License-Identifier: MIT
// As headers_with_runtime.c, in C++ and with the library's header first.
#include <kiv_client.h>
#include <julia.h>

#include <type_traits>

// Identity, not just equal layout: a lookalike struct would fail here, and its pointers would need
// a cast.
static_assert(std::is_same_v<kiv_jl_value_t, jl_value_t>,
              "a value fetched by the library is the runtime's value");
// Compares only where ref starts and its size, not the fields inside it.
static_assert(offsetof(kiv_jl_array_t, ref) == offsetof(jl_array_t, ref) &&
                  sizeof(kiv_jl_memref_t) == sizeof(jl_genericmemoryref_t),
              "the library reads an array's element storage where the runtime keeps it");

int main() {
    // Compiles only while the return and parameter types match exactly.
    jl_value_t *(*fetch)(const char *, const char *, int, int *) = kiv_fetch_string;
    return fetch != nullptr ? 0 : 1;
}

// SPDX-License-Identifier: MIT
// The host's Julia runtime, found in the process that loaded the library. The library links no
// runtime, so it loads in any process; only the fetch calls need one. What is found belongs to
// the process, and so is kept in the process record.
#include <dlfcn.h>

#include "process.h"

const kiv_jl_api_t *julia_api() {
    process_t &d = process();
    const kiv_jl_api_t *api = d.jl.load(std::memory_order_acquire);
    if (api != nullptr) return api;
    // Looked up again while missing: a runtime loaded after the first call is still found.
    pthread_mutex_lock(&d.jl_lock);
    api = d.jl.load(std::memory_order_relaxed);
    if (api == nullptr) {
        kiv_jl_api_t a;
        a.pchar_to_string = reinterpret_cast<kiv_jl_pchar_to_string_fn>(
            dlsym(RTLD_DEFAULT, KIV_JL_SYM_PCHAR_TO_STRING));
        a.alloc_array_1d = reinterpret_cast<kiv_jl_alloc_array_1d_fn>(
            dlsym(RTLD_DEFAULT, KIV_JL_SYM_ALLOC_ARRAY_1D));
        a.array_uint8_type =
            static_cast<kiv_jl_value_t **>(dlsym(RTLD_DEFAULT, KIV_JL_SYM_ARRAY_UINT8_TYPE));
        a.nothing = static_cast<kiv_jl_value_t **>(dlsym(RTLD_DEFAULT, KIV_JL_SYM_NOTHING));
        if (a.pchar_to_string && a.alloc_array_1d && a.array_uint8_type && a.nothing) {
            d.jl_found = a;
            api = &d.jl_found;
            d.jl.store(api, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&d.jl_lock);
    return api;
}

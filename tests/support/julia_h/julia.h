/* SPDX-License-Identifier: MIT */
/*
 * A minimal stand-in for the host runtime's main header, with the names a program that embeds
 * the runtime sees: enough to show that the library's header can be included beside it. It
 * declares only the items the library deals in.
 */
#ifndef KIV_TEST_JULIA_H_STANDIN
#define KIV_TEST_JULIA_H_STANDIN

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _jl_value_t jl_value_t;

typedef struct {
    void *ptr_or_offset;
    void *mem;
} jl_genericmemoryref_t;

typedef struct {
    jl_genericmemoryref_t ref;
    size_t length;
} jl_array_t;

extern jl_value_t *jl_nothing;
extern jl_value_t *jl_array_uint8_type;
jl_value_t *jl_pchar_to_string(const char *str, size_t len);
jl_array_t *jl_alloc_array_1d(jl_value_t *atype, size_t nr);

#ifdef __cplusplus
}
#endif

#endif

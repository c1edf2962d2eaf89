/* SPDX-License-Identifier: MIT */
/*
 * The few items of the host's Julia runtime that the client library uses, declared by hand so
 * that the library builds without the runtime's headers. They follow the runtime's binary
 * interface: values are opaque pointers, and a one-dimensional array begins with a memory
 * reference whose first member is the address of its element storage.
 *
 * The library never links the runtime: it looks these four items up in the process that loaded
 * it, at first use (see julia_runtime.cpp).
 */
#ifndef KIV_CLIENT_JULIA_RUNTIME_H
#define KIV_CLIENT_JULIA_RUNTIME_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's own names for the runtime's types, all prefixed kiv_ so that a program may
 * include the runtime's headers as well. A value shares the runtime's struct tag, so a
 * kiv_jl_value_t * is the runtime's value pointer with no cast; an array is read through a
 * struct of the library's own, whose layout is the part of the runtime's array it needs. */
typedef struct _jl_value_t kiv_jl_value_t;

typedef struct kiv_jl_memref {
    void *ptr_or_offset; /* address of the element storage */
    void *mem;           /* the memory object that owns it */
} kiv_jl_memref_t;

typedef struct kiv_jl_array {
    kiv_jl_memref_t ref; /* first member: where the elements live; the library reads nothing
                            else of an array */
} kiv_jl_array_t;

/* Names under which the process that loaded the library provides the runtime. */
#define KIV_JL_SYM_PCHAR_TO_STRING "jl_pchar_to_string"
#define KIV_JL_SYM_ALLOC_ARRAY_1D "jl_alloc_array_1d"
#define KIV_JL_SYM_ARRAY_UINT8_TYPE "jl_array_uint8_type"
#define KIV_JL_SYM_NOTHING "jl_nothing"

/* jl_pchar_to_string(str, len): a new String holding a copy of len bytes (any values; no NUL
 * needed). */
typedef kiv_jl_value_t *(*kiv_jl_pchar_to_string_fn)(const char *str, size_t len);
/* jl_alloc_array_1d(atype, nr): a new array of nr elements of the array type atype, or null. */
typedef kiv_jl_array_t *(*kiv_jl_alloc_array_1d_fn)(kiv_jl_value_t *atype, size_t nr);
/* jl_array_uint8_type and jl_nothing are global variables, each holding a kiv_jl_value_t *. */

#ifdef __cplusplus
}
#endif

#endif /* KIV_CLIENT_JULIA_RUNTIME_H */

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

typedef struct _jl_value_t jl_value_t;

typedef struct {
    void *ptr_or_offset; /* address of the element storage */
    void *mem;           /* the memory object that owns it */
} jl_genericmemoryref_t;

typedef struct {
    jl_genericmemoryref_t ref; /* first member: where the elements live; the library reads
                                  nothing else of an array */
} jl_array_t;

/* Names under which the process that loaded the library provides the runtime. */
#define KIV_JL_SYM_PCHAR_TO_STRING "jl_pchar_to_string"
#define KIV_JL_SYM_ALLOC_ARRAY_1D "jl_alloc_array_1d"
#define KIV_JL_SYM_ARRAY_UINT8_TYPE "jl_array_uint8_type"
#define KIV_JL_SYM_NOTHING "jl_nothing"

/* jl_value_t *jl_pchar_to_string(const char *str, size_t len): a new String holding a copy of
 * len bytes (any values; no NUL needed). */
typedef jl_value_t *(*kiv_jl_pchar_to_string_fn)(const char *str, size_t len);
/* jl_array_t *jl_alloc_array_1d(jl_value_t *atype, size_t nr): a new array of nr elements, or
 * null. */
typedef jl_array_t *(*kiv_jl_alloc_array_1d_fn)(jl_value_t *atype, size_t nr);
/* jl_array_uint8_type and jl_nothing are global variables, each holding a jl_value_t *. */

#ifdef __cplusplus
}
#endif

#endif /* KIV_CLIENT_JULIA_RUNTIME_H */

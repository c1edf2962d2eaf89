// SPDX-License-Identifier: MIT
// Every heap block of the library goes through these, so that tests can make allocations fail.
#pragma once

#include <stddef.h>

#include <atomic>

void *kiv_malloc(size_t n);
void *kiv_calloc(size_t count, size_t size);
// n zeroed bytes of their own pages (so page-aligned), mapped for the block alone and given back
// to the system whole by kiv_unmap (with the same n): for a client's record, which would
// otherwise leave a hole in the heap of whichever thread made it.
void *kiv_map_zeroed(size_t n);
void kiv_unmap(void *p, size_t n);
void *kiv_realloc(void *p, size_t n);
void kiv_free(void *p);
char *kiv_strdup(const char *s);
// Test hook: when set, it is asked before each allocation and a non-zero answer fails it.
using kiv_alloc_hook_fn = int (*)(size_t size);
extern std::atomic<kiv_alloc_hook_fn> g_alloc_fail_hook;

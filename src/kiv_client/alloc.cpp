// Heap allocation for the whole library, behind one test hook.
#include <stdlib.h>
#include <string.h>

#include "internal.h"

std::atomic<kiv_alloc_hook_fn> g_alloc_fail_hook{nullptr};

static bool alloc_refused(size_t n) {
    // Relaxed: the hook is installed before the code under test runs, and a stale read only
    // delays its effect by one allocation.
    kiv_alloc_hook_fn hook = g_alloc_fail_hook.load(std::memory_order_relaxed);
    return hook != nullptr && hook(n) != 0;
}

void *kiv_malloc(size_t n) { return alloc_refused(n) ? nullptr : malloc(n); }

void *kiv_calloc(size_t count, size_t size) {
    return alloc_refused(count * size) ? nullptr : calloc(count, size);
}

void *kiv_calloc_aligned(size_t size, size_t align) {
    size_t n = (size + align - 1) / align * align; // aligned_alloc wants a multiple of align
    if (alloc_refused(n)) return nullptr;
    void *p = aligned_alloc(align, n);
    if (p != nullptr) memset(p, 0, n);
    return p;
}

void *kiv_realloc(void *p, size_t n) { return alloc_refused(n) ? nullptr : realloc(p, n); }

void kiv_free(void *p) { free(p); }

char *kiv_strdup(const char *s) {
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(kiv_malloc(n));
    if (copy != nullptr) memcpy(copy, s, n);
    return copy;
}

// SPDX-License-Identifier: MIT
// Heap allocation for the whole library, behind one test hook.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "alloc.h"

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

void *kiv_map_zeroed(size_t n) {
    if (alloc_refused(n)) return nullptr;
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void kiv_unmap(void *p, size_t n) {
    if (p != nullptr) munmap(p, n);
}

void *kiv_realloc(void *p, size_t n) { return alloc_refused(n) ? nullptr : realloc(p, n); }

void kiv_free(void *p) { free(p); }

char *kiv_strdup(const char *s) {
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(kiv_malloc(n));
    if (copy != nullptr) memcpy(copy, s, n);
    return copy;
}

// The readiness descriptor: an eventfd that a host's event loop waits on instead of a thread
// blocked in the library.
#include <sys/eventfd.h>
#include <unistd.h>

#include "internal.h"

static std::atomic<int> g_event_fd{-1};
static std::atomic<bool> g_event_pending{false};
static pthread_mutex_t g_event_make_lock = PTHREAD_MUTEX_INITIALIZER; // makes the fd once

void event_note() { g_event_pending.store(true, std::memory_order_relaxed); }

void event_signal() {
    int fd = g_event_fd.load(std::memory_order_acquire);
    if (fd < 0) return; // nobody asked for the descriptor: nothing to wake
    uint64_t one = 1;
    // Non-blocking: a counter at its maximum already reads as ready, so a refused write loses
    // nothing.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

void event_flush() {
    if (!g_event_pending.load(std::memory_order_relaxed)) return;
    g_event_pending.store(false, std::memory_order_relaxed);
    event_signal();
}

extern "C" {

KIV_API int kiv_event_fd(void) {
    once();
    int fd = g_event_fd.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    pthread_mutex_lock(&g_event_make_lock);
    fd = g_event_fd.load(std::memory_order_relaxed);
    if (fd < 0) {
        fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd >= 0) g_event_fd.store(fd, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_event_make_lock);
    return fd;
}

} // extern "C"

void event_forget_in_child() {
    // The parent's eventfd is one open file shared by both processes: a read here would take the
    // parent's wake-up and a write would wake the parent for nothing. The child's first
    // kiv_event_fd makes its own.
    int fd = g_event_fd.load(std::memory_order_relaxed);
    if (fd >= 0) close(fd);
    g_event_fd.store(-1, std::memory_order_relaxed);
    g_event_pending.store(false, std::memory_order_relaxed);
    pthread_mutex_init(&g_event_make_lock, nullptr);
}

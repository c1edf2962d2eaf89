// SPDX-License-Identifier: MIT
// The readiness descriptor: an eventfd, one per client, that a host's event loop waits on
// instead of a thread blocked in the library.
#include <sys/eventfd.h>
#include <unistd.h>

#include "internal.h"

void event_note(kiv_client *c) { c->event_pending.store(true, std::memory_order_relaxed); }

void event_signal(kiv_client *c) {
    int fd = c->event_fd.load(std::memory_order_acquire);
    if (fd < 0) return; // nobody asked for the descriptor: nothing to wake
    uint64_t one = 1;
    // Non-blocking: a counter at its maximum already reads as ready, so a refused write loses
    // nothing.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

void event_flush(kiv_client *c) {
    if (!c->event_pending.load(std::memory_order_relaxed)) return;
    c->event_pending.store(false, std::memory_order_relaxed);
    event_signal(c);
}

void event_close(kiv_client *c) {
    int fd = c->event_fd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) close(fd);
    c->event_pending.store(false, std::memory_order_relaxed);
}

extern "C" {

KIV_API int kiv_client_event_fd(kiv_client_t *c) {
    if (c == nullptr) return -1;
    int fd = c->event_fd.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    pthread_mutex_lock(&c->event_make_lock);
    fd = c->event_fd.load(std::memory_order_relaxed);
    if (fd < 0) {
        fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd >= 0) c->event_fd.store(fd, std::memory_order_release);
    }
    pthread_mutex_unlock(&c->event_make_lock);
    return fd;
}

KIV_API int kiv_event_fd(void) { return kiv_client_event_fd(default_client()); }

} // extern "C"

// SPDX-License-Identifier: MIT
// The readiness descriptor: an eventfd, one per client, that a host's event loop waits on
// instead of a thread blocked in the library.
#include <sys/eventfd.h>
#include <unistd.h>

#include "client.h"

void readiness_init(readiness_t *r) {
    pthread_mutex_init(&r->make_lock, nullptr);
    r->fd = -1;
    r->pending = false;
}

void readiness_destroy(readiness_t *r) { pthread_mutex_destroy(&r->make_lock); }

void event_note(kiv_client *c) { c->readiness.pending.store(true, std::memory_order_relaxed); }

void event_signal(kiv_client *c) {
    int fd = c->readiness.fd.load(std::memory_order_acquire);
    if (fd < 0) return; // nobody asked for the descriptor: nothing to wake
    uint64_t one = 1;
    // Non-blocking: a counter at its maximum already reads as ready, so a refused write loses
    // nothing.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

void event_flush(kiv_client *c) {
    if (!c->readiness.pending.load(std::memory_order_relaxed)) return;
    c->readiness.pending.store(false, std::memory_order_relaxed);
    event_signal(c);
}

void event_close(kiv_client *c) {
    int fd = c->readiness.fd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) close(fd);
    c->readiness.pending.store(false, std::memory_order_relaxed);
}

extern "C" {

KIV_API int kiv_client_event_fd(kiv_client_t *c) {
    call_begin();
    if (c == nullptr) return -1;
    int fd = c->readiness.fd.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    pthread_mutex_lock(&c->readiness.make_lock);
    fd = c->readiness.fd.load(std::memory_order_relaxed);
    if (fd < 0) {
        fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd >= 0) c->readiness.fd.store(fd, std::memory_order_release);
    }
    pthread_mutex_unlock(&c->readiness.make_lock);
    return fd;
}

KIV_API int kiv_event_fd(void) { return kiv_client_event_fd(default_client()); }

} // extern "C"

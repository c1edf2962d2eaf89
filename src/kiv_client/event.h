// SPDX-License-Identifier: MIT
// The readiness descriptor (kiv_event_fd): an eventfd, one per client, that a host's event loop
// waits on instead of a thread blocked in the library (event.cpp).
#pragma once

#include <pthread.h>

#include <atomic>

typedef struct kiv_client kiv_client;

struct readiness_t {
    std::atomic<int> fd;          // -1 until the first kiv_event_fd call
    std::atomic<bool> pending;    // a change noted and not yet written out
    pthread_mutex_t make_lock;    // makes the descriptor once; a leaf, taken with no other lock
};

void readiness_init(readiness_t *r);
void readiness_destroy(readiness_t *r);
// Until the first kiv_event_fd call nothing is written. A change that a host may want to act on
// (a message filed, a mark stored) is noted with event_note() as it happens and written out once
// by event_flush(), which the consumer thread calls after each read of the link socket, so a
// burst of frames costs one write. Changes made outside the receive path (a ring removed, the
// link up or down) call event_signal(), which writes at once. All three may be called from any
// thread, with any lock held: they take none.
void event_note(kiv_client *c);
void event_flush(kiv_client *c);
void event_signal(kiv_client *c);
// Closes the descriptor (the client's free, or a forked child's inherited copy).
void event_close(kiv_client *c);

// SPDX-License-Identifier: MIT
// The test hooks of a client, null unless a test sets them. Each is read where the code it stands
// in for runs, with a relaxed load: a test sets it before it starts what it observes.
#pragma once

#include <stddef.h>

#include <atomic>

struct hooks_t {
    // Asked by the writer of published frames under the link lock, before it writes: the bytes
    // the write may take at most (SIZE_MAX: all of it, as without the hook). A write cut short
    // fails as a socket that took only that much would.
    std::atomic<size_t (*)(size_t total)> send_limit;
    // Called by a connect call after the target is set and control_lock let go, right before
    // its wait, so that a test can make other calls land first.
    std::atomic<void (*)()> before_connect_wait;
    // Called by a fetch that watches its ring for marks with its queue's name (NUL-terminated)
    // between its mark test and the ring's lock, where a mark stored must still end the fetch.
    std::atomic<void (*)(const char *queue)> fetch_pause;
    // Called by every fetch form once it holds the client, before it looks at the ring.
    std::atomic<void (*)()> fetch_entered;
    // Called by every fetch form that has taken a message, before it hands it over (converts it,
    // or returns the block), where a kiv_client_free of another thread may come.
    std::atomic<void (*)()> fetch_handover;
    // Called by the consumer thread after a handshake, before it writes the subscriptions again.
    std::atomic<void (*)()> before_resub;
};

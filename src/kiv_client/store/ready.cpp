// SPDX-License-Identifier: MIT
// The host's watches and the ready list: a host's event loop watches the rings it has waiters on
// and, woken by the readiness descriptor, takes the tokens of the rings that changed, instead of
// asking every ring whether it holds something.
#include "client.h"

void ready_init(store_t *s) {
    pthread_mutex_init(&s->ready_lock, nullptr);
    s->ready_head = s->ready_tail = nullptr;
    s->ready_count = 0;
    s->host_watched = nullptr;
}

// Appends ring to the list unless it is listed, with a reference of the list's. Under ready_lock.
static void list_locked(store_t &s, msg_ring_t *ring) {
    if (ring->ready_listed.load(std::memory_order_relaxed)) return;
    ring->refs.fetch_add(1, std::memory_order_relaxed);
    ring->ready_next = nullptr;
    ring->ready_prev = s.ready_tail;
    if (s.ready_tail != nullptr)
        s.ready_tail->ready_next = ring;
    else
        s.ready_head = ring;
    s.ready_tail = ring;
    s.ready_count.fetch_add(1, std::memory_order_relaxed);
    ring->ready_listed.store(true, std::memory_order_release);
}

// Takes ring off the list, if listed; true when it was (its reference is then the caller's to
// release, after the lock). Under ready_lock.
static bool unlist_locked(store_t &s, msg_ring_t *ring) {
    if (!ring->ready_listed.load(std::memory_order_relaxed)) return false;
    if (ring->ready_prev != nullptr)
        ring->ready_prev->ready_next = ring->ready_next;
    else
        s.ready_head = ring->ready_next;
    if (ring->ready_next != nullptr)
        ring->ready_next->ready_prev = ring->ready_prev;
    else
        s.ready_tail = ring->ready_prev;
    ring->ready_prev = ring->ready_next = nullptr;
    s.ready_count.fetch_sub(1, std::memory_order_relaxed);
    ring->ready_listed.store(false, std::memory_order_relaxed);
    return true;
}

// Ends ring's watch. Under ready_lock.
static void unwatch_locked(store_t &s, msg_ring_t *ring) {
    if (!ring->host_watched.load(std::memory_order_relaxed)) return;
    if (ring->hw_prev != nullptr)
        ring->hw_prev->hw_next = ring->hw_next;
    else
        s.host_watched = ring->hw_next;
    if (ring->hw_next != nullptr) ring->hw_next->hw_prev = ring->hw_prev;
    ring->hw_prev = ring->hw_next = nullptr;
    ring->host_watched.store(false, std::memory_order_relaxed);
}

void ready_note_filed(msg_ring_t *ring) {
    // Read after the push let go of the ring's lock; a watch that began before it was taken is
    // seen here, and one that began after it sees the message when it looks (ready_watch).
    if (!ring->host_watched.load(std::memory_order_acquire) ||
        ring->ready_listed.load(std::memory_order_acquire) || ring->owner == nullptr)
        return;
    store_t &s = ring->owner->store;
    pthread_mutex_lock(&s.ready_lock);
    if (ring->host_watched.load(std::memory_order_relaxed)) list_locked(s, ring);
    pthread_mutex_unlock(&s.ready_lock);
}

void ready_note_mark(kiv_client *c, const char *queue, size_t qlen, uint64_t qhash) {
    store_t &s = c->store;
    pthread_mutex_lock(&s.ready_lock);
    // Every watched ring is looked at: marks are rare beside messages, and a queue's rings are
    // not indexed apart from the ring table.
    for (msg_ring_t *r = s.host_watched; r != nullptr; r = r->hw_next)
        if (r->qhash == qhash && r->key.qlen == qlen && memcmp(r->key.queue, queue, qlen) == 0)
            list_locked(s, r);
    pthread_mutex_unlock(&s.ready_lock);
}

void ready_note_removed(msg_ring_t *ring) {
    if (ring->owner == nullptr) return;
    // Always under the lock: a watch that is beginning reads removed under it and then joins the
    // list, so a look without it could miss a watch that read removed just before it was set.
    store_t &s = ring->owner->store;
    pthread_mutex_lock(&s.ready_lock);
    if (ring->host_watched.load(std::memory_order_relaxed)) {
        list_locked(s, ring); // the list's reference keeps the ring until its token is taken
        unwatch_locked(s, ring);
    }
    pthread_mutex_unlock(&s.ready_lock);
}

// Takes up to max listed rings off the list, oldest first, into rings; their tokens into tokens
// when it is not null. The list's references pass to the caller.
static size_t take_locked(store_t &s, msg_ring_t **rings, uint64_t *tokens, size_t max) {
    size_t n = 0;
    for (; n < max && s.ready_head != nullptr; n++) {
        msg_ring_t *r = s.ready_head;
        if (tokens != nullptr) tokens[n] = r->watch_token;
        unlist_locked(s, r);
        rings[n] = r;
    }
    return n;
}

void ready_clear(kiv_client *c) {
    store_t &s = c->store;
    msg_ring_t *rings[64];
    for (;;) {
        pthread_mutex_lock(&s.ready_lock);
        while (s.host_watched != nullptr) unwatch_locked(s, s.host_watched);
        size_t n = take_locked(s, rings, nullptr, 64);
        pthread_mutex_unlock(&s.ready_lock);
        for (size_t i = 0; i < n; i++) ring_release(rings[i]);
        if (n < 64) return;
    }
}

// Whether the ring should be listed at once when a watch begins: it holds messages, or its
// queue has a mark.
static bool has_news(kiv_client *c, msg_ring_t *ring) {
    pthread_mutex_lock(&ring->lock);
    bool held = ring->count > 0;
    pthread_mutex_unlock(&ring->lock);
    return held || mark_exists(c, ring->key.queue, ring->key.qlen, ring->qhash);
}

extern "C" {

KIV_API kiv_status_t kiv_client_watch_ring(kiv_client_t *c, const char *queue_name,
                                           const char *correlation_id, uint64_t token) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (queue_name == nullptr || *queue_name == '\0') return KIV_INVALID_ARGUMENT;
    reg_key_t key;
    msg_ring_t *ring = fetch_ring_acquire(c, queue_name, correlation_id, &key); // as a fetch reads
    if (ring == nullptr) return KIV_LIB_ERROR; // a question of the host's: nothing printed
    store_t &s = c->store;
    bool listed = false;
    pthread_mutex_lock(&s.ready_lock);
    // A ring removed since the look up ends its watch at once: as if it had been looked up late.
    bool removed = ring->removed.load(std::memory_order_acquire);
    if (!removed) {
        ring->watch_token = token; // a token already listed is replaced where it stands
        if (!ring->host_watched.load(std::memory_order_relaxed)) {
            ring->hw_prev = nullptr;
            ring->hw_next = s.host_watched;
            if (s.host_watched != nullptr) s.host_watched->hw_prev = ring;
            s.host_watched = ring;
            ring->host_watched.store(true, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&s.ready_lock);
    // What was there before the watch is listed now; what comes after lists itself.
    if (!removed && has_news(c, ring)) {
        pthread_mutex_lock(&s.ready_lock);
        if (ring->host_watched.load(std::memory_order_relaxed)) {
            listed = !ring->ready_listed.load(std::memory_order_relaxed);
            list_locked(s, ring);
        }
        pthread_mutex_unlock(&s.ready_lock);
    }
    ring_release(ring);
    if (removed) return KIV_LIB_ERROR;
    if (listed) event_signal(c);
    return KIV_OK;
}

KIV_API kiv_status_t kiv_client_unwatch_ring(kiv_client_t *c, const char *queue_name,
                                             const char *correlation_id) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (queue_name == nullptr || *queue_name == '\0') return KIV_INVALID_ARGUMENT;
    reg_key_t key;
    msg_ring_t *ring = fetch_ring_acquire(c, queue_name, correlation_id, &key);
    if (ring == nullptr) return KIV_LIB_ERROR;
    store_t &s = c->store;
    pthread_mutex_lock(&s.ready_lock);
    unwatch_locked(s, ring);
    bool was_listed = unlist_locked(s, ring);
    pthread_mutex_unlock(&s.ready_lock);
    if (was_listed) ring_release(ring); // the list's reference
    ring_release(ring);
    return KIV_OK;
}

KIV_API size_t kiv_client_take_ready(kiv_client_t *c, uint64_t *tokens, size_t max) {
    call_begin();
    if (c == nullptr || tokens == nullptr || max == 0) return 0;
    store_t &s = c->store;
    // Nothing listed: no lock. A token listed after this look makes the descriptor readable, so
    // the host looks again.
    if (s.ready_count.load(std::memory_order_acquire) == 0) return 0;
    // In chunks, each ring's reference released after the lock (a release may free a removed
    // ring, which takes its lock).
    msg_ring_t *rings[64];
    size_t n = 0;
    for (;;) {
        size_t want = max - n < 64 ? max - n : 64;
        pthread_mutex_lock(&s.ready_lock);
        size_t got = take_locked(s, rings, tokens + n, want);
        pthread_mutex_unlock(&s.ready_lock);
        for (size_t i = 0; i < got; i++) ring_release(rings[i]);
        n += got;
        if (got < want || n == max) return n;
    }
}

KIV_API kiv_status_t kiv_watch_ring(const char *queue_name, const char *correlation_id,
                                    uint64_t token) {
    return kiv_client_watch_ring(default_client(), queue_name, correlation_id, token);
}

KIV_API kiv_status_t kiv_unwatch_ring(const char *queue_name, const char *correlation_id) {
    return kiv_client_unwatch_ring(default_client(), queue_name, correlation_id);
}

KIV_API size_t kiv_take_ready(uint64_t *tokens, size_t max) {
    return kiv_client_take_ready(default_client(), tokens, max);
}

} // extern "C"

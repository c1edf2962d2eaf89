// SPDX-License-Identifier: MIT
// Fetch with timeout: the core that waits on a ring, the two calls that hand the message to the
// host's Julia runtime, the call that hands it over as bytes, and the batch of them.
#include <string.h>
#include <time.h>

#include "client.h"

void calculate_end_time(kiv_timespec_t *end_time, int timeout_us) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    end_time->tv_sec = static_cast<int64_t>(now.tv_sec) + timeout_us / 1000000;
    end_time->tv_nsec = static_cast<int64_t>(now.tv_nsec) +
                        static_cast<int64_t>(timeout_us % 1000000) * 1000;
    while (end_time->tv_nsec > 999999999) {
        end_time->tv_nsec -= 1000000000;
        end_time->tv_sec += 1;
    }
}

int time_past(const kiv_timespec_t *end_time) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec > end_time->tv_sec ||
                   (t.tv_sec == end_time->tv_sec && t.tv_nsec >= end_time->tv_nsec)
               ? 1
               : 0;
}

// Prints the fetch's line for a key without a ring. Each part of the name is quoted to its first
// KIV_MAX_TEXT bytes: the caller's names may be of any length, a line is one line for a reader,
// who knows the ring by its start; and the text then always fits the stack buffer.
static void complain_no_ring(const reg_key_t *key) {
    reg_key_t shown = *key;
    if (shown.qlen > KIV_MAX_TEXT) shown.qlen = KIV_MAX_TEXT;
    if (shown.mlen > KIV_MAX_TEXT) shown.mlen = KIV_MAX_TEXT;
    char stack[2 * KIV_MAX_TEXT + 2];
    char *text = key_text(stack, sizeof stack, &shown);
    if (text == nullptr) return; // no memory for the name: the status still tells
    KIV_LOG("No ring registered for %s\n", text);
    key_free(text, stack);
}

// The ring a fetch of (queue, corr) reads, or null, with *key set to its key (or, when there is
// none, to the key the fetch names). The registry keeps its reference. Under the ring table's
// lock (read).
static msg_ring_t *fetch_ring_get_locked(kiv_client *c, const char *queue, const char *corr,
                                         reg_key_t *key) {
    bool method = corr != nullptr && *corr != '\0';
    *key = ring_key(queue, method ? corr : nullptr);
    msg_ring_t *ring = registry_get_locked(c, key);
    // A correlation id equal to the queue's name reads the queue's own ring, unless a method
    // ring of that name is registered: a reply filed there can then be fetched.
    if (ring == nullptr && method && strcmp(corr, queue) == 0) {
        *key = ring_key(queue, nullptr);
        ring = registry_get_locked(c, key);
    }
    return ring;
}

msg_ring_t *fetch_ring_acquire(kiv_client *c, const char *queue, const char *corr,
                               reg_key_t *key) {
    unsigned shard = ring_table_rdlock(c);
    msg_ring_t *ring = fetch_ring_get_locked(c, queue, corr, key);
    if (ring != nullptr) ring->refs.fetch_add(1, std::memory_order_relaxed); // the lock orders it
    ring_table_rdunlock(c, shard);
    return ring;
}

// Whether one more sleeper of the ring is to be signalled, counted as signalled: when messages
// are left that no signal is on its way for. A push signals one sleeper, and each fetch that
// leaves messages behind passes the wake on, so that the fetches on a ring wake one another as
// long as there is work, and the consumer thread makes one wake-up call per push; a push's
// signal may also have gone to a fetch that is leaving without a message (its deadline, a mark
// it took instead). The caller signals after letting go of the lock (its reference keeps the
// ring), so that the woken fetch does not wake only to wait for it.
static bool pass_wake_on_locked(msg_ring_t *ring) {
    return ring->count > 0 && ring_wakes_locked(ring, 1) > 0;
}

// Watches the ring for up to spin_us microseconds, or until the deadline if that comes first,
// for a push, a mark for its queue or its removal, reading only atomics: no lock, no system
// call. The clock is read every few dozen looks.
static void spin_on_ring(msg_ring_t *ring, uint32_t pushes, uint32_t seen, int32_t spin_us,
                         const kiv_timespec_t *end_time) {
    kiv_timespec_t spin_end;
    calculate_end_time(&spin_end, spin_us);
    for (uint32_t n = 0;; n++) {
        if (ring->push_seq.load(std::memory_order_relaxed) != pushes ||
            ring->wake_seq.load(std::memory_order_seq_cst) != seen ||
            ring->removed.load(std::memory_order_relaxed))
            return;
        if (n % 32 == 31 && (time_past(&spin_end) || time_past(end_time))) return;
        cpu_pause();
    }
}

// Takes the oldest message of the ring, whose lock the caller holds and which holds one, lets
// go of the lock and passes the wake on.
static kiv_msg_t *take_and_unlock(msg_ring_t *ring) {
    kiv_msg_t *msg = static_cast<kiv_msg_t *>(msg_ring_take_locked(ring));
    bool wake = pass_wake_on_locked(ring);
    pthread_mutex_unlock(&ring->lock);
    if (wake) ring_signal(ring);
    return msg;
}

// The fetch that finds a message at once, with no mark stored for its queue: the message is
// taken under the ring table's lock, which keeps the ring in the table and so alive, with no
// reference of the fetch's own; many threads fetching from one ring then share one word fewer
// per fetch. Null when there is nothing to take at once (or no ring, or the queue's bucket of
// marks holds one, which goes first): the caller makes the whole fetch, which also says why.
static kiv_msg_t *fetch_at_once(kiv_client *c, const char *queue, const char *corr) {
    reg_key_t key;
    kiv_msg_t *msg = nullptr;
    unsigned shard = ring_table_rdlock(c);
    msg_ring_t *ring = fetch_ring_get_locked(c, queue, corr, &key);
    if (ring != nullptr && !mark_may_exist(c, ring->qhash)) {
        pthread_mutex_lock(&ring->lock); // under the table lock: see store.h
        if (ring->count > 0 && !ring->removed.load(std::memory_order_acquire))
            msg = take_and_unlock(ring);
        else
            pthread_mutex_unlock(&ring->lock);
    }
    ring_table_rdunlock(c, shard);
    return msg;
}

// The wait. A fetch that finds nothing sleeps on its ring's condition variable until a push, a
// removal, a mark for its queue or its deadline, and then makes the same pass again. Before its
// first sleep it watches the ring (registry lock), so that a mark stored from then on bumps the
// ring's wake_seq; every pass reads wake_seq before its mark test and sleeps only if it is
// unchanged under the ring's lock. A push and a removal change what the pass tests under that
// lock, and signal under it or after it, so neither can fall between the test and the sleep.
kiv_msg_t *fetch_from_ring(kiv_client *c, const char *queue, const char *corr, int tmo_us,
                           int *status) {
    *status = KIV_NO_DATA;
    if (queue == nullptr || *queue == '\0') {
        *status = KIV_INVALID_ARGUMENT;
        return nullptr;
    }
    if (kiv_msg_t *msg = fetch_at_once(c, queue, corr)) {
        *status = KIV_OK;
        return msg;
    }
    reg_key_t key;
    msg_ring_t *ring = fetch_ring_acquire(c, queue, corr, &key); // held until the end
    if (ring == nullptr) {
        complain_no_ring(&key);
        *status = KIV_LIB_ERROR;
        return nullptr;
    }

    kiv_msg_t *msg = nullptr;
    // The deadline counts from the first pass that finds nothing: a fetch that finds a message
    // at once never reads the clock.
    kiv_timespec_t end_time;
    bool have_end = false;
    bool watching = false;
    int32_t spin_us = c->store.fetch_spin_us.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t seen = ring->wake_seq.load(std::memory_order_seq_cst);
        // The mark goes first: a not-routable report overtakes messages already waiting.
        if (mark_take(c, key.queue, key.qlen, ring->qhash)) {
            *status = KIV_NOT_ROUTABLE;
            if (watching) { // a push's signal may have come to this fetch
                pthread_mutex_lock(&ring->lock);
                bool wake = pass_wake_on_locked(ring);
                pthread_mutex_unlock(&ring->lock);
                if (wake) ring_signal(ring);
            }
            break;
        }
        if (watching) {
            void (*pause)(const char *) = c->hooks.fetch_pause.load(std::memory_order_relaxed);
            if (pause != nullptr) pause(key.queue);
        }
        pthread_mutex_lock(&ring->lock);
        if (ring->removed.load(std::memory_order_acquire)) {
            // Unsubscribed, unregistered or disconnected during the wait.
            pthread_mutex_unlock(&ring->lock);
            complain_no_ring(&key);
            *status = KIV_LIB_ERROR;
            break;
        }
        if (ring->count > 0) {
            msg = take_and_unlock(ring);
            *status = KIV_OK;
            break;
        }
        if (!have_end) {
            calculate_end_time(&end_time, tmo_us);
            have_end = true;
        }
        if (time_past(&end_time)) {
            pthread_mutex_unlock(&ring->lock);
            *status = KIV_NO_DATA;
            break;
        }
        if (!watching) {
            // From here on a mark for the queue wakes this fetch; one stored before is found by
            // the next pass's mark test.
            pthread_mutex_unlock(&ring->lock);
            pthread_mutex_lock(&c->store.registry_lock);
            ring_watch_locked(c, ring);
            pthread_mutex_unlock(&c->store.registry_lock);
            watching = true;
            continue;
        }
        if (ring->wake_seq.load(std::memory_order_seq_cst) == seen) {
            if (spin_us > 0) {
                // Once per call, before the first sleep: watch without a system call.
                uint32_t pushes = ring->push_seq.load(std::memory_order_relaxed);
                pthread_mutex_unlock(&ring->lock);
                spin_on_ring(ring, pushes, seen, spin_us, &end_time);
                spin_us = 0;
                continue;
            }
            struct timespec until = {static_cast<time_t>(end_time.tv_sec),
                                     static_cast<long>(end_time.tv_nsec)};
            ring_sleep_locked(ring, &until);
        }
        pthread_mutex_unlock(&ring->lock);
    }
    if (watching) {
        pthread_mutex_lock(&c->store.registry_lock);
        ring_unwatch_locked(c, ring);
        pthread_mutex_unlock(&c->store.registry_lock);
    }
    ring_release(ring); // the caller's hold on the client outlasts it: its teardown counts there
    return msg;
}

// The runtime, or null after printing why there is none.
static const kiv_jl_api_t *runtime_or_complain() {
    const kiv_jl_api_t *jl = julia_api();
    if (jl == nullptr) KIV_LOG("No Julia runtime found in this process; cannot fetch.\n");
    return jl;
}

// What a fetch on a null handle returns: the host's nothing, or null without a runtime; nothing
// is printed and nothing else happens.
static kiv_jl_value_t *nothing_of(const kiv_jl_api_t *jl) {
    return jl != nullptr ? *jl->nothing : nullptr;
}

// fetch_from_ring for a caller that holds c, with the test hooks of its entry and its hand-over,
// counting the message fetched.
static kiv_msg_t *fetch_held(kiv_client *c, const char *queue, const char *corr, int tmo_us,
                             int *status) {
    if (void (*hook)() = c->hooks.fetch_entered.load(std::memory_order_relaxed)) hook();
    kiv_msg_t *msg = fetch_from_ring(c, queue, corr, tmo_us, status);
    if (msg != nullptr) {
        if (void (*hook)() = c->hooks.fetch_handover.load(std::memory_order_relaxed)) hook();
        stat_add(c->counters.messages_fetched);
    }
    return msg;
}

// The most messages a batch fetch takes: a ring holds no more. And the most bytes its block
// holds, but for a first message larger than that, which comes alone in its own block: a block
// stays in the allocator's heap (larger ones are mapped and unmapped, page by page, each time),
// and copying more at once gains nothing.
static constexpr size_t BATCH_MAX = KIV_RING_SLOTS;
static constexpr size_t BATCH_BYTES = 64 * 1024;

// After a batch fetch's first message: takes up to max more of the ring that (queue, corr)
// names, without waiting, oldest first, as many as fit in room bytes, into msgs; how many. The
// wake passes on as after any take. Messages that came after a mark stay for the next fetch.
static size_t take_more(kiv_client *c, const char *queue, const char *corr, kiv_msg_t **msgs,
                        size_t max, size_t room) {
    reg_key_t key;
    msg_ring_t *ring = fetch_ring_acquire(c, queue, corr, &key);
    if (ring == nullptr) return 0;
    size_t n = 0;
    pthread_mutex_lock(&ring->lock);
    if (!ring->removed.load(std::memory_order_acquire)) {
        while (n < max && ring->count > 0) {
            const kiv_msg_t *next = static_cast<const kiv_msg_t *>(ring->slots[ring->head]);
            if (next->len > room) break;
            room -= next->len;
            msgs[n++] = static_cast<kiv_msg_t *>(msg_ring_take_locked(ring));
        }
    }
    bool wake = pass_wake_on_locked(ring);
    pthread_mutex_unlock(&ring->lock);
    if (wake) ring_signal(ring);
    ring_release(ring);
    return n;
}

// How many of the oldest messages, up to max and up to budget bytes, the ring that (queue, corr)
// names holds, and their bytes; 0 when it is gone. A look, for the size of a batch's block: what
// a batch then takes must fit in it.
static size_t peek_held(kiv_client *c, const char *queue, const char *corr, size_t max,
                        size_t budget, size_t *bytes) {
    *bytes = 0;
    reg_key_t key;
    msg_ring_t *ring = fetch_ring_acquire(c, queue, corr, &key);
    if (ring == nullptr) return 0;
    pthread_mutex_lock(&ring->lock);
    uint64_t n = 0;
    for (; n < max && n < ring->count; n++) {
        size_t len =
            static_cast<const kiv_msg_t *>(ring->slots[(ring->head + n) % ring->size])->len;
        if (*bytes + len > budget) break;
        *bytes += len;
    }
    pthread_mutex_unlock(&ring->lock);
    ring_release(ring);
    return n;
}

// Every form holds the client from its entry until it has handed its message over (and released
// it, for the Julia forms), so that a kiv_client_free of another thread, which wakes the fetch,
// never takes the memory from under its last steps.

extern "C" {

KIV_API kiv_jl_value_t *kiv_client_fetch_string(kiv_client_t *c, const char *queue_name,
                                                const char *correlation_id, int tmo_us,
                                                int *status) {
    call_begin();
    if (c == nullptr) return nothing_of(julia_api());
    unsigned hold = client_enter(c);
    const kiv_jl_api_t *jl = runtime_or_complain();
    kiv_jl_value_t *result = nullptr;
    if (jl == nullptr) {
        if (status != nullptr) *status = KIV_LIB_ERROR;
    } else {
        int st = KIV_NO_DATA;
        kiv_msg_t *msg = fetch_held(c, queue_name, correlation_id, tmo_us, &st);
        if (status != nullptr) *status = st;
        result = *jl->nothing;
        if (st == KIV_OK && msg != nullptr)
            result = jl->pchar_to_string(reinterpret_cast<const char *>(msg->data), msg->len);
        release_fetched_msg(msg);
    }
    client_leave(c, hold);
    return result;
}

KIV_API kiv_jl_array_t *kiv_client_fetch_vector(kiv_client_t *c, const char *queue_name,
                                                const char *correlation_id, int tmo_us) {
    call_begin();
    if (c == nullptr) return reinterpret_cast<kiv_jl_array_t *>(nothing_of(julia_api()));
    unsigned hold = client_enter(c);
    const kiv_jl_api_t *jl = runtime_or_complain();
    kiv_jl_array_t *result = nullptr;
    if (jl != nullptr) {
        result = reinterpret_cast<kiv_jl_array_t *>(*jl->nothing);
        int st = KIV_NO_DATA;
        kiv_msg_t *msg = fetch_held(c, queue_name, correlation_id, tmo_us, &st);
        if (st == KIV_OK && msg != nullptr && msg->len > 0) {
            kiv_jl_array_t *vec = jl->alloc_array_1d(*jl->array_uint8_type, msg->len);
            if (vec != nullptr) {
                memcpy(vec->ref.ptr_or_offset, msg->data, msg->len);
                result = vec;
            }
        }
        release_fetched_msg(msg);
    }
    client_leave(c, hold);
    return result;
}

KIV_API kiv_status_t kiv_client_fetch_bytes(kiv_client_t *c, const char *queue_name,
                                            const char *correlation_id, int timeout_us,
                                            void **data, size_t *len) {
    call_begin();
    if (data != nullptr) *data = nullptr;
    if (len != nullptr) *len = 0;
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (data == nullptr || len == nullptr) return KIV_INVALID_ARGUMENT;
    unsigned hold = client_enter(c);
    int st = KIV_NO_DATA;
    kiv_msg_t *msg = fetch_held(c, queue_name, correlation_id, timeout_us, &st);
    if (st == KIV_OK && msg != nullptr) {
        // The stored block itself: the caller's pointer is its payload, which leads back to it.
        // The block holds its client until it is given back, since the hand-back reads it: that
        // hold is taken before the call's own is let go.
        client_hold(c);
        *data = msg->data;
        *len = msg->len;
    }
    client_leave(c, hold);
    return static_cast<kiv_status_t>(st);
}

KIV_API kiv_status_t kiv_client_fetch_batch(kiv_client_t *c, const char *queue_name,
                                            const char *correlation_id, int timeout_us,
                                            kiv_slice_t *out, size_t max, size_t *count,
                                            void **block) {
    call_begin();
    if (count != nullptr) *count = 0;
    if (block != nullptr) *block = nullptr;
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (queue_name == nullptr || *queue_name == '\0' || out == nullptr || count == nullptr ||
        block == nullptr || max == 0)
        return KIV_INVALID_ARGUMENT;
    unsigned hold = client_enter(c);
    int st = KIV_NO_DATA;
    kiv_msg_t *first = fetch_held(c, queue_name, correlation_id, timeout_us, &st);
    if (st == KIV_OK && first != nullptr) {
        if (max > BATCH_MAX) max = BATCH_MAX;
        kiv_msg_t *msgs[BATCH_MAX];
        msgs[0] = first;
        size_t n = 1;
        kiv_msg_t *blk = nullptr;
        // The block is made before the rest is taken, for what the ring holds now: a message
        // taken is never one that a failed allocation would lose.
        size_t room = 0;
        if (max > 1 && first->len < BATCH_BYTES &&
            peek_held(c, queue_name, correlation_id, max - 1, BATCH_BYTES - first->len, &room) > 0)
            blk = msg_alloc(c, first->len + room);
        if (blk != nullptr) n += take_more(c, queue_name, correlation_id, msgs + 1, max - 1, room);
        if (n == 1) {
            // One message: its own block, as kiv_fetch_bytes hands it over.
            if (blk != nullptr) free_msg(blk);
            out[0] = {first->data, first->len};
            *block = first->data;
        } else {
            size_t off = 0;
            for (size_t i = 0; i < n; i++) {
                memcpy(blk->data + off, msgs[i]->data, msgs[i]->len);
                out[i] = {blk->data + off, msgs[i]->len};
                off += msgs[i]->len;
            }
            blk->len = off;
            *block = blk->data;
            stat_add(c->counters.messages_fetched, n - 1);
            release_fetched_msgs(c, msgs, n);
        }
        *count = n;
        client_hold(c); // the block's, as for kiv_fetch_bytes
    }
    client_leave(c, hold);
    return static_cast<kiv_status_t>(st);
}

KIV_API void kiv_bytes_free(void *data) {
    call_begin();
    if (data == nullptr) return;
    kiv_msg_t *msg = msg_of_data(data);
    kiv_client *owner = msg->owner;
    release_fetched_msg(msg);
    if (owner != nullptr) client_release(owner);
}

KIV_API kiv_status_t kiv_client_set_fetch_spin(kiv_client_t *c, int microseconds) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (microseconds < 0 || microseconds > 1000000) {
        KIV_LOG("Fetch spin must be 0 to 1000000 microseconds.\n");
        return KIV_INVALID_ARGUMENT;
    }
    c->store.fetch_spin_us.store(microseconds, std::memory_order_relaxed);
    return KIV_OK;
}

KIV_API kiv_status_t kiv_set_fetch_spin(int microseconds) {
    return kiv_client_set_fetch_spin(default_client(), microseconds);
}

KIV_API kiv_jl_value_t *kiv_fetch_string(const char *queue_name, const char *correlation_id,
                                         int tmo_us, int *status) {
    return kiv_client_fetch_string(default_client(), queue_name, correlation_id, tmo_us, status);
}

KIV_API kiv_jl_array_t *kiv_fetch_vector(const char *queue_name, const char *correlation_id,
                                         int tmo_us) {
    return kiv_client_fetch_vector(default_client(), queue_name, correlation_id, tmo_us);
}

KIV_API kiv_status_t kiv_fetch_bytes(const char *queue_name, const char *correlation_id,
                                     int timeout_us, void **data, size_t *len) {
    return kiv_client_fetch_bytes(default_client(), queue_name, correlation_id, timeout_us, data,
                                  len);
}

KIV_API kiv_status_t kiv_fetch_batch(const char *queue_name, const char *correlation_id,
                                     int timeout_us, kiv_slice_t *out, size_t max, size_t *count,
                                     void **block) {
    return kiv_client_fetch_batch(default_client(), queue_name, correlation_id, timeout_us, out,
                                  max, count, block);
}

} // extern "C"

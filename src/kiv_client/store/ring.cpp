// SPDX-License-Identifier: MIT
// The message ring: a bounded FIFO of message pointers with its own lock. When full, a push
// evicts the oldest message, so the consumer thread never waits for a slow reader.
#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "client.h"

msg_ring_t *msg_ring_create_named(uint64_t num, const reg_key_t *key, kiv_client *owner) {
    size_t name = key->qlen + 1 + key->mlen + 1;
    msg_ring_t *ring = static_cast<msg_ring_t *>(kiv_malloc(sizeof(msg_ring_t) + name));
    if (ring == nullptr) return nullptr;
    // The slots come with the first push: a host may register many more rings (one per method)
    // than ever receive anything, and an unused ring then costs its record alone.
    ring->slots = nullptr;
    // Adaptive: the lock is held for a few instructions at a time, by the consumer filing and a
    // fetch taking, so a thread that finds it taken spins a moment before it sleeps in the
    // kernel; at high message rates that spares a futex wait and wake per contended message.
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&ring->lock, &ma);
    pthread_mutexattr_destroy(&ma);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC); // the clock of the fetch's deadline
    pthread_cond_init(&ring->wake, &attr);
    pthread_condattr_destroy(&attr);
    ring->head = 0;
    ring->tail = 0;
    ring->count = 0;
    ring->size = num;
    ring->evicted = 0;
    ring->sleepers = 0;
    ring->owner = owner;
    ring->signalled = 0;
    new (&ring->wake_seq) std::atomic<uint32_t>(0);
    new (&ring->refs) std::atomic<int64_t>(1); // the registry's reference
    new (&ring->removed) std::atomic<int32_t>(0);
    new (&ring->push_seq) std::atomic<uint32_t>(0);
    new (&ring->signals_sent) std::atomic<uint64_t>(0);
    new (&ring->host_watched) std::atomic<bool>(false);
    new (&ring->ready_listed) std::atomic<bool>(false);
    ring->watch_token = 0;
    ring->ready_prev = ring->ready_next = nullptr;
    ring->hw_prev = ring->hw_next = nullptr;

    char *bytes = reinterpret_cast<char *>(ring + 1);
    if (key->qlen) memcpy(bytes, key->queue, key->qlen);
    bytes[key->qlen] = '\0';
    if (key->mlen) memcpy(bytes + key->qlen + 1, key->method, key->mlen);
    bytes[key->qlen + 1 + key->mlen] = '\0';
    ring->key = {bytes, key->qlen, bytes + key->qlen + 1, key->mlen};
    ring->hash = 0;
    ring->qhash = 0;
    ring->watchers = 0;
    ring->watch_prev = ring->watch_next = nullptr;
    ring->wake_next = nullptr;
    ring->wake_pending = false;
    return ring;
}

msg_ring_t *msg_ring_create(uint64_t num) {
    const reg_key_t none = {"", 0, "", 0};
    return msg_ring_create_named(num, &none, nullptr);
}

uint32_t ring_wakes_locked(msg_ring_t *ring, uint32_t n) {
    uint32_t idle = ring->sleepers - ring->signalled;
    uint32_t k = n < idle ? n : idle;
    ring->signalled += k;
    return k;
}

void ring_signal(msg_ring_t *ring) {
    ring->signals_sent.fetch_add(1, std::memory_order_relaxed);
    pthread_cond_signal(&ring->wake);
}

void ring_sleep_locked(msg_ring_t *ring, const struct timespec *until) {
    ring->sleepers++;
    pthread_cond_timedwait(&ring->wake, &ring->lock, until);
    ring->sleepers--;
    // Whatever ended the sleep, one signal fewer is on its way: if this sleeper was not the one
    // signalled, the count errs low, which costs at most a spare wake-up, never a lost one.
    if (ring->signalled > 0) ring->signalled--;
}

// Frees a chain of messages linked through `next`.
static void free_chain(kiv_msg_t *msg) {
    while (msg != nullptr) {
        kiv_msg_t *next = msg->next;
        free_msg(msg);
        msg = next;
    }
}

static void drop_msgs(msg_ring_t *ring, kiv_msg_t *const *msgs, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) free_msg(msgs[i]);
    if (ring->owner != nullptr) stat_add_consumer(ring->owner->counters.messages_dropped, n);
}

void msg_ring_push_many(msg_ring_t *ring, kiv_msg_t *const *msgs, uint32_t n) {
    if (n == 0) return;
    kiv_msg_t *evicted = nullptr; // chained through `next`, released outside the lock
    uint32_t evictions = 0;
    pthread_mutex_lock(&ring->lock);
    // A ring that has left the registry is read by nobody any more: messages filed for it
    // after its removal (a batch made before it) are dropped, not counted as filed.
    if (ring->removed.load(std::memory_order_acquire)) {
        pthread_mutex_unlock(&ring->lock);
        drop_msgs(ring, msgs, n);
        return;
    }
    if (ring->slots == nullptr) {
        ring->slots = static_cast<void **>(kiv_calloc(ring->size, sizeof(void *)));
        // No memory: the messages are dropped, as when their own allocation fails.
        if (ring->slots == nullptr) {
            pthread_mutex_unlock(&ring->lock);
            drop_msgs(ring, msgs, n);
            return;
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        if (ring->count == ring->size) { // tail == head: the oldest message makes room
            kiv_msg_t *old = static_cast<kiv_msg_t *>(ring->slots[ring->tail]);
            old->next = evicted;
            evicted = old;
            evictions++;
            ring->head = (ring->head + 1) % ring->size;
            ring->evicted++;
        } else {
            ring->count++;
        }
        ring->slots[ring->tail] = msgs[i];
        ring->tail = (ring->tail + 1) % ring->size;
    }
    // One sleeper per push, and none when a signal is already on its way to every sleeper: the
    // woken fetch passes the wake on to the next if it leaves messages behind, so the consumer
    // makes at most one wake-up system call per push however many fetches sleep, and those calls
    // fall to the fetching threads, side by side. Signalled after the lock is let go, so that a
    // woken fetch does not wake only to wait for it; a sleeper counted here is still asleep or
    // has found the messages, and the caller's reference keeps the condition variable alive.
    ring->push_seq.fetch_add(1, std::memory_order_relaxed);
    // Counted before the lock is let go, so that whoever takes one of these messages (under the
    // lock) finds it counted filed.
    if (ring->owner != nullptr) {
        stat_add_consumer(ring->owner->counters.messages_filed, n);
        if (evictions > 0) stat_add_consumer(ring->owner->counters.messages_evicted, evictions);
    }
    uint32_t wake = ring_wakes_locked(ring, 1);
    pthread_mutex_unlock(&ring->lock);
    if (wake > 0) ring_signal(ring);
    ready_note_filed(ring); // the host's watch: one append per push at most
    free_chain(evicted);
}

void msg_ring_push(msg_ring_t *ring, void *val) {
    kiv_msg_t *msg = static_cast<kiv_msg_t *>(val);
    msg_ring_push_many(ring, &msg, 1);
}

uint64_t msg_ring_pop(msg_ring_t *ring, uint64_t num, void **vals) {
    pthread_mutex_lock(&ring->lock);
    uint64_t n = num < ring->count ? num : ring->count;
    for (uint64_t i = 0; i < n; i++) {
        vals[i] = ring->slots[ring->head];
        ring->slots[ring->head] = nullptr;
        ring->head = (ring->head + 1) % ring->size;
    }
    ring->count -= n;
    pthread_mutex_unlock(&ring->lock);
    return n;
}

void *msg_ring_take_locked(msg_ring_t *ring) {
    void *val = ring->slots[ring->head];
    ring->slots[ring->head] = nullptr;
    ring->head = (ring->head + 1) % ring->size;
    ring->count--;
    return val;
}

// Ring teardowns count what they free in their client's torn_down_bytes. A ring's slots
// (8 KiB) and its messages are small blocks, which the allocator keeps for reuse rather than
// giving back: a host that made and dropped thousands of rings would otherwise keep their memory
// resident for good.
static constexpr uint64_t TRIM_AFTER_BYTES = 8u << 20;

void trim_if_much_freed(kiv_client *c) {
    if (c->store.torn_down_bytes.load(std::memory_order_relaxed) < TRIM_AFTER_BYTES) return;
    if (c->store.torn_down_bytes.exchange(0, std::memory_order_relaxed) < TRIM_AFTER_BYTES) return;
    malloc_trim(0);
}

void note_freed_bytes(kiv_client *c, uint64_t bytes) {
    c->store.torn_down_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

static void note_torn_down(const msg_ring_t *ring, uint64_t bytes) {
    if (ring->owner != nullptr) note_freed_bytes(ring->owner, bytes);
}

void msg_ring_destroy(msg_ring_t *ring) {
    if (ring == nullptr) return;
    pthread_cond_destroy(&ring->wake);
    pthread_mutex_destroy(&ring->lock);
    uint64_t bytes = sizeof *ring + (ring->slots != nullptr ? ring->size * sizeof(void *) : 0);
    note_torn_down(ring, bytes);
    kiv_free(ring->slots);
    kiv_free(ring);
}

kiv_msg_t *msg_alloc(kiv_client *owner, size_t len) {
    // At least one payload byte, so that even an empty message's data lies inside its block.
    kiv_msg_t *msg = static_cast<kiv_msg_t *>(kiv_malloc(sizeof(kiv_msg_t) + (len > 0 ? len : 1)));
    if (msg == nullptr) return nullptr;
    msg->data = reinterpret_cast<uint8_t *>(msg + 1);
    msg->len = len;
    msg->next = nullptr;
    msg->owner = owner;
    return msg;
}

kiv_msg_t *msg_make(kiv_client *owner, const void *payload, size_t len) {
    kiv_msg_t *msg = msg_alloc(owner, len);
    if (msg != nullptr && len > 0) memcpy(msg->data, payload, len);
    return msg;
}

void free_msg(kiv_msg_t *msg) { kiv_free(msg); }

// Messages are made by the consumer thread and released by the fetching threads. Freed there,
// every message would be a cross-thread free, and the allocator's arena lock would bounce between
// the two threads at every message. So a fetch pushes small messages onto this list and the
// consumer frees them in its own thread, just before it makes new ones (and at every pass while
// the link is quiet). Measured with one block per message (bench/handback_micro.cpp), the
// hand-back still moves more messages per second than freeing on the fetching thread, most of
// all for larger payloads. The list is pushed by any number of threads and only ever emptied
// whole, so it needs no ABA care. There is one list per shard, pushed by the shard's threads.
static constexpr uint32_t RELEASED_MAX = 256;        // per shard; past this, a fetch frees itself
// A batch fetch hands back a ring's worth at once: its shard's list may hold that many.
static constexpr uint32_t RELEASED_MAX_BATCH = KIV_RING_SLOTS;
static constexpr size_t RELEASED_MAX_LEN = 4 * 1024; // so at most 16 MiB wait on the lists

void release_fetched_msg(kiv_msg_t *msg) {
    if (msg == nullptr) return;
    kiv_client *c = msg->owner;
    if (c == nullptr) { // a message made outside a client (tests)
        free_msg(msg);
        return;
    }
    if (!link_consumer_runs(c->link)) {
        // No consumer to hand it to (none runs, or the client was freed); whatever was handed
        // over just before it stopped goes too.
        free_msg(msg);
        reclaim_released_msgs(c);
        return;
    }
    store_shard_t &s = c->store.shards[thread_shard()];
    if (msg->len > RELEASED_MAX_LEN ||
        s.released_count.load(std::memory_order_relaxed) >= RELEASED_MAX) {
        free_msg(msg);
        return;
    }
    s.released_count.fetch_add(1, std::memory_order_relaxed);
    kiv_msg_t *head = s.released.load(std::memory_order_relaxed);
    do {
        msg->next = head;
    } while (!s.released.compare_exchange_weak(head, msg, std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
    // The consumer may have stopped since the look above, after its last reclaim and the stop's:
    // then nobody would free the list until the next start. A stop clears consumer_running
    // before its own reclaim, so one of the two sees this message.
    if (!link_consumer_runs(c->link)) reclaim_released_msgs(c);
}

void release_fetched_msgs(kiv_client *c, kiv_msg_t *const *msgs, size_t n) {
    if (n == 0) return;
    if (!link_consumer_runs(c->link)) {
        for (size_t i = 0; i < n; i++) free_msg(msgs[i]);
        reclaim_released_msgs(c);
        return;
    }
    // The small ones, chained here and pushed with one step, as far as the shard's list has room.
    store_shard_t &s = c->store.shards[thread_shard()];
    uint32_t room = RELEASED_MAX_BATCH -
                    std::min(RELEASED_MAX_BATCH, s.released_count.load(std::memory_order_relaxed));
    kiv_msg_t *first = nullptr, *last = nullptr;
    uint32_t chained = 0;
    for (size_t i = 0; i < n; i++) {
        kiv_msg_t *msg = msgs[i];
        if (msg->len > RELEASED_MAX_LEN || chained == room) {
            free_msg(msg);
            continue;
        }
        msg->next = first;
        first = msg;
        if (last == nullptr) last = msg;
        chained++;
    }
    if (first == nullptr) return;
    s.released_count.fetch_add(chained, std::memory_order_relaxed);
    kiv_msg_t *head = s.released.load(std::memory_order_relaxed);
    do {
        last->next = head;
    } while (!s.released.compare_exchange_weak(head, first, std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
    if (!link_consumer_runs(c->link)) reclaim_released_msgs(c); // as in release_fetched_msg
}

void reclaim_released_msgs(kiv_client *c) {
    for (store_shard_t &s : c->store.shards) {
        if (s.released.load(std::memory_order_seq_cst) == nullptr) continue;
        // Sequentially consistent, as the push in release_fetched_msg is, for the stop's sake.
        kiv_msg_t *msg = s.released.exchange(nullptr, std::memory_order_seq_cst);
        uint32_t freed = 0;
        while (msg != nullptr) {
            kiv_msg_t *next = msg->next;
            free_msg(msg);
            freed++;
            msg = next;
        }
        s.released_count.fetch_sub(freed, std::memory_order_relaxed);
    }
}

uint32_t released_msgs_waiting(kiv_client *c) {
    uint32_t n = 0;
    for (const store_shard_t &s : c->store.shards)
        n += s.released_count.load(std::memory_order_relaxed);
    return n;
}

void free_ring_msgs(msg_ring_t *ring) {
    void *batch[64];
    uint64_t bytes = 0;
    for (;;) {
        uint64_t n = msg_ring_pop(ring, 64, batch);
        if (n == 0) break;
        for (uint64_t i = 0; i < n; i++) {
            kiv_msg_t *msg = static_cast<kiv_msg_t *>(batch[i]);
            bytes += sizeof *msg + msg->len;
            free_msg(msg);
        }
    }
    if (bytes > 0) note_torn_down(ring, bytes);
}

// SPDX-License-Identifier: MIT
// Stored messages and the message ring: a bounded FIFO of message pointers with its own lock
// (ring.cpp). When full, a push evicts the oldest message, so the consumer thread never waits for
// a slow reader.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>

typedef struct kiv_client kiv_client;

constexpr uint64_t KIV_RING_SLOTS = 1024;

// One stored message: this header and the payload in one heap block, the payload right behind
// the header, so that filing a message costs one allocation and the payload's address leads
// back to its block (msg_of_data).
struct kiv_msg_t {
    uint8_t *data;      // the payload, inside the block; never null, also for an empty payload
    size_t len;         // payload length
    kiv_msg_t *next;    // link in the list of released messages (release_fetched_msg)
    kiv_client *owner;  // the client that filed it, for kiv_bytes_free's hand-back
};

// A ring's name in the registry: a queue and, for a method ring, the method. The two parts are
// kept apart, so no name containing ':' can stand for another pair. mlen 0: the queue's own ring.
struct reg_key_t {
    const char *queue;
    size_t qlen;
    const char *method;
    size_t mlen;
};
inline bool key_equal(const reg_key_t *a, const reg_key_t *b) {
    return a->qlen == b->qlen && a->mlen == b->mlen && memcmp(a->queue, b->queue, a->qlen) == 0 &&
           memcmp(a->method, b->method, a->mlen) == 0;
}

struct msg_ring_t {
    void **slots;   // `size` message pointers, null where empty; made by the first push
    uint64_t head;  // slot of the oldest message
    uint64_t tail;  // slot the next push writes
    uint64_t count; // messages held
    uint64_t size;  // slots, fixed at creation
    uint64_t evicted;  // messages a push into the full ring released, since the ring was made
    uint32_t sleepers;  // fetches asleep on `wake`
    uint32_t signalled; // signals sent to them that no sleeper has woken for yet; <= sleepers
    // Guards the fields above and the slots. No other lock is taken while it is held; it is
    // taken inside its client's ring table lock (store.h) only by the teardown of all rings and
    // by a fetch that takes a message at once.
    pthread_mutex_t lock;
    // Fetches with nothing to take sleep here under `lock` (monotonic clock), in
    // ring_sleep_locked. A push signals one sleeper, and only one that no signal is already on
    // its way to (ring_wakes_locked); each fetch that leaves messages behind wakes the next in
    // the same way, so the fetches wake one another while there is work; a mark for the ring's
    // queue wakes one sleeper of the queue's rings; removal wakes them all. Nobody is signalled
    // when every sleeper has a signal coming, or when there is none, so the consumer makes no
    // system call for a ring nobody waits on, and at most one per push.
    pthread_cond_t wake;
    // Bumped by every mark stored for the ring's queue while a fetch watches the ring. A fetch
    // reads it before its mark test and sleeps only if it is unchanged under `lock`, so a mark
    // stored between the test and the sleep is never missed.
    std::atomic<uint32_t> wake_seq;
    // Holders: the registry entry, plus every thread between its lookup and the end of its use
    // (a fetch waiting on the ring, the consumer pushing into it). The last release drains and
    // frees the ring, so removing it from the registry never frees it under a user.
    std::atomic<int64_t> refs;
    // Set once the ring has left the registry: a fetch waiting on it ends as if it had no ring.
    std::atomic<int32_t> removed;
    // Bumped by every push, so that a spinning fetch sees one without the ring's lock.
    std::atomic<uint32_t> push_seq;
    // Signals sent to sleepers, for the tests of the wake-ups' economy.
    std::atomic<uint64_t> signals_sent;
    // The client whose registry made it: its counters count the ring's pushes. Null for a ring
    // made outside a registry (tests), which counts nothing.
    kiv_client *owner;

    // The ring's name and its place in the registry, fixed at creation; the bytes live in the
    // ring's own block (queue NUL method NUL). Empty for a ring made outside the registry.
    reg_key_t key;
    uint64_t hash;  // of the whole key
    uint64_t qhash; // of the queue alone, as marks are hashed
    // [registry_lock] Fetches about to sleep on the ring that want its queue's marks, and the
    // ring's links in the list of such rings (registry.cpp). In the list while watchers > 0.
    uint32_t watchers;
    msg_ring_t *watch_prev, *watch_next;
    // [registry_lock] Chain of rings whose sleepers a mark must still wake (marks.cpp).
    msg_ring_t *wake_next;
    bool wake_pending;

    // The host's watch (kiv_watch_ring, ready.cpp). host_watched and ready_listed are written
    // under the store's ready_lock and read without it by the filing path, which takes the lock
    // only for a watched ring that is not listed yet. [ready_lock] the rest.
    std::atomic<bool> host_watched; // a token is set
    std::atomic<bool> ready_listed; // on the ready list, with a reference of the list's
    uint64_t watch_token;
    msg_ring_t *ready_prev, *ready_next; // the ready list, oldest first
    msg_ring_t *hw_prev, *hw_next;     // the list of watched rings
};

msg_ring_t *msg_ring_create(uint64_t num);
// A ring named key, its name copied into the ring's block, counting into owner's counters.
msg_ring_t *msg_ring_create_named(uint64_t num, const reg_key_t *key, kiv_client *owner);
void msg_ring_push(msg_ring_t *ring, void *val);
// How many of the ring's sleepers to signal for n new messages (or one mark): at most n, and only
// sleepers that no signal is on its way to yet; counts them signalled. Under the ring's lock; the
// caller signals `wake` that many times (ring_signal), under the lock or after it.
uint32_t ring_wakes_locked(msg_ring_t *ring, uint32_t n);
// Signals one sleeper of the ring, counted in signals_sent.
void ring_signal(msg_ring_t *ring);
// Sleeps on the ring's `wake` until `until` (CLOCK_MONOTONIC) or a signal, keeping `sleepers`
// and `signalled`. Under the ring's lock, which it gives back for the sleep.
void ring_sleep_locked(msg_ring_t *ring, const struct timespec *until);
// Pushes n messages in their order under one hold of the ring's lock, as n pushes would. Into a
// ring that has left the registry nothing is pushed: the messages are freed and counted dropped.
void msg_ring_push_many(msg_ring_t *ring, kiv_msg_t *const *msgs, uint32_t n);
uint64_t msg_ring_pop(msg_ring_t *ring, uint64_t num, void **vals);
// The oldest message of a ring that holds one, under the ring's lock held by the caller.
void *msg_ring_take_locked(msg_ring_t *ring);
void msg_ring_destroy(msg_ring_t *ring);
// A message of owner's holding a copy of len bytes at payload, in one block; null when the heap
// fails. msg_alloc makes it with its len bytes left for the caller to fill.
kiv_msg_t *msg_make(kiv_client *owner, const void *payload, size_t len);
kiv_msg_t *msg_alloc(kiv_client *owner, size_t len);
inline kiv_msg_t *msg_of_data(void *data) { return static_cast<kiv_msg_t *>(data) - 1; }
void free_msg(kiv_msg_t *msg);
void free_ring_msgs(msg_ring_t *ring);

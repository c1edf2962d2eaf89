// SPDX-License-Identifier: MIT
// Not-routable marks: the broker's report that a queue's requests cannot be routed, kept until a
// fetch on the queue takes it, and the wake-up of the fetches that sleep on the queue's rings.
#include <string.h>

#include "client.h"
#include "store/hash.h"

constexpr uint32_t NO_MARK = UINT32_MAX;
constexpr uint32_t MARK_INDEX_SLOTS = 2 * KIV_MAX_MARKS; // at most half full

// The bucket of a queue's hash: its high bits, the index taking the low ones.
static inline std::atomic<uint32_t> &bucket_of(store_t &s, uint64_t h) {
    return s.mark_buckets[(h >> 40) & (MARK_BUCKETS - 1)];
}

void marks_init(store_t *s) {
    s->marks = nullptr;
    s->mark_index = nullptr;
    s->mark_oldest = s->mark_newest = s->mark_free = NO_MARK;
    s->mark_count = 0;
    for (std::atomic<uint32_t> &b : s->mark_buckets) b = 0;
}

bool mark_may_exist(kiv_client *c, uint64_t qhash) {
    return bucket_of(c->store, qhash).load(std::memory_order_seq_cst) != 0;
}

// ---- Waking the fetches of a queue -------------------------------------------------------------
// Bumps the wake sequence of every watched ring of the queue and chains it for a broadcast.
static void mark_wake_chain_locked(store_t &s, const char *queue, size_t qlen, uint64_t qh) {
    for (msg_ring_t *r = s.watched; r != nullptr; r = r->watch_next) {
        if (r->qhash != qh || r->key.qlen != qlen || memcmp(r->key.queue, queue, qlen) != 0)
            continue;
        r->wake_seq.fetch_add(1, std::memory_order_seq_cst);
        if (!r->wake_pending) {
            r->wake_pending = true;
            r->refs.fetch_add(1, std::memory_order_relaxed);
            r->wake_next = s.wake_chain;
            s.wake_chain = r;
        }
    }
}

// Wakes one sleeper of the chained rings, one ring at a time outside the registry lock (a ring's
// lock is never taken inside it), and releases the chain. One mark ends one fetch, so one
// sleeper is enough: the first ring found with a sleeper gets a signal, unless every sleeper
// there has a signal on its way already, and each of those makes a pass, mark test first, when
// it wakes. A fetch that takes the mark instead of the message it was signalled for passes that
// signal on. Watchers not yet asleep see the bumped wake_seq and do not sleep. Entered and left
// with the lock held.
static void wake_chained_locked(store_t &s) {
    bool woken = false;
    while (s.wake_chain != nullptr) {
        msg_ring_t *r = s.wake_chain;
        s.wake_chain = r->wake_next;
        r->wake_pending = false;
        pthread_mutex_unlock(&s.registry_lock);
        if (!woken) {
            pthread_mutex_lock(&r->lock);
            if (r->sleepers > 0) {
                woken = true;
                if (ring_wakes_locked(r, 1) > 0) ring_signal(r);
            }
            pthread_mutex_unlock(&r->lock);
        }
        ring_release(r);
        pthread_mutex_lock(&s.registry_lock);
    }
}

// ---- The marks' pool and index, all under registry_lock -----------------------------------------
// The pool and the index are made with the first mark.
static void marks_reset_locked(store_t &s) {
    for (uint32_t i = 0; i < KIV_MAX_MARKS; i++)
        s.marks[i].newer = i + 1 < KIV_MAX_MARKS ? i + 1 : NO_MARK;
    s.mark_free = 0;
    s.mark_oldest = s.mark_newest = NO_MARK;
    memset(s.mark_index, 0, MARK_INDEX_SLOTS * sizeof *s.mark_index);
    s.mark_count.store(0, std::memory_order_seq_cst);
    for (std::atomic<uint32_t> &b : s.mark_buckets) b.store(0, std::memory_order_seq_cst);
}

static bool marks_ready_locked(store_t &s) {
    if (s.marks != nullptr) return true;
    mark_t *pool = static_cast<mark_t *>(kiv_calloc(KIV_MAX_MARKS, sizeof(mark_t)));
    uint16_t *index = static_cast<uint16_t *>(kiv_calloc(MARK_INDEX_SLOTS, sizeof(uint16_t)));
    if (pool == nullptr || index == nullptr) {
        kiv_free(pool);
        kiv_free(index);
        return false;
    }
    s.marks = pool;
    s.mark_index = index;
    marks_reset_locked(s);
    return true;
}

// The index slot of queue's mark, or NO_MARK.
static uint32_t mark_find_locked(const store_t &s, const char *queue, size_t qlen, uint64_t h) {
    if (s.marks == nullptr) return NO_MARK;
    const uint32_t mask = MARK_INDEX_SLOTS - 1;
    for (uint32_t i = static_cast<uint32_t>(h) & mask;; i = (i + 1) & mask) {
        uint16_t v = s.mark_index[i];
        if (v == 0) return NO_MARK;
        const mark_t *m = &s.marks[v - 1];
        if (m->hash == h && m->qlen == qlen && memcmp(m->queue, queue, qlen) == 0) return i;
    }
}

static void mark_index_erase_locked(store_t &s, uint32_t i) {
    const uint32_t mask = MARK_INDEX_SLOTS - 1;
    for (uint32_t j = (i + 1) & mask; s.mark_index[j] != 0; j = (j + 1) & mask) {
        if (!keeps_place(i, j, s.marks[s.mark_index[j] - 1].hash & mask)) {
            s.mark_index[i] = s.mark_index[j];
            i = j;
        }
    }
    s.mark_index[i] = 0;
}

static void mark_unchain_locked(store_t &s, uint32_t n) {
    mark_t *m = &s.marks[n];
    if (m->older != NO_MARK)
        s.marks[m->older].newer = m->newer;
    else
        s.mark_oldest = m->newer;
    if (m->newer != NO_MARK)
        s.marks[m->newer].older = m->older;
    else
        s.mark_newest = m->older;
}

static void mark_chain_newest_locked(store_t &s, uint32_t n) {
    mark_t *m = &s.marks[n];
    m->older = s.mark_newest;
    m->newer = NO_MARK;
    if (s.mark_newest != NO_MARK)
        s.marks[s.mark_newest].newer = n;
    else
        s.mark_oldest = n;
    s.mark_newest = n;
}

// Removes the mark in index slot i, returning its entry to the free list.
static void mark_remove_locked(store_t &s, uint32_t i) {
    uint32_t n = s.mark_index[i] - 1u;
    mark_index_erase_locked(s, i);
    mark_unchain_locked(s, n);
    bucket_of(s, s.marks[n].hash).fetch_sub(1, std::memory_order_seq_cst);
    kiv_free(s.marks[n].queue);
    s.marks[n].queue = nullptr;
    s.marks[n].newer = s.mark_free;
    s.mark_free = n;
    s.mark_count.fetch_sub(1, std::memory_order_seq_cst);
}

void marks_clear_locked(kiv_client *c) {
    store_t &s = c->store;
    if (s.marks == nullptr) return;
    for (uint32_t n = s.mark_oldest; n != NO_MARK; n = s.marks[n].newer) kiv_free(s.marks[n].queue);
    kiv_free(s.marks);
    kiv_free(s.mark_index);
    marks_init(&s);
}

// ---- Storing and taking -------------------------------------------------------------------------
void mark_store(kiv_client *c, const char *queue, size_t qlen) {
    store_t &s = c->store;
    pthread_mutex_lock(&s.registry_lock);
    if (!marks_ready_locked(s)) { // no memory: the report is lost
        pthread_mutex_unlock(&s.registry_lock);
        return;
    }
    uint64_t h = hash_text(s.hash_seed, queue, qlen);
    uint32_t i = mark_find_locked(s, queue, qlen, h);
    if (i != NO_MARK) {
        // Reported again: one mark, now the newest.
        uint32_t n = s.mark_index[i] - 1u;
        mark_unchain_locked(s, n);
        mark_chain_newest_locked(s, n);
    } else {
        char *copy = static_cast<char *>(kiv_malloc(qlen + 1));
        if (copy == nullptr) {
            pthread_mutex_unlock(&s.registry_lock);
            return;
        }
        memcpy(copy, queue, qlen);
        copy[qlen] = '\0';
        if (s.mark_count.load(std::memory_order_relaxed) == KIV_MAX_MARKS) {
            const mark_t *old = &s.marks[s.mark_oldest];
            mark_remove_locked(s, mark_find_locked(s, old->queue, old->qlen, old->hash));
        }
        uint32_t n = s.mark_free;
        s.mark_free = s.marks[n].newer;
        s.marks[n].hash = h;
        s.marks[n].queue = copy;
        s.marks[n].qlen = qlen;
        mark_chain_newest_locked(s, n);
        const uint32_t mask = MARK_INDEX_SLOTS - 1;
        uint32_t slot = static_cast<uint32_t>(h) & mask;
        while (s.mark_index[slot] != 0) slot = (slot + 1) & mask;
        s.mark_index[slot] = static_cast<uint16_t>(n + 1);
        // Counted before the watchers' wake sequences are bumped: a fetch that read its bucket
        // empty before this either sleeps with a sequence that the bump then changes, or sees it.
        s.mark_count.fetch_add(1, std::memory_order_seq_cst);
        bucket_of(s, h).fetch_add(1, std::memory_order_seq_cst);
    }
    if (s.watched != nullptr) {
        mark_wake_chain_locked(s, queue, qlen, h);
        wake_chained_locked(s);
    }
    pthread_mutex_unlock(&s.registry_lock);
    ready_note_mark(c, queue, qlen, h); // the host's watches of the queue's rings
}

bool mark_take(kiv_client *c, const char *queue, size_t qlen, uint64_t qhash) {
    store_t &s = c->store;
    // No mark for the queue (nor any in its bucket): the lock is left to the consumer thread,
    // which takes it to file marks, and to the fetches of marked queues. A mark stored after this
    // load wakes the fetch (wake_seq) if it sleeps.
    if (!mark_may_exist(c, qhash)) return false;
    pthread_mutex_lock(&s.registry_lock);
    uint32_t i = mark_find_locked(s, queue, qlen, qhash);
    if (i != NO_MARK) mark_remove_locked(s, i);
    pthread_mutex_unlock(&s.registry_lock);
    return i != NO_MARK;
}

bool mark_exists(kiv_client *c, const char *queue, size_t qlen, uint64_t qhash) {
    if (!mark_may_exist(c, qhash)) return false;
    store_t &s = c->store;
    pthread_mutex_lock(&s.registry_lock);
    bool found = mark_find_locked(s, queue, qlen, qhash) != NO_MARK;
    pthread_mutex_unlock(&s.registry_lock);
    return found;
}

bool mark_take(kiv_client *c, const char *queue, size_t qlen) {
    return mark_take(c, queue, qlen, queue_hash(c, queue, qlen));
}

void marks_each_locked(kiv_client *c, void (*fn)(const char *queue, size_t qlen, void *arg),
                       void *arg) {
    const store_t &s = c->store;
    if (s.marks == nullptr) return;
    for (uint32_t n = s.mark_oldest; n != NO_MARK; n = s.marks[n].newer)
        fn(s.marks[n].queue, s.marks[n].qlen, arg);
}

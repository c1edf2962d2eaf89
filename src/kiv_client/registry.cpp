// SPDX-License-Identifier: MIT
// The ring registry: rings named by a queue and an optional method, and the not-routable marks.
#include <string.h>
#include <time.h>

#include "internal.h"

// ---- Hashing ---------------------------------------------------------------------------------
static inline uint64_t fmix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

static uint64_t hash_text(uint64_t seed, const char *p, size_t n) {
    uint64_t h = seed ^ (n * 0x9e3779b97f4a7c15ULL);
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        h = (h ^ fmix(w ^ seed)) * 0xbf58476d1ce4e5b9ULL;
    }
    uint64_t w = 0;
    if (n > 0) memcpy(&w, p, n);
    h ^= fmix(w ^ seed ^ 0x94d049bb133111ebULL);
    return fmix(h);
}

// The hash of a key, and of its queue alone (as marks are hashed).
static uint64_t key_hash(kiv_client *c, const reg_key_t *k, uint64_t *qhash) {
    uint64_t seed = c->hash_seed;
    uint64_t qh = hash_text(seed, k->queue, k->qlen);
    if (qhash != nullptr) *qhash = qh;
    if (k->mlen == 0) return qh;
    uint64_t mh = hash_text(~seed, k->method, k->mlen);
    return fmix(((qh << 29) | (qh >> 35)) ^ mh);
}

reg_key_t ring_key(const char *queue, const char *method) {
    reg_key_t k = {queue, strlen(queue), "", 0};
    if (method != nullptr && *method != '\0') {
        k.method = method;
        k.mlen = strlen(method);
    }
    return k;
}

// Keys are formed at their full length, never cut, so two different names never print alike
// by truncation.
char *key_join(char *stack, size_t stack_cap, const char *a, size_t alen, const char *b,
               size_t blen, const char *c, size_t clen) {
    size_t need = alen + blen + clen + 1;
    char *key = need <= stack_cap ? stack : static_cast<char *>(kiv_malloc(need));
    if (key == nullptr) return nullptr;
    if (alen) memcpy(key, a, alen);
    if (blen) memcpy(key + alen, b, blen);
    if (clen) memcpy(key + alen + blen, c, clen);
    key[alen + blen + clen] = '\0';
    return key;
}

char *key_text(char *stack, size_t stack_cap, const reg_key_t *key) {
    return key->mlen > 0
               ? key_join(stack, stack_cap, key->queue, key->qlen, ":", 1, key->method, key->mlen)
               : key_join(stack, stack_cap, key->queue, key->qlen, nullptr, 0, nullptr, 0);
}

// ---- The ring table ----------------------------------------------------------------------------
static uint64_t find_slot_locked(kiv_client *c, const reg_key_t *k, uint64_t h) {
    if (c->registry_cap == 0) return UINT64_MAX;
    uint64_t mask = c->registry_cap - 1;
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
        const reg_slot_t *s = &c->registry[i];
        if (s->ring == nullptr) return UINT64_MAX;
        if (s->hash == h && key_equal(&s->ring->key, k)) return i;
    }
}

static void place_locked(reg_slot_t *table, uint64_t cap, uint64_t h, msg_ring_t *ring) {
    uint64_t mask = cap - 1;
    uint64_t i = h & mask;
    while (table[i].ring != nullptr) i = (i + 1) & mask;
    table[i].hash = h;
    table[i].ring = ring;
}

// Moves every ring into a new table of ncap slots. 0, or -1 (no memory; the table is unchanged).
static int resize_locked(kiv_client *c, uint64_t ncap) {
    reg_slot_t *n = static_cast<reg_slot_t *>(kiv_calloc(ncap, sizeof(reg_slot_t)));
    if (n == nullptr) return -1;
    for (uint64_t i = 0; i < c->registry_cap; i++)
        if (c->registry[i].ring != nullptr)
            place_locked(n, ncap, c->registry[i].hash, c->registry[i].ring);
    kiv_free(c->registry);
    c->registry = n;
    c->registry_cap = ncap;
    return 0;
}

// Adds a ring whose key is absent, growing the table to stay at most half full. 0 or -1.
static int insert_locked(kiv_client *c, msg_ring_t *ring) {
    if ((c->registry_count + 1) * 2 > c->registry_cap &&
        resize_locked(c, c->registry_cap == 0 ? REGISTRY_MIN_SLOTS : c->registry_cap * 2) != 0)
        return -1;
    place_locked(c->registry, c->registry_cap, ring->hash, ring);
    c->registry_count++;
    return 0;
}

// Gives back a table that removals have left less than an eighth full: it is rebuilt at the
// size that makes it an eighth to a quarter full, never below REGISTRY_MIN_SLOTS, so that a host
// that registered many rings once does not keep their table for good. The gap between this and
// the growth at half full keeps a count that moves back and forth from rebuilding each time.
// Without memory for the smaller table the larger one stays, and still works.
static void shrink_locked(kiv_client *c) {
    if (c->registry_cap <= REGISTRY_MIN_SLOTS || c->registry_count * 8 >= c->registry_cap) return;
    uint64_t ncap = c->registry_cap;
    while (ncap > REGISTRY_MIN_SLOTS && c->registry_count * 8 < ncap) ncap /= 2;
    resize_locked(c, ncap);
}

// Backward-shift deletion, for the ring table and the mark index alike: with slot `hole` emptied,
// the entry in slot j, whose probe run starts at `home`, keeps its place only if home lies
// cyclically in (hole, j]; otherwise it moves into the hole, so that lookups never need a
// tombstone.
static inline bool keeps_place(uint64_t hole, uint64_t j, uint64_t home) {
    return hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
}

// Empties slot i and moves back every later slot of its probe run that may take the place.
static void erase_slot_locked(kiv_client *c, uint64_t i) {
    uint64_t mask = c->registry_cap - 1;
    for (uint64_t j = (i + 1) & mask; c->registry[j].ring != nullptr; j = (j + 1) & mask) {
        if (!keeps_place(i, j, c->registry[j].hash & mask)) {
            c->registry[i] = c->registry[j];
            i = j;
        }
    }
    c->registry[i].ring = nullptr;
    c->registry[i].hash = 0;
    c->registry_count--;
}

msg_ring_t *registry_get_locked(kiv_client *c, const reg_key_t *key) {
    uint64_t i = find_slot_locked(c, key, key_hash(c, key, nullptr));
    return i != UINT64_MAX ? c->registry[i].ring : nullptr;
}

msg_ring_t *registry_delete_locked(kiv_client *c, const reg_key_t *key) {
    uint64_t i = find_slot_locked(c, key, key_hash(c, key, nullptr));
    if (i == UINT64_MAX) return nullptr;
    msg_ring_t *ring = c->registry[i].ring;
    erase_slot_locked(c, i);
    shrink_locked(c);
    return ring;
}

msg_ring_t *ring_acquire_locked(kiv_client *c, const reg_key_t *key) {
    msg_ring_t *ring = registry_get_locked(c, key);
    if (ring != nullptr) ring->refs.fetch_add(1, std::memory_order_relaxed); // the lock orders it
    return ring;
}

unsigned ring_table_rdlock(kiv_client *c) {
    unsigned shard = thread_shard();
    pthread_rwlock_rdlock(&c->shards[shard].table_lock);
    return shard;
}

void ring_table_rdunlock(kiv_client *c, unsigned shard) {
    pthread_rwlock_unlock(&c->shards[shard].table_lock);
}

void ring_table_wrlock(kiv_client *c) {
    for (kiv_shard_t &s : c->shards) pthread_rwlock_wrlock(&s.table_lock);
}

void ring_table_wrunlock(kiv_client *c) {
    for (kiv_shard_t &s : c->shards) pthread_rwlock_unlock(&s.table_lock);
}

void ring_release(msg_ring_t *ring) {
    // acq_rel: the last holder must see every push and pop of the others before it frees.
    if (ring->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        free_ring_msgs(ring);
        msg_ring_destroy(ring);
    }
}

msg_ring_t *get_or_create_ring(kiv_client *c, const char *queue, const char *method) {
    reg_key_t k = ring_key(queue, method);
    ring_table_wrlock(c);
    uint64_t qh;
    uint64_t h = key_hash(c, &k, &qh);
    uint64_t i = find_slot_locked(c, &k, h);
    msg_ring_t *ring = i != UINT64_MAX ? c->registry[i].ring : nullptr;
    if (ring == nullptr) {
        ring = msg_ring_create_named(KIV_RING_SLOTS, &k, c);
        if (ring != nullptr) {
            ring->hash = h;
            ring->qhash = qh;
            if (insert_locked(c, ring) != 0) {
                msg_ring_destroy(ring);
                ring = nullptr;
            }
        }
    }
    ring_table_wrunlock(c);
    return ring;
}

void destroy_ring(msg_ring_t *ring) {
    if (ring == nullptr) return;
    // Set before the lock is taken: a fetch tests it under the lock before it sleeps, so it
    // either sees it or is asleep when the broadcast comes.
    ring->removed.store(1, std::memory_order_release);
    pthread_mutex_lock(&ring->lock);
    if (ring->sleepers > 0) pthread_cond_broadcast(&ring->wake);
    pthread_mutex_unlock(&ring->lock);
    ring_release(ring); // the registry's reference; a fetch or push still under way keeps it alive
}

void drop_ring(kiv_client *c, const char *queue, const char *method) {
    reg_key_t k = ring_key(queue, method);
    ring_table_wrlock(c);
    msg_ring_t *ring = registry_delete_locked(c, &k); // marks are consumed only by a fetch
    ring_table_wrunlock(c);
    if (ring == nullptr) return;
    destroy_ring(ring);
    event_signal(c);
    trim_if_much_freed(c);
}

// ---- Watching rings for marks ------------------------------------------------------------------
void ring_watch_locked(kiv_client *c, msg_ring_t *ring) {
    if (ring->watchers++ > 0) return;
    ring->watch_prev = nullptr;
    ring->watch_next = c->watched;
    if (c->watched != nullptr) c->watched->watch_prev = ring;
    c->watched = ring;
}

void ring_unwatch_locked(kiv_client *c, msg_ring_t *ring) {
    if (--ring->watchers > 0) return;
    if (ring->watch_prev != nullptr)
        ring->watch_prev->watch_next = ring->watch_next;
    else
        c->watched = ring->watch_next;
    if (ring->watch_next != nullptr) ring->watch_next->watch_prev = ring->watch_prev;
    ring->watch_prev = ring->watch_next = nullptr;
}

// Bumps the wake sequence of every watched ring of the queue and chains it for a broadcast.
static void mark_wake_chain_locked(kiv_client *c, const char *queue, size_t qlen, uint64_t qh) {
    for (msg_ring_t *r = c->watched; r != nullptr; r = r->watch_next) {
        if (r->qhash != qh || r->key.qlen != qlen || memcmp(r->key.queue, queue, qlen) != 0)
            continue;
        r->wake_seq.fetch_add(1, std::memory_order_seq_cst);
        if (!r->wake_pending) {
            r->wake_pending = true;
            r->refs.fetch_add(1, std::memory_order_relaxed);
            r->wake_next = c->wake_chain;
            c->wake_chain = r;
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
static void wake_chained_locked(kiv_client *c) {
    bool woken = false;
    while (c->wake_chain != nullptr) {
        msg_ring_t *r = c->wake_chain;
        c->wake_chain = r->wake_next;
        r->wake_pending = false;
        pthread_mutex_unlock(&c->registry_lock);
        if (!woken) {
            pthread_mutex_lock(&r->lock);
            if (r->sleepers > 0) {
                woken = true;
                if (ring_wakes_locked(r, 1) > 0) pthread_cond_signal(&r->wake);
            }
            pthread_mutex_unlock(&r->lock);
        }
        ring_release(r);
        pthread_mutex_lock(&c->registry_lock);
    }
}

// ---- Marks -------------------------------------------------------------------------------------
constexpr uint32_t NO_MARK = UINT32_MAX;
constexpr uint32_t MARK_INDEX_SLOTS = 2 * KIV_MAX_MARKS; // at most half full

// All under c->registry_lock. The pool and the index are made with the first mark.
static void marks_reset_locked(kiv_client *c) {
    for (uint32_t i = 0; i < KIV_MAX_MARKS; i++)
        c->marks[i].newer = i + 1 < KIV_MAX_MARKS ? i + 1 : NO_MARK;
    c->mark_free = 0;
    c->mark_oldest = c->mark_newest = NO_MARK;
    memset(c->mark_index, 0, MARK_INDEX_SLOTS * sizeof *c->mark_index);
    c->mark_count.store(0, std::memory_order_seq_cst);
}

static bool marks_ready_locked(kiv_client *c) {
    if (c->marks != nullptr) return true;
    mark_t *pool = static_cast<mark_t *>(kiv_calloc(KIV_MAX_MARKS, sizeof(mark_t)));
    uint16_t *index = static_cast<uint16_t *>(kiv_calloc(MARK_INDEX_SLOTS, sizeof(uint16_t)));
    if (pool == nullptr || index == nullptr) {
        kiv_free(pool);
        kiv_free(index);
        return false;
    }
    c->marks = pool;
    c->mark_index = index;
    marks_reset_locked(c);
    return true;
}

// The index slot of queue's mark, or NO_MARK.
static uint32_t mark_find_locked(kiv_client *c, const char *queue, size_t qlen, uint64_t h) {
    if (c->marks == nullptr) return NO_MARK;
    const uint32_t mask = MARK_INDEX_SLOTS - 1;
    for (uint32_t i = static_cast<uint32_t>(h) & mask;; i = (i + 1) & mask) {
        uint16_t v = c->mark_index[i];
        if (v == 0) return NO_MARK;
        const mark_t *m = &c->marks[v - 1];
        if (m->hash == h && m->qlen == qlen && memcmp(m->queue, queue, qlen) == 0) return i;
    }
}

static void mark_index_erase_locked(kiv_client *c, uint32_t i) {
    const uint32_t mask = MARK_INDEX_SLOTS - 1;
    for (uint32_t j = (i + 1) & mask; c->mark_index[j] != 0; j = (j + 1) & mask) {
        if (!keeps_place(i, j, c->marks[c->mark_index[j] - 1].hash & mask)) {
            c->mark_index[i] = c->mark_index[j];
            i = j;
        }
    }
    c->mark_index[i] = 0;
}

static void mark_unchain_locked(kiv_client *c, uint32_t n) {
    mark_t *m = &c->marks[n];
    if (m->older != NO_MARK) c->marks[m->older].newer = m->newer; else c->mark_oldest = m->newer;
    if (m->newer != NO_MARK) c->marks[m->newer].older = m->older; else c->mark_newest = m->older;
}

static void mark_chain_newest_locked(kiv_client *c, uint32_t n) {
    mark_t *m = &c->marks[n];
    m->older = c->mark_newest;
    m->newer = NO_MARK;
    if (c->mark_newest != NO_MARK) c->marks[c->mark_newest].newer = n; else c->mark_oldest = n;
    c->mark_newest = n;
}

// Removes the mark in index slot i, returning its entry to the free list.
static void mark_remove_locked(kiv_client *c, uint32_t i) {
    uint32_t n = c->mark_index[i] - 1u;
    mark_index_erase_locked(c, i);
    mark_unchain_locked(c, n);
    kiv_free(c->marks[n].queue);
    c->marks[n].queue = nullptr;
    c->marks[n].newer = c->mark_free;
    c->mark_free = n;
    c->mark_count.fetch_sub(1, std::memory_order_seq_cst);
}

void mark_store(kiv_client *c, const char *queue, size_t qlen) {
    pthread_mutex_lock(&c->registry_lock);
    if (!marks_ready_locked(c)) { // no memory: the report is lost
        pthread_mutex_unlock(&c->registry_lock);
        return;
    }
    uint64_t h = hash_text(c->hash_seed, queue, qlen);
    uint32_t i = mark_find_locked(c, queue, qlen, h);
    if (i != NO_MARK) {
        // Reported again: one mark, now the newest.
        uint32_t n = c->mark_index[i] - 1u;
        mark_unchain_locked(c, n);
        mark_chain_newest_locked(c, n);
    } else {
        char *copy = static_cast<char *>(kiv_malloc(qlen + 1));
        if (copy == nullptr) {
            pthread_mutex_unlock(&c->registry_lock);
            return;
        }
        memcpy(copy, queue, qlen);
        copy[qlen] = '\0';
        if (c->mark_count.load(std::memory_order_relaxed) == KIV_MAX_MARKS) {
            const mark_t *old = &c->marks[c->mark_oldest];
            mark_remove_locked(c, mark_find_locked(c, old->queue, old->qlen, old->hash));
        }
        uint32_t n = c->mark_free;
        c->mark_free = c->marks[n].newer;
        c->marks[n].hash = h;
        c->marks[n].queue = copy;
        c->marks[n].qlen = qlen;
        mark_chain_newest_locked(c, n);
        const uint32_t mask = MARK_INDEX_SLOTS - 1;
        uint32_t s = static_cast<uint32_t>(h) & mask;
        while (c->mark_index[s] != 0) s = (s + 1) & mask;
        c->mark_index[s] = static_cast<uint16_t>(n + 1);
        c->mark_count.fetch_add(1, std::memory_order_seq_cst);
    }
    if (c->watched != nullptr) {
        mark_wake_chain_locked(c, queue, qlen, h);
        wake_chained_locked(c);
    }
    pthread_mutex_unlock(&c->registry_lock);
}

bool mark_take(kiv_client *c, const char *queue, size_t qlen) {
    // No mark for any queue: the lock is left to the consumer thread, which takes it to file
    // frames. A mark stored after this load wakes the fetch (wake_seq) if it sleeps.
    if (c->mark_count.load(std::memory_order_seq_cst) == 0) return false;
    pthread_mutex_lock(&c->registry_lock);
    uint32_t i = mark_find_locked(c, queue, qlen, hash_text(c->hash_seed, queue, qlen));
    if (i != NO_MARK) mark_remove_locked(c, i);
    pthread_mutex_unlock(&c->registry_lock);
    return i != NO_MARK;
}

void marks_each_locked(kiv_client *c, void (*fn)(const char *queue, size_t qlen, void *arg),
                       void *arg) {
    if (c->marks == nullptr) return;
    for (uint32_t n = c->mark_oldest; n != NO_MARK; n = c->marks[n].newer)
        fn(c->marks[n].queue, c->marks[n].qlen, arg);
}

// ---- Teardown -----------------------------------------------------------------------------------
void destroy_all_rings(kiv_client *c) {
    ring_table_wrlock(c);
    bool removed = c->registry_count > 0;
    for (uint64_t i = 0; i < c->registry_cap; i++) {
        msg_ring_t *ring = c->registry[i].ring;
        if (ring == nullptr) continue;
        c->registry[i].ring = nullptr;
        c->registry[i].hash = 0;
        destroy_ring(ring); // ring lock inside the registry lock: the one nesting
    }
    // The table and the marks' pool are given back: they are made again by the next use.
    kiv_free(c->registry);
    c->registry = nullptr;
    c->registry_count = 0;
    c->registry_cap = 0;
    ring_table_wrunlock(c);
    pthread_mutex_lock(&c->registry_lock);
    if (c->marks != nullptr) {
        for (uint32_t n = c->mark_oldest; n != NO_MARK; n = c->marks[n].newer)
            kiv_free(c->marks[n].queue);
        kiv_free(c->marks);
        kiv_free(c->mark_index);
        c->marks = nullptr;
        c->mark_index = nullptr;
        c->mark_oldest = c->mark_newest = c->mark_free = NO_MARK;
        c->mark_count.store(0, std::memory_order_seq_cst);
    }
    pthread_mutex_unlock(&c->registry_lock);
    if (removed) event_signal(c);
    trim_if_much_freed(c);
}

// The longest text a frame carries (a 16-bit length): the bound of a method ring's names.
static constexpr unsigned KIV_MAX_NAME = 65535;
static bool fits_in_frame_text(const char *name) {
    return strnlen(name, KIV_MAX_NAME + 1) <= KIV_MAX_NAME;
}

extern "C" {

KIV_API kiv_status_t kiv_client_register_method_ring(kiv_client_t *c, const char *queue_name,
                                                     const char *method_name) {
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (queue_name == nullptr || *queue_name == '\0' || method_name == nullptr ||
        *method_name == '\0') {
        KIV_LOG("Queue name and method name are required.\n");
        return KIV_INVALID_ARGUMENT;
    }
    // A reply names its ring with a frame's texts: a ring under a longer name could never be
    // filed into, and would only hold its name's memory.
    if (!fits_in_frame_text(queue_name) || !fits_in_frame_text(method_name)) {
        KIV_LOG("Queue or method name too long (at most %u bytes).\n", KIV_MAX_NAME);
        return KIV_INVALID_ARGUMENT;
    }
    return get_or_create_ring(c, queue_name, method_name) != nullptr ? KIV_OK : KIV_LIB_ERROR;
}

KIV_API kiv_status_t kiv_client_unregister_method_ring(kiv_client_t *c, const char *queue_name,
                                                       const char *method_name) {
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (queue_name == nullptr || *queue_name == '\0' || method_name == nullptr ||
        *method_name == '\0' || !fits_in_frame_text(queue_name) || !fits_in_frame_text(method_name))
        return KIV_INVALID_ARGUMENT;
    drop_ring(c, queue_name, method_name);
    return KIV_OK;
}

KIV_API kiv_status_t kiv_client_ring_stats(kiv_client_t *c, const char *queue_name,
                                           const char *correlation_id, uint64_t *held,
                                           uint64_t *evicted) {
    if (held != nullptr) *held = 0;
    if (evicted != nullptr) *evicted = 0;
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (queue_name == nullptr || *queue_name == '\0') return KIV_INVALID_ARGUMENT;
    reg_key_t k;
    msg_ring_t *ring = fetch_ring_acquire(c, queue_name, correlation_id, &k); // as a fetch reads
    if (ring == nullptr) return KIV_LIB_ERROR; // a question, not a failed read: nothing printed
    pthread_mutex_lock(&ring->lock);
    if (held != nullptr) *held = ring->count;
    if (evicted != nullptr) *evicted = ring->evicted;
    pthread_mutex_unlock(&ring->lock);
    ring_release(ring);
    return KIV_OK;
}

KIV_API kiv_status_t kiv_register_method_ring(const char *queue_name, const char *method_name) {
    return kiv_client_register_method_ring(default_client(), queue_name, method_name);
}

KIV_API kiv_status_t kiv_unregister_method_ring(const char *queue_name, const char *method_name) {
    return kiv_client_unregister_method_ring(default_client(), queue_name, method_name);
}

KIV_API kiv_status_t kiv_ring_stats(const char *queue_name, const char *correlation_id,
                                    uint64_t *held, uint64_t *evicted) {
    return kiv_client_ring_stats(default_client(), queue_name, correlation_id, held, evicted);
}

} // extern "C"

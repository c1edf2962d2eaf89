// SPDX-License-Identifier: MIT
// The ring table: rings named by a queue and an optional method, and the registration calls.
#include <string.h>
#include <time.h>

#include "client.h"
#include "store/hash.h"

// ---- The store's making -------------------------------------------------------------------------
void store_init(store_t *s, uintptr_t seed) {
    // Adaptive: held for one update at a time by fetches and by the consumer, it is contended
    // at high message rates, and a short spin is cheaper than a futex wait.
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&s->registry_lock, &ma);
    pthread_mutexattr_destroy(&ma);
    // Writers first: a stream of lookups by many fetching threads must not hold off a
    // registration.
    pthread_rwlockattr_t ra;
    pthread_rwlockattr_init(&ra);
    pthread_rwlockattr_setkind_np(&ra, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    for (store_shard_t &sh : s->shards) {
        pthread_rwlock_init(&sh.table_lock, &ra);
        sh.released = nullptr;
        sh.released_count = 0;
    }
    pthread_rwlockattr_destroy(&ra);
    s->registry = nullptr;
    s->registry_count = 0;
    s->registry_cap = 0;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    uint64_t h = static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(t.tv_sec) << 30) ^ seed;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    s->hash_seed = h | 1;
    marks_init(s);
    ready_init(s);
    s->watched = nullptr;
    s->wake_chain = nullptr;
    s->torn_down_bytes = 0;
    s->fetch_spin_us = 0;
}

void store_destroy(store_t *s) {
    pthread_mutex_destroy(&s->registry_lock);
    pthread_mutex_destroy(&s->ready_lock);
    for (store_shard_t &sh : s->shards) pthread_rwlock_destroy(&sh.table_lock);
}

// ---- Hashing and keys -----------------------------------------------------------------------
uint64_t queue_hash(kiv_client *c, const char *queue, size_t qlen) {
    return hash_text(c->store.hash_seed, queue, qlen);
}

// The hash of a key, and of its queue alone (as marks are hashed).
static uint64_t key_hash(kiv_client *c, const reg_key_t *k, uint64_t *qhash) {
    uint64_t seed = c->store.hash_seed;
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
    if (c->store.registry_cap == 0) return UINT64_MAX;
    uint64_t mask = c->store.registry_cap - 1;
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
        const reg_slot_t *s = &c->store.registry[i];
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
    for (uint64_t i = 0; i < c->store.registry_cap; i++)
        if (c->store.registry[i].ring != nullptr)
            place_locked(n, ncap, c->store.registry[i].hash, c->store.registry[i].ring);
    kiv_free(c->store.registry);
    c->store.registry = n;
    c->store.registry_cap = ncap;
    return 0;
}

// Adds a ring whose key is absent, growing the table to stay at most half full. 0 or -1.
static int insert_locked(kiv_client *c, msg_ring_t *ring) {
    if ((c->store.registry_count + 1) * 2 > c->store.registry_cap &&
        resize_locked(c, c->store.registry_cap == 0 ? REGISTRY_MIN_SLOTS
                                                    : c->store.registry_cap * 2) != 0)
        return -1;
    place_locked(c->store.registry, c->store.registry_cap, ring->hash, ring);
    c->store.registry_count++;
    return 0;
}

// Gives back a table that removals have left less than an eighth full: it is rebuilt at the
// size that makes it an eighth to a quarter full, never below REGISTRY_MIN_SLOTS, so that a host
// that registered many rings once does not keep their table for good. The gap between this and
// the growth at half full keeps a count that moves back and forth from rebuilding each time.
// Without memory for the smaller table the larger one stays, and still works.
static void shrink_locked(kiv_client *c) {
    const store_t &s = c->store;
    if (s.registry_cap <= REGISTRY_MIN_SLOTS || s.registry_count * 8 >= s.registry_cap) return;
    uint64_t ncap = s.registry_cap;
    while (ncap > REGISTRY_MIN_SLOTS && s.registry_count * 8 < ncap) ncap /= 2;
    resize_locked(c, ncap);
}

// Empties slot i and moves back every later slot of its probe run that may take the place.
static void erase_slot_locked(kiv_client *c, uint64_t i) {
    uint64_t mask = c->store.registry_cap - 1;
    for (uint64_t j = (i + 1) & mask; c->store.registry[j].ring != nullptr; j = (j + 1) & mask) {
        if (!keeps_place(i, j, c->store.registry[j].hash & mask)) {
            c->store.registry[i] = c->store.registry[j];
            i = j;
        }
    }
    c->store.registry[i].ring = nullptr;
    c->store.registry[i].hash = 0;
    c->store.registry_count--;
}

msg_ring_t *registry_get_locked(kiv_client *c, const reg_key_t *key) {
    uint64_t i = find_slot_locked(c, key, key_hash(c, key, nullptr));
    return i != UINT64_MAX ? c->store.registry[i].ring : nullptr;
}

msg_ring_t *registry_delete_locked(kiv_client *c, const reg_key_t *key) {
    uint64_t i = find_slot_locked(c, key, key_hash(c, key, nullptr));
    if (i == UINT64_MAX) return nullptr;
    msg_ring_t *ring = c->store.registry[i].ring;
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
    pthread_rwlock_rdlock(&c->store.shards[shard].table_lock);
    return shard;
}

void key_free(char *key, char *stack) {
    if (key != stack) kiv_free(key);
}

void ring_table_rdunlock(kiv_client *c, unsigned shard) {
    pthread_rwlock_unlock(&c->store.shards[shard].table_lock);
}

void ring_table_wrlock(kiv_client *c) {
    for (store_shard_t &s : c->store.shards) pthread_rwlock_wrlock(&s.table_lock);
}

void ring_table_wrunlock(kiv_client *c) {
    for (store_shard_t &s : c->store.shards) pthread_rwlock_unlock(&s.table_lock);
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
    msg_ring_t *ring = i != UINT64_MAX ? c->store.registry[i].ring : nullptr;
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
    ready_note_removed(ring); // the host's watch ends, its token listed a last time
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
    ring->watch_next = c->store.watched;
    if (c->store.watched != nullptr) c->store.watched->watch_prev = ring;
    c->store.watched = ring;
}

void ring_unwatch_locked(kiv_client *c, msg_ring_t *ring) {
    if (--ring->watchers > 0) return;
    if (ring->watch_prev != nullptr)
        ring->watch_prev->watch_next = ring->watch_next;
    else
        c->store.watched = ring->watch_next;
    if (ring->watch_next != nullptr) ring->watch_next->watch_prev = ring->watch_prev;
    ring->watch_prev = ring->watch_next = nullptr;
}

uint64_t registry_size(kiv_client *c) {
    unsigned shard = ring_table_rdlock(c);
    uint64_t n = c->store.registry_count;
    ring_table_rdunlock(c, shard);
    return n;
}

// ---- Teardown -----------------------------------------------------------------------------------
void destroy_all_rings(kiv_client *c) {
    ring_table_wrlock(c);
    bool removed = c->store.registry_count > 0;
    for (uint64_t i = 0; i < c->store.registry_cap; i++) {
        msg_ring_t *ring = c->store.registry[i].ring;
        if (ring == nullptr) continue;
        c->store.registry[i].ring = nullptr;
        c->store.registry[i].hash = 0;
        destroy_ring(ring); // ring lock inside the registry lock: the one nesting
    }
    // The table and the marks' pool are given back: they are made again by the next use.
    kiv_free(c->store.registry);
    c->store.registry = nullptr;
    c->store.registry_count = 0;
    c->store.registry_cap = 0;
    ring_table_wrunlock(c);
    pthread_mutex_lock(&c->store.registry_lock);
    marks_clear_locked(c);
    pthread_mutex_unlock(&c->store.registry_lock);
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
    call_begin();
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
    call_begin();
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
    call_begin();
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

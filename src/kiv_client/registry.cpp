// The ring registry: rings named by a queue and an optional method, and the not-routable marks.
#include <string.h>
#include <time.h>

#include "internal.h"

reg_slot_t *g_registry = nullptr;
uint64_t g_registry_count = 0;
uint64_t g_registry_cap = 0;
// Adaptive, as the rings' locks are: held for one lookup at a time by every fetch and by the
// consumer once per run of frames, it is contended at high message rates, and a short spin is
// cheaper than a futex wait.
pthread_mutex_t g_registry_lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
// Writers first: a stream of lookups by many fetching threads must not hold off a registration.
pthread_rwlock_t g_ring_table_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
std::atomic<uint64_t> g_mark_count{0};

// ---- Hashing ---------------------------------------------------------------------------------
// Keys come from the broker as well as from the host, so the hash is keyed with a seed drawn at
// the first use: a broker cannot choose topics that all land in one probe run.
static std::atomic<uint64_t> g_seed{0}; // set once, by the first hash; never 0 after

static inline uint64_t fmix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Lookups under the table's read lock hash too, so the seed is drawn without a lock: the first
// value stored wins, and every thread then hashes with it.
static uint64_t hash_seed() {
    uint64_t s = g_seed.load(std::memory_order_acquire);
    if (s != 0) return s;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    uint64_t drawn = fmix(static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(t.tv_sec) << 30) ^
                          reinterpret_cast<uintptr_t>(&g_seed)) |
                     1;
    if (g_seed.compare_exchange_strong(s, drawn, std::memory_order_acq_rel)) return drawn;
    return s; // another thread's, loaded by the failed exchange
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
static uint64_t key_hash(const reg_key_t *k, uint64_t *qhash) {
    uint64_t seed = hash_seed();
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
static uint64_t find_slot_locked(const reg_key_t *k, uint64_t h) {
    if (g_registry_cap == 0) return UINT64_MAX;
    uint64_t mask = g_registry_cap - 1;
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
        const reg_slot_t *s = &g_registry[i];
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
static int resize_locked(uint64_t ncap) {
    reg_slot_t *n = static_cast<reg_slot_t *>(kiv_calloc(ncap, sizeof(reg_slot_t)));
    if (n == nullptr) return -1;
    for (uint64_t i = 0; i < g_registry_cap; i++)
        if (g_registry[i].ring != nullptr) place_locked(n, ncap, g_registry[i].hash, g_registry[i].ring);
    kiv_free(g_registry);
    g_registry = n;
    g_registry_cap = ncap;
    return 0;
}

// Adds a ring whose key is absent, growing the table to stay at most half full. 0 or -1.
static int insert_locked(msg_ring_t *ring) {
    if ((g_registry_count + 1) * 2 > g_registry_cap &&
        resize_locked(g_registry_cap == 0 ? REGISTRY_MIN_SLOTS : g_registry_cap * 2) != 0)
        return -1;
    place_locked(g_registry, g_registry_cap, ring->hash, ring);
    g_registry_count++;
    return 0;
}

// Gives back a table that removals have left less than an eighth full: it is rebuilt at the
// size that makes it an eighth to a quarter full, never below REGISTRY_MIN_SLOTS, so that a host
// that registered many rings once does not keep their table for good. The gap between this and
// the growth at half full keeps a count that moves back and forth from rebuilding each time.
// Without memory for the smaller table the larger one stays, and still works.
static void shrink_locked() {
    if (g_registry_cap <= REGISTRY_MIN_SLOTS || g_registry_count * 8 >= g_registry_cap) return;
    uint64_t ncap = g_registry_cap;
    while (ncap > REGISTRY_MIN_SLOTS && g_registry_count * 8 < ncap) ncap /= 2;
    resize_locked(ncap);
}

// Backward-shift deletion, for the ring table and the mark index alike: with slot `hole` emptied,
// the entry in slot j, whose probe run starts at `home`, keeps its place only if home lies
// cyclically in (hole, j]; otherwise it moves into the hole, so that lookups never need a
// tombstone.
static inline bool keeps_place(uint64_t hole, uint64_t j, uint64_t home) {
    return hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
}

// Empties slot i and moves back every later slot of its probe run that may take the place.
static void erase_slot_locked(uint64_t i) {
    uint64_t mask = g_registry_cap - 1;
    for (uint64_t j = (i + 1) & mask; g_registry[j].ring != nullptr; j = (j + 1) & mask) {
        if (!keeps_place(i, j, g_registry[j].hash & mask)) {
            g_registry[i] = g_registry[j];
            i = j;
        }
    }
    g_registry[i].ring = nullptr;
    g_registry[i].hash = 0;
    g_registry_count--;
}

msg_ring_t *registry_get_locked(const reg_key_t *key) {
    uint64_t i = find_slot_locked(key, key_hash(key, nullptr));
    return i != UINT64_MAX ? g_registry[i].ring : nullptr;
}

msg_ring_t *registry_delete_locked(const reg_key_t *key) {
    uint64_t i = find_slot_locked(key, key_hash(key, nullptr));
    if (i == UINT64_MAX) return nullptr;
    msg_ring_t *ring = g_registry[i].ring;
    erase_slot_locked(i);
    shrink_locked();
    return ring;
}

msg_ring_t *ring_acquire_locked(const reg_key_t *key) {
    msg_ring_t *ring = registry_get_locked(key);
    if (ring != nullptr) ring->refs.fetch_add(1, std::memory_order_relaxed); // the lock orders it
    return ring;
}

void ring_release(msg_ring_t *ring) {
    // acq_rel: the last holder must see every push and pop of the others before it frees.
    if (ring->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        free_ring_msgs(ring);
        msg_ring_destroy(ring);
    }
}

msg_ring_t *get_or_create_ring(const char *queue, const char *method) {
    reg_key_t k = ring_key(queue, method);
    pthread_rwlock_wrlock(&g_ring_table_lock);
    uint64_t qh;
    uint64_t h = key_hash(&k, &qh);
    uint64_t i = find_slot_locked(&k, h);
    msg_ring_t *ring = i != UINT64_MAX ? g_registry[i].ring : nullptr;
    if (ring == nullptr) {
        ring = msg_ring_create_named(KIV_RING_SLOTS, &k);
        if (ring != nullptr) {
            ring->hash = h;
            ring->qhash = qh;
            if (insert_locked(ring) != 0) {
                msg_ring_destroy(ring);
                ring = nullptr;
            }
        }
    }
    pthread_rwlock_unlock(&g_ring_table_lock);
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

void drop_ring(const char *queue, const char *method) {
    reg_key_t k = ring_key(queue, method);
    pthread_rwlock_wrlock(&g_ring_table_lock);
    msg_ring_t *ring = registry_delete_locked(&k); // marks are consumed only by a fetch
    pthread_rwlock_unlock(&g_ring_table_lock);
    if (ring == nullptr) return;
    destroy_ring(ring);
    event_signal();
    trim_if_much_freed();
}

// ---- Watching rings for marks ------------------------------------------------------------------
// Rings that a fetch sleeps on (or is about to), so that a mark finds the sleepers of its
// queue's rings, method rings included, without a per-queue table. [g_registry_lock]
static msg_ring_t *g_watched = nullptr;
// Rings whose sleepers a mark must still wake, each holding a reference. [g_registry_lock]
static msg_ring_t *g_wake_chain = nullptr;

void ring_watch_locked(msg_ring_t *ring) {
    if (ring->watchers++ > 0) return;
    ring->watch_prev = nullptr;
    ring->watch_next = g_watched;
    if (g_watched != nullptr) g_watched->watch_prev = ring;
    g_watched = ring;
}

void ring_unwatch_locked(msg_ring_t *ring) {
    if (--ring->watchers > 0) return;
    if (ring->watch_prev != nullptr)
        ring->watch_prev->watch_next = ring->watch_next;
    else
        g_watched = ring->watch_next;
    if (ring->watch_next != nullptr) ring->watch_next->watch_prev = ring->watch_prev;
    ring->watch_prev = ring->watch_next = nullptr;
}

// Bumps the wake sequence of every watched ring of the queue and chains it for a broadcast.
static void mark_wake_chain_locked(const char *queue, size_t qlen, uint64_t qh) {
    for (msg_ring_t *r = g_watched; r != nullptr; r = r->watch_next) {
        if (r->qhash != qh || r->key.qlen != qlen || memcmp(r->key.queue, queue, qlen) != 0)
            continue;
        r->wake_seq.fetch_add(1, std::memory_order_seq_cst);
        if (!r->wake_pending) {
            r->wake_pending = true;
            r->refs.fetch_add(1, std::memory_order_relaxed);
            r->wake_next = g_wake_chain;
            g_wake_chain = r;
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
static void wake_chained_locked() {
    bool woken = false;
    while (g_wake_chain != nullptr) {
        msg_ring_t *r = g_wake_chain;
        g_wake_chain = r->wake_next;
        r->wake_pending = false;
        pthread_mutex_unlock(&g_registry_lock);
        if (!woken) {
            pthread_mutex_lock(&r->lock);
            if (r->sleepers > 0) {
                woken = true;
                if (ring_wakes_locked(r, 1) > 0) pthread_cond_signal(&r->wake);
            }
            pthread_mutex_unlock(&r->lock);
        }
        ring_release(r);
        pthread_mutex_lock(&g_registry_lock);
    }
}

// ---- Marks -------------------------------------------------------------------------------------
namespace {
constexpr uint32_t NO_MARK = UINT32_MAX;
constexpr uint32_t MARK_INDEX_SLOTS = 2 * KIV_MAX_MARKS; // at most half full

struct mark_t {
    uint64_t hash;
    char *queue; // heap copy, owned by the mark
    size_t qlen;
    uint32_t older, newer; // the age chain; `newer` also links the free entries
};
} // namespace

// All [g_registry_lock]. The pool and the index are made with the first mark and kept.
static mark_t *g_marks = nullptr;
static uint16_t *g_mark_index = nullptr; // entry number + 1; 0 is a free slot
static uint32_t g_mark_oldest = NO_MARK, g_mark_newest = NO_MARK, g_mark_free = NO_MARK;

static void marks_reset_locked() {
    for (uint32_t i = 0; i < KIV_MAX_MARKS; i++) g_marks[i].newer = i + 1 < KIV_MAX_MARKS ? i + 1 : NO_MARK;
    g_mark_free = 0;
    g_mark_oldest = g_mark_newest = NO_MARK;
    memset(g_mark_index, 0, MARK_INDEX_SLOTS * sizeof *g_mark_index);
    g_mark_count.store(0, std::memory_order_seq_cst);
}

static bool marks_ready_locked() {
    if (g_marks != nullptr) return true;
    mark_t *pool = static_cast<mark_t *>(kiv_calloc(KIV_MAX_MARKS, sizeof(mark_t)));
    uint16_t *index = static_cast<uint16_t *>(kiv_calloc(MARK_INDEX_SLOTS, sizeof(uint16_t)));
    if (pool == nullptr || index == nullptr) {
        kiv_free(pool);
        kiv_free(index);
        return false;
    }
    g_marks = pool;
    g_mark_index = index;
    marks_reset_locked();
    return true;
}

// The index slot of queue's mark, or NO_MARK.
static uint32_t mark_find_locked(const char *queue, size_t qlen, uint64_t h) {
    if (g_marks == nullptr) return NO_MARK;
    const uint32_t mask = MARK_INDEX_SLOTS - 1;
    for (uint32_t i = static_cast<uint32_t>(h) & mask;; i = (i + 1) & mask) {
        uint16_t v = g_mark_index[i];
        if (v == 0) return NO_MARK;
        const mark_t *m = &g_marks[v - 1];
        if (m->hash == h && m->qlen == qlen && memcmp(m->queue, queue, qlen) == 0) return i;
    }
}

static void mark_index_erase_locked(uint32_t i) {
    const uint32_t mask = MARK_INDEX_SLOTS - 1;
    for (uint32_t j = (i + 1) & mask; g_mark_index[j] != 0; j = (j + 1) & mask) {
        if (!keeps_place(i, j, g_marks[g_mark_index[j] - 1].hash & mask)) {
            g_mark_index[i] = g_mark_index[j];
            i = j;
        }
    }
    g_mark_index[i] = 0;
}

static void mark_unchain_locked(uint32_t n) {
    mark_t *m = &g_marks[n];
    if (m->older != NO_MARK) g_marks[m->older].newer = m->newer; else g_mark_oldest = m->newer;
    if (m->newer != NO_MARK) g_marks[m->newer].older = m->older; else g_mark_newest = m->older;
}

static void mark_chain_newest_locked(uint32_t n) {
    mark_t *m = &g_marks[n];
    m->older = g_mark_newest;
    m->newer = NO_MARK;
    if (g_mark_newest != NO_MARK) g_marks[g_mark_newest].newer = n; else g_mark_oldest = n;
    g_mark_newest = n;
}

// Removes the mark in index slot i, returning its entry to the free list.
static void mark_remove_locked(uint32_t i) {
    uint32_t n = g_mark_index[i] - 1u;
    mark_index_erase_locked(i);
    mark_unchain_locked(n);
    kiv_free(g_marks[n].queue);
    g_marks[n].queue = nullptr;
    g_marks[n].newer = g_mark_free;
    g_mark_free = n;
    g_mark_count.fetch_sub(1, std::memory_order_seq_cst);
}

void mark_store(const char *queue, size_t qlen) {
    pthread_mutex_lock(&g_registry_lock);
    if (!marks_ready_locked()) { // no memory: the report is lost
        pthread_mutex_unlock(&g_registry_lock);
        return;
    }
    uint64_t h = hash_text(hash_seed(), queue, qlen);
    uint32_t i = mark_find_locked(queue, qlen, h);
    if (i != NO_MARK) {
        // Reported again: one mark, now the newest.
        uint32_t n = g_mark_index[i] - 1u;
        mark_unchain_locked(n);
        mark_chain_newest_locked(n);
    } else {
        char *copy = static_cast<char *>(kiv_malloc(qlen + 1));
        if (copy == nullptr) {
            pthread_mutex_unlock(&g_registry_lock);
            return;
        }
        memcpy(copy, queue, qlen);
        copy[qlen] = '\0';
        if (g_mark_count.load(std::memory_order_relaxed) == KIV_MAX_MARKS) {
            const mark_t *old = &g_marks[g_mark_oldest];
            mark_remove_locked(mark_find_locked(old->queue, old->qlen, old->hash));
        }
        uint32_t n = g_mark_free;
        g_mark_free = g_marks[n].newer;
        g_marks[n].hash = h;
        g_marks[n].queue = copy;
        g_marks[n].qlen = qlen;
        mark_chain_newest_locked(n);
        const uint32_t mask = MARK_INDEX_SLOTS - 1;
        uint32_t s = static_cast<uint32_t>(h) & mask;
        while (g_mark_index[s] != 0) s = (s + 1) & mask;
        g_mark_index[s] = static_cast<uint16_t>(n + 1);
        g_mark_count.fetch_add(1, std::memory_order_seq_cst);
    }
    if (g_watched != nullptr) {
        mark_wake_chain_locked(queue, qlen, h);
        wake_chained_locked();
    }
    pthread_mutex_unlock(&g_registry_lock);
}

bool mark_take(const char *queue, size_t qlen) {
    // No mark for any queue: the lock is left to the consumer thread, which takes it to file
    // frames. A mark stored after this load wakes the fetch (wake_seq) if it sleeps.
    if (g_mark_count.load(std::memory_order_seq_cst) == 0) return false;
    pthread_mutex_lock(&g_registry_lock);
    uint32_t i = mark_find_locked(queue, qlen, hash_text(hash_seed(), queue, qlen));
    if (i != NO_MARK) mark_remove_locked(i);
    pthread_mutex_unlock(&g_registry_lock);
    return i != NO_MARK;
}

void marks_each_locked(void (*fn)(const char *queue, size_t qlen, void *arg), void *arg) {
    if (g_marks == nullptr) return;
    for (uint32_t n = g_mark_oldest; n != NO_MARK; n = g_marks[n].newer)
        fn(g_marks[n].queue, g_marks[n].qlen, arg);
}

// ---- Teardown -----------------------------------------------------------------------------------
void destroy_all_rings() {
    pthread_rwlock_wrlock(&g_ring_table_lock);
    bool removed = g_registry_count > 0;
    for (uint64_t i = 0; i < g_registry_cap; i++) {
        msg_ring_t *ring = g_registry[i].ring;
        if (ring == nullptr) continue;
        g_registry[i].ring = nullptr;
        g_registry[i].hash = 0;
        destroy_ring(ring); // ring lock inside the registry lock: the one nesting
    }
    // The table and the marks' pool are given back: they are made again by the next use.
    kiv_free(g_registry);
    g_registry = nullptr;
    g_registry_count = 0;
    g_registry_cap = 0;
    pthread_rwlock_unlock(&g_ring_table_lock);
    pthread_mutex_lock(&g_registry_lock);
    if (g_marks != nullptr) {
        for (uint32_t n = g_mark_oldest; n != NO_MARK; n = g_marks[n].newer) kiv_free(g_marks[n].queue);
        kiv_free(g_marks);
        kiv_free(g_mark_index);
        g_marks = nullptr;
        g_mark_index = nullptr;
        g_mark_oldest = g_mark_newest = g_mark_free = NO_MARK;
        g_mark_count.store(0, std::memory_order_seq_cst);
    }
    pthread_mutex_unlock(&g_registry_lock);
    if (removed) event_signal();
    trim_if_much_freed();
}

// The longest text a frame carries (a 16-bit length): the bound of a method ring's names.
static constexpr unsigned KIV_MAX_NAME = 65535;
static bool fits_in_frame_text(const char *name) {
    return strnlen(name, KIV_MAX_NAME + 1) <= KIV_MAX_NAME;
}

extern "C" {

KIV_API kiv_status_t kiv_register_method_ring(const char *queue_name, const char *method_name) {
    once();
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
    return get_or_create_ring(queue_name, method_name) != nullptr ? KIV_OK : KIV_LIB_ERROR;
}

KIV_API kiv_status_t kiv_unregister_method_ring(const char *queue_name, const char *method_name) {
    once();
    if (queue_name == nullptr || *queue_name == '\0' || method_name == nullptr ||
        *method_name == '\0' || !fits_in_frame_text(queue_name) || !fits_in_frame_text(method_name))
        return KIV_INVALID_ARGUMENT;
    drop_ring(queue_name, method_name);
    return KIV_OK;
}

KIV_API kiv_status_t kiv_ring_stats(const char *queue_name, const char *correlation_id,
                                    uint64_t *held, uint64_t *evicted) {
    once();
    if (held != nullptr) *held = 0;
    if (evicted != nullptr) *evicted = 0;
    if (queue_name == nullptr || *queue_name == '\0') return KIV_INVALID_ARGUMENT;
    reg_key_t k;
    msg_ring_t *ring = fetch_ring_acquire(queue_name, correlation_id, &k); // as a fetch reads
    if (ring == nullptr) return KIV_LIB_ERROR; // a question, not a failed read: nothing printed
    pthread_mutex_lock(&ring->lock);
    if (held != nullptr) *held = ring->count;
    if (evicted != nullptr) *evicted = ring->evicted;
    pthread_mutex_unlock(&ring->lock);
    ring_release(ring);
    return KIV_OK;
}

} // extern "C"

void registry_forget_in_child() {
    // Made as their static initialisers make them: adaptive, and writers first.
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&g_registry_lock, &ma);
    pthread_mutexattr_destroy(&ma);
    pthread_rwlockattr_t ra;
    pthread_rwlockattr_init(&ra);
    pthread_rwlockattr_setkind_np(&ra, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&g_ring_table_lock, &ra);
    pthread_rwlockattr_destroy(&ra);
    // The next ring or mark makes a new table or pool; the seed stays, as it still serves.
    g_registry = nullptr;
    g_registry_count = 0;
    g_registry_cap = 0;
    g_watched = nullptr;
    g_wake_chain = nullptr;
    g_marks = nullptr;
    g_mark_index = nullptr;
    g_mark_oldest = g_mark_newest = g_mark_free = NO_MARK;
    g_mark_count.store(0, std::memory_order_relaxed);
}

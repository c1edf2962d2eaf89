// SPDX-License-Identifier: MIT
// The store: the ring table (rings named by a queue and an optional method) with its lock in
// shards, the not-routable marks, the rings that fetches watch for marks, and the lists of
// messages that fetches hand back. Owned by the files of this folder: ring.cpp (a ring, and the
// hand-back), registry.cpp (the table and the registration calls), marks.cpp (the marks),
// route.cpp (filing received frames) and fetch.cpp (the fetch calls).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kivwire/protocol.h"
#include "process.h"
#include "store/ring.h"

constexpr uint32_t KIV_MAX_MARKS = 4096;
constexpr uint64_t REGISTRY_MIN_SLOTS = 64;

// A slot of the ring table: open addressing, linear probing (registry.cpp).
struct reg_slot_t {
    uint64_t hash;    // the ring's key hash
    msg_ring_t *ring; // null: a free slot
};

// A not-routable mark: one entry of the pool, chained oldest to newest (marks.cpp).
struct mark_t {
    uint64_t hash;
    char *queue; // heap copy, owned by the mark
    size_t qlen;
    uint32_t older, newer; // the age chain; `newer` also links the free entries
};

// What the fetching threads of one shard write (process.h: thread_shard).
struct alignas(64) store_shard_t {
    pthread_rwlock_t table_lock; // one part of the ring table's lock (ring_table_rdlock)
    // Messages handed back by this shard's fetching threads (ring.cpp): pushed by them, emptied
    // whole by the consumer thread (or while none runs).
    std::atomic<kiv_msg_t *> released;
    std::atomic<uint32_t> released_count;
};

// Marks are also counted by the hash of their queue in MARK_BUCKETS buckets, read without the
// lock: a fetch whose queue's bucket is empty knows there is no mark for it, so a mark for one
// queue leaves the fetches of every other queue (but the few that share its bucket) on their
// path without the registry lock.
constexpr uint32_t MARK_BUCKETS = 256;

struct store_t {
    // The ring table: open addressing, linear probing, at most half full, power-of-two capacity
    // from REGISTRY_MIN_SLOTS, doubling; a removal that leaves it less than an eighth full
    // halves it, and destroy_all_rings frees it. [the table lock]
    reg_slot_t *registry;
    uint64_t registry_count; // rings registered [the table lock]
    uint64_t registry_cap;   // slots [the table lock]
    // The table lock is the table_lock of every shard: read for lookups (every fetch, and the
    // consumer once per run of frames) by taking the reading thread's shard only, written to add
    // and remove rings by taking every shard's, in order (ring_table_rdlock, ring_table_wrlock).
    // Many threads fetching at once thus look their rings up side by side without all writing
    // one lock word. Writers first. Taken with no lock of the client held but control_lock or the
    // subscriptions' order lock; a ring's lock is taken under it only by destroy_all_rings (for
    // writing) and by a fetch that takes a message at once (for reading, fetch.cpp), and no other
    // lock is taken under it.
    store_shard_t shards[KIV_SHARDS];
    // Keys come from the broker as well as from the host, so the hash is keyed with a seed drawn
    // at the client's making: a broker cannot choose topics that all land in one probe run.
    uint64_t hash_seed;
    // Guards the marks below and every ring's watch and wake-chain fields. Held for those
    // updates only; taken with no lock of the client held but control_lock or the
    // subscriptions' order lock, and never with the table lock; no lock is taken under it but,
    // for a moment, a ring's lock by a mark's wake-up after it has let go (marks.cpp).
    pthread_mutex_t registry_lock;
    // Not-routable marks: one per queue the broker reported, at most KIV_MAX_MARKS; storing one
    // more forgets the oldest. A pool of entries chained oldest to newest, with a hash index by
    // queue. Made with the first mark; freed by destroy_all_rings. [registry_lock]
    mark_t *marks;
    uint16_t *mark_index; // entry number + 1; 0 is a free slot
    uint32_t mark_oldest, mark_newest, mark_free;
    // Marks held, in all and by bucket; written under registry_lock, read without it by the
    // fetch's mark test, which takes the lock only when its queue's bucket holds one.
    std::atomic<uint64_t> mark_count;
    alignas(64) std::atomic<uint32_t> mark_buckets[MARK_BUCKETS];
    // Rings that a fetch sleeps on (or is about to), so that a mark finds the sleepers of its
    // queue's rings, method rings included, without a per-queue table. [registry_lock]
    msg_ring_t *watched;
    // Rings whose sleepers a mark must still wake, each holding a reference. [registry_lock]
    msg_ring_t *wake_chain;
    // Bytes that ring teardowns have freed since the heap was last trimmed (ring.cpp).
    std::atomic<uint64_t> torn_down_bytes;
    // How long a fetch about to sleep first watches its ring without a system call, in
    // microseconds (kiv_set_fetch_spin); 0 sleeps at once.
    std::atomic<int32_t> fetch_spin_us;

    // The host's watches and its ready list (ready.cpp). ready_lock guards the list, the list of
    // watched rings and every ring's watch fields. A leaf: it may be taken with any other lock of
    // the client held (the table lock by a removal, registry_lock by a mark), and none is taken
    // under it.
    pthread_mutex_t ready_lock;
    msg_ring_t *ready_head, *ready_tail; // [ready_lock] rings whose token is listed, in order
    std::atomic<uint32_t> ready_count;   // their number (written under ready_lock)
    msg_ring_t *host_watched;            // [ready_lock] every ring with a token set
};

// Makes the store's locks and sets it empty; and lets the locks go, for the client's memory to be
// given back. The hash seed is drawn from the clock and seed.
void store_init(store_t *s, uintptr_t seed);
void store_destroy(store_t *s);

// ---- The ring table (registry.cpp) --------------------------------------------------------------
// The ring table's lock for reading: the calling thread's shard of it, returned for the unlock.
unsigned ring_table_rdlock(kiv_client *c);
void ring_table_rdunlock(kiv_client *c, unsigned shard);
// For writing: every shard's, in order.
void ring_table_wrlock(kiv_client *c);
void ring_table_wrunlock(kiv_client *c);
// The key of queue's ring (method null or empty) or of its method ring.
reg_key_t ring_key(const char *queue, const char *method);
// The hash of a queue's name, as marks and rings' qhash are hashed.
uint64_t queue_hash(kiv_client *c, const char *queue, size_t qlen);
// The ring under key, or null; the registry keeps its reference. Under the table lock (read).
msg_ring_t *registry_get_locked(kiv_client *c, const reg_key_t *key);
// Takes the ring under key out of the table and returns it with the registry's reference, or
// null when there is none. Under the table lock (write).
msg_ring_t *registry_delete_locked(kiv_client *c, const reg_key_t *key);
msg_ring_t *get_or_create_ring(kiv_client *c, const char *queue, const char *method = nullptr);
void drop_ring(kiv_client *c, const char *queue, const char *method = nullptr);
// Ends a ring taken out of the registry: marks it removed, wakes its sleepers and drops the
// registry's reference. Null is ignored.
void destroy_ring(msg_ring_t *ring);
// Removes every ring (waking their fetches) and mark, and gives the tables back.
void destroy_all_rings(kiv_client *c);
// The ring under key with one more reference, or null. Release with ring_release. Under the table
// lock (read): the reference is atomic, and the writer that would remove the ring waits for the
// lock.
msg_ring_t *ring_acquire_locked(kiv_client *c, const reg_key_t *key);
void ring_release(msg_ring_t *ring);
// A fetch about to sleep on ring asks to be woken by marks for the ring's queue (watch) and
// says when it no longer waits (unwatch). Under registry_lock.
void ring_watch_locked(kiv_client *c, msg_ring_t *ring);
void ring_unwatch_locked(kiv_client *c, msg_ring_t *ring);
// Rings registered now (a look for tests and the bench; the table lock is taken for it).
uint64_t registry_size(kiv_client *c);
// The form "Q" or "Q:M" in which a diagnostic names the ring, NUL-terminated; uses `stack`
// when it fits, else the heap; null when the heap fails. Free with key_free(result, stack).
char *key_text(char *stack, size_t stack_cap, const reg_key_t *key);
void key_free(char *key, char *stack);
// Joins up to three texts, each given with its length, into a NUL-terminated key. Uses `stack`
// (stack_cap bytes) when the key fits, else the heap; null when the heap fails. Free the result
// with key_free(result, stack).
char *key_join(char *stack, size_t stack_cap, const char *a, size_t alen, const char *b,
               size_t blen, const char *c, size_t clen);

// ---- Not-routable marks (marks.cpp) -------------------------------------------------------------
// Records the mark for queue (storing it again makes it the newest) and wakes a fetch that
// sleeps on the queue's ring or on one of its method rings. Takes registry_lock.
void mark_store(kiv_client *c, const char *queue, size_t qlen);
// Consumes queue's mark; true when there was one. qhash is queue_hash of the queue. Takes
// registry_lock only when the queue's bucket holds a mark.
bool mark_take(kiv_client *c, const char *queue, size_t qlen, uint64_t qhash);
bool mark_take(kiv_client *c, const char *queue, size_t qlen);
// Whether a mark may be stored for a queue of hash qhash: false means surely not. No lock.
bool mark_may_exist(kiv_client *c, uint64_t qhash);
// Whether queue's mark is stored (it stays). Takes registry_lock when its bucket holds a mark.
bool mark_exists(kiv_client *c, const char *queue, size_t qlen, uint64_t qhash);
// Calls fn for each mark, oldest first. Under registry_lock; fn must not change the marks.
void marks_each_locked(kiv_client *c, void (*fn)(const char *queue, size_t qlen, void *arg),
                       void *arg);
// Forgets every mark and gives the pool back. Under registry_lock.
void marks_clear_locked(kiv_client *c);
// Sets the marks' part of a new store: none, no pool.
void marks_init(store_t *s);

// ---- Message hand-back and teardown accounting (ring.cpp) ---------------------------------------
// Gives the heap's free memory back to the system once c's ring teardowns have freed several
// MiB since the last time. Called by the calls that drop rings, after they let go of every lock.
void trim_if_much_freed(kiv_client *c);
// Counts bytes that a teardown gave back towards the next trim.
void note_freed_bytes(kiv_client *c, uint64_t bytes);
// Releases a message that a fetch has converted or that kiv_bytes_free gave back. Small ones are
// handed to the consumer thread of their client, which made them, to free. The caller holds the
// message's client (a fetch's own hold, or the block's).
void release_fetched_msg(kiv_msg_t *msg);
// The same for n messages of c's at once (a batch fetch): one step on the shard's list.
void release_fetched_msgs(kiv_client *c, kiv_msg_t *const *msgs, size_t n);
// Frees the messages handed over by release_fetched_msg. Called by c's consumer thread, or while
// none runs.
void reclaim_released_msgs(kiv_client *c);
// Messages handed over and not yet freed (exact once no thread is handing any over).
uint32_t released_msgs_waiting(kiv_client *c);

// ---- The host's watches and the ready list (ready.cpp) ------------------------------------------
// A watch names a ring with a token of the host's; a message filed into the ring, a mark for its
// queue and the ring's removal put the token on the client's ready list once, until the host
// takes it (kiv_client_watch_ring and friends, kiv_client.h).
void ready_init(store_t *s);
// Lists ring's token if the host watches it and it is not listed (a push into the ring). No lock
// held by the caller is needed; cheap when the ring is not watched or already listed.
void ready_note_filed(msg_ring_t *ring);
// Lists the token of every watched ring of the queue (a mark stored for it).
void ready_note_mark(kiv_client *c, const char *queue, size_t qlen, uint64_t qhash);
// Lists the ring's token, if watched, and ends its watch (the ring left the registry).
void ready_note_removed(msg_ring_t *ring);
// Forgets every watch and empties the list (the client's memory is about to go).
void ready_clear(kiv_client *c);

// ---- Routing received frames into rings (route.cpp) --------------------------------------------
// The replies and publications of one read of the link, filed in runs, one run per ring: the
// frames of one read for one ring cost one registry lookup, and up to FILE_BATCH_MAX of them one
// hold of the ring's lock and one wake-up, however the broker interleaves the rings' frames (a
// batch keeps up to FILE_RUNS rings open; one more ends the run opened longest ago). The
// fetching threads thus meet the consumer on the registry's and the ring's locks, and are woken,
// once per ring per read rather than once per message. Consumer thread only (or a test standing
// in for it); the messages held are pushed, and the rings released, by file_end. About 16 KiB,
// on the consumer's stack.
constexpr uint32_t FILE_BATCH_MAX = 256;
constexpr uint32_t FILE_RUNS = 8;
struct file_run_t {
    msg_ring_t *ring = nullptr; // the run's ring, with a reference of the batch's own
    uint32_t n = 0;             // messages made for it and not yet pushed
    kiv_msg_t *msgs[FILE_BATCH_MAX];
};
struct file_batch_t {
    file_run_t runs[FILE_RUNS];
    uint32_t last = 0;  // the run of the latest frame, looked at first
    uint32_t evict = 0; // the run that makes room next when all are open
};
// Files one RES or PUB frame for c into the run of its ring, opening one if needed.
void file_frame(kiv_client *c, file_batch_t *b, const kiv_frame_t *f);
// Pushes what every run holds into its ring, keeping the rings for the runs' next frames.
void file_flush(file_batch_t *b);
// Pushes what every run holds and releases the rings.
void file_end(file_batch_t *b);

// ---- Fetch (fetch.cpp) -----------------------------------------------------------------------
struct kiv_timespec_t {
    int64_t tv_sec;
    int64_t tv_nsec;
};
// The wait of every fetch form: the next message of the ring that (queue, corr) names, or null
// with *status saying why. The caller holds c for the whole call (client_enter).
kiv_msg_t *fetch_from_ring(kiv_client *c, const char *queue, const char *corr, int tmo_us,
                           int *status);
// The ring a fetch of queue with correlation id corr (null or empty: none) reads, with one more
// reference (release with ring_release), and its key in *key; null when there is none, with *key
// the name the fetch's line gives. A correlation id equal to the queue's name reads the method
// ring of that name when one is registered, else the queue's own ring. Takes the table lock.
msg_ring_t *fetch_ring_acquire(kiv_client *c, const char *queue, const char *corr,
                               reg_key_t *key);
void calculate_end_time(kiv_timespec_t *end_time, int timeout_us);
int time_past(const kiv_timespec_t *end_time);

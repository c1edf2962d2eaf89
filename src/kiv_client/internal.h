// SPDX-License-Identifier: MIT
// What the files of the client library share. Nothing here leaves the shared object: the build
// hides every symbol by default and only the KIV_API functions of kiv_client.h are exported.
//
// Every piece of state belongs to a client (struct kiv_client below), and the functions that
// need it take the client first. The library's only mutable globals are the default client
// (in static storage, so that making it cannot fail) and its one-time initialisation
// (client.cpp), and the allocation hook (alloc.cpp); besides them, the host's log function
// (log.cpp), which is the process's as standard error is, and the counter that deals each thread
// its shard (thread_shard), which holds no client's state. What is process-wide by nature (the
// list of clients, the counters of freed clients, the runtime lookup, the fork handler's
// registration) lives in the default client, which is never freed.
//
// Lock order, within one client. No lock of one client is ever held with a lock of another, and
// the list of clients' lock (clients_lock, in the default client) is taken with no other lock
// held. A thread holds at most one of these at a time, with three exceptions:
//   1. control_lock (connection.cpp) is outermost: it serialises connect, disconnect and the
//      consumer start and stop calls, and may be held while one of the others is taken.
//   2. sub_order_lock (topics.cpp) comes next: it orders subscription frames against the
//      re-send, and may be held while topics_lock, the registry locks or the link lock is taken.
//   3. destroy_all_rings holds ring_table_lock (for writing) while it takes each ring's lock,
//      and a fetch that takes a message at once holds it (for reading) while it takes its
//      ring's (fetch.cpp).
// The others are `lock` (the link), topics_lock (subscriptions), ring_table_lock (the ring
// table), registry_lock (marks and the rings' watch lists), msg_ring_t::lock (one ring),
// event_make_lock (the readiness descriptor's creation) and, in the default client only,
// jl_lock (the runtime lookup, julia_runtime.cpp). The queue of frames to publish takes no lock
// (publish.cpp).
// No lock is held while sleeping or waiting on the network, except the link lock across a write
// to the link's socket (and sub_order_lock around such a write); the consumer's sleeps and the
// connect wait sleep on link_cond, which releases the link lock while they sleep, and a fetch
// sleeps in a condition wait on its ring, which gives the ring's lock back for the sleep.
// event_signal (event.cpp) takes no lock and may be called with the link lock held.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "kiv_client.h"
#include "kivwire/protocol.h"

typedef struct kiv_client kiv_client;

// ---- Link states (kiv_client::state) -----------------------------------------------------------
enum {
    KIV_CL_DISCONNECTED = 0, // no link and none sought
    KIV_CL_CONNECTING = 1,   // kiv_connect reset the record; the first attempt has not begun
    KIV_CL_CONNECTED = 2,    // HELLO accepted; the link is up
    KIV_CL_RECONNECTING = 3, // an attempt has begun, or a lost link will be sought again
    KIV_CL_GAVE_UP = 4       // an outage outlasted max_reconnect_ms; attempts go on
};

constexpr int KIV_MAX_TOPICS = 256;
constexpr int KIV_TOPIC_ROW = KIV_MAX_TEXT + 1; // a subscribed name is at most 255 bytes
constexpr uint64_t KIV_RING_SLOTS = 1024;
constexpr size_t KIV_RX_INITIAL = 65536;
constexpr uint32_t KIV_MAX_MARKS = 4096;

// ---- Stored messages and rings -----------------------------------------------------------------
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
    // taken inside its client's ring_table_lock only by the teardown of all rings and by a
    // fetch that takes a message at once.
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
    // [registry_lock] Chain of rings whose sleepers a mark must still wake (registry.cpp).
    msg_ring_t *wake_next;
    bool wake_pending;
};

// A slot of the ring table: open addressing, linear probing (registry.cpp).
struct reg_slot_t {
    uint64_t hash;    // the ring's key hash
    msg_ring_t *ring; // null: a free slot
};

// A not-routable mark: one entry of the pool, chained oldest to newest (registry.cpp).
struct mark_t {
    uint64_t hash;
    char *queue; // heap copy, owned by the mark
    size_t qlen;
    uint32_t older, newer; // the age chain; `newer` also links the free entries
};

// ---- Counters (stats.cpp) ------------------------------------------------------------------------
// A client's counters, one atomic word each, counted without a lock. What moves each one is said
// on kiv_stats_t (kiv_client.h); in short: frames/bytes received count every frame cut from a
// broker socket (handshake included) and every byte read; frames/bytes sent every frame written
// whole (HELLO included); messages_filed every push into a ring; messages_dropped every RES or
// PUB that was not filed (no ring, a mark, a topic with a NUL byte, the disconnected guard, no
// memory, or it came before the handshake's SUBACK), so filed + dropped = RES + PUB received;
// messages_fetched every message a fetch handed to its caller with KIV_OK; messages_evicted every
// message a push into a full ring released; marks_stored every not-routable ERR recorded;
// links_established every published link; links_lost every loss that prints "Link lost";
// connect_attempts / connect_failures every do_connect_attempt and every one that returned -1;
// pings_sent every PING written; pongs_received every PONG received; broker_errors_left_out
// every broker error line the rate bound left out.
//
// Counters written by the consumer thread alone sit apart from those that caller threads write,
// so the consumer's counting never shares a cache line with a fetching or publishing thread.
struct kiv_counters_t {
    // Consumer thread only: moved with stat_add_consumer.
    std::atomic<uint64_t> frames_received, bytes_received, messages_filed, messages_evicted,
        messages_dropped, marks_stored, links_established, connect_attempts, connect_failures,
        pings_sent, pongs_received, broker_errors_left_out;
    // Any thread: moved with stat_add.
    alignas(64) std::atomic<uint64_t> frames_sent, bytes_sent, links_lost;
    alignas(64) std::atomic<uint64_t> messages_fetched;
};
// Adds n to a counter that any thread may move. Relaxed: a counter orders nothing, and a reader
// takes each on its own. Built with KIV_NO_STATS (only the bench's second copy of the library
// is), the counters count nothing, so that the bench can show what counting costs.
inline void stat_add(std::atomic<uint64_t> &c, uint64_t n = 1) {
#ifdef KIV_NO_STATS
    (void)c;
    (void)n;
#else
    c.fetch_add(n, std::memory_order_relaxed);
#endif
}
// Adds n to a counter that only the consumer thread moves (the first group of kiv_counters_t).
// With one writer a plain load and store cannot lose a count, and it spares the receive path a
// locked read-modify-write per frame; readers still see whole values, since the word is atomic.
inline void stat_add_consumer(std::atomic<uint64_t> &c, uint64_t n = 1) {
#ifdef KIV_NO_STATS
    (void)c;
    (void)n;
#else
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
#endif
}

// ---- Host runtime (julia_runtime.cpp) ---------------------------------------------------------
struct kiv_jl_api_t {
    kiv_jl_pchar_to_string_fn pchar_to_string;
    kiv_jl_alloc_array_1d_fn alloc_array_1d;
    kiv_jl_value_t **array_uint8_type; // address of the runtime's global
    kiv_jl_value_t **nothing;          // address of the runtime's global
};

// ---- The client --------------------------------------------------------------------------------
// Fields marked [lock] are read and written only under `lock`. Atomic fields are the flags and
// time stamps that are read without a lock; they use sequentially consistent operations (they
// change rarely, and no reader pairs them into one transition) unless a comment says otherwise.
// Made by client_init (client.cpp), which also sets every field to its default.
// ---- Shards ---------------------------------------------------------------------------------
// What every fetching thread writes once per fetch is kept in KIV_SHARDS copies, each on cache
// lines of its own, and a thread writes its own shard's: with many threads fetching at once, no
// one line passes between all their cores. Threads are dealt shards in turn at their first use,
// so up to KIV_SHARDS threads have one each.
constexpr unsigned KIV_SHARDS = 16;
unsigned thread_shard();

struct alignas(64) kiv_shard_t {
    pthread_rwlock_t table_lock; // one part of the ring table's lock (ring_table_rdlock)
    // Messages handed back by this shard's fetching threads (ring.cpp): pushed by them, emptied
    // whole by the consumer thread (or while none runs).
    std::atomic<kiv_msg_t *> released;
    std::atomic<uint32_t> released_count;
};

struct kiv_client {
    // ---- The link ----
    int fd;         // [lock] the link's socket, -1 when there is no link
    char host[256]; // [lock] broker host, NUL-terminated; changes only in kiv_connect
    int port;       // [lock] broker port, 1..65535 once a URL was accepted
    std::atomic<int32_t> state;          // KIV_CL_*; changes with `fd`/`connected` under lock
    std::atomic<int32_t> connected;      // 1 while a link exists (written under lock)
    std::atomic<int32_t> host_connected; // the broker's word on its remote host
    std::atomic<int32_t> no_reconnect;   // 1 after kiv_disconnect (written under lock)
    std::atomic<uint64_t> outage_start_ms;  // loss of the last link; 0 while no outage is timed
    std::atomic<uint64_t> max_reconnect_ms; // how long an outage may last before the give-up
    std::atomic<uint64_t> last_attempt_ms;  // start of the latest attempt, or the last reset
    std::atomic<int32_t> backoff_idx;       // step of the reconnect backoff, 0..4
    std::atomic<uint64_t> last_ping_ms;     // latest PING sent, or the handshake
    std::atomic<uint64_t> last_pong_ms;     // latest PONG received, or the handshake
    pthread_t tid;                          // the consumer thread [control_lock]
    std::atomic<int32_t> consumer_running;  // 1 from a successful start until a stop joined it
    std::atomic<int32_t> stop_requested;    // 1 asks the consumer thread to end (see request_stop)
    // Wakes the consumer thread's sleep on its link: made with the thread, written by
    // request_stop, closed once the thread is joined; -1 without a thread. [control_lock]
    int consumer_wake_fd;
    std::atomic<int32_t> has_target;        // 1 once kiv_connect accepted a URL (written under lock)
    // The link lock: guards the [lock] fields and is held for the whole of every write to the
    // link's socket, so frames never interleave. Never held with another lock but control_lock
    // or sub_order_lock (taken before it).
    pthread_mutex_t lock;
    // Broadcast under `lock` whenever `connected`, `no_reconnect` or `stop_requested` changes, at
    // every reset and when a connect call joins the attempts under way, so that the connect wait
    // and the consumer's sleeps wake on the change instead of polling. Waited on with `lock`
    // (CLOCK_MONOTONIC).
    pthread_cond_t link_cond;
    // Bumped by every reset for a new target and by kiv_disconnect. A connect attempt copies it
    // with the target and publishes its socket only if it is unchanged, so an attempt for an
    // older target can never become the link; a connect wait ends once it moves on, so a link
    // made for a later target never ends an earlier call's wait as a success. [lock]
    uint64_t target_gen;
    // A link socket that another thread shut down (a failed send, a reset). Only the consumer
    // thread closes link sockets, so it never polls or reads a descriptor number that the
    // process may already have reused; it closes this one at the head of its next pass, when it
    // no longer holds the number. -1 when there is none. [lock]
    int retired_fd;
    // Why no link is up, for kiv_link_error: the last failed attempt's cause or the last loss's
    // reason; empty while a link is up. [lock]
    char link_error[192];
    // Outermost lock: serialises connect's reset and thread start, disconnect, the consumer's
    // start and stop, and the client's free, so at most one consumer thread ever exists and
    // every started thread is joined. Not held during a connect's wait.
    pthread_mutex_t control_lock;

    // ---- Publishing (publish.cpp) ----
    // Requests waiting to be written, newest first: pushed by callers, taken whole by the writer.
    std::atomic<struct send_req_t *> send_stack;
    // A thread holds the writer's role: it alone takes the queue and writes.
    std::atomic<bool> send_writing;
    // [the writer's role] a batch handed on with the role, to the caller of its first request.
    struct send_req_t *send_handoff;

    // ---- Subscriptions (topics.cpp) ----
    char topics[KIV_MAX_TOPICS][KIV_TOPIC_ROW]; // [topics_lock] subscribed queue names
    int topic_count;                            // [topics_lock] rows in use
    // Guards `topics` and `topic_count`. Never held with another lock of the client but
    // control_lock or sub_order_lock (taken before it).
    pthread_mutex_t topics_lock;
    // Orders subscription traffic on the wire: held by subscribe and unsubscribe from their
    // table change through their frame, and by resub_topics for its whole re-send. So an UNSUB
    // can never be overtaken by a re-send's SUB taken from an older copy of the table (the broker
    // would otherwise keep publishing a queue that has no ring any more). Taken before
    // topics_lock, the registry locks and the link lock, each of which is then taken and
    // released in turn.
    pthread_mutex_t sub_order_lock;

    // ---- The ring registry and the marks (registry.cpp) ----
    // The ring table: open addressing, linear probing, at most half full, power-of-two capacity
    // from REGISTRY_MIN_SLOTS, doubling; a removal that leaves it less than an eighth full
    // halves it, and destroy_all_rings frees it. [ring_table_lock]
    reg_slot_t *registry;
    uint64_t registry_count; // rings registered [ring_table_lock]
    uint64_t registry_cap;   // slots [ring_table_lock]
    // The ring table's lock, ring_table_lock, is the table_lock of every shard (kiv_shard_t):
    // read for lookups (every fetch, and the consumer once per run of frames) by taking the
    // reading thread's shard only, written to add and remove rings by taking every shard's, in
    // order (ring_table_rdlock, ring_table_wrlock). Many threads fetching at once thus look
    // their rings up side by side without all writing one lock word. Writers first. A ring's
    // lock is taken while it is held only by destroy_all_rings (for writing) and by a fetch that
    // takes a message at once (for reading, fetch.cpp); no other lock is taken while it is held.
    // Keys come from the broker as well as from the host, so the hash is keyed with a seed drawn
    // at the client's making: a broker cannot choose topics that all land in one probe run.
    uint64_t hash_seed;
    // Guards the marks below and every ring's watch and wake-chain fields. Held for those
    // updates only; a ring's lock is never taken while it is held, and it is never held with
    // ring_table_lock.
    pthread_mutex_t registry_lock;
    // Not-routable marks: one per queue the broker reported, at most KIV_MAX_MARKS; storing one
    // more forgets the oldest. A pool of entries chained oldest to newest, with a hash index by
    // queue. Made with the first mark; freed by destroy_all_rings. [registry_lock]
    mark_t *marks;
    uint16_t *mark_index; // entry number + 1; 0 is a free slot
    uint32_t mark_oldest, mark_newest, mark_free;
    // Marks held; written under registry_lock, read without it by the fetch's mark test, which
    // takes the lock only when a mark exists.
    std::atomic<uint64_t> mark_count;
    // Rings that a fetch sleeps on (or is about to), so that a mark finds the sleepers of its
    // queue's rings, method rings included, without a per-queue table. [registry_lock]
    msg_ring_t *watched;
    // Rings whose sleepers a mark must still wake, each holding a reference. [registry_lock]
    msg_ring_t *wake_chain;
    // Bytes that ring teardowns have freed since the heap was last trimmed (ring.cpp).
    std::atomic<uint64_t> torn_down_bytes;

    // ---- What fetching threads write once per fetch, in shards ----
    kiv_shard_t shards[KIV_SHARDS];

    // ---- The readiness descriptor (event.cpp) ----
    std::atomic<int> event_fd;          // -1 until the first kiv_event_fd call
    std::atomic<bool> event_pending;    // a change noted and not yet written out
    pthread_mutex_t event_make_lock;    // makes the descriptor once

    // ---- The receive path's own state: consumer thread only (receive.cpp) ----
    const char *read_failure;      // why the receive path last failed, for kiv_link_error
    char read_failure_text[96];    // its text when it names a system error
    uint64_t rx_large_ms;          // when the receive buffer last held more than KIV_RX_INITIAL
    // The broker's error lines, bounded in rate (receive.cpp).
    struct {
        bool open;         // a window is running
        uint64_t start_ms; // when it opened
        uint32_t printed;  // lines it printed
        uint64_t left_out; // lines it left out
    } err_window;

    // ---- Counters ----
    kiv_counters_t stats;

    // ---- Lifetime (client.cpp) ----
    // Holders of the client's memory: its handle until kiv_client_free, every block that
    // kiv_client_fetch_bytes handed out and kiv_bytes_free has not yet given back (whose
    // hand-back reads the client), and every fetch asleep on one of its rings (which a free
    // wakes). The last release frees the memory. On the fetching threads' cache line.
    alignas(64) std::atomic<int64_t> refs;
    // Links in the list of live clients [clients_lock of the default client].
    kiv_client *list_prev, *list_next;

    // How long a fetch about to sleep first watches its ring without a system call, in
    // microseconds (kiv_set_fetch_spin); 0 sleeps at once.
    std::atomic<int32_t> fetch_spin_us;

    // ---- Test hooks, null unless a test sets them ----
    // Asked by the writer of published frames under the link lock, before it writes: true fails
    // the write, as a socket that took nothing would.
    std::atomic<bool (*)()> send_fail_hook;
    // Called by a connect call after the target is set and control_lock let go, right before
    // its wait, so that a test can make other calls land first.
    std::atomic<void (*)()> before_connect_wait_hook;
    // Called by a fetch that watches its ring for marks with its queue's name (NUL-terminated)
    // between its mark test and the ring's lock, where a mark stored must still end the fetch.
    std::atomic<void (*)(const char *queue)> fetch_pause_hook;

    // ---- Process-wide, used in the default client only ----
    // Guards the list of live clients and the counters of freed ones. Taken with no other lock.
    pthread_mutex_t clients_lock;
    kiv_client *clients;            // [clients_lock] live clients other than the default
    uint64_t freed_stats[32];       // [clients_lock] counters of freed clients, summed
    // The runtime of the process, looked up while missing (julia_runtime.cpp).
    std::atomic<const kiv_jl_api_t *> jl;
    kiv_jl_api_t jl_found;
    pthread_mutex_t jl_lock; // guards jl_found's lookup
};

// ---- Clients (client.cpp) ------------------------------------------------------------------------
// The default client, made by the one-time initialisation (which every call runs first).
kiv_client *default_client();
// Runs the one-time initialisation: the default client and the fork handler.
void once();
// Makes a client's locks and sets every field to its default. The memory is the caller's,
// zeroed. Does not add it to the list of clients.
void client_init(kiv_client *c);
// Puts the record's link fields (not its locks, condition variable, topics or consumer thread)
// to the values client_init gives them. Under c->lock once other threads may look; descriptors
// it forgets must have been closed.
void record_defaults_locked(kiv_client *c);
// Adds to and drops one holder of the client's memory (see kiv_client::refs). The last drop
// frees it; the default client is never freed.
void client_hold(kiv_client *c);
void client_release(kiv_client *c);

// Monotonic milliseconds.
uint64_t now_ms();
// Monotonic nanoseconds.
inline uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
// A hint to the processor inside a loop that watches memory another thread will change.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}
// The CLOCK_MONOTONIC time ms from now, for the condition waits (their clock is the monotonic one).
struct timespec monotonic_in(uint64_t ms);
// Sleeps ms on link_cond, returning early once stop_requested is set: at once when it is set
// through request_stop, within a quarter second when it is stored directly. Expects the link
// lock not held.
void sleep_ms(kiv_client *c, uint64_t ms);
// The same with the link lock held by the caller (released while it sleeps, held again on
// return). Also returns early on any broadcast of link_cond; the caller re-checks its condition.
void sleep_ms_locked(kiv_client *c, uint64_t ms);
// Sets stop_requested and wakes every sleeper on link_cond and the consumer's sleep on its link.
// Takes the link lock; under control_lock (which keeps the wake descriptor).
void request_stop(kiv_client *c);
// Records the text kiv_link_error returns (printf-style, cut to fit), under the link lock held
// by the caller. Prints nothing.
void set_link_error_locked(kiv_client *c, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// strerror's text for err, safe on any thread.
const char *error_text(int err);

// Ends a broken link with a short reason: prints "Link lost: <reason>" once per link, starts
// timing the outage and steps the state. Takes the link lock.
// cause, when given, is the text kiv_link_error reports for this loss; by default it is
// "link lost: <reason>". While a stop is under way the link ends silently instead, as the stop
// ends it (a write cut short by the stop comes here).
void mark_link_lost(kiv_client *c, const char *reason, const char *cause = nullptr);
// The same, for a caller that already holds the link lock.
void mark_link_lost_locked(kiv_client *c, const char *reason, const char *cause = nullptr);
// Ends the link as a stop does, under the link lock held by the caller: no line, `connected` 0,
// a "connected" state left as "disconnected". The socket is retired (or closed by the consumer
// thread itself at its end).
void end_link_for_stop_locked(kiv_client *c);
// Takes the link socket out of the record under the link lock held by the caller: a thread other
// than the consumer shuts it down and hands it to the consumer to close (retired_fd); fd = -1.
void retire_link_fd_locked(kiv_client *c);
// Closes a retired link socket, if any, under the link lock held by the caller. Called only
// where no thread can still hold its number: by the consumer thread at the head of a pass and at
// its end, or while no consumer thread runs.
void close_retired_fd_locked(kiv_client *c);

// ---- Diagnostics -----------------------------------------------------------------------------
// Writes one diagnostic line to standard error with a single write. fmt begins "%s: " and ends
// with a newline; the first argument is always "ERROR" (see KIV_LOG).
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define KIV_LOG(fmt, ...) log_line("%s: " fmt, "ERROR", ##__VA_ARGS__)
// Makes the lock of the host's log function anew in a forked child.
void log_after_fork_in_child();

// ---- Allocation ------------------------------------------------------------------------------
// Every heap block of the library goes through these, so that tests can make allocations fail.
void *kiv_malloc(size_t n);
void *kiv_calloc(size_t count, size_t size);
// n zeroed bytes of their own pages (so page-aligned), mapped for the block alone and given back
// to the system whole by kiv_unmap (with the same n): for a client's record, which would
// otherwise leave a hole in the heap of whichever thread made it.
void *kiv_map_zeroed(size_t n);
void kiv_unmap(void *p, size_t n);
void *kiv_realloc(void *p, size_t n);
void kiv_free(void *p);
char *kiv_strdup(const char *s);
// Test hook: when set, it is asked before each allocation and a non-zero answer fails it.
using kiv_alloc_hook_fn = int (*)(size_t size);
extern std::atomic<kiv_alloc_hook_fn> g_alloc_fail_hook;

// ---- Frame transmission (transmit.cpp) ---------------------------------------------------------
// Polls fd for events until deadline (now_ms), in slices of 50 ms so that a stop of c ends the
// wait promptly. The poll's result: > 0 ready (*revents set), 0 time-out or stop (*stopped tells
// which), < 0 a failure (EINTR too unless retry_eintr: the connect wait and a full send buffer
// count a signal as a failure, the handshake's answer wait polls again).
int poll_until(kiv_client *c, int fd, short events, uint64_t deadline, short *revents,
               bool *stopped, bool retry_eintr);
// Writes all len bytes to fd, waiting up to 1000 ms at a time for a full send buffer; gives up
// at once when stop_requested is set (the link is about to close). 0 or -1. The caller holds the
// link lock or owns fd privately.
int send_all_locked(kiv_client *c, int fd, const void *buf, size_t len);
// Encodes f into a buffer of exactly its size and writes it whole. 0 or -1 (not encodable, no
// memory, failed write).
int send_frame_locked(kiv_client *c, int fd, const kiv_frame_t *f);
// Writes f to the current link under the link lock: 0 when written; -1 when there is no link
// (nothing else happens) or the write failed (the link has been ended with "send failed").
int send_frame_nolock(kiv_client *c, const kiv_frame_t *f);

// ---- Connect attempt (connect_attempt.cpp) -----------------------------------------------------
// One attempt to connect to the record's target and complete the HELLO handshake. 0 with the
// link published in the record; -1 otherwise, with the attempt's socket closed. Consumer only.
// The handshake reads into rx, the consumer's receive buffer (at least KIV_RX_INITIAL bytes), and
// leaves in it whatever the broker sent behind its SUBACK, *rxlen bytes (0 on failure), for the
// receive path to dispatch. Gives up early, silently, once stop_requested is set.
int do_connect_attempt(kiv_client *c, uint8_t *rx, size_t *rxlen);
void tcp_set_options(int fd);
// 1 when the first "<key>": in payload is directly followed by the letter t, else 0.
int json_bool(const void *payload, size_t len, const char *key);

// ---- Consumer thread (consumer.cpp) ------------------------------------------------------------
// The consumer thread's stack: explicit, so that the host's stack limit (from which the default
// is derived) cannot make it too small. The thread keeps every large buffer on the heap; the
// deepest call it makes is the resolver's.
constexpr size_t CONSUMER_STACK_BYTES = 512 * 1024;
// The thread's body; arg is its client.
void *consumer_main(void *arg);
// Both expect c->control_lock held (connection.cpp serialises start, stop, connect, disconnect).
int start_consumer_if_needed(kiv_client *c);
int stop_consumer_if_running(kiv_client *c);

// ---- Receive path (receive.cpp) ----------------------------------------------------------------
// Drains fd into the receive buffer, dispatching every complete frame in arrival order, for at
// most RX_DRAIN_BYTES or RX_DRAIN_MS (so that a flood leaves room for the keep-alive and the
// stop check) and no further once stop_requested is set. 0 when the socket has no more data for
// now or the drain's bound was reached; -1 when the link must be dropped (c->read_failure then
// says why). May replace *rx by a larger buffer (updating *cap); rx_trim gives it back.
int read_frames(kiv_client *c, int fd, uint8_t **rx, size_t *cap, size_t *rxlen);
constexpr size_t RX_DRAIN_BYTES = 4u << 20;
constexpr uint64_t RX_DRAIN_MS = 10;
// Cuts and dispatches the complete frames already held (the bytes behind a SUBACK). 0 or -1 as
// read_frames.
int dispatch_held(kiv_client *c, uint8_t *rx, size_t *rxlen);
// Gives an enlarged receive buffer back: shrinks it to KIV_RX_INITIAL once what it holds fits
// and it has held no more than that for RX_SHRINK_AFTER_MS (at once when force is set, as on a
// new link), so a stream of large frames keeps it while a single one does not.
void rx_trim(kiv_client *c, uint8_t **rx, size_t *cap, size_t rxlen, bool force = false);
constexpr uint64_t RX_SHRINK_AFTER_MS = 1000;
// Acts on one received frame on its own (a reply or publication is filed at once).
void dispatch_frame(kiv_client *c, const kiv_frame_t *f);
// The rate bound of the broker's error lines, consumer thread only. tick ends the window once
// its second is over, printing the summary of the lines it left out; the link pass calls it with
// the time of each pass, so the summary comes also when the errors stop. end does so at once,
// for a link that ended or a stop. forget drops the window without a line (tests).
void broker_errors_tick(kiv_client *c, uint64_t now);
void broker_errors_end(kiv_client *c);
void broker_errors_forget(kiv_client *c);
constexpr uint64_t BROKER_ERR_WINDOW_MS = 1000;

// ---- Connect and disconnect (connection.cpp) ----------------------------------------------------
// Parses "scheme://host:port..." into host (NUL-terminated, at most host_cap - 1 chars) and port.
// A bracketed IPv6 literal, "scheme://[addr%scope]:port", gives the text between the brackets.
int parse_url(const char *url, char *host, size_t host_cap, int *port);
// Resets the record for a new target: no link, the first attempt a second from now, a new
// target_gen. Takes the link lock.
void reset_for_connect(kiv_client *c, const char *host, int port);
// Sleeps on link_cond until the link is up (0), kiv_disconnect bars reconnection (-1), target_gen
// is no longer gen (-1) or timeout_ms have passed (then 0 if that link is up, else -1). gen is
// the generation read under the link lock when the call set or joined its target. Expects the
// link lock not held.
int wait_for_connect(kiv_client *c, uint64_t gen, uint64_t timeout_ms);
// What kiv_disconnect does, and kiv_client_free before it lets the client go: under
// c->control_lock held by the caller.
void disconnect_locked(kiv_client *c);

// ---- Message ring (ring.cpp) -------------------------------------------------------------------
msg_ring_t *msg_ring_create(uint64_t num);
// A ring named key, its name copied into the ring's block, counting into owner's counters.
msg_ring_t *msg_ring_create_named(uint64_t num, const reg_key_t *key, kiv_client *owner);
void msg_ring_push(msg_ring_t *ring, void *val);
// How many of the ring's sleepers to signal for n new messages (or one mark): at most n, and only
// sleepers that no signal is on its way to yet; counts them signalled. Under the ring's lock; the
// caller signals `wake` that many times, under the lock or after it.
uint32_t ring_wakes_locked(msg_ring_t *ring, uint32_t n);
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
// Gives the heap's free memory back to the system once c's ring teardowns have freed several
// MiB since the last time. Called by the calls that drop rings, after they let go of every lock.
void trim_if_much_freed(kiv_client *c);
// A message of owner's holding a copy of len bytes at payload, in one block; null when the heap
// fails.
kiv_msg_t *msg_make(kiv_client *owner, const void *payload, size_t len);
inline kiv_msg_t *msg_of_data(void *data) { return static_cast<kiv_msg_t *>(data) - 1; }
void free_msg(kiv_msg_t *msg);
void free_ring_msgs(msg_ring_t *ring);
// Releases a message that a fetch has converted or that kiv_bytes_free gave back. Small ones are
// handed to the consumer thread of their client, which made them, to free; see ring.cpp.
void release_fetched_msg(kiv_msg_t *msg);
// Frees the messages handed over by release_fetched_msg. Called by c's consumer thread, or while
// none runs.
void reclaim_released_msgs(kiv_client *c);
// Messages handed over and not yet freed (exact once no thread is handing any over).
uint32_t released_msgs_waiting(kiv_client *c);

// ---- Ring registry and not-routable marks (registry.cpp) ----------------------------------------
constexpr uint64_t REGISTRY_MIN_SLOTS = 64;
// The ring table's lock for reading: the calling thread's shard of it, returned for the unlock.
unsigned ring_table_rdlock(kiv_client *c);
void ring_table_rdunlock(kiv_client *c, unsigned shard);
// For writing: every shard's, in order.
void ring_table_wrlock(kiv_client *c);
void ring_table_wrunlock(kiv_client *c);
// The key of queue's ring (method null or empty) or of its method ring.
reg_key_t ring_key(const char *queue, const char *method);
// The ring under key, or null; the registry keeps its reference. Under c->ring_table_lock (read).
msg_ring_t *registry_get_locked(kiv_client *c, const reg_key_t *key);
// Takes the ring under key out of the table and returns it with the registry's reference, or
// null when there is none. Under c->ring_table_lock (write).
msg_ring_t *registry_delete_locked(kiv_client *c, const reg_key_t *key);
msg_ring_t *get_or_create_ring(kiv_client *c, const char *queue, const char *method = nullptr);
void drop_ring(kiv_client *c, const char *queue, const char *method = nullptr);
// Ends a ring taken out of the registry: marks it removed, wakes its sleepers and drops the
// registry's reference. Null is ignored.
void destroy_ring(msg_ring_t *ring);
// Removes every ring (waking their fetches) and mark, and gives the tables back.
void destroy_all_rings(kiv_client *c);
// The ring under key with one more reference, or null. Release with ring_release. Under
// c->ring_table_lock (read): the reference is atomic, and the writer that would remove the ring
// waits for the lock.
msg_ring_t *ring_acquire_locked(kiv_client *c, const reg_key_t *key);
void ring_release(msg_ring_t *ring);
// A fetch about to sleep on ring asks to be woken by marks for the ring's queue (watch) and
// says when it no longer waits (unwatch). Under c->registry_lock.
void ring_watch_locked(kiv_client *c, msg_ring_t *ring);
void ring_unwatch_locked(kiv_client *c, msg_ring_t *ring);
// The form "Q" or "Q:M" in which a diagnostic names the ring, NUL-terminated; uses `stack`
// when it fits, else the heap; null when the heap fails. Free with key_free(result, stack).
char *key_text(char *stack, size_t stack_cap, const reg_key_t *key);
inline void key_free(char *key, char *stack) {
    if (key != stack) kiv_free(key);
}
// Joins up to three texts, each given with its length, into a NUL-terminated key. Uses `stack`
// (stack_cap bytes) when the key fits, else the heap; null when the heap fails. Free the result
// with key_free(result, stack).
char *key_join(char *stack, size_t stack_cap, const char *a, size_t alen, const char *b,
               size_t blen, const char *c, size_t clen);
// Records the mark for queue (storing it again makes it the newest) and wakes a fetch that
// sleeps on the queue's ring or on one of its method rings. Takes c->registry_lock.
void mark_store(kiv_client *c, const char *queue, size_t qlen);
// Consumes queue's mark; true when there was one. Takes c->registry_lock when a mark exists.
bool mark_take(kiv_client *c, const char *queue, size_t qlen);
// Calls fn for each mark, oldest first. Under c->registry_lock; fn must not change the marks.
void marks_each_locked(kiv_client *c, void (*fn)(const char *queue, size_t qlen, void *arg),
                       void *arg);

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
kiv_msg_t *fetch_from_ring(kiv_client *c, const char *queue, const char *corr, int tmo_us,
                           int *status);
// The ring a fetch of queue with correlation id corr (null or empty: none) reads, with one more
// reference (release with ring_release), and its key in *key; null when there is none, with *key
// the name the fetch's line gives. A correlation id equal to the queue's name reads the method
// ring of that name when one is registered, else the queue's own ring. Takes c->ring_table_lock.
msg_ring_t *fetch_ring_acquire(kiv_client *c, const char *queue, const char *corr,
                               reg_key_t *key);
void calculate_end_time(kiv_timespec_t *end_time, int timeout_us);
int time_past(const kiv_timespec_t *end_time);

// ---- Host runtime (julia_runtime.cpp) ---------------------------------------------------------
// The runtime of the process that loaded the library, looked up while missing; null when it
// lacks any of the four items.
const kiv_jl_api_t *julia_api();

// ---- Counters (stats.cpp) ------------------------------------------------------------------------
// Adds c's counters into sum, one uint64_t per field of kiv_stats_t in its order.
void stats_add_into(const kiv_client *c, uint64_t *sum);
constexpr size_t KIV_STATS_FIELDS = sizeof(kiv_stats_t) / sizeof(uint64_t);

// ---- Readiness descriptor (event.cpp) -------------------------------------------------------------
// kiv_event_fd's eventfd, made on the first kiv_event_fd call; until then nothing is written.
// A change that a host may want to act on (a message filed, a mark stored) is noted with
// event_note() as it happens and written out once by event_flush(), which the consumer thread
// calls after each read of the link socket, so a burst of frames costs one write. Changes made
// outside the receive path (a ring removed, the link up or down) call event_signal(), which
// writes at once. All three may be called from any thread.
void event_note(kiv_client *c);
void event_flush(kiv_client *c);
void event_signal(kiv_client *c);
// Closes the descriptor (the client's free, or a forked child's inherited copy).
void event_close(kiv_client *c);

// ---- Subscriptions (topics.cpp) ------------------------------------------------------------------
int topic_is_listed(kiv_client *c, const char *topic);
int topic_add(kiv_client *c, const char *topic);
int topic_remove(kiv_client *c, const char *topic);
void resub_topics(kiv_client *c);

// ---- A forked child (fork.cpp) -------------------------------------------------------------------
// Registers, once per process, the fork handler that gives every client in a forked child a
// fresh start: the inherited link socket, retired socket and readiness descriptor closed (never
// shut down), the parent's consumer thread, rings, marks, subscriptions, counters and link state
// forgotten, every lock made anew. Called by the one-time initialisation.
void fork_handler_register();

// ---- The handle forms' null check -------------------------------------------------------------
// True for a usable handle; for null, prints the null handle's line when `say` is set.
bool client_ok(const kiv_client *c, bool say);

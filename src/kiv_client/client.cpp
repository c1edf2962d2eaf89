// SPDX-License-Identifier: MIT
// Clients: making, holding and freeing them, the default client and its one-time
// initialisation, the clock, the end of a broken link and the status calls.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "internal.h"

// The default client: in static storage, so that making it cannot fail, and all zero at load
// (constant-initialised: nothing runs when the library is loaded). The library's one mutable
// global, besides its one-time initialisation and the allocation hook.
static kiv_client g_default{};
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

static void init_once() {
    client_init(&g_default);
    pthread_mutex_init(&g_default.clients_lock, nullptr);
    pthread_mutex_init(&g_default.jl_lock, nullptr);
    fork_handler_register();
}

void once() { pthread_once(&g_once, init_once); }

kiv_client *default_client() {
    once();
    return &g_default;
}

static constexpr uint32_t NO_MARK = UINT32_MAX;

void client_init(kiv_client *c) {
    pthread_mutex_init(&c->lock, nullptr);
    pthread_mutex_init(&c->control_lock, nullptr);
    pthread_mutex_init(&c->topics_lock, nullptr);
    pthread_mutex_init(&c->sub_order_lock, nullptr);
    pthread_mutex_init(&c->event_make_lock, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&c->link_cond, &ca);
    pthread_condattr_destroy(&ca);
    // Adaptive: held for one update at a time by fetches and by the consumer, it is contended
    // at high message rates, and a short spin is cheaper than a futex wait.
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&c->registry_lock, &ma);
    pthread_mutexattr_destroy(&ma);
    // Writers first: a stream of lookups by many fetching threads must not hold off a
    // registration.
    pthread_rwlockattr_t ra;
    pthread_rwlockattr_init(&ra);
    pthread_rwlockattr_setkind_np(&ra, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    for (kiv_shard_t &s : c->shards) pthread_rwlock_init(&s.table_lock, &ra);
    pthread_rwlockattr_destroy(&ra);

    record_defaults_locked(c); // nobody else can look yet
    c->topic_count = 0;
    c->registry = nullptr;
    c->registry_count = 0;
    c->registry_cap = 0;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    uint64_t h = static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(t.tv_sec) << 30) ^
                 reinterpret_cast<uintptr_t>(c);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    c->hash_seed = h | 1;
    c->marks = nullptr;
    c->mark_index = nullptr;
    c->mark_oldest = c->mark_newest = c->mark_free = NO_MARK;
    c->mark_count = 0;
    c->watched = nullptr;
    c->wake_chain = nullptr;
    c->torn_down_bytes = 0;
    for (kiv_shard_t &s : c->shards) {
        s.released = nullptr;
        s.released_count = 0;
    }
    c->event_fd = -1;
    c->event_pending = false;
    c->read_failure = "read error";
    c->read_failure_text[0] = '\0';
    c->rx_large_ms = 0;
    c->err_window = {};
    new (&c->stats) kiv_counters_t{};
    c->refs = 1; // the handle's
    c->list_prev = c->list_next = nullptr;
    c->send_stack = nullptr;
    c->send_writing = false;
    c->send_handoff = nullptr;
    c->fetch_spin_us = 0;
    c->send_fail_hook = nullptr;
    c->before_connect_wait_hook = nullptr;
    c->fetch_pause_hook = nullptr;
    c->tid = pthread_t{};
    c->consumer_running = 0;
    c->consumer_wake_fd = -1;
}

void record_defaults_locked(kiv_client *c) {
    c->fd = -1;
    c->retired_fd = -1;
    memset(c->host, 0, sizeof c->host);
    c->port = 0;
    c->state = KIV_CL_DISCONNECTED;
    c->connected = 0;
    c->host_connected = 0;
    c->no_reconnect = 0;
    c->outage_start_ms = 0;
    c->max_reconnect_ms = 7200000;
    c->last_attempt_ms = 0;
    c->backoff_idx = 0;
    c->last_ping_ms = 0;
    c->last_pong_ms = 0;
    c->stop_requested = 0;
    c->has_target = 0;
    snprintf(c->link_error, sizeof c->link_error, "not connected");
}

// The default client is never freed, so its holds count nothing: skipping them spares every
// fetch on it two writes to one word that all fetching threads share.
void client_hold(kiv_client *c) {
    if (c != &g_default) c->refs.fetch_add(1, std::memory_order_relaxed);
}

void client_release(kiv_client *c) {
    // acq_rel: the last holder must see everything the others did before it frees.
    if (c == &g_default || c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    pthread_cond_destroy(&c->link_cond);
    pthread_mutex_destroy(&c->lock);
    pthread_mutex_destroy(&c->control_lock);
    pthread_mutex_destroy(&c->topics_lock);
    pthread_mutex_destroy(&c->sub_order_lock);
    pthread_mutex_destroy(&c->event_make_lock);
    pthread_mutex_destroy(&c->registry_lock);
    for (kiv_shard_t &s : c->shards) pthread_rwlock_destroy(&s.table_lock);
    c->~kiv_client();
    kiv_unmap(c, sizeof(kiv_client));
}

bool client_ok(const kiv_client *c, bool say) {
    if (c != nullptr) return true;
    if (say) KIV_LOG("No client given (null handle).\n");
    return false;
}

uint64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// A stop stored without request_stop (a plain write of the flag) is still seen this often.
static constexpr uint64_t SLEEP_RECHECK_MS = 250;

struct timespec monotonic_in(uint64_t ms) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000u);
    ts.tv_nsec += static_cast<long>((ms % 1000u) * 1000000u);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

void sleep_ms_locked(kiv_client *c, uint64_t ms) {
    if (ms == 0 || c->stop_requested) return;
    struct timespec until = monotonic_in(ms < SLEEP_RECHECK_MS ? ms : SLEEP_RECHECK_MS);
    pthread_cond_timedwait(&c->link_cond, &c->lock, &until);
}

void sleep_ms(kiv_client *c, uint64_t ms) {
    uint64_t end = now_ms() + ms;
    pthread_mutex_lock(&c->lock);
    for (uint64_t now = now_ms(); now < end && !c->stop_requested; now = now_ms())
        sleep_ms_locked(c, end - now);
    pthread_mutex_unlock(&c->lock);
}

void request_stop(kiv_client *c) {
    // Set before the lock is taken: a writer holding the link lock looks at the flag while it
    // waits for room, and lets go of the lock for it.
    c->stop_requested = 1;
    pthread_mutex_lock(&c->lock);
    pthread_cond_broadcast(&c->link_cond);
    pthread_mutex_unlock(&c->lock);
    if (c->consumer_wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(c->consumer_wake_fd, &one, sizeof one);
        (void)n;
    }
}

void set_link_error_locked(kiv_client *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c->link_error, sizeof c->link_error, fmt, ap);
    va_end(ap);
}

const char *error_text(int err) {
    // strerrordesc_np needs no buffer and is safe on any thread; it is null for unknown numbers.
    const char *text = strerrordesc_np(err);
    return text != nullptr ? text : "unknown error";
}

void retire_link_fd_locked(kiv_client *c) {
    if (c->fd < 0) return;
    // The consumer thread may be polling or reading this very number without the lock. Shutting
    // it down wakes that poll (hang-up) and makes reads return 0, while the number stays taken
    // until the consumer closes it. At most one socket is ever retired: a new link is published
    // only by the consumer, after it has closed the previous one at the head of its pass.
    shutdown(c->fd, SHUT_RDWR);
    c->retired_fd = c->fd;
    c->fd = -1;
}

void close_retired_fd_locked(kiv_client *c) {
    if (c->retired_fd >= 0) {
        close(c->retired_fd);
        c->retired_fd = -1;
    }
}

void end_link_for_stop_locked(kiv_client *c) {
    retire_link_fd_locked(c);
    if (!c->connected) return;
    c->connected = 0;
    // The phrase follows the link: a stop leaves no "connected" behind. Nothing else changes,
    // so a restart reconnects as the backoff allows (at once, mostly).
    if (c->state == KIV_CL_CONNECTED) c->state = KIV_CL_DISCONNECTED;
    set_link_error_locked(c, "consumer thread stopped");
    pthread_cond_broadcast(&c->link_cond);
    event_signal(c);
}

void mark_link_lost_locked(kiv_client *c, const char *reason, const char *cause) {
    if (c->stop_requested && c->consumer_running) {
        end_link_for_stop_locked(c);
        return;
    }
    retire_link_fd_locked(c);
    if (c->connected) {
        c->connected = 0;
        pthread_cond_broadcast(&c->link_cond);
        event_signal(c);
        if (cause != nullptr)
            set_link_error_locked(c, "%s", cause);
        else
            set_link_error_locked(c, "link lost: %s", reason);
        KIV_LOG("Link lost: %s\n", reason);
        stat_add(c->stats.links_lost);
        if (c->outage_start_ms == 0) c->outage_start_ms = now_ms();
        c->state = c->no_reconnect ? KIV_CL_DISCONNECTED : KIV_CL_RECONNECTING;
        c->backoff_idx = 0;
    }
    // Otherwise the link was already lost or reset a moment before: report a failure seen by two
    // threads once, and time the outage from the first report.
}

void mark_link_lost(kiv_client *c, const char *reason, const char *cause) {
    pthread_mutex_lock(&c->lock);
    mark_link_lost_locked(c, reason, cause);
    pthread_mutex_unlock(&c->lock);
}

extern "C" {

// ---- Making and freeing clients ----------------------------------------------------------------

KIV_API kiv_client_t *kiv_client_new(void) {
    kiv_client *d = default_client();
    static_assert(alignof(kiv_client) <= 4096, "a page is aligned enough");
    void *mem = kiv_map_zeroed(sizeof(kiv_client));
    if (mem == nullptr) {
        KIV_LOG("Cannot make a client (no memory).\n");
        return nullptr;
    }
    kiv_client *c = new (mem) kiv_client{};
    client_init(c);
    pthread_mutex_lock(&d->clients_lock);
    c->list_next = d->clients;
    if (d->clients != nullptr) d->clients->list_prev = c;
    d->clients = c;
    pthread_mutex_unlock(&d->clients_lock);
    return c;
}

KIV_API void kiv_client_free(kiv_client_t *c) {
    if (c == nullptr) return;
    kiv_client *d = default_client();
    if (c == d) {
        KIV_LOG("The default client cannot be freed.\n");
        return;
    }
    pthread_mutex_lock(&c->control_lock);
    // The thread joined, the link closed, every ring and mark gone; with no consumer running, a
    // block given back from now on is freed at once.
    disconnect_locked(c);
    pthread_mutex_unlock(&c->control_lock);
    reclaim_released_msgs(c);
    event_close(c);
    // Its counts stay in the process's sums.
    pthread_mutex_lock(&d->clients_lock);
    if (c->list_prev != nullptr)
        c->list_prev->list_next = c->list_next;
    else
        d->clients = c->list_next;
    if (c->list_next != nullptr) c->list_next->list_prev = c->list_prev;
    stats_add_into(c, d->freed_stats);
    pthread_mutex_unlock(&d->clients_lock);
    client_release(c); // the handle's; a fetch still waking up, or a block out, may hold on
    // A client's receive buffer and its rings' slots are blocks the allocator keeps for reuse
    // (its record has pages of its own): a host that makes and frees many clients gets that
    // memory back from time to time. Counted as a buffer and a few rings, whatever it had.
    constexpr uint64_t CLIENT_HEAP_BYTES = KIV_RX_INITIAL + 8 * KIV_RING_SLOTS * sizeof(void *);
    d->torn_down_bytes.fetch_add(CLIENT_HEAP_BYTES, std::memory_order_relaxed);
    trim_if_much_freed(d);
}

KIV_API kiv_client_t *kiv_default_client(void) { return default_client(); }

// ---- Status ------------------------------------------------------------------------------------

KIV_API int kiv_client_is_connected(kiv_client_t *c) {
    return c != nullptr && c->connected ? 1 : 0;
}

KIV_API int kiv_client_is_host_connected(kiv_client_t *c) {
    return c != nullptr && c->host_connected ? 1 : 0;
}

KIV_API const char *kiv_client_status_str(kiv_client_t *c) {
    if (c == nullptr) return "unknown";
    switch (c->state.load()) {
    case KIV_CL_DISCONNECTED:
        // Reached with reconnection allowed also when a stop closed the link of an accepted URL.
        return c->no_reconnect || c->has_target ? "disconnected" : "idle";
    case KIV_CL_CONNECTING:
        return "connecting";
    case KIV_CL_CONNECTED:
        return c->host_connected ? "connected (host up)" : "connected (host down)";
    case KIV_CL_RECONNECTING:
        return "reconnecting";
    case KIV_CL_GAVE_UP:
        return "reconnect timed out";
    default:
        return "unknown";
    }
}

KIV_API kiv_status_t kiv_client_set_max_reconnect_duration(kiv_client_t *c, int seconds) {
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (seconds < 0) return KIV_INVALID_ARGUMENT;
    c->max_reconnect_ms = static_cast<uint64_t>(seconds) * 1000u;
    return KIV_OK;
}

KIV_API size_t kiv_client_link_error(kiv_client_t *c, char *buf, size_t cap) {
    if (c == nullptr) {
        if (buf != nullptr && cap > 0) buf[0] = '\0';
        return 0;
    }
    pthread_mutex_lock(&c->lock);
    const char *text = c->connected ? "" : c->link_error;
    size_t len = strlen(text);
    if (buf != nullptr && cap > 0) {
        size_t n = len < cap - 1 ? len : cap - 1;
        memcpy(buf, text, n);
        buf[n] = '\0';
    }
    pthread_mutex_unlock(&c->lock);
    return len;
}

KIV_API int kiv_is_connected(void) { return kiv_client_is_connected(default_client()); }

KIV_API int kiv_is_host_connected(void) { return kiv_client_is_host_connected(default_client()); }

KIV_API const char *kiv_status_str(void) { return kiv_client_status_str(default_client()); }

KIV_API kiv_status_t kiv_set_max_reconnect_duration(int seconds) {
    return kiv_client_set_max_reconnect_duration(default_client(), seconds);
}

KIV_API size_t kiv_link_error(char *buf, size_t cap) {
    return kiv_client_link_error(default_client(), buf, cap);
}

#define KIV_STR2(x) #x
#define KIV_STR(x) KIV_STR2(x)
KIV_API const char *kiv_version(void) {
    return KIV_STR(KIV_VERSION_MAJOR) "." KIV_STR(KIV_VERSION_MINOR) "." KIV_STR(KIV_VERSION_PATCH);
}

} // extern "C"

// A thread's shard never changes, so what it locked in one it unlocks in the same.
unsigned thread_shard() {
    static std::atomic<unsigned> next{0};
    static thread_local unsigned shard = next.fetch_add(1, std::memory_order_relaxed) % KIV_SHARDS;
    return shard;
}

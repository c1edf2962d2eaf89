// The client record, its one-time initialisation, the clock, the end of a broken link and the
// status calls.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

// All zero at load (constant-initialised: nothing runs when the library is loaded).
kiv_client_t g_client{};
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

static void init_once() {
    pthread_mutex_init(&g_client.lock, nullptr);
    pthread_mutex_init(&g_client.topics_lock, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&g_client.link_cond, &ca);
    pthread_condattr_destroy(&ca);
    record_defaults_locked(); // nobody else can look yet
    fork_handler_register();
}

void record_defaults_locked() {
    g_client.fd = -1;
    g_client.retired_fd = -1;
    memset(g_client.host, 0, sizeof g_client.host);
    g_client.port = 0;
    g_client.state = KIV_CL_DISCONNECTED;
    g_client.connected = 0;
    g_client.host_connected = 0;
    g_client.no_reconnect = 0;
    g_client.outage_start_ms = 0;
    g_client.max_reconnect_ms = 7200000;
    g_client.last_attempt_ms = 0;
    g_client.backoff_idx = 0;
    g_client.last_ping_ms = 0;
    g_client.last_pong_ms = 0;
    g_client.stop_requested = 0;
    g_client.has_target = 0;
    snprintf(g_client.link_error, sizeof g_client.link_error, "not connected");
}

void once() { pthread_once(&g_once, init_once); }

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

void sleep_ms_locked(uint64_t ms) {
    if (ms == 0 || g_client.stop_requested) return;
    struct timespec until = monotonic_in(ms < SLEEP_RECHECK_MS ? ms : SLEEP_RECHECK_MS);
    pthread_cond_timedwait(&g_client.link_cond, &g_client.lock, &until);
}

void sleep_ms(uint64_t ms) {
    uint64_t end = now_ms() + ms;
    pthread_mutex_lock(&g_client.lock);
    for (uint64_t now = now_ms(); now < end && !g_client.stop_requested; now = now_ms())
        sleep_ms_locked(end - now);
    pthread_mutex_unlock(&g_client.lock);
}

void request_stop() {
    // Set before the lock is taken: a writer holding the link lock looks at the flag while it
    // waits for room, and lets go of the lock for it.
    g_client.stop_requested = 1;
    pthread_mutex_lock(&g_client.lock);
    pthread_cond_broadcast(&g_client.link_cond);
    pthread_mutex_unlock(&g_client.lock);
}

void set_link_error_locked(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_client.link_error, sizeof g_client.link_error, fmt, ap);
    va_end(ap);
}

const char *error_text(int err) {
    // strerrordesc_np needs no buffer and is safe on any thread; it is null for unknown numbers.
    const char *text = strerrordesc_np(err);
    return text != nullptr ? text : "unknown error";
}

void retire_link_fd_locked() {
    if (g_client.fd < 0) return;
    // The consumer thread may be polling or reading this very number without the lock. Shutting
    // it down wakes that poll (hang-up) and makes reads return 0, while the number stays taken
    // until the consumer closes it. At most one socket is ever retired: a new link is published
    // only by the consumer, after it has closed the previous one at the head of its pass.
    shutdown(g_client.fd, SHUT_RDWR);
    g_client.retired_fd = g_client.fd;
    g_client.fd = -1;
}

void close_retired_fd_locked() {
    if (g_client.retired_fd >= 0) {
        close(g_client.retired_fd);
        g_client.retired_fd = -1;
    }
}

void end_link_for_stop_locked() {
    retire_link_fd_locked();
    if (!g_client.connected) return;
    g_client.connected = 0;
    // The phrase follows the link: a stop leaves no "connected" behind. Nothing else changes,
    // so a restart reconnects as the backoff allows (at once, mostly).
    if (g_client.state == KIV_CL_CONNECTED) g_client.state = KIV_CL_DISCONNECTED;
    set_link_error_locked("consumer thread stopped");
    pthread_cond_broadcast(&g_client.link_cond);
    event_signal();
}

void mark_link_lost_locked(const char *reason, const char *cause) {
    if (g_client.stop_requested && g_client.consumer_running) {
        end_link_for_stop_locked();
        return;
    }
    retire_link_fd_locked();
    if (g_client.connected) {
        g_client.connected = 0;
        pthread_cond_broadcast(&g_client.link_cond);
        event_signal();
        if (cause != nullptr)
            set_link_error_locked("%s", cause);
        else
            set_link_error_locked("link lost: %s", reason);
        KIV_LOG("Link lost: %s\n", reason);
        stat_add(g_stats.links_lost);
        if (g_client.outage_start_ms == 0) g_client.outage_start_ms = now_ms();
        g_client.state = g_client.no_reconnect ? KIV_CL_DISCONNECTED : KIV_CL_RECONNECTING;
        g_client.backoff_idx = 0;
    }
    // Otherwise the link was already lost or reset a moment before: report a failure seen by two
    // threads once, and time the outage from the first report.
}

void mark_link_lost(const char *reason, const char *cause) {
    pthread_mutex_lock(&g_client.lock);
    mark_link_lost_locked(reason, cause);
    pthread_mutex_unlock(&g_client.lock);
}

extern "C" {

KIV_API int kiv_is_connected(void) { return g_client.connected ? 1 : 0; }

KIV_API int kiv_is_host_connected(void) { return g_client.host_connected ? 1 : 0; }

KIV_API const char *kiv_status_str(void) {
    once();
    switch (g_client.state.load()) {
    case KIV_CL_DISCONNECTED:
        // Reached with reconnection allowed also when a stop closed the link of an accepted URL.
        return g_client.no_reconnect || g_client.has_target ? "disconnected" : "idle";
    case KIV_CL_CONNECTING:
        return "connecting";
    case KIV_CL_CONNECTED:
        return g_client.host_connected ? "connected (host up)" : "connected (host down)";
    case KIV_CL_RECONNECTING:
        return "reconnecting";
    case KIV_CL_GAVE_UP:
        return "reconnect timed out";
    default:
        return "unknown";
    }
}

KIV_API kiv_status_t kiv_set_max_reconnect_duration(int seconds) {
    once();
    if (seconds < 0) return KIV_INVALID_ARGUMENT;
    g_client.max_reconnect_ms = static_cast<uint64_t>(seconds) * 1000u;
    return KIV_OK;
}

KIV_API size_t kiv_link_error(char *buf, size_t cap) {
    once();
    pthread_mutex_lock(&g_client.lock);
    const char *text = g_client.connected ? "" : g_client.link_error;
    size_t len = strlen(text);
    if (buf != nullptr && cap > 0) {
        size_t n = len < cap - 1 ? len : cap - 1;
        memcpy(buf, text, n);
        buf[n] = '\0';
    }
    pthread_mutex_unlock(&g_client.lock);
    return len;
}

#define KIV_STR2(x) #x
#define KIV_STR(x) KIV_STR2(x)
KIV_API const char *kiv_version(void) {
    return KIV_STR(KIV_VERSION_MAJOR) "." KIV_STR(KIV_VERSION_MINOR) "." KIV_STR(KIV_VERSION_PATCH);
}

} // extern "C"

// SPDX-License-Identifier: MIT
// The link's record: its defaults, its states and the end of a broken link, the sleeps on its
// condition, and the status calls.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "client.h"

void link_init(link_t *l) {
    pthread_mutex_init(&l->lock, nullptr);
    pthread_mutex_init(&l->control_lock, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&l->cond, &ca);
    pthread_condattr_destroy(&ca);
    link_defaults_locked(l); // nobody else can look yet
    l->target_gen = 0;
    l->tid = pthread_t{};
    l->consumer_running = 0;
    l->consumer_wake_fd = -1;
    receive_state_init(&l->rx);
    tls_init(&l->tls);
}

void link_destroy(link_t *l) {
    tls_destroy(&l->tls);
    pthread_cond_destroy(&l->cond);
    pthread_mutex_destroy(&l->lock);
    pthread_mutex_destroy(&l->control_lock);
}

void link_defaults_locked(link_t *l) {
    l->fd = -1;
    l->session = nullptr;
    l->retired_fd = -1;
    l->retired_session = nullptr;
    l->targets = url_list_t{};
    l->current = 0;
    l->round_left = 0;
    l->current_linked = 0;
    l->state = KIV_CL_DISCONNECTED;
    l->connected = 0;
    l->ready = 0;
    l->host_connected = 0;
    l->no_reconnect = 0;
    l->outage_start_ms = 0;
    l->max_reconnect_ms = 7200000;
    l->last_attempt_ms = 0;
    l->backoff_idx = 0;
    l->last_ping_ms = 0;
    l->last_pong_ms = 0;
    l->stop_requested = 0;
    l->has_target = 0;
    snprintf(l->error, sizeof l->error, "not connected");
}

void link_close_inherited(link_t *l) {
    // Closed, never shut down: a shutdown acts on the connection itself, which the parent still
    // uses, while close only lets go of the child's reference to it.
    if (l->fd >= 0) close(l->fd);
    if (l->retired_fd >= 0) close(l->retired_fd);
    if (l->consumer_wake_fd >= 0) close(l->consumer_wake_fd);
    l->fd = l->retired_fd = l->consumer_wake_fd = -1;
    // The TLS sessions are forgotten, never freed: another thread of the parent may have been
    // inside one when the process was copied.
    l->session = l->retired_session = l->rx.session = nullptr;
}

// A stop stored without request_stop (a plain write of the flag) is still seen this often.
static constexpr uint64_t SLEEP_RECHECK_MS = 250;

void sleep_ms_locked(kiv_client *c, uint64_t ms) {
    if (ms == 0 || c->link.stop_requested) return;
    struct timespec until = monotonic_in(ms < SLEEP_RECHECK_MS ? ms : SLEEP_RECHECK_MS);
    pthread_cond_timedwait(&c->link.cond, &c->link.lock, &until);
}

void sleep_ms(kiv_client *c, uint64_t ms) {
    uint64_t end = now_ms() + ms;
    pthread_mutex_lock(&c->link.lock);
    for (uint64_t now = now_ms(); now < end && !c->link.stop_requested; now = now_ms())
        sleep_ms_locked(c, end - now);
    pthread_mutex_unlock(&c->link.lock);
}

void request_stop(kiv_client *c) {
    link_t &l = c->link;
    // Set before the lock is taken: a writer holding the link lock looks at the flag while it
    // waits for room, and lets go of the lock for it.
    l.stop_requested = 1;
    pthread_mutex_lock(&l.lock);
    pthread_cond_broadcast(&l.cond);
    pthread_mutex_unlock(&l.lock);
    if (l.consumer_wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(l.consumer_wake_fd, &one, sizeof one);
        (void)n;
    }
}

void set_link_error_locked(kiv_client *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c->link.error, sizeof c->link.error, fmt, ap);
    va_end(ap);
}

void retire_link_fd_locked(kiv_client *c) {
    link_t &l = c->link;
    if (l.fd < 0) return;
    // The consumer thread may be polling or reading this very number without the lock. Shutting
    // it down wakes that poll (hang-up) and makes reads return 0, while the number stays taken
    // until the consumer closes it. At most one socket is ever retired: a new link is published
    // only by the consumer, after it has closed the previous one at the head of its pass.
    shutdown(l.fd, SHUT_RDWR);
    l.retired_fd = l.fd;
    l.retired_session = l.session; // the consumer may be reading through it: freed with the fd
    l.fd = -1;
    l.session = nullptr;
}

void close_retired_fd_locked(kiv_client *c) {
    if (c->link.retired_fd >= 0) {
        // Shut down already: no close alert could go out.
        close_link_socket(c, c->link.retired_fd, c->link.retired_session, false);
        c->link.retired_fd = -1;
        c->link.retired_session = nullptr;
    }
}

void end_link_for_stop_locked(kiv_client *c) {
    link_t &l = c->link;
    retire_link_fd_locked(c);
    // What was copied in while the stop ran (it wrote the buffer first) goes with the link.
    sb_drop_locked(c);
    l.ready = 0;
    if (!l.connected) return;
    l.connected = 0;
    l.current_linked = 0; // a restart links to the same entry again: it did not fail
    // The phrase follows the link: a stop leaves no "connected" behind. Nothing else changes,
    // so a restart reconnects as the backoff allows (at once, mostly).
    if (l.state == KIV_CL_CONNECTED) l.state = KIV_CL_DISCONNECTED;
    set_link_error_locked(c, "consumer thread stopped");
    pthread_cond_broadcast(&l.cond);
    event_signal(c);
}

void mark_link_lost_locked(kiv_client *c, const char *reason, const char *cause) {
    link_t &l = c->link;
    if (l.stop_requested && l.consumer_running) {
        end_link_for_stop_locked(c);
        return;
    }
    retire_link_fd_locked(c);
    l.ready = 0;
    if (l.connected) {
        l.connected = 0;
        pthread_cond_broadcast(&l.cond);
        event_signal(c);
        if (cause != nullptr)
            set_link_error_locked(c, "%s", cause);
        else
            set_link_error_locked(c, "link lost: %s", reason);
        KIV_LOG("Link lost: %s\n", reason); // held back until the caller lets go (LogDefer)
        stat_add(c->counters.links_lost);
        if (uint64_t unsent = sb_drop_locked(c))
            KIV_LOG("Link lost with %llu buffered messages unsent\n",
                    static_cast<unsigned long long>(unsent));
        if (l.outage_start_ms == 0) l.outage_start_ms = now_ms();
        l.state = l.no_reconnect ? KIV_CL_DISCONNECTED : KIV_CL_RECONNECTING;
        l.backoff_idx = 0;
    }
    // Otherwise the link was already lost or reset a moment before: report a failure seen by two
    // threads once, and time the outage from the first report.
}

void mark_link_lost(kiv_client *c, const char *reason, const char *cause) {
    LogDefer defer; // "Link lost" reaches the host after the lock is let go
    pthread_mutex_lock(&c->link.lock);
    mark_link_lost_locked(c, reason, cause);
    pthread_mutex_unlock(&c->link.lock);
}

void aim_at_entry_locked(kiv_client *c, int i) {
    c->link.current = i;
    c->link.current_linked = 0;
}

void aim_at_next_entry_locked(kiv_client *c) {
    int n = c->link.targets.count;
    if (n > 0) aim_at_entry_locked(c, (c->link.current + 1) % n);
}

void link_announce_ready(kiv_client *c) {
    link_t &l = c->link;
    pthread_mutex_lock(&l.lock);
    // Only the link that is up now: one lost during the re-send has its own next handshake.
    if (l.connected && l.fd >= 0) l.ready = 1;
    pthread_cond_broadcast(&l.cond);
    pthread_mutex_unlock(&l.lock);
    event_signal(c);
}

extern "C" {

KIV_API int kiv_client_is_connected(kiv_client_t *c) {
    call_begin();
    return c != nullptr && c->link.connected ? 1 : 0;
}

KIV_API int kiv_client_is_host_connected(kiv_client_t *c) {
    call_begin();
    return c != nullptr && c->link.host_connected ? 1 : 0;
}

KIV_API const char *kiv_client_status_str(kiv_client_t *c) {
    call_begin();
    if (c == nullptr) return "unknown";
    const link_t &l = c->link;
    switch (l.state.load()) {
    case KIV_CL_DISCONNECTED:
        // Reached with reconnection allowed also when a stop closed the link of an accepted URL.
        return l.no_reconnect || l.has_target ? "disconnected" : "idle";
    case KIV_CL_CONNECTING:
        return "connecting";
    case KIV_CL_CONNECTED:
        return l.host_connected ? "connected (host up)" : "connected (host down)";
    case KIV_CL_RECONNECTING:
        return "reconnecting";
    case KIV_CL_GAVE_UP:
        return "reconnect timed out";
    default:
        return "unknown";
    }
}

KIV_API kiv_status_t kiv_client_set_max_reconnect_duration(kiv_client_t *c, int seconds) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (seconds < 0) return KIV_INVALID_ARGUMENT;
    c->link.max_reconnect_ms = static_cast<uint64_t>(seconds) * 1000u;
    return KIV_OK;
}

// Copies text into buf as the text queries do (cut to fit, NUL-terminated when cap > 0) and
// returns its full length.
static size_t copy_out(const char *text, char *buf, size_t cap) {
    size_t len = strlen(text);
    if (buf != nullptr && cap > 0) {
        size_t n = len < cap - 1 ? len : cap - 1;
        memcpy(buf, text, n);
        buf[n] = '\0';
    }
    return len;
}

KIV_API size_t kiv_client_link_error(kiv_client_t *c, char *buf, size_t cap) {
    call_begin();
    if (c == nullptr) return copy_out("", buf, cap);
    pthread_mutex_lock(&c->link.lock);
    size_t len = copy_out(c->link.connected ? "" : c->link.error, buf, cap);
    pthread_mutex_unlock(&c->link.lock);
    return len;
}

KIV_API size_t kiv_client_link_url(kiv_client_t *c, char *buf, size_t cap) {
    call_begin();
    if (c == nullptr) return copy_out("", buf, cap);
    pthread_mutex_lock(&c->link.lock);
    const link_t &l = c->link;
    bool up = l.connected && l.current >= 0 && l.current < l.targets.count;
    size_t len = copy_out(up ? l.targets.entry[l.current].given : "", buf, cap);
    pthread_mutex_unlock(&c->link.lock);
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

KIV_API size_t kiv_link_url(char *buf, size_t cap) {
    return kiv_client_link_url(default_client(), buf, cap);
}

} // extern "C"

// SPDX-License-Identifier: MIT
// The consumer thread: the only thread that makes connect attempts, reads the link, sends PINGs
// and closes link sockets.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client.h"

static constexpr uint64_t RECONNECT_BACKOFF_MS[5] = {1000, 2000, 3000, 5000, 10000};
// The longest a consumer thread sleeps on a quiet link (the keep-alive's period), so that a
// process with many idle clients costs a few wake-ups per client and keep-alive, not ten a
// second: every timed step of the link pass (the PING, the PONG deadline, the receive buffer's
// shrink, the error lines' summary) is waited for exactly, and a stop wakes the sleep through
// the thread's wake descriptor. Without one (no descriptor could be had) the thread looks every
// LINK_POLL_FALLBACK_MS instead.
static constexpr uint64_t LINK_IDLE_MAX_MS = 5000;
static constexpr int LINK_POLL_FALLBACK_MS = 100;
static constexpr uint64_t PING_AFTER_MS = 4999;   // PING once more than this has passed
static constexpr uint64_t PONG_TIMEOUT_MS = 14999; // drop once more than this has passed
static constexpr unsigned long long PONG_TIMEOUT_S = 15;

// What one supervisor step decided, under the link lock.
enum class Step { Idle, GaveUp, Wait, Attempt };

// Decides the step and, for an attempt, stamps it, all in one hold of the link lock: a
// kiv_connect reset (which takes the lock) then lands either wholly before the step, which sees
// the reset's "connecting" and its fresh last_attempt_ms, or wholly after it, never between the
// backoff test and the writes. *wait_ms is how long the step may sleep before the next look.
//
// Attempts go in rounds: one attempt at each entry of the URL list in turn, with no wait
// between them, so that a dead entry costs only its own attempt. The backoff is a pause between
// rounds, counted from the start of the last one, and steps after every round that linked
// nowhere; with one entry, a round is one attempt.
static Step supervisor_step_locked(kiv_client *c, uint64_t *wait_ms) {
    if (c->link.no_reconnect) {
        *wait_ms = 100;
        return Step::Idle;
    }
    uint64_t now = now_ms();
    uint64_t start = c->link.outage_start_ms;
    if (start != 0 && now >= start && now - start > c->link.max_reconnect_ms &&
        !c->link.connected) {
        c->link.outage_start_ms = 0;
        c->link.state = KIV_CL_GAVE_UP;
        *wait_ms = 200;
        return Step::GaveUp;
    }
    if (c->link.current_linked) aim_at_next_entry_locked(c); // after a loss: the next entry
    if (c->link.round_left > 0) {
        if (c->link.state != KIV_CL_GAVE_UP) c->link.state = KIV_CL_RECONNECTING;
        return Step::Attempt;
    }
    int idx = c->link.backoff_idx;
    uint64_t backoff = RECONNECT_BACKOFF_MS[idx < 4 ? (idx < 0 ? 0 : idx) : 4];
    uint64_t last = c->link.last_attempt_ms;
    if (now < last || now - last < backoff) {
        // Sleep until the step is due (one millisecond more: both stamps are cut to whole
        // milliseconds, and a step must never begin early), or just past the outage's deadline
        // when that comes first; capped, since kiv_set_max_reconnect_duration moves the deadline
        // without a wake-up. A reset or a stop wakes the sleep at once. A stamp ahead of `now`
        // (a reset made after `now` was read) counts as no time elapsed.
        uint64_t wait = (now < last ? backoff : backoff - (now - last)) + 1;
        if (start != 0 && now >= start) {
            uint64_t max = c->link.max_reconnect_ms;
            uint64_t to_deadline = now - start > max ? 0 : max - (now - start) + 1;
            if (to_deadline < wait) wait = to_deadline;
        }
        *wait_ms = wait == 0 ? 1 : (wait > 1000 ? 1000 : wait);
        return Step::Wait;
    }
    c->link.last_attempt_ms = now;
    if (idx < 4) c->link.backoff_idx = idx + 1;
    int entries = c->link.targets.count;
    c->link.round_left = entries > 0 ? entries : 1;
    // The reset's text promised this attempt; from here until the attempt ends, the link is
    // simply not up yet. Set with the state, so that kiv_link_error never shows the promise
    // once the attempt has begun.
    if (c->link.state == KIV_CL_CONNECTING) set_link_error_locked(c, "not connected yet");
    if (c->link.state != KIV_CL_GAVE_UP) c->link.state = KIV_CL_RECONNECTING;
    return Step::Attempt;
}

static void supervisor_pass(kiv_client *c, uint8_t **rx, size_t *rxcap, size_t *rxlen) {
    uint64_t wait_ms = 0;
    pthread_mutex_lock(&c->link.lock);
    Step step = supervisor_step_locked(c, &wait_ms);
    if (step == Step::Wait || step == Step::Idle) sleep_ms_locked(c, wait_ms);
    uint64_t gen = c->link.target_gen;
    pthread_mutex_unlock(&c->link.lock);
    if (step == Step::GaveUp) {
        KIV_LOG("Reconnect deadline exceeded; giving up.\n");
        sleep_ms(c, wait_ms);
    }
    if (step != Step::Attempt) return;
    // Bytes of an earlier link are never parsed as part of the next, and a buffer that a large
    // frame of the old link enlarged is not kept for the new one.
    *rxlen = 0;
    rx_trim(c, rx, rxcap, 0, true);
    int rc = do_connect_attempt(c, *rx, rxlen);
    if (rc != 0) {
        pthread_mutex_lock(&c->link.lock);
        // The round moves on to the next entry, unless a connect call named new targets
        // meanwhile: their first round starts from their first entry.
        if (c->link.target_gen == gen) {
            if (c->link.round_left > 0) c->link.round_left--;
            aim_at_next_entry_locked(c);
        }
        pthread_mutex_unlock(&c->link.lock);
    } else {
        c->link.backoff_idx = 0;
        if (void (*hook)() = c->hooks.before_resub.load(std::memory_order_relaxed)) hook();
        resub_topics(c);
        // What the broker sent in the same segment as its SUBACK.
        if (*rxlen > 0 && dispatch_held(c, *rx, rxlen) != 0)
            mark_link_lost(c, "read error", c->link.rx.read_failure);
        // Only now, with the subscriptions sent again, does a connect call hear of the link and
        // the readiness descriptor become readable for it: a kiv_connect that returns and
        // publishes or subscribes at once would otherwise race the re-send (a publication to a
        // subscribed queue could reach the broker before its SUB, and a SUB would go twice).
        link_announce_ready(c);
    }
}

// Milliseconds from now until `at`, 0 once it is due.
static uint64_t until(uint64_t at, uint64_t now) { return at > now ? at - now : 0; }

// How long the link pass may sleep before its next timed step.
static int link_sleep_ms(const kiv_client *c, size_t rxcap) {
    if (c->link.consumer_wake_fd < 0) return LINK_POLL_FALLBACK_MS;
    uint64_t now = now_ms();
    uint64_t ms = LINK_IDLE_MAX_MS;
    uint64_t ping = until(c->link.last_ping_ms + PING_AFTER_MS + 1, now);
    uint64_t pong = until(c->link.last_pong_ms + PONG_TIMEOUT_MS + 1, now);
    if (ping < ms) ms = ping;
    if (pong < ms) ms = pong;
    if (rxcap > KIV_RX_INITIAL) {
        uint64_t shrink = until(c->link.rx.large_ms + RX_SHRINK_AFTER_MS, now);
        if (shrink < ms) ms = shrink;
    }
    if (c->link.rx.err_window.open) {
        uint64_t summary = until(c->link.rx.err_window.start_ms + BROKER_ERR_WINDOW_MS, now);
        if (summary < ms) ms = summary;
    }
    return static_cast<int>(ms);
}

// How long the link pass sleeps: until its next timed step, or until the send buffer's round is
// due, to the microsecond (the thread's timer slack is set to none for it).
static struct timespec link_sleep(kiv_client *c, size_t rxcap) {
    uint64_t ns = static_cast<uint64_t>(link_sleep_ms(c, rxcap)) * 1000000u;
    uint64_t due = sb_going_to_sleep(c);
    if (due < ns) ns = due;
    return {static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
}

static void clear_eventfd(int fd) {
    uint64_t v;
    ssize_t n = read(fd, &v, sizeof v); // cleared; the loop looks at why
    (void)n;
}

static void link_pass(kiv_client *c, int fd, uint8_t **rx, size_t *rxcap, size_t *rxlen) {
    // The link, the thread's wake descriptor (a stop) and the send buffer's (a round asked for).
    struct pollfd pfd[3] = {{fd, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t n = 1;
    if (c->link.consumer_wake_fd >= 0) pfd[n++].fd = c->link.consumer_wake_fd;
    int sb_fd = c->writer.buffer.wake_fd.load(std::memory_order_acquire);
    if (sb_fd >= 0) pfd[n++].fd = sb_fd;
    // Bytes a TLS session holds already do not make the socket readable: read them at once.
    const bool held = stream_pending(c, c->link.rx.session);
    struct timespec sleep = held ? timespec{0, 0} : link_sleep(c, *rxcap);
    int pr = ppoll(pfd, n, &sleep, nullptr);
    sb_awake(c);
    if (pr < 0) {
        if (errno != EINTR) mark_link_lost(c, "poll error");
        return;
    }
    for (nfds_t i = 1; pr > 0 && i < n; i++)
        if (pfd[i].revents & POLLIN) clear_eventfd(pfd[i].fd);
    // The send buffer's round, once due: its frames go before what the broker sent is read.
    if (sb_round_due(c, now_ns())) writer_round(c);
    if (held) pfd[0].revents |= POLLIN;
    if (pfd[0].revents != 0) {
        if ((pfd[0].revents & (POLLERR | POLLHUP)) && !held) {
            // Input that may be waiting as well is not read.
            int err = 0;
            socklen_t elen = sizeof err;
            char cause[96];
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err != 0)
                snprintf(cause, sizeof cause, "link lost: %s", error_text(err));
            else
                snprintf(cause, sizeof cause, "broker closed the connection");
            mark_link_lost(c, "peer closed", cause);
            return;
        }
        if ((pfd[0].revents & POLLIN) && read_frames(c, fd, rx, rxcap, rxlen) < 0) {
            mark_link_lost(c, "read error", c->link.rx.read_failure);
            return;
        }
    }
    rx_trim(c, rx, rxcap, *rxlen);
    uint64_t now = now_ms();
    broker_errors_tick(c, now);
    if (now - c->link.last_ping_ms > PING_AFTER_MS) {
        c->link.last_ping_ms = now;
        kiv_frame_t ping = {};
        ping.type = KIV_T_PING;
        if (send_frame_nolock(c, &ping) != 0) return;
        stat_add_consumer(c->counters.pings_sent);
    }
    if (now - c->link.last_pong_ms > PONG_TIMEOUT_MS) {
        KIV_LOG("No PONG for %llus; dropping connection.\n", PONG_TIMEOUT_S);
        mark_link_lost(c, "keep-alive timeout", "no PONG for 15s");
    }
}

void *consumer_main(void *arg) {
    kiv_client *c = static_cast<kiv_client *>(arg);
    log_mark_consumer_thread(); // its lines are no caller's (kiv_last_error)
    // Named after its client, so that a process with many clients shows which thread serves
    // which (ps, a debugger, a host that routes the thread's lines): "kiv-" and the low 44 bits
    // of the handle's address in hex, the 15 characters a thread's name may have.
    char name[16];
    snprintf(name, sizeof name, "kiv-%011llx",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(c) & 0xFFFFFFFFFFFULL));
    pthread_setname_np(pthread_self(), name);
    // Its sleeps end when they are due, not up to 50 us later (the default slack): the send
    // buffer's linger is microseconds. A sleep that nothing ends costs the same either way.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    size_t rxcap = KIV_RX_INITIAL;
    uint8_t *rx = static_cast<uint8_t *>(kiv_malloc(rxcap));
    if (rx == nullptr) return nullptr;
    size_t rxlen = 0;
    while (!c->link.stop_requested) {
        pthread_mutex_lock(&c->link.lock);
        // The previous pass is over, so this thread no longer holds the number of a socket that
        // another thread retired: closing it now cannot hit a reused descriptor.
        close_retired_fd_locked(c);
        int fd = c->link.fd;
        c->link.rx.session = c->link.session;
        pthread_mutex_unlock(&c->link.lock);
        reclaim_released_msgs(c);
        if (fd < 0) {
            // The link has ended (or never was): what its errors left out is said now, not
            // after the next link's first error.
            broker_errors_end(c);
            supervisor_pass(c, &rx, &rxcap, &rxlen);
        } else {
            link_pass(c, fd, &rx, &rxcap, &rxlen);
        }
    }
    pthread_mutex_lock(&c->link.lock);
    close_retired_fd_locked(c);
    if (c->link.fd >= 0) {
        close_link_socket(c, c->link.fd, c->link.session, true);
        c->link.fd = -1;
        c->link.session = nullptr;
    }
    c->link.rx.session = nullptr;
    end_link_for_stop_locked(c);
    pthread_mutex_unlock(&c->link.lock);
    broker_errors_end(c);
    reclaim_released_msgs(c);
    kiv_free(rx);
    return nullptr;
}

static void close_consumer_wake_fd(kiv_client *c) {
    if (c->link.consumer_wake_fd >= 0) close(c->link.consumer_wake_fd);
    c->link.consumer_wake_fd = -1;
}

int start_consumer_if_needed(kiv_client *c) {
    if (c->link.consumer_running) return 0;
    c->link.stop_requested = 0;
    // Non-blocking: a counter already set reads as ready, so a refused write loses nothing.
    c->link.consumer_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    int rc = pthread_attr_setstacksize(&attr, CONSUMER_STACK_BYTES);
    if (rc == 0) rc = pthread_create(&c->link.tid, &attr, consumer_main, c);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        close_consumer_wake_fd(c);
        return -1;
    }
    c->link.consumer_running = 1;
    return 0;
}

int stop_consumer_if_running(kiv_client *c) {
    if (c->link.consumer_running) {
        request_stop(c);
        pthread_join(c->link.tid, nullptr);
        close_consumer_wake_fd(c);
        c->link.consumer_running = 0;
        reclaim_released_msgs(c); // what fetches handed over after the thread's last look
    }
    return 0;
}

extern "C" {

KIV_API kiv_status_t kiv_client_start_consumer(kiv_client_t *c) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    pthread_mutex_lock(&c->link.control_lock);
    int rc = start_consumer_if_needed(c);
    pthread_mutex_unlock(&c->link.control_lock);
    return rc == 0 ? KIV_OK : KIV_LIB_ERROR;
}

KIV_API kiv_status_t kiv_client_stop_consumer(kiv_client_t *c) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    writer_flush_buffer(c); // the stop ends the link: what is buffered goes first
    pthread_mutex_lock(&c->link.control_lock);
    stop_consumer_if_running(c);
    pthread_mutex_unlock(&c->link.control_lock);
    return KIV_OK;
}

KIV_API kiv_status_t kiv_start_consumer(void) {
    return kiv_client_start_consumer(default_client());
}

KIV_API kiv_status_t kiv_stop_consumer(void) { return kiv_client_stop_consumer(default_client()); }

} // extern "C"

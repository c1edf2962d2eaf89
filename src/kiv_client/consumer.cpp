// The consumer thread: the only thread that makes connect attempts, reads the link, sends PINGs
// and closes link sockets.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal.h"

static constexpr uint64_t RECONNECT_BACKOFF_MS[5] = {1000, 2000, 3000, 5000, 10000};
static constexpr int LINK_POLL_MS = 100;
static constexpr uint64_t PING_AFTER_MS = 4999;   // PING once more than this has passed
static constexpr uint64_t PONG_TIMEOUT_MS = 14999; // drop once more than this has passed
static constexpr unsigned long long PONG_TIMEOUT_S = 15;

// What one supervisor step decided, under the link lock.
enum class Step { Idle, GaveUp, Wait, Attempt };

// Decides the step and, for an attempt, stamps it, all in one hold of the link lock: a
// kiv_connect reset (which takes the lock) then lands either wholly before the step, which sees
// the reset's "connecting" and its fresh last_attempt_ms, or wholly after it, never between the
// backoff test and the writes. *wait_ms is how long the step may sleep before the next look.
static Step supervisor_step_locked(uint64_t *wait_ms) {
    if (g_client.no_reconnect) {
        *wait_ms = 100;
        return Step::Idle;
    }
    uint64_t now = now_ms();
    uint64_t start = g_client.outage_start_ms;
    if (start != 0 && now >= start && now - start > g_client.max_reconnect_ms &&
        !g_client.connected) {
        g_client.outage_start_ms = 0;
        g_client.state = KIV_CL_GAVE_UP;
        *wait_ms = 200;
        return Step::GaveUp;
    }
    int idx = g_client.backoff_idx;
    uint64_t backoff = RECONNECT_BACKOFF_MS[idx < 4 ? (idx < 0 ? 0 : idx) : 4];
    uint64_t last = g_client.last_attempt_ms;
    if (now < last || now - last < backoff) {
        // Sleep until the step is due (one millisecond more: both stamps are cut to whole
        // milliseconds, and a step must never begin early), or just past the outage's deadline
        // when that comes first; capped, since kiv_set_max_reconnect_duration moves the deadline
        // without a wake-up. A reset or a stop wakes the sleep at once. A stamp ahead of `now`
        // (a reset made after `now` was read) counts as no time elapsed.
        uint64_t wait = (now < last ? backoff : backoff - (now - last)) + 1;
        if (start != 0 && now >= start) {
            uint64_t max = g_client.max_reconnect_ms;
            uint64_t to_deadline = now - start > max ? 0 : max - (now - start) + 1;
            if (to_deadline < wait) wait = to_deadline;
        }
        *wait_ms = wait == 0 ? 1 : (wait > 1000 ? 1000 : wait);
        return Step::Wait;
    }
    g_client.last_attempt_ms = now;
    if (idx < 4) g_client.backoff_idx = idx + 1;
    // The reset's text promised this attempt; from here until the attempt ends, the link is
    // simply not up yet. Set with the state, so that kiv_link_error never shows the promise
    // once the attempt has begun.
    if (g_client.state == KIV_CL_CONNECTING) set_link_error_locked("not connected yet");
    if (g_client.state != KIV_CL_GAVE_UP) g_client.state = KIV_CL_RECONNECTING;
    return Step::Attempt;
}

static void announce_link_up();

static void supervisor_pass(uint8_t **rx, size_t *rxcap, size_t *rxlen) {
    uint64_t wait_ms = 0;
    pthread_mutex_lock(&g_client.lock);
    Step step = supervisor_step_locked(&wait_ms);
    if (step == Step::Wait || step == Step::Idle) sleep_ms_locked(wait_ms);
    pthread_mutex_unlock(&g_client.lock);
    if (step == Step::GaveUp) {
        KIV_LOG("Reconnect deadline exceeded; giving up.\n");
        sleep_ms(wait_ms);
    }
    if (step != Step::Attempt) return;
    // Bytes of an earlier link are never parsed as part of the next, and a buffer that a large
    // frame of the old link enlarged is not kept for the new one.
    *rxlen = 0;
    rx_trim(rx, rxcap, 0, true);
    int rc = do_connect_attempt(*rx, rxlen);
    if (rc == 0) {
        g_client.backoff_idx = 0;
        resub_topics();
        // What the broker sent in the same segment as its SUBACK.
        if (*rxlen > 0 && dispatch_held(*rx, rxlen) != 0) mark_link_lost("read error", read_failure());
        announce_link_up();
    }
}

// Wakes the connect wait and makes the readiness descriptor readable for a new link. Only now,
// with the subscriptions sent again: a kiv_connect that returns and subscribes at once would
// otherwise race the re-send, and the broker would get that queue's SUB twice.
static void announce_link_up() {
    pthread_mutex_lock(&g_client.lock);
    pthread_cond_broadcast(&g_client.link_cond);
    pthread_mutex_unlock(&g_client.lock);
    event_signal();
}

static void link_pass(int fd, uint8_t **rx, size_t *rxcap, size_t *rxlen) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int pr = poll(&pfd, 1, LINK_POLL_MS);
    if (pr < 0) {
        if (errno != EINTR) mark_link_lost("poll error");
        return;
    }
    if (pr > 0) {
        if (pfd.revents & (POLLERR | POLLHUP)) {
            // Input that may be waiting as well is not read.
            int err = 0;
            socklen_t elen = sizeof err;
            char cause[96];
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err != 0)
                snprintf(cause, sizeof cause, "link lost: %s", error_text(err));
            else
                snprintf(cause, sizeof cause, "broker closed the connection");
            mark_link_lost("peer closed", cause);
            return;
        }
        if ((pfd.revents & POLLIN) && read_frames(fd, rx, rxcap, rxlen) < 0) {
            mark_link_lost("read error", read_failure());
            return;
        }
    }
    rx_trim(rx, rxcap, *rxlen);
    uint64_t now = now_ms();
    broker_errors_tick(now);
    if (now - g_client.last_ping_ms > PING_AFTER_MS) {
        g_client.last_ping_ms = now;
        kiv_frame_t ping = {};
        ping.type = KIV_T_PING;
        if (send_frame_nolock(&ping) != 0) return;
        stat_add_consumer(g_stats.pings_sent);
    }
    if (now - g_client.last_pong_ms > PONG_TIMEOUT_MS) {
        KIV_LOG("No PONG for %llus; dropping connection.\n", PONG_TIMEOUT_S);
        mark_link_lost("keep-alive timeout", "no PONG for 15s");
    }
}

void *consumer_main(void *) {
    size_t rxcap = KIV_RX_INITIAL;
    uint8_t *rx = static_cast<uint8_t *>(kiv_malloc(rxcap));
    if (rx == nullptr) return nullptr;
    size_t rxlen = 0;
    while (!g_client.stop_requested) {
        pthread_mutex_lock(&g_client.lock);
        // The previous pass is over, so this thread no longer holds the number of a socket that
        // another thread retired: closing it now cannot hit a reused descriptor.
        close_retired_fd_locked();
        int fd = g_client.fd;
        pthread_mutex_unlock(&g_client.lock);
        reclaim_released_msgs();
        if (fd < 0) {
            // The link has ended (or never was): what its errors left out is said now, not
            // after the next link's first error.
            broker_errors_end();
            supervisor_pass(&rx, &rxcap, &rxlen);
        } else {
            link_pass(fd, &rx, &rxcap, &rxlen);
        }
    }
    pthread_mutex_lock(&g_client.lock);
    close_retired_fd_locked();
    if (g_client.fd >= 0) {
        close(g_client.fd);
        g_client.fd = -1;
    }
    end_link_for_stop_locked();
    pthread_mutex_unlock(&g_client.lock);
    broker_errors_end();
    reclaim_released_msgs();
    kiv_free(rx);
    return nullptr;
}

int start_consumer_if_needed() {
    if (g_client.consumer_running) return 0;
    g_client.stop_requested = 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    int rc = pthread_attr_setstacksize(&attr, CONSUMER_STACK_BYTES);
    if (rc == 0) rc = pthread_create(&g_client.tid, &attr, consumer_main, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) return -1;
    g_client.consumer_running = 1;
    return 0;
}

int stop_consumer_if_running() {
    if (g_client.consumer_running) {
        request_stop();
        pthread_join(g_client.tid, nullptr);
        g_client.consumer_running = 0;
        reclaim_released_msgs(); // what fetches handed over after the thread's last look
    }
    return 0;
}

extern "C" {

KIV_API kiv_status_t kiv_start_consumer(void) {
    once();
    pthread_mutex_lock(&g_control_lock);
    int rc = start_consumer_if_needed();
    pthread_mutex_unlock(&g_control_lock);
    return rc == 0 ? KIV_OK : KIV_LIB_ERROR;
}

KIV_API kiv_status_t kiv_stop_consumer(void) {
    once();
    pthread_mutex_lock(&g_control_lock);
    stop_consumer_if_running();
    pthread_mutex_unlock(&g_control_lock);
    return KIV_OK;
}

} // extern "C"

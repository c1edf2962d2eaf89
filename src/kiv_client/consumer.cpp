// The consumer thread: the only thread that makes connect attempts, reads the link, sends PINGs
// and closes link sockets.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "internal.h"

static constexpr uint64_t RECONNECT_BACKOFF_MS[5] = {1000, 2000, 3000, 5000, 10000};
static constexpr int LINK_POLL_MS = 100;
static constexpr uint64_t PING_AFTER_MS = 4999;   // PING once more than this has passed
static constexpr uint64_t PONG_TIMEOUT_MS = 14999; // drop once more than this has passed
static constexpr unsigned long long PONG_TIMEOUT_S = 15;

// Takes the give-up in one hold of the link lock, so that a kiv_connect reset made meanwhile
// (which clears outage_start_ms) is never overwritten by a stale "gave up".
static bool give_up_if_due(uint64_t now) {
    uint64_t start = g_client.outage_start_ms;
    if (start == 0 || now < start || now - start <= g_client.max_reconnect_ms) return false;
    pthread_mutex_lock(&g_client.lock);
    bool due = g_client.outage_start_ms == start && !g_client.connected;
    if (due) {
        g_client.outage_start_ms = 0;
        g_client.state = KIV_CL_GAVE_UP;
    }
    pthread_mutex_unlock(&g_client.lock);
    if (due) KIV_LOG("Reconnect deadline exceeded; giving up.\n");
    return due;
}

static void supervisor_pass(size_t *rxlen) {
    if (g_client.no_reconnect) {
        sleep_ms(100);
        return;
    }
    uint64_t now = now_ms();
    if (give_up_if_due(now)) {
        sleep_ms(200);
        return;
    }
    int idx = g_client.backoff_idx;
    uint64_t backoff = RECONNECT_BACKOFF_MS[idx < 4 ? (idx < 0 ? 0 : idx) : 4];
    // A kiv_connect reset may stamp last_attempt_ms just after `now` was read: that counts as no
    // time elapsed, not as an eternity.
    uint64_t last = g_client.last_attempt_ms;
    if (now < last || now - last < backoff) {
        sleep_ms(50);
        return;
    }
    g_client.last_attempt_ms = now;
    if (idx < 4) g_client.backoff_idx = idx + 1;
    int32_t st = g_client.state;
    while (st != KIV_CL_GAVE_UP && !g_client.state.compare_exchange_weak(st, KIV_CL_RECONNECTING)) {
    }
    int rc = do_connect_attempt();
    *rxlen = 0; // bytes of an earlier link are never parsed as part of the next
    if (rc == 0) {
        g_client.backoff_idx = 0;
        resub_topics();
    }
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
            mark_link_lost("peer closed");
            return;
        }
        if ((pfd.revents & POLLIN) && read_frames(fd, rx, rxcap, rxlen) < 0) {
            mark_link_lost("read error");
            return;
        }
    }
    uint64_t now = now_ms();
    if (now - g_client.last_ping_ms > PING_AFTER_MS) {
        g_client.last_ping_ms = now;
        kiv_frame_t ping = {};
        ping.type = KIV_T_PING;
        if (send_frame_nolock(&ping) != 0) return;
        stat_add_consumer(g_stats.pings_sent);
    }
    if (now - g_client.last_pong_ms > PONG_TIMEOUT_MS) {
        KIV_LOG("No PONG for %llus; dropping connection.\n", PONG_TIMEOUT_S);
        mark_link_lost("keep-alive timeout");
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
        if (fd < 0)
            supervisor_pass(&rxlen);
        else
            link_pass(fd, &rx, &rxcap, &rxlen);
    }
    pthread_mutex_lock(&g_client.lock);
    close_retired_fd_locked();
    if (g_client.fd >= 0) {
        close(g_client.fd);
        g_client.fd = -1;
    }
    g_client.connected = 0;
    pthread_mutex_unlock(&g_client.lock);
    reclaim_released_msgs();
    kiv_free(rx);
    return nullptr;
}

int start_consumer_if_needed() {
    if (g_client.consumer_running) return 0;
    g_client.stop_requested = 0;
    if (pthread_create(&g_client.tid, nullptr, consumer_main, nullptr) != 0) return -1;
    g_client.consumer_running = 1;
    return 0;
}

int stop_consumer_if_running() {
    if (g_client.consumer_running) {
        g_client.stop_requested = 1;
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

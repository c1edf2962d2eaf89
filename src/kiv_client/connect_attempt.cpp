// One connect attempt: resolve, connect without blocking, tune the socket, HELLO, await SUBACK.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal.h"

static constexpr int CONNECT_WAIT_MS = 5000;
static constexpr uint64_t ANSWER_WAIT_MS = 5000;
static constexpr int ANSWER_POLL_MS = 200;
static constexpr size_t HANDSHAKE_RX = 65536; // fixed: a longer frame before the answer fails

void tcp_set_options(int fd) {
    // Results are not looked at: a setting that fails leaves the attempt going.
    int one = 1, idle = 60, intvl = 20, cnt = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

int json_bool(const void *payload, size_t len, const char *key) {
    if (payload == nullptr || len == 0) return 0;
    char pat[64];
    int n = snprintf(pat, sizeof pat, "\"%s\":", key);
    if (n < 0 || static_cast<size_t>(n) >= sizeof pat) return 0;
    size_t plen = static_cast<size_t>(n);
    // The match needs two bytes behind the pattern; only the first occurrence counts, and the
    // value must follow the colon directly.
    if (len <= plen + 1) return 0;
    const uint8_t *p = static_cast<const uint8_t *>(payload);
    for (size_t off = 0; off + plen + 1 < len; off++) {
        if (memcmp(p + off, pat, plen) == 0) return p[off + plen] == 't' ? 1 : 0;
    }
    return 0;
}

// Connects fd to addr within CONNECT_WAIT_MS. 0 or -1.
static int connect_within(int fd, const struct addrinfo *ai) {
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return -1;
    struct pollfd pfd = {fd, POLLOUT, 0};
    if (poll(&pfd, 1, CONNECT_WAIT_MS) <= 0) return -1; // time-out or error, EINTR included
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) return -1;
    return 0;
}

static int send_hello(int fd) {
    char hello[128];
    int hlen = snprintf(hello, sizeof hello, "{\"role\":\"quorl\",\"version\":1,\"client_id\":\"quorl-%d\"}",
                        static_cast<int>(getpid()));
    kiv_frame_t f = {};
    f.type = KIV_T_HELLO;
    f.topic = "";
    f.payload = reinterpret_cast<const uint8_t *>(hello);
    f.payload_len = static_cast<uint32_t>(hlen);
    if (hlen <= 0) return -1;
    // No lock: no other thread knows this socket yet.
    return send_frame_locked(fd, &f);
}

// Waits for the broker's answer to HELLO. 0 on SUBACK (host flag read into *host_up), -1 on ERR,
// a fault, or when the wait lapses. Frames of other types before the answer are skipped.
static int await_answer(int fd, int *host_up) {
    uint8_t *rx = static_cast<uint8_t *>(kiv_malloc(HANDSHAKE_RX));
    if (rx == nullptr) return -1;
    size_t rxlen = 0;
    int rc = -1;
    uint64_t deadline = now_ms() + ANSWER_WAIT_MS;
    while (now_ms() < deadline) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int pr = poll(&pfd, 1, ANSWER_POLL_MS);
        if (pr < 0) {
            if (errno == EINTR) continue;
            goto out;
        }
        if (pr == 0) continue;
        if (pfd.revents & (POLLERR | POLLHUP)) goto out;
        {
            ssize_t n = read(fd, rx + rxlen, HANDSHAKE_RX - rxlen);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                goto out;
            }
            if (n == 0) goto out; // closed by the peer, or a frame longer than the buffer
            rxlen += static_cast<size_t>(n);
            stat_add_consumer(g_stats.bytes_received, static_cast<uint64_t>(n));
        }
        while (rxlen > 0) {
            ssize_t st = kiv_frame_state(rx, rxlen);
            if (st < 0) break;
            if (st == 0) goto out; // not our protocol (a web server, say): fail silently
            kiv_frame_t f;
            if (kiv_frame_parse(rx, rxlen, &f) != static_cast<size_t>(st)) goto out;
            stat_add_consumer(g_stats.frames_received);
            if (f.type == KIV_T_SUBACK) {
                *host_up = json_bool(f.payload, f.payload_len, "host_connected");
                rc = 0; // whatever follows the SUBACK in rx is discarded with it
                goto out;
            }
            if (f.type == KIV_T_ERR) {
                int code = f.payload_len > 0 ? static_cast<int>(f.payload[0]) : -1;
                KIV_LOG("Broker rejected HELLO (err=%d)\n", code);
                goto out;
            }
            memmove(rx, rx + st, rxlen - static_cast<size_t>(st));
            rxlen -= static_cast<size_t>(st);
        }
    }
out:
    kiv_free(rx);
    return rc;
}

static int connect_and_handshake() {
    char host[256];
    int port;
    uint64_t gen;
    pthread_mutex_lock(&g_client.lock);
    memcpy(host, g_client.host, sizeof host);
    port = g_client.port;
    gen = g_client.target_gen;
    pthread_mutex_unlock(&g_client.lock);
    host[sizeof host - 1] = '\0';

    char portstr[16];
    snprintf(portstr, sizeof portstr, "%d", port);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, portstr, &hints, &res) != 0 || res == nullptr) {
        if (res != nullptr) freeaddrinfo(res);
        KIV_LOG("Cannot resolve host '%s':%d\n", host, port);
        return -1;
    }

    // Only the first address is tried.
    int fd = socket(res->ai_family, SOCK_STREAM, 0);
    if (fd < 0) {
        freeaddrinfo(res);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0 || connect_within(fd, res) != 0) {
        close(fd);
        freeaddrinfo(res);
        return -1;
    }
    freeaddrinfo(res);
    tcp_set_options(fd);

    int host_up = 0;
    if (send_hello(fd) != 0 || await_answer(fd, &host_up) != 0) {
        close(fd);
        return -1;
    }

    pthread_mutex_lock(&g_client.lock);
    if (g_client.target_gen != gen) {
        // kiv_connect named another target (or kiv_disconnect ran) while this attempt was under
        // way: this socket leads to the old target and must not become the link.
        pthread_mutex_unlock(&g_client.lock);
        close(fd);
        return -1;
    }
    // Readers without the lock poll `connected` (kiv_connect's wait among them) and then look at
    // the rest: it is set last, so whoever sees the link also sees its state and the broker's
    // word on the host.
    g_client.host_connected = host_up;
    g_client.fd = fd;
    g_client.state = KIV_CL_CONNECTED;
    g_client.connected = 1;
    g_client.outage_start_ms = 0;
    g_client.last_ping_ms = now_ms();
    g_client.last_pong_ms = now_ms();
    pthread_mutex_unlock(&g_client.lock);
    stat_add_consumer(g_stats.links_established);
    return 0;
}

int do_connect_attempt() {
    stat_add_consumer(g_stats.connect_attempts);
    int rc = connect_and_handshake();
    if (rc != 0) stat_add_consumer(g_stats.connect_failures);
    return rc;
}

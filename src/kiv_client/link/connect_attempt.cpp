// SPDX-License-Identifier: MIT
// One connect attempt: resolve, connect without blocking, tune the socket, HELLO, await SUBACK.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client.h"

static constexpr uint64_t CONNECT_WAIT_MS = 5000;
static constexpr uint64_t ANSWER_WAIT_MS = 5000;
static constexpr size_t HANDSHAKE_RX = KIV_RX_INITIAL; // a longer frame before the answer fails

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

// Records why this attempt failed, for kiv_link_error.
static void attempt_failed(kiv_client *c, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
static void attempt_failed(kiv_client *c, const char *fmt, ...) {
    char text[sizeof c->link.error];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    pthread_mutex_lock(&c->link.lock);
    set_link_error_locked(c, "%s", text);
    pthread_mutex_unlock(&c->link.lock);
}

// Connects fd to addr within CONNECT_WAIT_MS. 0 or -1 (the cause recorded, unless stopped).
static int connect_within(kiv_client *c, int fd, const struct addrinfo *ai, const char *host,
                          int port) {
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) {
        attempt_failed(c, "connect to %s:%d failed: %s", host, port, error_text(errno));
        return -1;
    }
    short revents = 0;
    bool stopped = false;
    int pr = poll_until(c, fd, POLLOUT, now_ms() + CONNECT_WAIT_MS, &revents, &stopped, false);
    if (pr == 0) {
        if (!stopped) attempt_failed(c, "connect to %s:%d timed out", host, port);
        return -1;
    }
    if (pr < 0) {
        attempt_failed(c, "connect to %s:%d failed: %s", host, port, error_text(errno));
        return -1;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
    if (err != 0) {
        attempt_failed(c, "connect to %s:%d failed: %s", host, port, error_text(err));
        return -1;
    }
    return 0;
}

static int send_hello(kiv_client *c, tls_session_t *session, int fd) {
    char hello[128];
    int hlen = snprintf(hello, sizeof hello,
                        "{\"role\":\"quorl\",\"version\":1,\"client_id\":\"quorl-%d\"}",
                        static_cast<int>(getpid()));
    kiv_frame_t f = {};
    f.type = KIV_T_HELLO;
    f.topic = "";
    f.payload = reinterpret_cast<const uint8_t *>(hello);
    f.payload_len = static_cast<uint32_t>(hlen);
    if (hlen <= 0) return -1;
    // No lock: no other thread knows this socket yet.
    return send_frame_locked(c, session, fd, &f);
}

// Waits until deadline for the broker's answer to HELLO, reading into rx (at most HANDSHAKE_RX
// bytes of it) through the attempt's session, if any. 0 on SUBACK (host flag read into
// *host_up), with the bytes that followed it moved to the front of rx and counted in *rxlen;
// -1 on ERR, a fault, a stop, or when the wait lapses. Frames of other types before the answer
// are skipped (a RES or PUB counted as dropped). A TLS failure here (a broker that refuses the
// client's certificate says so after its side of the handshake) is reported as the handshake's.
static int await_answer(kiv_client *c, tls_session_t *session, int fd, const char *host,
                        int port, uint64_t deadline, uint8_t *rx, size_t *rxlen, int *host_up) {
    *rxlen = 0;
    for (;;) {
        // Bytes a TLS session holds already do not make the socket readable.
        if (!stream_pending(c, session)) {
            short revents = 0;
            bool stopped = false;
            int pr = poll_until(c, fd, POLLIN, deadline, &revents, &stopped, true);
            if (pr == 0) {
                if (!stopped) attempt_failed(c, "handshake timed out");
                return -1;
            }
            if (pr < 0) {
                attempt_failed(c, "poll failed during the handshake: %s", error_text(errno));
                return -1;
            }
            // Over TLS the broker's alert, if it sent one, comes before its close: read it.
            if ((revents & (POLLERR | POLLHUP)) && (session == nullptr || !(revents & POLLIN))) {
                attempt_failed(c, "broker closed the connection");
                return -1;
            }
        }
        if (*rxlen == HANDSHAKE_RX) {
            attempt_failed(c, "broker sent a frame too long for the handshake");
            return -1;
        }
        ssize_t n = stream_read(c, session, fd, rx + *rxlen, HANDSHAKE_RX - *rxlen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            if (session != nullptr)
                attempt_failed(c, "TLS handshake with %s:%d failed: %s", host, port,
                               tls_failure(session));
            else
                attempt_failed(c, "read from the broker failed: %s", error_text(errno));
            return -1;
        }
        if (n == 0) {
            attempt_failed(c, "broker closed the connection");
            return -1;
        }
        *rxlen += static_cast<size_t>(n);
        stat_add_consumer(c->counters.bytes_received, static_cast<uint64_t>(n));
        while (*rxlen > 0) {
            ssize_t st = kiv_frame_state(rx, *rxlen);
            if (st < 0) break;
            kiv_frame_t f;
            // A peer that does not speak the protocol (a web server, say) fails silently.
            if (st == 0 || kiv_frame_parse(rx, *rxlen, &f) != static_cast<size_t>(st)) {
                attempt_failed(c, "broker sent a malformed frame");
                return -1;
            }
            stat_add_consumer(c->counters.frames_received);
            size_t used = static_cast<size_t>(st);
            if (f.type == KIV_T_SUBACK) {
                *host_up = json_bool(f.payload, f.payload_len, "host_connected");
                // What came behind the SUBACK belongs to the link: the receive path takes it.
                memmove(rx, rx + used, *rxlen - used);
                *rxlen -= used;
                return 0;
            }
            if (f.type == KIV_T_ERR) {
                int code = f.payload_len > 0 ? static_cast<int>(f.payload[0]) : -1;
                KIV_LOG("Broker rejected HELLO (err=%d)\n", code);
                attempt_failed(c, "broker rejected HELLO (err=%d)", code);
                return -1;
            }
            // Skipped, not filed: a reply or publication is counted as dropped, so that every
            // one received is either filed or dropped, the handshake's included.
            if (f.type == KIV_T_RES || f.type == KIV_T_PUB)
                stat_add_consumer(c->counters.messages_dropped);
            memmove(rx, rx + used, *rxlen - used);
            *rxlen -= used;
        }
    }
}

// The attempt proper, reading the handshake into rx (at least HANDSHAKE_RX bytes).
static int connect_attempt_into(kiv_client *c, uint8_t *rx, size_t *rxlen) {
    *rxlen = 0;
    char host[256];
    int port;
    bool tls;
    uint64_t gen;
    pthread_mutex_lock(&c->link.lock);
    const url_entry_t &target = c->link.targets.entry[c->link.current];
    memcpy(host, target.host, sizeof host);
    port = target.port;
    tls = target.tls != 0;
    gen = c->link.target_gen;
    pthread_mutex_unlock(&c->link.lock);
    host[sizeof host - 1] = '\0';

    char portstr[16];
    snprintf(portstr, sizeof portstr, "%d", port);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int gai = getaddrinfo(host, portstr, &hints, &res);
    if (gai != 0 || res == nullptr) {
        if (res != nullptr) freeaddrinfo(res);
        KIV_LOG("Cannot resolve host '%s':%d\n", host, port);
        if (gai == EAI_SYSTEM)
            attempt_failed(c, "cannot resolve host '%s': %s", host, error_text(errno));
        else
            attempt_failed(c, "cannot resolve host '%s': %s", host,
                           gai != 0 ? gai_strerror(gai) : "no address");
        return -1;
    }

    // Only the first address is tried. Close-on-exec: a child the host starts must not keep the
    // broker connection open.
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        attempt_failed(c, "cannot create a socket: %s", error_text(errno));
        freeaddrinfo(res);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        attempt_failed(c, "cannot set up the socket: %s", error_text(errno));
        close(fd);
        freeaddrinfo(res);
        return -1;
    }
    if (connect_within(c, fd, res, host, port) != 0) {
        close(fd);
        freeaddrinfo(res);
        return -1;
    }
    freeaddrinfo(res);
    tcp_set_options(fd);

    // The TLS handshake and the answer to HELLO share one deadline.
    const uint64_t deadline = now_ms() + ANSWER_WAIT_MS;
    tls_session_t *session = nullptr;
    if (tls) {
        char why[sizeof c->link.error];
        if (tls_handshake(c, fd, host, port, deadline, &session, why, sizeof why) != 0) {
            if (why[0] != '\0') attempt_failed(c, "%s", why);
            close(fd);
            return -1;
        }
    }
    int host_up = 0;
    if (send_hello(c, session, fd) != 0) {
        if (!c->link.stop_requested) attempt_failed(c, "cannot send HELLO to %s:%d", host, port);
        close_link_socket(c, fd, session, false);
        return -1;
    }
    if (await_answer(c, session, fd, host, port, deadline, rx, rxlen, &host_up) != 0) {
        *rxlen = 0;
        close_link_socket(c, fd, session, false);
        return -1;
    }

    pthread_mutex_lock(&c->link.lock);
    if (c->link.target_gen != gen) {
        // kiv_connect named another target (or kiv_disconnect ran) while this attempt was under
        // way: this socket leads to the old target and must not become the link.
        pthread_mutex_unlock(&c->link.lock);
        close_link_socket(c, fd, session, true);
        *rxlen = 0;
        return -1;
    }
    // Readers without the lock look at `connected` and then at the rest: it is set last, so
    // whoever sees the link also sees its state and the broker's word on the host.
    c->link.host_connected = host_up;
    c->link.fd = fd;
    c->link.session = session;
    c->link.state = KIV_CL_CONNECTED;
    c->link.connected = 1;
    c->link.outage_start_ms = 0;
    c->link.last_ping_ms = now_ms();
    c->link.last_pong_ms = now_ms();
    c->link.error[0] = '\0';
    c->link.round_left = 0; // the round is over: after a loss, the next one begins at once
    c->link.current_linked = 1;
    // The connect wait and the readiness descriptor hear of the link from the consumer thread,
    // once it has sent the subscriptions again (announce_link_up).
    pthread_mutex_unlock(&c->link.lock);
    stat_add_consumer(c->counters.links_established);
    return 0;
}

int do_connect_attempt(kiv_client *c, uint8_t *rx, size_t *rxlen) {
    stat_add_consumer(c->counters.connect_attempts);
    int rc = connect_attempt_into(c, rx, rxlen);
    if (rc != 0) stat_add_consumer(c->counters.connect_failures);
    return rc;
}

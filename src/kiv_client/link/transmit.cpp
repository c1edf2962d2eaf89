// SPDX-License-Identifier: MIT
// Frame transmission: every byte the client writes to the broker goes through here; and the
// socket wait that gives way to a stop, which the connect attempt uses too.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client.h"

static constexpr uint64_t SEND_WAIT_MS = 1000; // longest wait for room in the send buffer
static constexpr uint64_t STOP_SLICE_MS = 50;   // a stop ends a socket wait this soon

int poll_until(kiv_client *c, int fd, short events, uint64_t deadline, short *revents,
               bool *stopped, bool retry_eintr) {
    *stopped = false;
    for (;;) {
        if (c->link.stop_requested) {
            *stopped = true;
            return 0;
        }
        uint64_t now = now_ms();
        if (now >= deadline) return 0;
        uint64_t left = deadline - now;
        struct pollfd pfd = {fd, events, 0};
        int pr = poll(&pfd, 1, static_cast<int>(left < STOP_SLICE_MS ? left : STOP_SLICE_MS));
        if (pr < 0 && errno == EINTR && retry_eintr) continue;
        if (pr != 0) {
            *revents = pfd.revents;
            return pr;
        }
    }
}

int send_all_locked(kiv_client *c, tls_session_t *session, int fd, const void *buf, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    size_t off = 0;
    while (off < len) {
        ssize_t n = stream_send(c, session, fd, p + off, len - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return -1;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1; // EINTR included: not retried
        // Full send buffer: ride it out for up to a second at a time; a stop (after which the
        // link is closed anyway) ends the wait at once, and so does a signal. An error condition
        // on the socket shows in the next send, so the returned events are not examined.
        short revents = 0;
        bool stopped = false;
        if (poll_until(c, fd, POLLOUT, now_ms() + SEND_WAIT_MS, &revents, &stopped, false) <= 0)
            return -1;
    }
    return 0;
}

int send_frame_locked(kiv_client *c, tls_session_t *session, int fd, const kiv_frame_t *f) {
    size_t need = kiv_frame_encode(f, nullptr, 0);
    if (need == 0) return -1;
    uint8_t *buf = static_cast<uint8_t *>(kiv_malloc(need));
    if (buf == nullptr) return -1;
    int rc = -1;
    if (kiv_frame_encode(f, buf, need) == need) rc = send_all_locked(c, session, fd, buf, need);
    kiv_free(buf);
    if (rc == 0) {
        stat_add(c->counters.frames_sent);
        stat_add(c->counters.bytes_sent, need);
    }
    return rc;
}

void close_link_socket(kiv_client *c, int fd, tls_session_t *session, bool notify) {
    tls_free(c, session, notify);
    close(fd);
}

int link_lock_for_write(kiv_client *c, tls_session_t **session) {
    pthread_mutex_lock(&c->link.lock);
    if (c->link.connected && c->link.fd >= 0) {
        *session = c->link.session;
        return c->link.fd;
    }
    pthread_mutex_unlock(&c->link.lock);
    return -1;
}

void link_unlock(kiv_client *c) { pthread_mutex_unlock(&c->link.lock); }

int send_frame_nolock(kiv_client *c, const kiv_frame_t *f) {
    LogDefer defer; // a "Link lost" reaches the host after the lock is let go
    pthread_mutex_lock(&c->link.lock);
    if (!c->link.connected || c->link.fd < 0) {
        pthread_mutex_unlock(&c->link.lock);
        return -1;
    }
    int rc = send_frame_locked(c, c->link.session, c->link.fd, f);
    // A failed write leaves a partial frame on the connection, so the link must end. It is ended
    // in the same hold of the lock: released first, a newer link could be published in between
    // and be the one torn down.
    if (rc != 0) mark_link_lost_locked(c, "send failed");
    pthread_mutex_unlock(&c->link.lock);
    return rc;
}

// Publishing: REQ frames written whole to the link, as few system calls as the socket allows.
//
// A call queues its frames on the client and then either finds another thread writing, and
// waits for that thread to carry them, or becomes the writer itself: it takes every request
// queued so far, its own included, and writes them all with one writev (as many as the socket
// takes per call), under the link lock, so that frames of two calls never interleave and each
// call's frames keep their order. While it writes, new requests queue behind it, and it carries
// those too, for a few rounds, before it hands the writing on. A lone caller thus writes its own
// frames at once, on its own thread, with no copy of the payload (a frame's head is encoded on
// the stack and the payload goes to the kernel from where the caller keeps it), and no wake-up.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "internal.h"

static const char DEFAULT_CONTENT_TYPE[] = "application/json";

// Longest head of a frame: everything but the payload.
static constexpr size_t HEAD_MAX = KIV_FRAME_MIN + 4 * KIV_MAX_TEXT;
// iovecs handed to one writev; the kernel takes at most IOV_MAX.
static constexpr int IOV_WINDOW = IOV_MAX < 1024 ? IOV_MAX : 1024;
// Rounds a writer carries requests that queued behind it before it hands the writing on.
static constexpr int COMBINE_ROUNDS = 8;
// Longest wait for room in the send buffer at a time, as for every other frame.
static constexpr uint64_t SEND_WAIT_MS = 1000;

enum : int { SEND_PENDING = 0, SEND_OK, SEND_NO_LINK, SEND_FAILED };

// One call's frames, on the caller's stack until the call returns.
struct send_req_t {
    const struct iovec *iov; // two per frame: the head, then the payload
    size_t nframes;
    send_req_t *next;   // [send_lock] the queue
    size_t frames_sent; // frames written whole; set by the writer with result
    int result;         // [send_lock] SEND_*
    // The writer's own working values, before it publishes them under send_lock.
    size_t pending_sent;
    int pending_result;
};

// Encodes the head of f (all but its payload) into out (HEAD_MAX bytes); its length.
static size_t encode_head(const kiv_frame_t *f, uint8_t *out) {
    kiv_frame_t h = *f;
    h.payload_len = 0;
    size_t n = kiv_frame_encode(&h, out, HEAD_MAX);
    // The payload's length is the head's last four bytes, big-endian.
    out[n - 4] = static_cast<uint8_t>(f->payload_len >> 24);
    out[n - 3] = static_cast<uint8_t>(f->payload_len >> 16);
    out[n - 2] = static_cast<uint8_t>(f->payload_len >> 8);
    out[n - 1] = static_cast<uint8_t>(f->payload_len);
    return n;
}

// Writes every frame of the requests from first on (in their order) to fd; the bytes written,
// which fall short of the whole only when the write failed (or a stop came). Under the link lock.
static size_t write_requests_locked(kiv_client *c, int fd, send_req_t *first) {
    struct iovec window[IOV_WINDOW];
    send_req_t *r = first;
    size_t i = 0;    // the next iovec of r
    size_t skip = 0; // bytes of that iovec written already
    size_t written = 0;
    while (r != nullptr) {
        int cnt = 0;
        send_req_t *wr = r;
        size_t wi = i, wskip = skip;
        while (wr != nullptr && cnt < IOV_WINDOW) {
            const struct iovec &v = wr->iov[wi];
            window[cnt].iov_base = static_cast<uint8_t *>(v.iov_base) + wskip;
            window[cnt].iov_len = v.iov_len - wskip;
            cnt++;
            wskip = 0;
            if (++wi == 2 * wr->nframes) {
                wr = wr->next;
                wi = 0;
            }
        }
        struct msghdr msg = {};
        msg.msg_iov = window;
        msg.msg_iovlen = static_cast<size_t>(cnt);
        // MSG_NOSIGNAL: a peer that closed the connection gives EPIPE, not a SIGPIPE that would
        // end the host process.
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Full send buffer: ride it out for up to a second at a time; a stop ends the
                // wait at once, and so does a signal.
                short revents = 0;
                bool stopped = false;
                if (poll_until(c, fd, POLLOUT, now_ms() + SEND_WAIT_MS, &revents, &stopped, false) > 0)
                    continue;
            }
            return written;
        }
        written += static_cast<size_t>(n);
        // Step over what went out.
        size_t left = static_cast<size_t>(n);
        while (left > 0) {
            size_t in_this = r->iov[i].iov_len - skip;
            if (left < in_this) {
                skip += left;
                break;
            }
            left -= in_this;
            skip = 0;
            if (++i == 2 * r->nframes) {
                r = r->next;
                i = 0;
            }
        }
    }
    return written;
}

// Writes a batch of requests taken from the queue, and works out each one's result, which the
// caller publishes under send_lock.
static void write_batch(kiv_client *c, send_req_t *batch) {
    pthread_mutex_lock(&c->lock);
    if (!c->connected || c->fd < 0) {
        pthread_mutex_unlock(&c->lock);
        for (send_req_t *r = batch; r != nullptr; r = r->next) {
            r->pending_sent = 0;
            r->pending_result = SEND_NO_LINK;
        }
        return;
    }
    size_t written = write_requests_locked(c, c->fd, batch);
    size_t total = 0;
    for (send_req_t *r = batch; r != nullptr; r = r->next)
        for (size_t k = 0; k < 2 * r->nframes; k++) total += r->iov[k].iov_len;
    // A failed write leaves a partial frame on the connection, so the link must end. It is ended
    // in the same hold of the lock: released first, a newer link could be published in between
    // and be the one torn down.
    if (written < total) mark_link_lost_locked(c, "send failed");
    pthread_mutex_unlock(&c->lock);

    size_t at = 0, frames = 0, bytes = 0;
    for (send_req_t *r = batch; r != nullptr; r = r->next) {
        size_t whole = 0;
        for (; whole < r->nframes; whole++) {
            size_t len = r->iov[2 * whole].iov_len + r->iov[2 * whole + 1].iov_len;
            if (at + len > written) break;
            at += len;
            bytes += len;
        }
        // What follows a torn frame is not written at all: skip it in the count.
        for (size_t k = whole; k < r->nframes; k++)
            at += r->iov[2 * k].iov_len + r->iov[2 * k + 1].iov_len;
        frames += whole;
        r->pending_sent = whole;
        r->pending_result = whole == r->nframes ? SEND_OK : SEND_FAILED;
    }
    if (frames > 0) {
        stat_add(c->stats.frames_sent, frames);
        stat_add(c->stats.bytes_sent, bytes);
    }
}

// Queues req and returns once its frames are written whole, or their write failed: carried by
// whichever thread writes, this one included.
static void send_request(kiv_client *c, send_req_t *req) {
    req->next = nullptr;
    req->result = SEND_PENDING;
    req->frames_sent = 0;
    pthread_mutex_lock(&c->send_lock);
    if (c->send_tail != nullptr)
        c->send_tail->next = req;
    else
        c->send_head = req;
    c->send_tail = req;
    while (req->result == SEND_PENDING) {
        if (c->send_writing) {
            c->send_waiters++;
            pthread_cond_wait(&c->send_done, &c->send_lock);
            c->send_waiters--;
            continue;
        }
        c->send_writing = true;
        for (int round = 0; round < COMBINE_ROUNDS && c->send_head != nullptr; round++) {
            send_req_t *batch = c->send_head;
            c->send_head = c->send_tail = nullptr;
            pthread_mutex_unlock(&c->send_lock);
            write_batch(c, batch);
            pthread_mutex_lock(&c->send_lock);
            // Published one by one; a caller whose result is set may return at once, so its
            // request is not touched after.
            for (send_req_t *r = batch; r != nullptr;) {
                send_req_t *next = r->next;
                r->frames_sent = r->pending_sent;
                r->result = r->pending_result;
                r = next;
            }
            if (c->send_waiters > 0) pthread_cond_broadcast(&c->send_done);
        }
        c->send_writing = false;
        // Requests that queued during the last round wait for a writer: one of their callers.
        if (c->send_head != nullptr && c->send_waiters > 0) pthread_cond_broadcast(&c->send_done);
    }
    pthread_mutex_unlock(&c->send_lock);
}

// The checks of kiv_send_message, in its order, with the link's. The reason for a refusal (its
// line's text), or null when the message may be sent; *status says which status goes with it.
// On success f is the frame to send.
static const char *check_message(kiv_client *c, const char *topic, const char *reply_to,
                                 const void *payload, size_t payload_len,
                                 const char *content_type, bool check_link, kiv_frame_t *f,
                                 kiv_status_t *status) {
    *status = KIV_INVALID_ARGUMENT;
    if (topic == nullptr || *topic == '\0') return "Topic is empty.";
    if (payload == nullptr || payload_len == 0) return "Message content is empty. Nothing to send.";
    if (check_link && !c->connected) {
        *status = KIV_LIB_ERROR;
        return "Not connected to broker; cannot send.";
    }
    const char *ctype = content_type != nullptr ? content_type : DEFAULT_CONTENT_TYPE;
    const char *rto = reply_to != nullptr ? reply_to : "";
    size_t tlen = strnlen(topic, KIV_MAX_TEXT + 1);
    size_t rtlen = strnlen(rto, KIV_MAX_TEXT + 1);
    size_t ctlen = strnlen(ctype, KIV_MAX_TEXT + 1);
    if (tlen > KIV_MAX_TEXT || rtlen > KIV_MAX_TEXT || ctlen > KIV_MAX_TEXT)
        return "Topic/reply_to/ctype too long.";
    // Refused, not sent: a frame that cannot be encoded would end a link other threads share.
    // The full size_t counts, so no length is ever shortened to fit the 32-bit field.
    if (payload_len > KIV_MAX_PAYLOAD) return "Message content too large.";
    *f = {};
    f->type = KIV_T_REQ;
    f->topic = topic;
    f->topic_len = static_cast<uint16_t>(tlen);
    f->reply_to = rto;
    f->reply_len = static_cast<uint16_t>(rtlen);
    f->content_type = ctype;
    f->ctype_len = static_cast<uint16_t>(ctlen);
    f->correlation_id = "";
    f->payload = static_cast<const uint8_t *>(payload);
    f->payload_len = static_cast<uint32_t>(payload_len);
    *status = KIV_OK;
    return nullptr;
}

// The status of a written request, with the line of a missing link.
static kiv_status_t request_status(const send_req_t *req) {
    if (req->result == SEND_OK) return KIV_OK;
    if (req->result == SEND_NO_LINK) KIV_LOG("Not connected to broker; cannot send.\n");
    return KIV_LIB_ERROR;
}

extern "C" {

KIV_API kiv_status_t kiv_client_send_message(kiv_client_t *c, const char *topic,
                                             const char *reply_to, const void *payload,
                                             size_t payload_len, const char *content_type) {
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    kiv_frame_t f;
    kiv_status_t st;
    const char *why = check_message(c, topic, reply_to, payload, payload_len, content_type, true,
                                    &f, &st);
    if (why != nullptr) {
        KIV_LOG("%s\n", why);
        return st;
    }
    uint8_t head[HEAD_MAX];
    struct iovec iov[2] = {{head, encode_head(&f, head)},
                           {const_cast<void *>(payload), payload_len}};
    send_req_t req;
    req.iov = iov;
    req.nframes = 1;
    send_request(c, &req);
    return request_status(&req);
}

KIV_API kiv_status_t kiv_client_send_messages(kiv_client_t *c, const kiv_message_t *msgs,
                                              size_t n, size_t *sent) {
    if (sent != nullptr) *sent = 0;
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (n == 0) return KIV_OK;
    if (msgs == nullptr) {
        KIV_LOG("No messages given (null array).\n");
        return KIV_INVALID_ARGUMENT;
    }
    // Every message is checked before anything is written: a refusal leaves the wire untouched.
    size_t heads = 0;
    for (size_t i = 0; i < n; i++) {
        const kiv_message_t &m = msgs[i];
        kiv_frame_t f;
        kiv_status_t st;
        const char *why = check_message(c, m.topic, m.reply_to, m.payload, m.payload_len,
                                        m.content_type, false, &f, &st);
        if (why != nullptr) {
            KIV_LOG("Message %zu: %s\n", i, why);
            return st;
        }
        heads += KIV_FRAME_MIN + f.topic_len + f.reply_len + f.ctype_len;
    }
    if (!c->connected) {
        KIV_LOG("Not connected to broker; cannot send.\n");
        return KIV_LIB_ERROR;
    }
    // The heads, packed, and two iovecs a frame: on the stack for a small batch, else one block.
    uint8_t stack[8192];
    size_t need = heads + 2 * n * sizeof(struct iovec) + alignof(struct iovec);
    uint8_t *block = need <= sizeof stack ? stack : static_cast<uint8_t *>(kiv_malloc(need));
    if (block == nullptr) {
        KIV_LOG("No memory for a batch of %zu messages.\n", n);
        return KIV_LIB_ERROR;
    }
    uintptr_t at = reinterpret_cast<uintptr_t>(block + heads);
    at = (at + alignof(struct iovec) - 1) & ~(uintptr_t)(alignof(struct iovec) - 1);
    struct iovec *iov = reinterpret_cast<struct iovec *>(at);
    uint8_t *h = block;
    for (size_t i = 0; i < n; i++) {
        const kiv_message_t &m = msgs[i];
        kiv_frame_t f;
        kiv_status_t st;
        check_message(c, m.topic, m.reply_to, m.payload, m.payload_len, m.content_type, false, &f,
                      &st);
        size_t len = encode_head(&f, h);
        iov[2 * i] = {h, len};
        iov[2 * i + 1] = {const_cast<void *>(m.payload), m.payload_len};
        h += len;
    }
    send_req_t req;
    req.iov = iov;
    req.nframes = n;
    send_request(c, &req);
    if (block != stack) kiv_free(block);
    if (sent != nullptr) *sent = req.frames_sent;
    return request_status(&req);
}

KIV_API kiv_status_t kiv_send_message(const char *topic, const char *reply_to,
                                      const void *payload, size_t payload_len,
                                      const char *content_type) {
    return kiv_client_send_message(default_client(), topic, reply_to, payload, payload_len,
                                   content_type);
}

KIV_API kiv_status_t kiv_send_messages(const kiv_message_t *msgs, size_t n, size_t *sent) {
    return kiv_client_send_messages(default_client(), msgs, n, sent);
}

} // extern "C"

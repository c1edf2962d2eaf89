// SPDX-License-Identifier: MIT
// Publishing: REQ frames written whole to the link, as few system calls as the socket allows.
//
// A call queues its frames on the client and then either finds another thread writing, and
// waits for that thread to carry them, or becomes the writer itself: it takes every request
// queued so far, its own included, and writes them all with one writev (as many as the socket
// takes per call), under the link lock, so that frames of two calls never interleave and each
// call's frames keep their order. While it writes, new requests queue behind it, and it carries
// those too, for a few rounds, before it hands the writing on. A lone caller thus writes its own
// frames at once, on its own thread, with no copy of the payload (a frame's head is encoded on
// the stack and the payload goes to the kernel from where the caller keeps it), no wake-up and
// no wait for others; only callers that keep coming at once are gathered and corked.
//
// With a send buffer (send_buffer.h) a call copies its frames into it instead and returns; every
// writer's round writes what the buffer holds ahead of the requests it carries, so a request (a
// frame too large for the buffer, or a call made while the buffer is off or changing) follows
// every frame its caller copied in before it.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <sched.h>

#include "client.h"

static const char DEFAULT_CONTENT_TYPE[] = "application/json";
static const char NO_REPLY_TO[] = "";

// Longest head of a frame: everything but the payload.
static constexpr size_t HEAD_MAX = KIV_FRAME_MIN + 4 * KIV_MAX_TEXT;
// iovecs handed to one writev; the kernel takes at most IOV_MAX.
static constexpr int IOV_WINDOW = IOV_MAX < 1024 ? IOV_MAX : 1024;
// Rounds a writer carries requests that queued behind it before it hands the writing on to a
// caller that is watching for its result; and, when every waiting caller sleeps, before it hands
// it to one that must be woken first.
static constexpr int COMBINE_ROUNDS = 32;
static constexpr int COMBINE_ROUNDS_MAX = 128;
// Corked writes in a row at most (see write_as_writer): about a hundred microseconds of writes.
static constexpr int CORK_ROUNDS = 16;
// Longest wait for room in the send buffer at a time, as for every other frame.
static constexpr uint64_t SEND_WAIT_MS = 1000;

// A request's state, its caller's futex word. A caller waits while it is PENDING (or SLEEPING,
// once it sleeps on the word); the writer ends the wait with the result, or with TAKE_OVER when
// it hands the writing on to that caller.
enum : int { SEND_PENDING = 0, SEND_SLEEPING, SEND_TAKE_OVER, SEND_OK, SEND_NO_LINK, SEND_FAILED };

// How long a caller whose frames another thread is writing watches for its result before it
// sleeps: a few writes' time, so that callers combined into writes return without a wake-up,
// which costs a write's time several times over, and which, once some callers sleep, slows
// every write that must wake them, until all sleep. It watches with the CPU's pause for the
// first WAIT_PAUSE_NS, then yields between looks, so that on a machine with few cores the
// writer it waits for gets the CPU.
static constexpr uint64_t WAIT_SPIN_NS = 200000;
static constexpr uint64_t WAIT_PAUSE_NS = 20000;
// Longest wait of a writer for the callers its last write released (see gather).
static constexpr uint64_t GATHER_NS = 3000;

// What a request asks of the writer: its frames written (none for a round alone), or the send
// buffer changed.
enum class ReqKind { Frames, SetBuffer };

// One call's frames, on the caller's stack until the call returns.
struct send_req_t {
    const struct iovec *iov; // two per frame: the head, then the payload
    size_t nframes;
    size_t bytes;            // of all its frames
    send_req_t *next;        // the stack of queued requests, then the writer's batch
    size_t frames_sent;      // frames written whole; set by the writer before `state`
    int pending_result;      // the writer's result, until it publishes it in `state`
    std::atomic<int> state;  // SEND_*
    ReqKind kind = ReqKind::Frames;
    // SetBuffer: the new size and linger, and the change's status.
    size_t set_bytes;
    uint32_t set_linger_us;
    kiv_status_t set_status;
};

static inline uint8_t *put_u16(uint8_t *o, size_t v) {
    o[0] = static_cast<uint8_t>(v >> 8);
    o[1] = static_cast<uint8_t>(v);
    return o + 2;
}

static inline uint8_t *put_u32(uint8_t *o, size_t v) {
    o[0] = static_cast<uint8_t>(v >> 24);
    o[1] = static_cast<uint8_t>(v >> 16);
    o[2] = static_cast<uint8_t>(v >> 8);
    o[3] = static_cast<uint8_t>(v);
    return o + 4;
}

static inline uint8_t *put_text(uint8_t *o, const char *t, size_t n) {
    o = put_u16(o, n);
    if (n > 0) memcpy(o, t, n);
    return o + n;
}

// Encodes the head of a REQ frame (all but its payload) into out, the lengths already checked;
// its length, KIV_FRAME_MIN and the three texts.
static size_t encode_head(uint8_t *out, const char *topic, size_t tlen, const char *rto,
                          size_t rtlen, const char *ctype, size_t ctlen, size_t payload_len) {
    uint8_t *o = out;
    *o++ = static_cast<uint8_t>(KIV_PROTOCOL_VERSION);
    *o++ = KIV_T_REQ;
    o = put_text(o, topic, tlen);
    o = put_text(o, rto, rtlen);
    o = put_text(o, ctype, ctlen);
    o = put_u16(o, 0); // no correlation id
    o = put_u32(o, payload_len);
    return static_cast<size_t>(o - out);
}

// Keeps the first `cap` bytes of the window's cnt iovecs (copying them into window when vec is
// not it) and returns how many iovecs that leaves: the test hook's short write.
static int cut_window(struct iovec *window, const struct iovec *vec, int cnt, size_t cap) {
    int kept = 0;
    for (; kept < cnt && cap > 0; kept++) {
        window[kept] = vec[kept];
        if (window[kept].iov_len > cap) window[kept].iov_len = cap;
        cap -= window[kept].iov_len;
    }
    return kept;
}

// r, or the first request after it that has frames (a round alone has none).
static send_req_t *with_frames(send_req_t *r) {
    while (r != nullptr && r->nframes == 0) r = r->next;
    return r;
}

// Writes every frame of the requests from first on (in their order), total bytes in all, to fd,
// corked when more is set (see write_as_writer), but at most limit bytes (SIZE_MAX but for the
// test hook); the bytes written, which fall short of the total only when the write failed (or a
// stop came, or the limit). Under the link lock.
static size_t write_requests_locked(kiv_client *c, tls_session_t *session, int fd,
                                    send_req_t *first, size_t total, size_t limit, bool more) {
    struct iovec window[IOV_WINDOW];
    send_req_t *r = with_frames(first);
    size_t i = 0;    // the next iovec of r
    size_t skip = 0; // bytes of that iovec written already
    size_t written = 0;
    while (r != nullptr) {
        struct iovec *vec = window;
        int cnt = 0;
        if (with_frames(r->next) == nullptr && i == 0 && skip == 0 &&
            2 * r->nframes <= IOV_WINDOW) {
            // One request from its start: its own iovecs serve as they are.
            vec = const_cast<struct iovec *>(r->iov);
            cnt = static_cast<int>(2 * r->nframes);
        }
        send_req_t *wr = cnt > 0 ? nullptr : r;
        size_t wi = i, wskip = skip;
        while (wr != nullptr && cnt < IOV_WINDOW) {
            const struct iovec &v = wr->iov[wi];
            window[cnt].iov_base = static_cast<uint8_t *>(v.iov_base) + wskip;
            window[cnt].iov_len = v.iov_len - wskip;
            cnt++;
            wskip = 0;
            if (++wi == 2 * wr->nframes) {
                wr = with_frames(wr->next);
                wi = 0;
            }
        }
        if (limit != SIZE_MAX) {
            if (written >= limit) return written;
            cnt = cut_window(window, vec, cnt, limit - written);
            vec = window;
        }
        ssize_t n = stream_sendv(c, session, fd, vec, cnt, more);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Full send buffer: ride it out for up to a second at a time; a stop ends the
                // wait at once, and so does a signal.
                short revents = 0;
                bool stopped = false;
                if (poll_until(c, fd, POLLOUT, now_ms() + SEND_WAIT_MS, &revents, &stopped,
                               false) > 0)
                    continue;
            }
            return written;
        }
        written += static_cast<size_t>(n);
        if (written == total) return written; // the usual end: all of it in one go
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
                r = with_frames(r->next);
                i = 0;
            }
        }
    }
    return written;
}

// Writes a batch of requests taken from the queue, after every frame the send buffer holds, and
// works out each one's result, which the caller then publishes. The buffer is taken after the
// batch, so a request's frames follow every frame its caller had copied in before.
static void write_frames(kiv_client *c, send_req_t *batch, bool more) {
    sb_round_t round;
    sb_take(c, &round);
    send_req_t buffered; // the round's pieces as a request of theirs, ahead of the batch
    send_req_t *first = batch;
    if (round.n > 0) {
        buffered.iov = round.iov;
        buffered.nframes = round.n;
        buffered.bytes = round.bytes;
        buffered.next = batch;
        first = &buffered;
    }
    tls_session_t *session = nullptr;
    int fd = link_lock_for_write(c, &session);
    if (fd < 0) {
        // The buffered frames stay: a link lost has dropped them already, and any copied in
        // since wait for the next one.
        for (send_req_t *r = batch; r != nullptr; r = r->next) {
            r->frames_sent = 0;
            r->pending_result = SEND_NO_LINK;
        }
        return;
    }
    const bool stale = round.active && sb_round_stale_locked(c, &round); // dropped since
    if (stale) first = batch;
    size_t total = 0, frames = 0;
    for (send_req_t *r = first; r != nullptr; r = r->next) {
        total += r->bytes;
        frames += r->nframes;
    }
    size_t (*limit_hook)(size_t) = c->hooks.send_limit.load(std::memory_order_relaxed);
    size_t limit = limit_hook != nullptr ? limit_hook(total) : SIZE_MAX;
    size_t written = total > 0 ? write_requests_locked(c, session, fd, first, total, limit, more)
                               : 0;
    size_t ahead = 0; // bytes of the buffer's frames
    if (first == &buffered) {
        ahead = round.bytes;
        frames -= round.n;
    }
    if (round.active && !stale) sb_written_locked(c, &round, written < ahead ? written : ahead);
    // A failed write leaves a partial frame on the connection, so the link must end. It is ended
    // in the same hold of the lock: released first, a newer link could be published in between
    // and be the one torn down. Its lines wait for the writer's LogDefer.
    if (written < total) mark_link_lost_locked(c, "send failed");
    link_unlock(c);
    if (round.active) sb_wake_flushers(c);

    if (written == total) {
        for (send_req_t *r = batch; r != nullptr; r = r->next) {
            r->frames_sent = r->nframes;
            r->pending_result = SEND_OK;
        }
        if (frames > 0) {
            stat_add(c->counters.frames_sent, frames);
            stat_add(c->counters.bytes_sent, total - ahead);
        }
    } else {
        // Short: find the frames written whole.
        size_t at = 0, bytes = 0;
        frames = 0;
        written = written > ahead ? written - ahead : 0;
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
            r->frames_sent = whole;
            r->pending_result = whole == r->nframes ? SEND_OK : SEND_FAILED;
        }
        if (frames > 0) {
            stat_add(c->counters.frames_sent, frames);
            stat_add(c->counters.bytes_sent, bytes);
        }
    }
}

// write_frames, then the send buffer changes the batch asks for: new copies stop, what is
// buffered is written, then the ring changes (with or without a link).
static void write_batch(kiv_client *c, send_req_t *batch, bool more) {
    write_frames(c, batch, more);
    for (send_req_t *r = batch; r != nullptr; r = r->next) {
        if (r->kind != ReqKind::SetBuffer) continue;
        sb_freeze(c);
        write_frames(c, nullptr, false);
        r->set_status = sb_apply(c, r->set_bytes, r->set_linger_us);
    }
}

// Ends the wait of r's caller with state (a result, or SEND_TAKE_OVER); r is not touched after.
// The wake may find the word gone: once it holds a result its caller may return, and its stack be
// reused, before the wake is made. The wake then reaches at most whatever sleeps on that address
// now, as a spurious wake-up, which every futex user looks past by reading its word again.
static void end_wait(send_req_t *r, int state) {
    if (r->state.exchange(state, std::memory_order_acq_rel) == SEND_SLEEPING)
        futex_wake(&r->state);
}

// Takes every queued request, oldest first; null when none is queued. Only the writer takes.
static send_req_t *take_queued(kiv_client *c) {
    send_req_t *r = c->writer.stack.exchange(nullptr, std::memory_order_acquire);
    send_req_t *batch = nullptr;
    while (r != nullptr) {
        send_req_t *next = r->next;
        r->next = batch;
        batch = r;
        r = next;
    }
    return batch;
}

// Requests queued now, counted up to most. The writer alone takes from the queue, so every
// request it walks stays queued while it looks.
static size_t queued_count(kiv_client *c, size_t most) {
    size_t n = 0;
    for (send_req_t *r = c->writer.stack.load(std::memory_order_acquire); r != nullptr && n < most;
         r = r->next)
        n++;
    return n;
}

// Waits a few microseconds at most for want requests to queue. The callers whose waits the last
// write ended are on their way back with their next frames; a write taken at once would carry
// only the first of them, and the rest would wait for a write of their own.
static void gather(kiv_client *c, size_t want) {
    uint64_t until = now_ns() + GATHER_NS;
    for (uint32_t n = 0; queued_count(c, want) < want; n++) {
        if (n % 16 == 15 && now_ns() >= until) return;
        cpu_pause();
    }
}

// Sends what corked writes left in the socket: setting TCP_NODELAY (already set on every link)
// pushes the pending bytes out.
static void push_corked(kiv_client *c) {
    tls_session_t *session = nullptr;
    int fd = link_lock_for_write(c, &session);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    link_unlock(c);
}

// Writes queued requests as the client's writer, then hands the writing on to a waiting caller
// after COMBINE_ROUNDS batches, if any is left. Entered holding the writer's role
// (send_writing), with a batch handed over with it or null; leaves having let go of the role or
// handed it on.
//
// While callers keep coming (the last write carried more than one), a write is corked
// (MSG_MORE): its frames are wholly in the socket, so their calls return, but the kernel holds
// them for the next write, and several writes go out as one segment; a loopback or network
// transmit costs several times the copy. At most CORK_ROUNDS writes in a row are corked, and the
// writer that finds nothing more to write pushes before it lets go of the role; a writer that
// takes over begins with an uncorked write.
static void write_as_writer(kiv_client *c, send_req_t *batch) {
    size_t carried = 0; // requests the last write carried
    int corked = 0;     // corked writes in a row
    for (int round = 0;; round++) {
        if (batch == nullptr && carried > 1) gather(c, round == 1 ? carried - 1 : carried);
        if (batch == nullptr) batch = take_queued(c);
        if (batch == nullptr) {
            if (corked > 0) push_corked(c);
            corked = 0;
            c->writer.writing.store(false, std::memory_order_seq_cst);
            // A caller that queued just before the store may have seen the role taken and gone
            // to wait: either it sees the role free now and takes it, or this load sees its
            // request (both sides store, then load, in one total order).
            if (c->writer.stack.load(std::memory_order_seq_cst) == nullptr) return;
            if (c->writer.writing.exchange(true, std::memory_order_acquire)) return; // taken
            continue;
        }
        if (round >= COMBINE_ROUNDS) {
            // The writer's own request went out in the first round, so the batch holds only
            // other callers', all still waiting: the role and the batch pass to one of them that
            // is awake, since every caller waits while the role's new holder wakes up, and a
            // wait long enough puts them all to sleep, each to be woken by the next writes.
            send_req_t *to = batch;
            while (to != nullptr && to->state.load(std::memory_order_relaxed) != SEND_PENDING)
                to = to->next;
            if (to == nullptr && round >= COMBINE_ROUNDS_MAX) to = batch;
            if (to != nullptr) {
                c->writer.handoff = batch;
                end_wait(to, SEND_TAKE_OVER);
                return;
            }
        }
        bool cork = carried > 1 && corked < CORK_ROUNDS;
        write_batch(c, batch, cork);
        corked = cork ? corked + 1 : 0;
        carried = 0;
        for (send_req_t *r = batch; r != nullptr; carried++) {
            send_req_t *next = r->next; // read first: r may be gone once its wait ends
            end_wait(r, r->pending_result);
            r = next;
        }
        batch = nullptr;
    }
}

// Queues req and returns once its frames are written whole, or their write failed: carried by
// whichever thread writes, this one included. A caller joins the queue with one atomic step and
// takes no lock: a writer is elected by the send_writing flag, and callers combined into its
// writes watch their own request's state, then sleep on it.
static void send_request(kiv_client *c, send_req_t *req) {
    // The writer's lines ("Link lost") reach the host once this call holds no role or lock.
    LogDefer defer;
    req->frames_sent = 0;
    req->state.store(SEND_PENDING, std::memory_order_relaxed);
    send_req_t *top = c->writer.stack.load(std::memory_order_relaxed);
    do {
        req->next = top;
    } while (!c->writer.stack.compare_exchange_weak(top, req, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed));
    for (;;) {
        int state = req->state.load(std::memory_order_acquire);
        if (state >= SEND_OK) return;
        if (state == SEND_TAKE_OVER) {
            send_req_t *batch = c->writer.handoff;
            c->writer.handoff = nullptr;
            req->state.store(SEND_PENDING, std::memory_order_relaxed);
            write_as_writer(c, batch);
            continue;
        }
        if (!c->writer.writing.load(std::memory_order_seq_cst) &&
            !c->writer.writing.exchange(true, std::memory_order_acquire)) {
            write_as_writer(c, nullptr);
            continue;
        }
        // Another thread writes: watch for the result (or for the writer to leave) first.
        uint64_t start = now_ns();
        bool writing = true;
        for (uint32_t n = 0; req->state.load(std::memory_order_acquire) == SEND_PENDING &&
                             (writing = c->writer.writing.load(std::memory_order_relaxed));
             n++) {
            if (n % 64 == 63) {
                uint64_t waited = now_ns() - start;
                if (waited >= WAIT_SPIN_NS) break;
                if (waited >= WAIT_PAUSE_NS) {
                    sched_yield();
                    continue;
                }
            }
            cpu_pause();
        }
        if (!writing) continue;
        int expected = SEND_PENDING;
        if (!req->state.compare_exchange_strong(expected, SEND_SLEEPING,
                                                std::memory_order_acq_rel))
            continue; // a result, or the writing handed over
        // Asleep with the request queued or in a batch being written: the writer ends the
        // wait, or hands the writing to this thread, or (leaving) to the oldest of the queue.
        futex_wait(&req->state, SEND_SLEEPING);
        expected = SEND_SLEEPING;
        req->state.compare_exchange_strong(expected, SEND_PENDING, std::memory_order_acq_rel);
    }
}

// A checked message: its texts, payload and lengths, as the call read them once.
struct checked_t {
    const char *topic, *rto, *ctype;
    const void *payload;
    size_t payload_len;
    uint16_t tlen, rtlen, ctlen;
};

// The checks of kiv_send_message, in its order, with the link's when check_link is set. The
// reason for a refusal (its line's text), or null when the message may be sent, with *m filled;
// *status says which status goes with a refusal.
static const char *check_message(kiv_client *c, const char *topic, const char *reply_to,
                                 const void *payload, size_t payload_len,
                                 const char *content_type, bool check_link, checked_t *m,
                                 kiv_status_t *status) {
    *status = KIV_INVALID_ARGUMENT;
    if (topic == nullptr || *topic == '\0') return "Topic is empty.";
    if (payload == nullptr || payload_len == 0) return "Message content is empty. Nothing to send.";
    if (check_link && !link_is_up(c->link)) {
        *status = KIV_LIB_ERROR;
        return "Not connected to broker; cannot send.";
    }
    m->topic = topic;
    m->ctype = content_type != nullptr ? content_type : DEFAULT_CONTENT_TYPE;
    m->rto = reply_to != nullptr ? reply_to : NO_REPLY_TO;
    m->payload = payload;
    m->payload_len = payload_len;
    size_t tlen = strnlen(topic, KIV_MAX_TEXT + 1);
    size_t rtlen = strnlen(m->rto, KIV_MAX_TEXT + 1);
    size_t ctlen = strnlen(m->ctype, KIV_MAX_TEXT + 1);
    if (tlen > KIV_MAX_TEXT || rtlen > KIV_MAX_TEXT || ctlen > KIV_MAX_TEXT)
        return "Topic/reply_to/ctype too long.";
    // Refused, not sent: a frame that cannot be encoded would end a link other threads share.
    // The full size_t counts, so no length is ever shortened to fit the 32-bit field.
    if (payload_len > KIV_MAX_PAYLOAD) return "Message content too large.";
    m->tlen = static_cast<uint16_t>(tlen);
    m->rtlen = static_cast<uint16_t>(rtlen);
    m->ctlen = static_cast<uint16_t>(ctlen);
    *status = KIV_OK;
    return nullptr;
}

static size_t head_len(const checked_t &m) { return KIV_FRAME_MIN + m.tlen + m.rtlen + m.ctlen; }

// Whether the payload passes check_message's checks of it.
static bool payload_ok(const void *payload, size_t payload_len) {
    return payload != nullptr && payload_len != 0 && payload_len <= KIV_MAX_PAYLOAD;
}

// Whether a message of a batch has its texts at the addresses of the checked one before it, as
// the messages of a batch mostly do: its texts are then measured and encoded already. The caller
// must not change them during the call, so the same address holds the same text.
static bool same_texts(const kiv_message_t &msg, const checked_t &before) {
    const char *rto = msg.reply_to != nullptr ? msg.reply_to : NO_REPLY_TO;
    const char *ctype = msg.content_type != nullptr ? msg.content_type : DEFAULT_CONTENT_TYPE;
    return msg.topic == before.topic && rto == before.rto && ctype == before.ctype;
}

// The status of a written request, with the line of a missing link.
static kiv_status_t request_status(const send_req_t *req) {
    int result = req->state.load(std::memory_order_relaxed);
    if (result == SEND_OK) return KIV_OK;
    if (result == SEND_NO_LINK) KIV_LOG("Not connected to broker; cannot send.\n");
    return KIV_LIB_ERROR;
}

void writer_init(writer_t *w) {
    w->stack = nullptr;
    w->writing = false;
    w->handoff = nullptr;
    send_buffer_init(&w->buffer);
}

void writer_round(kiv_client *c) {
    send_req_t req; // no frames: the round alone
    req.iov = nullptr;
    req.nframes = 0;
    req.bytes = 0;
    send_request(c, &req);
}

void writer_flush_buffer(kiv_client *c) {
    if (sb_holds_frames(c)) writer_round(c);
}

kiv_status_t writer_set_buffer(kiv_client *c, size_t bytes, uint32_t linger_us) {
    send_req_t req;
    req.iov = nullptr;
    req.nframes = 0;
    req.bytes = 0;
    req.kind = ReqKind::SetBuffer;
    req.set_bytes = bytes;
    req.set_linger_us = linger_us;
    req.set_status = KIV_LIB_ERROR;
    send_request(c, &req);
    return req.set_status;
}

// A message copied into the send buffer: its head encoded in place, then its payload.
static void encode_checked(uint8_t *dst, void *arg) {
    const checked_t &m = *static_cast<const checked_t *>(arg);
    size_t hlen =
        encode_head(dst, m.topic, m.tlen, m.rto, m.rtlen, m.ctype, m.ctlen, m.payload_len);
    memcpy(dst + hlen, m.payload, m.payload_len);
}

struct checked_batch_t {
    const checked_t *m;
    size_t n;
};

static void encode_checked_batch(uint8_t *dst, void *arg) {
    const checked_batch_t &b = *static_cast<const checked_batch_t *>(arg);
    for (size_t i = 0; i < b.n; i++) {
        encode_checked(dst, const_cast<checked_t *>(&b.m[i]));
        dst += head_len(b.m[i]) + b.m[i].payload_len;
    }
}

// Copies a call's checked frames into the send buffer when it is on. True when the call is done
// with them: taken (*st KIV_OK), or the link went while the call waited for room (*st
// KIV_LIB_ERROR, with the line of a missing link). False when they are to be written directly:
// the buffer is off or being changed, or the call is larger than it.
static bool put_buffered(kiv_client *c, size_t bytes, size_t nframes,
                         void (*encode)(uint8_t *, void *), void *arg, kiv_status_t *st) {
    if (!c->writer.buffer.on.load(std::memory_order_relaxed) || nframes > UINT32_MAX) return false;
    for (;;) {
        SbPut put = sb_put(c, bytes, static_cast<uint32_t>(nframes), encode, arg);
        if (put == SbPut::Taken) {
            *st = KIV_OK;
            return true;
        }
        if (put == SbPut::Direct) return false;
        writer_round(c); // the buffer is full: its frames are written, which makes room
        if (!link_is_up(c->link)) {
            KIV_LOG("Not connected to broker; cannot send.\n");
            *st = KIV_LIB_ERROR;
            return true;
        }
    }
}

extern "C" {

KIV_API kiv_status_t kiv_client_send_message(kiv_client_t *c, const char *topic,
                                             const char *reply_to, const void *payload,
                                             size_t payload_len, const char *content_type) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    checked_t m;
    kiv_status_t st;
    const char *why = check_message(c, topic, reply_to, payload, payload_len, content_type, true,
                                    &m, &st);
    if (why != nullptr) {
        KIV_LOG("%s\n", why);
        return st;
    }
    if (put_buffered(c, head_len(m) + payload_len, 1, encode_checked, &m, &st)) return st;
    uint8_t head[HEAD_MAX];
    size_t hlen = encode_head(head, topic, m.tlen, m.rto, m.rtlen, m.ctype, m.ctlen, payload_len);
    struct iovec iov[2] = {{head, hlen}, {const_cast<void *>(payload), payload_len}};
    send_req_t req;
    req.iov = iov;
    req.nframes = 1;
    req.bytes = hlen + payload_len;
    send_request(c, &req);
    return request_status(&req);
}

KIV_API kiv_status_t kiv_client_send_messages(kiv_client_t *c, const kiv_message_t *msgs,
                                              size_t n, size_t *sent) {
    call_begin();
    if (sent != nullptr) *sent = 0;
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (n == 0) return KIV_OK;
    if (msgs == nullptr) {
        KIV_LOG("No messages given (null array).\n");
        return KIV_INVALID_ARGUMENT;
    }
    // Each message is read once, into its checked copy, which the frames are then made from: a
    // host that changes its array during the call gets frames of what was checked, never heads
    // and byte counts that disagree. The copies, then the iovecs (two a frame) and the packed
    // heads: on the stack for a batch of up to a few hundred short messages, else on the heap.
    // Every message is checked before anything is written, so that a refusal leaves the wire
    // untouched.
    checked_t checked_stack[256];
    alignas(struct iovec) uint8_t block_stack[24576];
    checked_t *checked =
        n <= 256 ? checked_stack : static_cast<checked_t *>(kiv_malloc(n * sizeof(checked_t)));
    if (checked == nullptr) {
        KIV_LOG("No memory for a batch of %zu messages.\n", n);
        return KIV_LIB_ERROR;
    }
    size_t heads = 0, payloads = 0;
    kiv_status_t refused = KIV_OK;
    for (size_t i = 0; i < n; i++) {
        const kiv_message_t msg = msgs[i]; // the one read of the caller's message
        checked_t &m = checked[i];
        if (i > 0 && same_texts(msg, checked[i - 1]) && payload_ok(msg.payload, msg.payload_len)) {
            m = checked[i - 1]; // texts already measured
            m.payload = msg.payload;
            m.payload_len = msg.payload_len;
        } else {
            const char *why = check_message(c, msg.topic, msg.reply_to, msg.payload,
                                            msg.payload_len, msg.content_type, false, &m,
                                            &refused);
            if (why != nullptr) {
                KIV_LOG("Message %zu: %s\n", i, why);
                break;
            }
        }
        heads += head_len(m);
        payloads += m.payload_len;
    }
    if (refused == KIV_OK && !link_is_up(c->link)) {
        KIV_LOG("Not connected to broker; cannot send.\n");
        refused = KIV_LIB_ERROR;
    }
    if (refused == KIV_OK) {
        checked_batch_t all = {checked, n};
        if (put_buffered(c, heads + payloads, n, encode_checked_batch, &all, &refused)) {
            if (checked != checked_stack) kiv_free(checked);
            if (sent != nullptr && refused == KIV_OK) *sent = n;
            return refused;
        }
    }
    size_t need = 2 * n * sizeof(struct iovec) + heads;
    uint8_t *block = nullptr;
    if (refused == KIV_OK) {
        block = need <= sizeof block_stack ? block_stack : static_cast<uint8_t *>(kiv_malloc(need));
        if (block == nullptr) {
            KIV_LOG("No memory for a batch of %zu messages.\n", n);
            refused = KIV_LIB_ERROR;
        }
    }
    if (refused != KIV_OK) {
        if (checked != checked_stack) kiv_free(checked);
        return refused;
    }
    struct iovec *iov = reinterpret_cast<struct iovec *>(block);
    uint8_t *h = block + 2 * n * sizeof(struct iovec);
    for (size_t i = 0; i < n; i++) {
        const checked_t &m = checked[i];
        size_t len;
        if (i > 0 && m.topic == checked[i - 1].topic && m.rto == checked[i - 1].rto &&
            m.ctype == checked[i - 1].ctype) {
            // The head before with this payload's length.
            len = iov[2 * i - 2].iov_len;
            memcpy(h, h - len, len - 4);
            put_u32(h + len - 4, m.payload_len);
        } else {
            len = encode_head(h, m.topic, m.tlen, m.rto, m.rtlen, m.ctype, m.ctlen, m.payload_len);
        }
        iov[2 * i] = {h, len};
        iov[2 * i + 1] = {const_cast<void *>(m.payload), m.payload_len};
        h += len;
    }
    send_req_t req;
    req.iov = iov;
    req.nframes = n;
    req.bytes = heads + payloads;
    send_request(c, &req);
    if (block != block_stack) kiv_free(block);
    if (checked != checked_stack) kiv_free(checked);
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

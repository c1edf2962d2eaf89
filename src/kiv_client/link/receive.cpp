// SPDX-License-Identifier: MIT
// The receive path: drain the link into the consumer's buffer, cut frames, dispatch them.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "client.h"

static const char EVT_UP[] = "\"host_connected\"";
static const char EVT_DOWN[] = "\"host_disconnected\"";

// The broker's error lines are bounded in rate, so that a broker repeating an error cannot fill
// the host's standard error: at most BROKER_ERR_LINES_PER_WINDOW lines in a window of
// BROKER_ERR_WINDOW_MS opened by the first line, and one summary for the lines the window left
// out once it is over. Consumer thread only (or a test standing in for it, with no consumer
// running): one writer, so no lock and no atomics.
static constexpr uint32_t BROKER_ERR_LINES_PER_WINDOW = 10;

// Ends the running window, printing its summary when it left lines out.
void receive_state_init(receive_state_t *rx) {
    rx->session = nullptr;
    rx->read_failure = "read error";
    rx->read_failure_text[0] = '\0';
    rx->large_ms = 0;
    rx->err_window = {};
}

static void broker_errors_close_window(kiv_client *c) {
    auto &w = c->link.rx.err_window;
    if (w.left_out > 0)
        KIV_LOG("%llu more broker errors left out\n", static_cast<unsigned long long>(w.left_out));
    w = {};
}

void broker_errors_tick(kiv_client *c, uint64_t now) {
    const auto &w = c->link.rx.err_window;
    if (w.open && (now < w.start_ms || now - w.start_ms >= BROKER_ERR_WINDOW_MS))
        broker_errors_close_window(c);
}

void broker_errors_end(kiv_client *c) {
    if (c->link.rx.err_window.open) broker_errors_close_window(c);
}

void broker_errors_forget(kiv_client *c) { c->link.rx.err_window = {}; }

static void broker_error(kiv_client *c, const kiv_frame_t *f) {
    int code = f->payload_len > 0 ? static_cast<int>(f->payload[0]) : -1;
    if (code == KIV_ERR_NOT_ROUTABLE && f->topic_len > 0) {
        // A topic holding a NUL byte names no queue a host could fetch from, as for RES and
        // PUB: the report concerns nobody and is dropped without a word. Nor does a topic longer
        // than any this client sends to: keeping it would let the broker choose how much memory
        // the marks hold.
        if (f->topic_len > KIV_MAX_TEXT || memchr(f->topic, '\0', f->topic_len) != nullptr) return;
        mark_store(c, f->topic, f->topic_len);
        stat_add_consumer(c->counters.marks_stored);
        event_note(c);
        return;
    }
    uint64_t now = now_ms();
    broker_errors_tick(c, now); // the previous window's summary goes before this line
    auto &w = c->link.rx.err_window;
    if (!w.open) {
        w.open = true;
        w.start_ms = now;
    }
    if (w.printed >= BROKER_ERR_LINES_PER_WINDOW) {
        w.left_out++;
        stat_add_consumer(c->counters.broker_errors_left_out);
        return;
    }
    w.printed++;
    // The topic is the broker's: the line quotes no more of it than a name this client sends.
    int shown = f->topic_len > KIV_MAX_TEXT ? static_cast<int>(KIV_MAX_TEXT)
                                            : static_cast<int>(f->topic_len);
    KIV_LOG("Broker ERR %d (topic '%.*s')\n", code, shown, f->topic);
}

// Acts on one frame of a pass. Replies and publications join the pass's batch. A change of the
// host flag (SUBACK, EVT) first pushes what the batch holds, so that a host sees it after the
// messages that arrived before it, as frame by frame. Other frames leave the batch alone: a
// not-routable mark overtakes the messages of its queue anyway (a fetch looks for it first), and
// PING, PONG and the broker's other errors change nothing a fetch sees. Pushing before each of
// them would cost every ring of the batch a push and a wake-up per such frame, which a broker
// that interleaves marks with messages would turn into a wake-up every few messages.
static void dispatch_in_pass(kiv_client *c, file_batch_t *batch, const kiv_frame_t *f) {
    if (f->type == KIV_T_RES || f->type == KIV_T_PUB) {
        file_frame(c, batch, f);
        return;
    }
    if (f->type == KIV_T_SUBACK || f->type == KIV_T_EVT) file_flush(batch);
    switch (f->type) {
    case KIV_T_SUBACK:
        c->link.host_connected = json_bool(f->payload, f->payload_len, "host_connected");
        break;
    case KIV_T_ERR:
        broker_error(c, f);
        break;
    case KIV_T_PING: {
        kiv_frame_t pong = {};
        pong.type = KIV_T_PONG;
        pong.topic = "";
        send_frame_nolock(c, &pong); // a failed write has ended the link; read_frames notices
        break;
    }
    case KIV_T_PONG:
        c->link.last_pong_ms = now_ms();
        stat_add_consumer(c->counters.pongs_received);
        break;
    case KIV_T_EVT:
        if (f->payload_len > 0) {
            if (memmem(f->payload, f->payload_len, EVT_UP, sizeof EVT_UP - 1) != nullptr)
                c->link.host_connected = 1;
            else if (memmem(f->payload, f->payload_len, EVT_DOWN, sizeof EVT_DOWN - 1) != nullptr)
                c->link.host_connected = 0;
        }
        break;
    default: // REQ, SUB, UNSUB, HELLO and unknown types: consumed and ignored
        break;
    }
}

void dispatch_frame(kiv_client *c, const kiv_frame_t *f) {
    file_batch_t batch;
    dispatch_in_pass(c, &batch, f);
    file_end(&batch);
}

// Cuts and dispatches every complete frame held. Frames are cut at a moving offset and the tail
// is moved to the front once, so that a buffer full of small frames costs one pass, not one
// move per frame. 0, or -1 when the link must be dropped.
static int cut_frames(kiv_client *c, uint8_t *rx, size_t *rxlen) {
    size_t off = 0;
    int rc = 0;
    file_batch_t batch;
    while (off < *rxlen) {
        ssize_t st = kiv_frame_state(rx + off, *rxlen - off);
        if (st < 0) break;
        if (st == 0) {
            KIV_LOG("Malformed frame (version mismatch); dropping connection.\n");
            c->link.rx.read_failure = "broker sent a malformed frame";
            rc = -1;
            break;
        }
        kiv_frame_t f;
        if (kiv_frame_parse(rx + off, *rxlen - off, &f) != static_cast<size_t>(st)) {
            c->link.rx.read_failure = "broker sent a malformed frame";
            rc = -1;
            break;
        }
        stat_add_consumer(c->counters.frames_received);
        dispatch_in_pass(c, &batch, &f);
        off += static_cast<size_t>(st);
        // A PONG that could not be written has ended the link, and its socket has been shut
        // down: stop here rather than read on.
        if (f.type == KIV_T_PING && !c->link.connected) {
            c->link.rx.read_failure = "link lost: send failed";
            rc = -1;
            break;
        }
    }
    file_end(&batch);
    if (off > 0) {
        memmove(rx, rx + off, *rxlen - off);
        *rxlen -= off;
    }
    return rc;
}

int dispatch_held(kiv_client *c, uint8_t *rx, size_t *rxlen) {
    int rc = cut_frames(c, rx, rxlen);
    event_flush(c);
    return rc;
}

void rx_trim(kiv_client *c, uint8_t **rx, size_t *cap, size_t rxlen, bool force) {
    if (*cap <= KIV_RX_INITIAL) return;
    if (rxlen > KIV_RX_INITIAL) return; // still needed (read_frames stamps it)
    if (!force && now_ms() - c->link.rx.large_ms < RX_SHRINK_AFTER_MS) return;
    uint8_t *n = static_cast<uint8_t *>(kiv_realloc(*rx, KIV_RX_INITIAL));
    if (n == nullptr) return; // keep the large one: it still works
    *rx = n;
    *cap = KIV_RX_INITIAL;
}

int read_frames(kiv_client *c, int fd, uint8_t **rx, size_t *cap, size_t *rxlen) {
    uint64_t start = now_ms();
    size_t taken = 0;
    for (;;) {
        if (*rxlen == *cap) {
            // Full: double, up to the largest frame a receiver accepts. A full buffer of that
            // size cannot occur, since a longer frame is refused before its bytes are gathered.
            size_t ncap = *cap * 2 > KIV_MAX_FRAME ? KIV_MAX_FRAME : *cap * 2;
            if (ncap <= *cap) {
                c->link.rx.read_failure = "broker sent an over-long frame";
                return -1;
            }
            uint8_t *n = static_cast<uint8_t *>(kiv_realloc(*rx, ncap));
            if (n == nullptr) {
                c->link.rx.read_failure = "no memory for a received frame";
                return -1;
            }
            *rx = n;
            *cap = ncap;
        }
        receive_state_t &rs = c->link.rx;
        ssize_t n = stream_read(c, rs.session, fd, *rx + *rxlen, *cap - *rxlen);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            if (rs.session != nullptr)
                snprintf(rs.read_failure_text, sizeof rs.read_failure_text, "link lost: TLS: %s",
                         tls_failure(rs.session));
            else
                snprintf(rs.read_failure_text, sizeof rs.read_failure_text, "link lost: %s",
                         error_text(errno));
            rs.read_failure = rs.read_failure_text;
            return -1;
        }
        if (n == 0) {
            c->link.rx.read_failure = "broker closed the connection";
            return -1;
        }
        stat_add_consumer(c->counters.bytes_received, static_cast<uint64_t>(n));
        *rxlen += static_cast<size_t>(n);
        taken += static_cast<size_t>(n);
        if (*rxlen > KIV_RX_INITIAL) c->link.rx.large_ms = now_ms();
        int rc = cut_frames(c, *rx, rxlen);
        // One write to the readiness descriptor per read, and none when it filed nothing.
        event_flush(c);
        if (rc != 0) return -1;
        // Bounded: a broker that sends without pause must not hold off the keep-alive or a stop.
        // What is not read now waits in the socket, in order, for the next pass.
        if (c->link.stop_requested || taken >= RX_DRAIN_BYTES || now_ms() - start >= RX_DRAIN_MS)
            return 0;
    }
}

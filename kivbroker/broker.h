// SPDX-License-Identifier: MIT
// The broker: one epoll loop over the listening socket, a signalfd and every client, all
// non-blocking. Each client has an input buffer (frames are cut by offset, in place) and an
// output buffer with a bound; output produced while handling one batch of events is written
// with one send per client at the end of the batch, and EPOLLOUT is armed only while output is
// left over.
//
// What a client gets:
// - HELLO: SUBACK {"host_connected":true|false}; with --reject-hello, ERR with that code and
//   the connection closed; a HELLO whose JSON "version" member is present and not 1 gets ERR
//   KIV_ERR_PROTOCOL_VERSION and is closed. Until a client's HELLO, its other frames are read
//   and dropped.
// - SUB / UNSUB: the topic is added to or removed from the client's subscriptions.
// - REQ: delivered as a PUB (every field kept, the frame's bytes copied with only the type
//   byte changed) to every client subscribed to the topic, the sender included if it is one;
//   answered by the echo host when the topic is an --echo queue; when neither, answered with
//   ERR KIV_ERR_NOT_ROUTABLE carrying the request's topic.
// - PING: PONG (unless --drop-pong). A client that sent nothing for the ping interval is sent
//   a PING; one that sent nothing for the idle timeout is dropped.
// - SIGUSR1 flips the remote host's state and sends every client past HELLO the EVT
//   {"event":"host_connected"} or {"event":"host_disconnected"}.
// - The echo host answers a REQ whose RES would be larger than KIV_MAX_FRAME, the largest frame
//   a client takes, with ERR KIV_ERR_INVALID_ARG instead (a client would drop the link).
// Unless --quiet, stderr gets a line for each fault switch set (at the start), each SIGUSR1,
// each client arriving and leaving (with the reason), and the stop ("stopping with N clients").
// A frame that breaks the format closes that client at once. A client whose unsent output
// would pass the bound is dropped (it is never blocked on, and frames are not silently lost
// for it). Closing after a final frame (reject, --close-after) flushes it, shuts the write
// side down and waits up to 2 s for the peer to close.
//
// The class's code is in three files: loop.cpp (the loop, sockets, buffers, signals, timers),
// routing.cpp (what each frame means: HELLO, SUB, UNSUB, REQ, PING, and the host's events) and
// echo.cpp (the echo host's answers).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "byte_buffer.h"
#include "options.h"

namespace kivbroker {

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// The listener's TLS (tls.cpp): an OpenSSL context, made from the options; null for plain TCP.
struct TlsContext;

struct Client {
    int fd = -1;
    void *ssl = nullptr;      // its TLS session (an SSL *), null on a plain listener
    bool handshaking = false; // the TLS handshake is not over yet
    bool tls_held = false;    // on Broker::tls_held_: its session holds bytes not yet read
    std::string tls_end;      // why the stream ended behind the bytes a read returned
    bool tls_ended = false;   // the next read reports tls_end
    uint64_t id = 0;
    size_t index = 0; // place in Broker::clients_
    std::string peer;
    ByteBuffer rx, tx;
    StringSet subs;
    bool hello = false;
    bool dead = false;    // closed, waiting to be reaped at the end of the batch
    bool closing = false; // its last frame is queued: flush, shut down, wait for the peer
    bool shut_wr = false;
    bool dirty = false;    // on the list of clients to flush
    bool want_out = false; // EPOLLOUT armed
    uint64_t frames_in = 0;
    uint64_t last_rx_ms = 0;
    uint64_t last_ping_ms = 0;
    uint64_t close_deadline_ms = 0;
};

class Broker {
public:
    explicit Broker(const Options &opts);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Opens the listener, the epoll set and the signalfd (SIGINT, SIGTERM, SIGHUP and SIGUSR1
    // must be blocked by the caller). False with a one-line reason.
    bool open(std::string &error);
    // The address actually bound, as "A.B.C.D:PORT" or "[IPv6]:PORT".
    std::string bound_address() const;
    // Serves until SIGINT, SIGTERM or SIGHUP; returns the exit status.
    int run();

private:
    struct OutFrame {
        uint8_t type = 0;
        std::string_view topic, reply_to, content_type, correlation_id;
        const uint8_t *payload = nullptr;
        size_t payload_len = 0;
    };

    void accept_all();
    // The connection's byte stream, plain or TLS (tls.cpp). Reads: > 0 bytes, 0 the peer ended
    // the stream, -1 nothing now, -2 failed (the client is killed). Writes: > 0 bytes, -1 the
    // socket is full, -2 failed (killed).
    ssize_t stream_read(Client *c, void *buf, size_t len);
    ssize_t stream_write(Client *c, const void *buf, size_t len);
    // Sends what a TLS session's writes left in its buffer: true when all of it went, false
    // when the socket is full (or the client was killed).
    bool stream_flush(Client *c);
    // Starts a new connection's TLS session; false when it cannot be had (the client is killed).
    bool tls_start(Client *c);
    // Takes the handshake a step further, on either readiness.
    void tls_step(Client *c);
    // Notes a client whose session holds decrypted bytes that epoll cannot report.
    void tls_note_held(Client *c);
    void tls_close(Client *c, bool notify);
    // Makes the listener's context from --tls-cert, --tls-key and --tls-client-ca (nothing
    // without them); false with a one-line reason. tls_free_context lets it go.
    bool tls_open(std::string &error);
    void tls_free_context();
    void read_signals();
    void on_readable(Client *c);
    size_t cut_frames(Client *c, const uint8_t *data, size_t len);
    void handle_frame(Client *c, const uint8_t *raw, size_t raw_len);
    void on_hello(Client *c, std::string_view payload);
    void on_sub(Client *c, std::string_view topic);
    void on_unsub(Client *c, std::string_view topic);
    void on_req(Client *c, const uint8_t *raw, size_t raw_len, std::string_view topic,
                std::string_view content_type, std::string_view payload);
    void set_host_state(bool up);
    // The echo host's answer to a request on a queue it serves (echo.cpp).
    void answer_echo(Client *c, std::string_view topic, std::string_view content_type,
                     std::string_view payload);

    uint8_t *out_reserve(Client *c, size_t n);
    void out_commit(Client *c, size_t n);
    void send_frame(Client *c, const OutFrame &f);
    void send_err(Client *c, uint8_t code, std::string_view topic);
    void begin_close(Client *c);
    void flush(Client *c);
    void flush_dirty();
    void set_want_out(Client *c, bool on);
    void tick(uint64_t now);
    void kill(Client *c, const char *reason);
    void reap();
    void log_fault_switches() const;
    // One line on stderr, "kivbroker: ..."; log() unless --quiet, detail() only with --verbose.
    void log(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
    void detail(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
    void vlog(const char *fmt, va_list ap) const;

    const Options &opts_;
    TlsContext *tls_ = nullptr;
    std::vector<Client *> tls_held_; // read again before the next wait
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int signal_fd_ = -1;
    int spare_fd_ = -1; // given up to accept and close a client when descriptors run out
    bool stop_ = false;
    bool host_up_ = true;
    uint64_t next_id_ = 1;
    uint64_t now_ms_ = 0;
    uint64_t tick_ms_ = 250;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<Client *> dirty_;
    std::vector<Client *> dead_;
    std::unordered_map<std::string, std::vector<Client *>, StringHash, std::equal_to<>> topics_;
    StringSet echo_;
    std::unique_ptr<uint8_t[]> scratch_; // reads land here when a client holds no partial frame
};

} // namespace kivbroker

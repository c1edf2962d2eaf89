// SPDX-License-Identifier: MIT
// The broker's loop: the listener, the clients' sockets and their buffers, signals, the
// keep-alive and idle limits, and writing frames out. What a frame means is routing.cpp's.
#include "broker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "kivwire/protocol.h"

namespace kivbroker {
namespace {

// One read into the shared scratch buffer takes up to this much.
constexpr size_t kScratchSize = 1u << 20;
// Least free room offered to a read that appends to a partial frame.
constexpr size_t kReadChunk = 256u << 10;
// Buffers larger than this are released once they run empty.
constexpr size_t kKeepBuffer = 1u << 20;
// How long a closing client may take to read its last frame and close its end.
constexpr uint64_t kCloseGraceMs = 2000;
// A limit for one epoll_wait call, not for the number of clients: descriptors beyond the first 256
// ready ones are reported by a later wait.
constexpr int kMaxEvents = 256;

// Tags for the two descriptors that are not clients, told apart by their epoll data.
char g_listen_tag;
// Only the addresses of the two tags matter. In run() any other epoll pointer is taken to be a
// Client, so a new kind of descriptor needs a tag and a branch of its own.
char g_signal_tag;

// Monotonic, so that setting the wall clock neither drops clients as idle nor delays a tick. 12 s
// and 345678901 ns give 12345.
uint64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// "A.B.C.D:PORT" or "[IPv6]:PORT". Written with one snprintf: GCC 12 sees a false overlap
// (-Wrestrict) in a chain of std::string additions that starts from a literal.
std::string format_address(const sockaddr_storage &ss) {
    // The "?" stays as the host if inet_ntop fails.
    char host[INET6_ADDRSTRLEN] = "?";
    // The 16 extra bytes hold the brackets, the colon and a port of up to five digits.
    char out[INET6_ADDRSTRLEN + 16];
    if (ss.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        snprintf(out, sizeof out, "%s:%u", host, static_cast<unsigned>(ntohs(a->sin_port)));
        return out;
    }
    if (ss.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        snprintf(out, sizeof out, "[%s]:%u", host, static_cast<unsigned>(ntohs(a->sin6_port)));
        return out;
    }
    return "?";
}

// Big-endian: 300 (0x012C) is written as 01 2C. A value above 0xFFFF would lose its high bits.
uint8_t *put_u16(uint8_t *o, size_t v) {
    o[0] = static_cast<uint8_t>(v >> 8);
    o[1] = static_cast<uint8_t>(v);
    return o + 2;
}

// Writes a two-byte length, then the bytes, and returns the position behind them. The text must be
// at most 65535 bytes long, because all of it is copied whatever the length field could hold.
uint8_t *put_text(uint8_t *o, std::string_view t) {
    o = put_u16(o, t.size());
    if (!t.empty()) memcpy(o, t.data(), t.size());
    return o + t.size();
}

} // namespace

Broker::Broker(const Options &opts) : opts_(opts), host_up_(!opts.host_down) {
    for (const std::string &q : opts.echo_queues) echo_.insert(q);
    // The tick runs at least four times per configured interval, so a limit is noticed at most
    // about a quarter late. A ping interval of 400 ms gives a tick of 100 ms; an idle timeout of
    // 20 ms would give 5, which the floor raises to 10. An interval of 0 is switched off and does
    // not count.
    uint64_t t = 250;
    if (opts.ping_interval_ms != 0) t = std::min<uint64_t>(t, opts.ping_interval_ms / 4);
    if (opts.idle_timeout_ms != 0) t = std::min<uint64_t>(t, opts.idle_timeout_ms / 4);
    tick_ms_ = std::max<uint64_t>(t, 10);
}

// Sessions are closed before the context they were made from is freed. Descriptors still at -1
// were never opened, so this also cleans up after an open() that failed halfway.
Broker::~Broker() {
    for (auto &c : clients_) {
        tls_close(c.get(), false);
        if (c->fd >= 0) close(c->fd);
    }
    tls_free_context();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (signal_fd_ >= 0) close(signal_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (spare_fd_ >= 0) close(spare_fd_);
}

void Broker::vlog(const char *fmt, va_list ap) const {
    // A longer message is cut to 511 characters.
    char line[512];
    vsnprintf(line, sizeof line, fmt, ap);
    fprintf(stderr, "kivbroker: %s\n", line);
}

void Broker::log(const char *fmt, ...) const {
    if (opts_.quiet) return;
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

void Broker::detail(const char *fmt, ...) const {
    if (!opts_.verbose) return;
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

void Broker::log_fault_switches() const {
    if (opts_.host_down) log("fault switch --host-down: the remote host starts disconnected");
    if (opts_.drop_pong) log("fault switch --drop-pong: PINGs are not answered");
    if (opts_.no_suback) log("fault switch --no-suback: HELLO is accepted but not answered");
    // Here a negative value means the switch is off, so 0 is a code that can be sent.
    if (opts_.reject_hello >= 0)
        log("fault switch --reject-hello %d: HELLO is answered with ERR %d and closed",
            opts_.reject_hello, opts_.reject_hello);
    if (opts_.close_after != 0)
        log("fault switch --close-after %llu: a client is closed after frame %llu",
            static_cast<unsigned long long>(opts_.close_after),
            static_cast<unsigned long long>(opts_.close_after));
}

// A failing step returns at once and leaves what was opened before it to the destructor. The
// certificates are loaded first, so a bad one is reported before any socket exists.
bool Broker::open(std::string &error) {
    if (!tls_open(error)) return false;
    scratch_.reset(new uint8_t[kScratchSize]);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        error = std::string("epoll_create1: ") + strerror(errno);
        return false;
    }
    listen_fd_ = socket(opts_.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    int one = 1;
    // Lets a restarted broker bind its port while old connections still linger in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_fd_, reinterpret_cast<const sockaddr *>(&opts_.addr), opts_.addr_len) != 0) {
        error = "cannot listen on " + opts_.listen + ": " + strerror(errno);
        return false;
    }
    if (listen(listen_fd_, SOMAXCONN) != 0) {
        error = "cannot listen on " + opts_.listen + ": " + strerror(errno);
        return false;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ < 0) {
        error = std::string("signalfd: ") + strerror(errno);
        return false;
    }
    epoll_event ev{};
    // Level-triggered, as for the clients: whatever one pass leaves unread is reported again by
    // the next wait, so no handler has to drain its descriptor.
    ev.events = EPOLLIN;
    ev.data.ptr = &g_listen_tag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
        error = std::string("epoll_ctl: ") + strerror(errno);
        return false;
    }
    ev.data.ptr = &g_signal_tag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev) != 0) {
        error = std::string("epoll_ctl: ") + strerror(errno);
        return false;
    }
    // Failure here is not an error: spare_fd_ stays at -1 and accept_all() skips the refusal that
    // needs it.
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return true;
}

// Asks the socket rather than the options, because with port 0 the kernel picks the port.
std::string Broker::bound_address() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return opts_.listen;
    return format_address(ss);
}

// Each pass handles events, then held TLS bytes, then timers, then writes, and frees dead clients
// last. That order matters: events, held and dirty_ all carry raw Client pointers, which stay
// valid because nothing before reap() frees a client.
int Broker::run() {
    log_fault_switches();
    epoll_event events[kMaxEvents];
    now_ms_ = monotonic_ms();
    uint64_t next_tick = now_ms_ + tick_ms_;
    while (!stop_) {
        // Bytes that TLS sessions hold are read in this pass, without waiting.
        int timeout = !tls_held_.empty()   ? 0
                      : next_tick > now_ms_ ? static_cast<int>(next_tick - now_ms_)
                                            : 0;
        int n = epoll_wait(epoll_fd_, events, kMaxEvents, timeout);
        // On EINTR n is -1, so the event loop below is skipped while timers, flushing and reaping
        // still run.
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "kivbroker: epoll_wait: %s\n", strerror(errno));
            return 1;
        }
        now_ms_ = monotonic_ms();
        for (int i = 0; i < n; i++) {
            void *tag = events[i].data.ptr;
            if (tag == &g_listen_tag) {
                accept_all();
            } else if (tag == &g_signal_tag) {
                read_signals();
            } else {
                Client *c = static_cast<Client *>(tag);
                // Handling an earlier event of this batch may have killed this client, for example
                // by overfilling its output.
                if (c->dead) continue;
                // Hang-ups and errors go through the read path too, where the read finds out what
                // happened and the client is killed with a reason.
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(c);
                if (!c->dead && (events[i].events & EPOLLOUT)) flush(c);
            }
        }
        std::vector<Client *> held;
        // The list is swapped out first because on_readable() may put a client back on it. The
        // flag is cleared before the call for the same reason; a client noted again gets its turn
        // in the next pass, so one busy session cannot hold up the others.
        held.swap(tls_held_);
        for (Client *c : held) {
            c->tls_held = false;
            if (!c->dead) on_readable(c);
        }
        if (now_ms_ >= next_tick) {
            tick(now_ms_);
            // Counted from now, not from the missed deadline, so a slow pass is not followed by a
            // burst of ticks.
            next_tick = now_ms_ + tick_ms_;
        }
        flush_dirty();
        reap();
    }
    log("stopping with %zu clients", clients_.size());
    return 0;
}

void Broker::accept_all() {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
                // Out of descriptors: take the connection with the spare one and close it, so
                // that the pending connection does not keep the listener readable forever.
                close(spare_fd_);
                int victim = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (victim >= 0) close(victim);
                spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                log("out of descriptors; refused a connection");
                continue;
            }
            return; // EAGAIN, or an error the next readiness retries
        }
        int one = 1;
        // Output is already gathered into one send per batch; Nagle's algorithm would only hold
        // small frames back.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->id = next_id_++;
        c->index = clients_.size();
        c->last_rx_ms = now_ms_;
        c->last_ping_ms = now_ms_;
        c->peer = format_address(ss);
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The epoll set keeps this pointer. It stays valid when clients_ grows or is reordered,
        // because the vector moves the unique_ptr and not the Client.
        ev.data.ptr = c.get();
        // On failure the client has not entered clients_ yet, so closing the descriptor by hand is
        // all the cleanup there is; Client does not close it itself.
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            continue;
        }
        log("client %llu connected from %s", static_cast<unsigned long long>(c->id),
            c->peer.c_str());
        Client *added = c.get();
        clients_.push_back(std::move(c));
        // Must come after the push: a failed start kills the client, and reap() finds it through
        // its index in clients_.
        tls_start(added);
    }
}

void Broker::read_signals() {
    signalfd_siginfo si;
    // Reads until the descriptor is empty. Signals of one number that are pending together are
    // merged by the kernel, so two quick SIGUSR1 may flip the state once.
    while (read(signal_fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        // A hang-up stops the broker as SIGTERM does: started from a terminal that goes away,
        // it has no one left to serve, and reloading has nothing to reload.
        if (si.ssi_signo == SIGINT || si.ssi_signo == SIGTERM || si.ssi_signo == SIGHUP) {
            stop_ = true;
        } else if (si.ssi_signo == SIGUSR1) {
            set_host_state(!host_up_);
            log("SIGUSR1: remote host %s", host_up_ ? "connected" : "disconnected");
        }
    }
}

void Broker::on_readable(Client *c) {
    if (c->handshaking) {
        tls_step(c);
        return;
    }
    if (c->closing) {
        // Only waiting for the peer's close: what it still sends is read and dropped.
        ssize_t n = stream_read(c, scratch_.get(), kScratchSize);
        // If the failed read has already killed the client, this kill() does nothing and the first
        // reason stands.
        if (n == 0 || n == -2) kill(c, "closed");
        return;
    }
    ssize_t n;
    if (c->rx.empty()) {
        // Nothing partial is held: read into the shared scratch, handle every complete frame
        // there, and keep only the unfinished tail.
        n = stream_read(c, scratch_.get(), kScratchSize);
        if (n > 0) {
            // Any bytes count as a sign of life, even part of a frame, so a slow upload is not
            // taken for an idle client.
            c->last_rx_ms = now_ms_;
            size_t used = cut_frames(c, scratch_.get(), static_cast<size_t>(n));
            if (!c->dead && !c->closing && used < static_cast<size_t>(n) &&
                !c->rx.append(scratch_.get() + used, static_cast<size_t>(n) - used))
                kill(c, "out of memory");
            return;
        }
    } else {
        uint8_t *p = c->rx.reserve(kReadChunk);
        if (p == nullptr) {
            kill(c, "out of memory");
            return;
        }
        // Offers all the free room, which can be more than kReadChunk.
        n = stream_read(c, p, c->rx.room());
        if (n > 0) {
            c->last_rx_ms = now_ms_;
            c->rx.commit(static_cast<size_t>(n));
            size_t used = cut_frames(c, c->rx.begin(), c->rx.size());
            // begin_close() has already emptied rx; consuming used bytes again would push the head
            // past the tail.
            if (c->dead || c->closing) return;
            c->rx.consume(used);
            c->rx.trim(kKeepBuffer);
            return;
        }
    }
    if (n == 0) {
        kill(c, "peer closed");
    } else if (n == -2) {
        kill(c, "read error"); // a TLS failure has been given its own reason already
    }
}

// Returns how many bytes were used up; the caller keeps the rest. With 100 bytes holding frames of
// 40 and 35, off goes 0, 40, 75 and the last 25 wait for more input. kiv_frame_state gives the
// frame's length, a negative value when more bytes are needed, or 0 for a broken format. Frames
// are handed on as pointers into data, which the next read may overwrite, so a handler must copy
// what it wants to keep.
size_t Broker::cut_frames(Client *c, const uint8_t *data, size_t len) {
    size_t off = 0;
    while (off < len && !c->dead && !c->closing) {
        ssize_t st = kiv_frame_state(data + off, len - off);
        if (st < 0) break;
        if (st == 0) {
            kill(c, "malformed frame");
            break;
        }
        handle_frame(c, data + off, static_cast<size_t>(st));
        off += static_cast<size_t>(st);
        c->frames_in++;
        // Checked after the frame was handled, so the answer to the last counted frame is queued
        // before begin_close() stops further output.
        if (!c->dead && !c->closing && opts_.close_after != 0 && c->frames_in >= opts_.close_after)
            begin_close(c);
    }
    return off;
}

// Null means the frame is not to be written, and the caller just returns. A closing client gets
// null as well, so nothing can follow its final frame. With a bound of 1000, 900 bytes pending and
// a frame of 200, the client is killed; with nothing pending, a frame of 5000 is taken.
uint8_t *Broker::out_reserve(Client *c, size_t n) {
    if (c->dead || c->closing) return nullptr;
    size_t pending = c->tx.size();
    // One frame always fits an empty buffer, so that a frame larger than the bound still
    // reaches a client that keeps up; beyond that the bound holds.
    if (pending != 0 && pending + n > opts_.max_output) {
        kill(c, "output bound exceeded (client not reading)");
        return nullptr;
    }
    uint8_t *o = c->tx.reserve(n);
    if (o == nullptr) kill(c, "out of memory");
    return o;
}

// n must be the number of bytes written at the pointer out_reserve() gave. The dirty flag keeps a
// client on the list once, however many frames it gets in a batch.
void Broker::out_commit(Client *c, size_t n) {
    c->tx.commit(n);
    if (!c->dirty) {
        c->dirty = true;
        dirty_.push_back(c);
    }
}

void Broker::send_frame(Client *c, const OutFrame &f) {
    // Must match exactly what is written below, since out_commit() adds len without looking at p:
    // version, type, four texts with two-byte lengths, a four-byte payload length and the payload.
    size_t len = KIV_FRAME_MIN + f.topic.size() + f.reply_to.size() + f.content_type.size() +
                 f.correlation_id.size() + f.payload_len;
    uint8_t *o = out_reserve(c, len);
    if (o == nullptr) return;
    uint8_t *p = o;
    *p++ = static_cast<uint8_t>(KIV_PROTOCOL_VERSION);
    *p++ = f.type;
    p = put_text(p, f.topic);
    p = put_text(p, f.reply_to);
    p = put_text(p, f.content_type);
    p = put_text(p, f.correlation_id);
    // Big-endian again: 70000 becomes 00 01 11 70.
    p[0] = static_cast<uint8_t>(f.payload_len >> 24);
    p[1] = static_cast<uint8_t>(f.payload_len >> 16);
    p[2] = static_cast<uint8_t>(f.payload_len >> 8);
    p[3] = static_cast<uint8_t>(f.payload_len);
    if (f.payload_len != 0) memcpy(p + 4, f.payload, f.payload_len);
    out_commit(c, len);
}

void Broker::send_err(Client *c, uint8_t code, std::string_view topic) {
    OutFrame f;
    f.type = KIV_T_ERR;
    f.topic = topic;
    // Points at the parameter, which is enough because send_frame() copies the payload before it
    // returns.
    f.payload = &code;
    f.payload_len = 1;
    send_frame(c, f);
}

// Queue the final frame before calling this, since out_reserve() refuses afterwards. Unhandled
// input is thrown away, and the grace period starts here, not when the output has gone.
void Broker::begin_close(Client *c) {
    if (c->dead || c->closing) return;
    c->closing = true;
    c->close_deadline_ms = now_ms_ + kCloseGraceMs;
    c->rx.consume(c->rx.size());
    // Put on the list even with no output waiting, because it is flush() that shuts the write side
    // down.
    if (!c->dirty) {
        c->dirty = true;
        dirty_.push_back(c);
    }
}

// EPOLLOUT left armed with nothing to send would wake the loop without pause, as a socket is
// nearly always writable. The early return saves a system call when nothing changes.
void Broker::set_want_out(Client *c, bool on) {
    if (c->want_out == on) return;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.ptr = c;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c->fd, &ev) != 0) {
        kill(c, "epoll_ctl failed");
        return;
    }
    c->want_out = on;
}

void Broker::flush(Client *c) {
    if (c->handshaking) {
        tls_step(c); // what was queued goes once the handshake is over
        return;
    }
    // A write may take just part of the buffer; the loop goes on from the new head until all is
    // gone or the socket is full.
    while (!c->tx.empty()) {
        ssize_t n = stream_write(c, c->tx.begin(), c->tx.size());
        if (n > 0) {
            c->tx.consume(static_cast<size_t>(n));
        } else if (n == -1) {
            set_want_out(c, true);
            return;
        } else {
            kill(c, "write error");
            return;
        }
    }
    if (!stream_flush(c)) {
        if (!c->dead) set_want_out(c, true);
        return;
    }
    c->tx.trim(kKeepBuffer);
    set_want_out(c, false);
    // Reached with tx empty and the TLS buffer sent, so the final frame is ahead of the shutdown.
    // The dead test covers set_want_out() failing just above; shut_wr makes this happen once.
    if (c->closing && !c->shut_wr && !c->dead) {
        tls_close(c, true); // the close alert first; what still comes is read and dropped
        shutdown(c->fd, SHUT_WR);
        c->shut_wr = true;
    }
}

void Broker::flush_dirty() {
    // Clients killed by a flush are appended to dead_, never to dirty_, so the list is stable.
    for (size_t i = 0; i < dirty_.size(); i++) {
        Client *c = dirty_[i];
        c->dirty = false;
        // A client waiting for EPOLLOUT would only hear EAGAIN now.
        if (!c->dead && !c->want_out) flush(c);
    }
    dirty_.clear();
}

// Killing a client here only marks it, so the walk over clients_ is not disturbed.
void Broker::tick(uint64_t now) {
    OutFrame ping;
    ping.type = KIV_T_PING;
    for (auto &cp : clients_) {
        Client *c = cp.get();
        if (c->dead) continue;
        // A closing client is held to its deadline alone; pings and the idle timeout no longer
        // apply.
        if (c->closing) {
            if (now >= c->close_deadline_ms) kill(c, "closed");
            continue;
        }
        uint64_t idle = now - c->last_rx_ms;
        if (opts_.idle_timeout_ms != 0 && idle >= opts_.idle_timeout_ms) {
            kill(c, "idle timeout");
        } else if (opts_.ping_interval_ms != 0 && idle >= opts_.ping_interval_ms &&
                   now - c->last_ping_ms >= opts_.ping_interval_ms) {
            c->last_ping_ms = now;
            send_frame(c, ping);
        }
    }
}

// Only marks the client and queues it for reap(), since callers up the stack still use the
// pointer. The descriptor stays open until then, so its number cannot go to a new connection in
// the same batch. A second call is ignored, which keeps dead_ free of duplicates.
void Broker::kill(Client *c, const char *reason) {
    if (c->dead) return;
    c->dead = true;
    log("client %llu closed: %s", static_cast<unsigned long long>(c->id), reason);
    dead_.push_back(c);
}

// Removes every remaining pointer to a dead client before freeing it: its topics' lists and
// tls_held_ here, dirty_ by the flush_dirty() that run() calls just before.
void Broker::reap() {
    for (Client *c : dead_) {
        for (const std::string &t : c->subs) {
            auto it = topics_.find(t);
            if (it == topics_.end()) continue;
            auto &v = it->second;
            v.erase(std::remove(v.begin(), v.end(), c), v.end());
            // A topic without subscribers is dropped, so topics_ does not grow with names no
            // longer in use.
            if (v.empty()) topics_.erase(it);
        }
        // The flag must agree with the list: erase() needs find() to succeed.
        if (c->tls_held) tls_held_.erase(std::find(tls_held_.begin(), tls_held_.end(), c));
        tls_close(c, false);
        close(c->fd);
        c->fd = -1;
        size_t i = c->index;
        // Fills the gap with the last client instead of shifting the rest. Of five clients,
        // reaping index 1 moves the one at 4 to 1 and corrects its index; without that, its own
        // reaping would free the wrong client.
        if (i != clients_.size() - 1) {
            clients_[i] = std::move(clients_.back());
            clients_[i]->index = i;
        }
        clients_.pop_back(); // frees c
    }
    dead_.clear();
}

} // namespace kivbroker

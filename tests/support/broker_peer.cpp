// SPDX-License-Identifier: MIT
// The scripted broker peer and the other fixtures declared in broker_peer.h.
#include "broker_peer.h"
#include "sanitizers.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <deque>

namespace kivtest {

namespace {

// Appends the low 16 bits of v, high byte first: 0x0102 becomes 01 02. Higher bits are dropped, so
// callers check the range first.
void put_u16(std::vector<uint8_t> &o, size_t v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
}

// Writes a two-byte length and then the bytes, with no terminator: "ab" becomes 00 02 61 62, and
// an empty text is just 00 00.
void put_text(std::vector<uint8_t> &o, const std::string &s) {
    // Texts longer than 16 bits cannot be written; a test that asks for it is wrong.
    if (s.size() > 0xFFFF) abort();
    put_u16(o, s.size());
    o.insert(o.end(), s.begin(), s.end());
}

} // namespace

// Returns a non-blocking loopback socket bound to the port but not yet listening, or -1 with
// nothing left open. Port 0 lets the kernel pick a free one; bound_port then tells which.
int bind_on(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets the same port be bound again while old connections on it linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_on(int port) {
    int fd = bind_on(port);
    if (fd >= 0 && listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The port in host byte order, or 0 when the socket cannot be asked.
int bound_port(int fd) {
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// Copies each field by its length, so texts and payloads may hold zero bytes and the result does
// not depend on the parsed buffer, which is later erased.
Frame frame_of(const kiv_frame_t &f) {
    Frame fr;
    fr.type = f.type;
    fr.topic.assign(f.topic, f.topic_len);
    fr.reply_to.assign(f.reply_to, f.reply_len);
    fr.content_type.assign(f.content_type, f.ctype_len);
    fr.correlation_id.assign(f.correlation_id, f.corr_len);
    fr.payload.assign(reinterpret_cast<const char *>(f.payload), f.payload_len);
    return fr;
}

// Builds one whole frame: version, type, four length-prefixed texts, a four-byte payload length
// (high byte first) and the payload. The order of the put_text calls is the order on the wire,
// which differs from the order of the parameters.
std::vector<uint8_t> encode(uint8_t type, const std::string &topic, const std::string &payload,
                            const std::string &correlation_id, const std::string &reply_to,
                            const std::string &content_type) {
    std::vector<uint8_t> o;
    // The fixed part is 1 + 1 + 4 * 2 + 4 = 14 bytes. With topic "q", payload "hi" and the other
    // texts empty, the frame takes 14 + 1 + 2 = 17.
    o.reserve(14 + topic.size() + reply_to.size() + content_type.size() + correlation_id.size() +
              payload.size());
    o.push_back(static_cast<uint8_t>(KIV_PROTOCOL_VERSION));
    o.push_back(type);
    put_text(o, topic);
    put_text(o, reply_to);
    put_text(o, content_type);
    put_text(o, correlation_id);
    uint32_t p = static_cast<uint32_t>(payload.size());
    o.push_back(static_cast<uint8_t>(p >> 24));
    o.push_back(static_cast<uint8_t>(p >> 16));
    o.push_back(static_cast<uint8_t>(p >> 8));
    o.push_back(static_cast<uint8_t>(p));
    o.insert(o.end(), payload.begin(), payload.end());
    return o;
}

// Everything below `m` is guarded by it. Sockets are opened, polled and closed only by the
// peer's thread; other threads queue bytes (written by whoever holds `m`, without blocking) or
// hand the thread a task.
struct BrokerPeer::State {
    mutable std::mutex m;
    std::condition_variable cv;
    std::thread thread;
    int wake = -1; // eventfd that interrupts the thread's poll
    bool stop = false;

    int listen_fd = -1;
    int held_fd = -1; // the port, bound without listening, while stop_listening is in force
    int conn_fd = -1;       // the current connection, -1 when none is open
    int conn_count = 0;     // connections accepted so far
    std::vector<int> ended; // per connection (index = number - 1): 0 open, 1 by client, 2 by us
    // Received bytes not yet handled; between reads it holds at most the start of an unfinished
    // frame.
    std::vector<uint8_t> rx;
    std::vector<uint8_t> tx; // queued for conn_fd
    size_t bytes_in = 0;
    int invalid = 0;

    std::vector<Frame> frames;

    Hello hello = Hello::Suback;
    std::string suback_payload = "{\"host_connected\":true}";
    // Sent as a single byte in the ERR answer; a negative value sends ERR with an empty payload.
    int err_code = 0;
    // Raw bytes put around the answer to each HELLO; they go out even when the answer itself is
    // silent.
    std::vector<uint8_t> before, after;
    bool pings = true;
    bool keep_payloads = true;
    bool no_read = false;

    std::deque<std::function<void()>> tasks;
    // Ticket counters for in_thread: tasks run in queue order, so tasks_done reaching a caller's
    // number means that its own task has run.
    uint64_t tasks_done = 0, tasks_queued = 0;

    // Makes the eventfd readable so that a sleeping poll returns and run() rebuilds its poll set.
    // Several pokes before the thread reads it merge into one wake-up.
    void poke() {
        uint64_t one = 1;
        ssize_t r = write(wake, &one, sizeof one);
        (void)r;
    }

    // Writes as much of tx as the socket takes now.
    void flush_locked() {
        while (conn_fd >= 0 && !tx.empty()) {
            ssize_t n = send(conn_fd, tx.data(), tx.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                tx.erase(tx.begin(), tx.begin() + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break; // full (the thread polls for room) or broken (the read side sees it)
        }
    }

    // Tries to send at once on the calling thread. Only when bytes remain is the peer's thread
    // woken, because a poll already under way may not be asking for POLLOUT.
    void queue_locked(const std::vector<uint8_t> &bytes) {
        tx.insert(tx.end(), bytes.begin(), bytes.end());
        flush_locked();
        if (!tx.empty()) poke();
    }

    // Closes the current connection and records who ended it; does nothing when none is open. Both
    // buffers are emptied so that no leftover bytes leak into the next connection. conn_count must
    // still be this connection's number here, as it picks the entry in `ended`.
    void end_conn_locked(int how) {
        if (conn_fd < 0) return;
        close(conn_fd);
        conn_fd = -1;
        ended[static_cast<size_t>(conn_count) - 1] = how;
        rx.clear();
        tx.clear();
        cv.notify_all();
    }

    // Records the frame before answering it, all under `m`, so a waiter that sees the HELLO finds
    // its answer already queued. A frame that does not parse to exactly len bytes counts as
    // invalid and ends the connection.
    void on_frame_locked(const uint8_t *p, size_t len) {
        kiv_frame_t f = {};
        if (kiv_frame_parse(p, len, &f) != len) {
            invalid++;
            end_conn_locked(2);
            return;
        }
        kiv_frame_t kept = f;
        // Only the copy is cut short, so frame_of skips the payload bytes while the type and texts
        // are still recorded.
        if (!keep_payloads) kept.payload_len = 0;
        Frame fr = frame_of(kept);
        if (keep_payloads) fr.wire.assign(p, p + len);
        fr.conn = conn_count;
        fr.at = std::chrono::steady_clock::now();
        frames.push_back(std::move(fr));
        cv.notify_all();

        if (f.type == KIV_T_HELLO) {
            // The three parts are joined and queued in one piece under `m`, so bytes from send_raw
            // cannot land between them.
            std::vector<uint8_t> out = before;
            std::vector<uint8_t> ans;
            if (hello == Hello::Suback) {
                ans = encode(KIV_T_SUBACK, "", suback_payload);
            } else if (hello == Hello::Err) {
                std::string code;
                if (err_code >= 0) code.push_back(static_cast<char>(err_code & 0xFF));
                ans = encode(KIV_T_ERR, "", code);
            }
            out.insert(out.end(), ans.begin(), ans.end());
            out.insert(out.end(), after.begin(), after.end());
            if (!out.empty()) queue_locked(out);
        } else if (f.type == KIV_T_PING && pings) {
            queue_locked(encode(KIV_T_PONG));
        }
    }

    // Reads what the current connection holds and handles every whole frame.
    void read_conn_locked() {
        uint8_t buf[65536];
        // At most 64 reads of 64 KiB, 4 MiB in all, before `m` is released, so a fast sender
        // cannot keep tasks and waiting tests out. What is left makes the next poll return at
        // once.
        for (int rounds = 0; rounds < 64 && conn_fd >= 0; rounds++) {
            ssize_t n = recv(conn_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) {
                // An unfinished frame at the end of the stream is dropped without counting as
                // invalid.
                end_conn_locked(1);
                return;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                end_conn_locked(1);
                return;
            }
            bytes_in += static_cast<size_t>(n);
            rx.insert(rx.end(), buf, buf + n);
            size_t off = 0;
            while (conn_fd >= 0 && off < rx.size()) {
                // A negative state means the frame is not complete yet, zero means the bytes
                // cannot be a frame, and a positive value is the length of a whole frame at this
                // offset.
                ssize_t st = kiv_frame_state(rx.data() + off, rx.size() - off);
                if (st < 0) break;
                if (st == 0) {
                    invalid++;
                    end_conn_locked(2);
                    return;
                }
                on_frame_locked(rx.data() + off, static_cast<size_t>(st));
                off += static_cast<size_t>(st);
            }
            // Handled frames are removed in one go after the loop. If a frame ended the
            // connection, rx is already empty and `off` no longer fits it, hence the check.
            if (conn_fd >= 0) rx.erase(rx.begin(), rx.begin() + static_cast<ptrdiff_t>(off));
        }
    }

    // Takes connections until accept4 has no more to give, which the non-blocking listener reports
    // as an error. The newest connection replaces the one before it.
    void accept_locked() {
        for (;;) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Must come before conn_count grows, or the old connection's end would be recorded
            // under the new one's number.
            end_conn_locked(2);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            conn_fd = fd;
            conn_count++;
            ended.push_back(0);
            cv.notify_all();
        }
    }
};

// The thread starts last because run() uses both descriptors. A fixture that cannot get them
// aborts the test program.
BrokerPeer::BrokerPeer() : s_(new State) {
    s_->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s_->listen_fd = listen_on(0);
    if (s_->wake < 0 || s_->listen_fd < 0) abort();
    port_ = bound_port(s_->listen_fd);
    s_->thread = std::thread([this] { run(); });
}

// The descriptors are closed only after the join, when no poll can be using them. The poke spares
// the wait for the poll's one-second timeout.
BrokerPeer::~BrokerPeer() {
    {
        std::lock_guard<std::mutex> g(s_->m);
        s_->stop = true;
    }
    s_->poke();
    s_->thread.join();
    if (s_->conn_fd >= 0) close(s_->conn_fd);
    if (s_->listen_fd >= 0) close(s_->listen_fd);
    if (s_->held_fd >= 0) close(s_->held_fd);
    close(s_->wake);
    delete s_;
}

// Each turn runs the queued tasks, builds the poll set from the state they left, sleeps without
// `m`, then handles the events under it.
void BrokerPeer::run() {
    for (;;) {
        pollfd pfd[3];
        int n = 0;
        {
            std::unique_lock<std::mutex> g(s_->m);
            // Tasks run with `m` held, so they may use the _locked helpers but must not call the
            // peer's public methods, which lock it again. They also run before `stop` is looked
            // at, so a queued task is still finished.
            while (!s_->tasks.empty()) {
                auto fn = std::move(s_->tasks.front());
                s_->tasks.pop_front();
                fn();
                s_->tasks_done++;
                s_->cv.notify_all();
            }
            if (s_->stop) return;
            pfd[n++] = {s_->wake, POLLIN, 0};
            if (s_->listen_fd >= 0) pfd[n++] = {s_->listen_fd, POLLIN, 0};
            if (s_->conn_fd >= 0) {
                // While reading is off, POLLRDHUP still reports that the client closed, without
                // taking any bytes from the socket.
                short ev = s_->no_read ? POLLRDHUP : POLLIN;
                if (!s_->tx.empty()) ev |= POLLOUT;
                pfd[n++] = {s_->conn_fd, ev, 0};
            }
        }
        // The fds polled cannot change under us: only this thread opens or closes them.
        int r = poll(pfd, static_cast<nfds_t>(n), 1000);
        if (r <= 0) continue;
        std::lock_guard<std::mutex> g(s_->m);
        for (int i = 0; i < n; i++) {
            if (pfd[i].revents == 0) continue;
            if (pfd[i].fd == s_->wake) {
                uint64_t v;
                // Reading sets the eventfd back to zero; otherwise each later poll would return at
                // once.
                ssize_t rr = read(s_->wake, &v, sizeof v);
                (void)rr;
            } else if (pfd[i].fd == s_->listen_fd) {
                s_->accept_locked();
            } else if (pfd[i].fd == s_->conn_fd) {
                if (pfd[i].revents & POLLOUT) s_->flush_locked();
                if (s_->no_read) {
                    if (pfd[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) s_->end_conn_locked(1);
                } else if (pfd[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    s_->read_conn_locked();
                }
            }
        }
    }
}

// Hands fn to the peer's thread and returns once it has run, so the caller sees its effect. With
// three tasks queued before, `mine` is 4 and the wait ends when tasks_done reaches 4. Calling it
// from inside a task would deadlock.
void BrokerPeer::in_thread(std::function<void()> fn) {
    std::unique_lock<std::mutex> g(s_->m);
    s_->tasks.push_back(std::move(fn));
    uint64_t mine = ++s_->tasks_queued;
    s_->poke();
    s_->cv.wait(g, [&] { return s_->tasks_done >= mine; });
}

// Applies from the next HELLO handled; a connection already greeted gets nothing new.
void BrokerPeer::answer_hello_with_suback(const std::string &payload) {
    std::lock_guard<std::mutex> g(s_->m);
    s_->hello = Hello::Suback;
    s_->suback_payload = payload;
}

void BrokerPeer::answer_hello_with_err(int code) {
    std::lock_guard<std::mutex> g(s_->m);
    s_->hello = Hello::Err;
    s_->err_code = code;
}

void BrokerPeer::answer_hello_silently() {
    std::lock_guard<std::mutex> g(s_->m);
    s_->hello = Hello::Silent;
}

void BrokerPeer::send_before_hello_answer(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> g(s_->m);
    s_->before = std::move(bytes);
}

void BrokerPeer::send_after_hello_answer(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> g(s_->m);
    s_->after = std::move(bytes);
}

void BrokerPeer::answer_pings(bool on) {
    std::lock_guard<std::mutex> g(s_->m);
    s_->pings = on;
}

// Applies to frames received from now on; with it off, their payload and wire copies stay empty,
// which saves memory in tests with much traffic.
void BrokerPeer::keep_payloads(bool on) {
    std::lock_guard<std::mutex> g(s_->m);
    s_->keep_payloads = on;
}

void BrokerPeer::stop_reading(bool on) {
    {
        std::lock_guard<std::mutex> g(s_->m);
        s_->no_read = on;
    }
    // The thread may be asleep in a poll with the old event set; the poke makes it switch now.
    s_->poke();
}

// True means the bytes were queued on an open connection, not that the client got them: what is
// unsent when the connection ends is dropped.
bool BrokerPeer::send_raw(const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> g(s_->m);
    if (s_->conn_fd < 0) return false;
    s_->queue_locked(bytes);
    return true;
}

bool BrokerPeer::send_frame(uint8_t type, const std::string &topic, const std::string &payload,
                            const std::string &correlation_id) {
    return send_raw(encode(type, topic, payload, correlation_id));
}

// Recorded as ended by the peer, so wait_for_client_close does not count it. With no connection
// open it changes nothing.
void BrokerPeer::close_client() {
    in_thread([this] {
        // What is still queued goes out first if the socket takes it now.
        s_->flush_locked();
        s_->end_conn_locked(2);
    });
}

// Leaves an open connection alone; only new attempts are affected.
void BrokerPeer::stop_listening() {
    in_thread([this] {
        if (s_->listen_fd >= 0) close(s_->listen_fd);
        s_->listen_fd = -1;
        // Keep the port while not listening, so that another test's listener cannot take it and
        // the client's attempts are refused rather than answered by a stranger.
        if (s_->held_fd < 0) s_->held_fd = bind_on(port_);
    });
}

bool BrokerPeer::resume_listening() {
    bool ok = false;
    in_thread([this, &ok] {
        // Turning the held socket into the listener keeps the port taken throughout. A fresh bind
        // is the fallback for when no held socket could be used; if already listening, both steps
        // are skipped and the result is true.
        if (s_->listen_fd < 0 && s_->held_fd >= 0 && listen(s_->held_fd, 16) == 0) {
            s_->listen_fd = s_->held_fd;
            s_->held_fd = -1;
        }
        if (s_->listen_fd < 0) s_->listen_fd = listen_on(port_);
        ok = s_->listen_fd >= 0;
    });
    return ok;
}

std::vector<Frame> BrokerPeer::frames() const {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->frames;
}

std::vector<Frame> BrokerPeer::frames_of(uint8_t type) const {
    std::lock_guard<std::mutex> g(s_->m);
    std::vector<Frame> out;
    for (const Frame &f : s_->frames)
        if (f.type == type) out.push_back(f);
    return out;
}

int BrokerPeer::connections() const {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->conn_count;
}

bool BrokerPeer::client_connected() const {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->conn_fd >= 0;
}

// Forgets the recorded frames only; the counts of connections, bytes and invalid input go on.
void BrokerPeer::clear() {
    std::lock_guard<std::mutex> g(s_->m);
    s_->frames.clear();
}

size_t BrokerPeer::bytes_received() const {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->bytes_in;
}

int BrokerPeer::invalid_input() const {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->invalid;
}

// pred runs with `m` held, so it must judge by the frames it is given and not call the peer. It is
// tested first, so frames that came before the call count too.
bool BrokerPeer::wait_until(const std::function<bool(const std::vector<Frame> &)> &pred,
                            std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(s_->m);
    return s_->cv.wait_for(g, timeout, [&] { return pred(s_->frames); });
}

// Counts all frames of the type since the start or the last clear(): with one PING already
// recorded, n = 2 waits for just one more.
bool BrokerPeer::wait_for_frames(uint8_t type, size_t n, std::chrono::milliseconds timeout) {
    return wait_until(
        [&](const std::vector<Frame> &fs) {
            size_t c = 0;
            for (const Frame &f : fs)
                if (f.type == type) c++;
            return c >= n;
        },
        timeout);
}

bool BrokerPeer::wait_for_connections(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(s_->m);
    return s_->cv.wait_for(g, timeout, [&] { return s_->conn_count >= n; });
}

// Follows the connection that is latest at the time of the call, even if another one replaces it
// during the wait. False at once when there has been none, and after the timeout when the peer
// ended it.
bool BrokerPeer::wait_for_client_close(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(s_->m);
    int which = s_->conn_count; // the current connection, or the latest one
    if (which == 0) return false;
    return s_->cv.wait_for(g, timeout,
                           [&] { return s_->ended[static_cast<size_t>(which) - 1] == 1; });
}

// Tests cond before looking at the clock, so a zero timeout still gives one test. No lock is held
// here, so cond may call the peer's methods.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

#ifdef KIVTEST_SANITIZED
extern "C" void __sanitizer_set_report_fd(void *fd);
static void sanitizer_report_to(int fd) {
    // The sanitizer runtime takes the descriptor's number in the form of a pointer; nothing is
    // dereferenced.
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
}
#else
static void sanitizer_report_to(int) {}
#endif

// Redirects descriptor 2 to a temporary file whose name is removed at once, so the file vanishes
// when its descriptors close. Text buffered earlier is flushed first, so it goes to the real
// standard error.
StderrCapture::StderrCapture() {
    char path[] = "/tmp/kivtest-stderr-XXXXXX";
    file_ = mkostemp(path, O_CLOEXEC);
    if (file_ < 0) abort();
    unlink(path);
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    if (saved_ < 0 || dup2(file_, STDERR_FILENO) < 0) abort();
    // A sanitizer report must reach the real standard error, not the capture: with
    // halt_on_error the process ends before any test could show what it captured.
    sanitizer_report_to(saved_);
}

// Buffered text is flushed while descriptor 2 is still the file, so it does not spill onto the
// real standard error. Reports are moved off saved_ before it is closed.
StderrCapture::~StderrCapture() {
    fflush(stderr);
    sanitizer_report_to(STDERR_FILENO);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(file_);
}

void StderrCapture::drain() {
    fflush(stderr);
    char buf[4096];
    for (;;) {
        // dup2 made descriptor 2 share file_'s offset, so a plain read would move the place where
        // the next line is written. pread with its own offset leaves it alone, and each call picks
        // up only what is new.
        ssize_t n = pread(file_, buf, sizeof buf, read_off_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf_.append(buf, static_cast<size_t>(n));
        read_off_ += n;
    }
}

std::string StderrCapture::text() {
    drain();
    return buf_;
}

// Splits everything captured so far. "a\nb" gives "a" and "b"; a final newline adds no empty
// entry, while an empty line in the middle is kept.
std::vector<std::string> StderrCapture::lines() {
    std::string t = text();
    std::vector<std::string> out;
    size_t start = 0;
    while (start < t.size()) {
        size_t nl = t.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(t.substr(start));
            break;
        }
        out.push_back(t.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

} // namespace kivtest

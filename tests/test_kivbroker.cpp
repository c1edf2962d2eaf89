// SPDX-License-Identifier: MIT
// kivbroker, run as a child process: each test starts the built program on a free loopback
// port, reads the port from its first line, and talks to it with raw sockets and the frame
// codec (one test goes through the library's own calls). The child is killed in teardown.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker_peer.h"
#include "julia_standin.h"
#include "kiv_client.h"
#include "kivwire/protocol.h"
#include "sanitizers.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

#ifndef KIVBROKER_PATH
#error "KIVBROKER_PATH must name the built kivbroker program"
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Generous: the broker may run under ThreadSanitizer on a loaded machine.
constexpr milliseconds kWait = 10s;

// Tests compare these texts byte for byte with the payload of a SUBACK or an EVT, so a change of
// spacing or key order in the broker's JSON fails them even when the meaning stays the same.
const std::string kSubackUp = "{\"host_connected\":true}";
const std::string kSubackDown = "{\"host_connected\":false}";
const std::string kEvtUp = "{\"event\":\"host_connected\"}";
const std::string kEvtDown = "{\"event\":\"host_disconnected\"}";

// Time left until the deadline, as a timeout for poll(). A deadline already passed gives 0,
// because poll() takes a negative timeout as "wait for ever". Fractions are cut off: 0.9 ms left
// also gives 0, which makes the poll a plain look at what is there.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

using kivtest::Frame;

// The test support's encoder, as a string: these tests build their byte streams by appending.
std::string encode(uint8_t type, const std::string &topic = "", const std::string &payload = "",
                   const std::string &corr = "", const std::string &reply_to = "",
                   const std::string &content_type = "") {
    std::vector<uint8_t> v = kivtest::encode(type, topic, payload, corr, reply_to, content_type);
    // Built from the iterator range and not from a C string, since a frame holds zero bytes: a
    // frame with empty fields would otherwise end at its first one.
    return std::string(v.begin(), v.end());
}

std::string hello_payload() {
    // The payload that the broker accepts when no fault switch is set.
    // RefusedHelloGetsErrWithItsCodeAndIsClosed writes its own with version 2 to be turned away.
    return "{\"role\":\"quorl\",\"version\":1,\"client_id\":\"quorl-" + std::to_string(getpid()) +
           "\"}";
}

// A spawned program with its stdout (and optionally stderr) on pipes.
class Child {
public:
    // Starts the program with its standard streams on pipes. When a pipe cannot be made it returns
    // early, pid_ stays -1, and the destructor then has no process to kill. Both pipe ends are
    // close-on-exec; the dup2 actions give the child copies at 1 and 2 that survive the exec, so
    // it holds no other end of these pipes.
    Child(const std::vector<std::string> &args, bool capture_stderr) {
        int out[2], err[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0) return;
        if (capture_stderr && pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv_s = {KIVBROKER_PATH};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (capture_stderr) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        pid_ = kivtest::spawn_with_default_signals(KIVBROKER_PATH, std::move(argv_s), &fa);
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up its own write end. While it stayed open, a read on the pipe
        // would not report end of output after the child's exit, and read_line() would sit out its
        // whole timeout.
        close(out[1]);
        out_ = out[0];
        if (capture_stderr) {
            close(err[1]);
            err_ = err[0];
        }
    }
    ~Child() {
        // Only a child not yet reaped is killed. Once wait_exit() has collected the status, the
        // kernel may give the same pid to another process. The waitpid() after the SIGKILL keeps a
        // zombie from staying behind for the rest of the test run.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    // One line of stdout (or of the captured stderr), without its newline; empty on time-out
    // or end of output.
    std::string read_line(milliseconds timeout) { return line_of(out_, timeout); }
    std::string read_err_line(milliseconds timeout) { return line_of(err_, timeout); }

    // Waits for the exit, collecting what stdout and stderr still carry. The exit status, or
    // nothing when the program did not exit in time (or died of a signal: -signal).
    std::optional<int> wait_exit(milliseconds timeout, std::string *out = nullptr,
                                 std::string *err = nullptr) {
        // Polls in steps of 5 ms and empties both pipes on each round. A child that writes more
        // than a pipe holds would block in write() and not reach its exit if nobody read. Output
        // is appended to the caller's strings; a null pointer means it is read and thrown away.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            drain(out_, out);
            drain(err_, err);
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                // The child may have written between the last drain and its exit, so the pipes are
                // read once more now that nothing further can come from it.
                drain(out_, out);
                drain(err_, err);
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                // A negative result cannot be mistaken for an exit status, which lies between 0
                // and 255: a child ended by SIGKILL gives -9.
                return -WTERMSIG(status);
            }
            if (Clock::now() >= deadline) return std::nullopt;
            usleep(5000);
        }
    }

private:
    static std::string line_of(int fd, milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        std::string line;
        char ch;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, remaining_ms(deadline)) <= 0) return "";
            // Reads a single byte per call so that nothing behind the newline is taken from the
            // pipe. What follows stays there for the next line or for drain(). It is slow, but the
            // lines are short. A last line without a newline counts as end of output and comes
            // back empty.
            if (read(fd, &ch, 1) != 1) return "";
            if (ch == '\n') return line;
            line += ch;
        }
    }

    // Takes what is in the pipe at this moment without waiting: poll() with timeout 0 guards each
    // read(), as the descriptor itself is blocking. A descriptor of -1, which is a stderr that was
    // not captured, is passed over.
    static void drain(int fd, std::string *into) {
        if (fd < 0) return;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            if (into) into->append(buf, static_cast<size_t>(n));
        }
    }

    // The value -1 stands for "not there" in all three: no process started, or no pipe open. err_
    // keeps it for the whole life of a Child made without capture_stderr.
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    // Set once waitpid() has returned the child's status; from then on pid_ must not be signalled
    // any more.
    bool exited_ = false;
};

// The broker under test: started on 127.0.0.1 port 0 with the given options; its stderr is
// captured on request, else shared with the test.
class Broker {
public:
    explicit Broker(std::vector<std::string> args, bool capture_stderr = false) {
        // Port 0 lets the kernel choose a free port, so brokers of parallel test runs, or an old
        // and a new one in the same test, do not collide. The real number comes from the line the
        // program prints once it listens, which is also the sign that connections can be made.
        args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
        child_ = std::make_unique<Child>(args, capture_stderr);
        first_line_ = child_->read_line(30s);
        const std::string prefix = "kivbroker listening on 127.0.0.1:";
        if (first_line_.rfind(prefix, 0) == 0) port_ = atoi(first_line_.c_str() + prefix.size());
    }
    int port() const { return port_; }
    const std::string &first_line() const { return first_line_; }
    void signal(int sig) { kill(child_->pid(), sig); }
    std::optional<int> wait_exit(milliseconds timeout, std::string *err = nullptr) {
        return child_->wait_exit(timeout, nullptr, err);
    }
    std::string err_line(milliseconds timeout = kWait) { return child_->read_err_line(timeout); }

private:
    std::unique_ptr<Child> child_;
    std::string first_line_;
    int port_ = 0;
};

// One raw connection to the broker, non-blocking, every wait bounded.
class Conn {
public:
    // Connects while the socket is still blocking, so no EINPROGRESS has to be handled, and
    // switches to non-blocking afterwards for the bounded waits. On failure fd_ is -1 and ok() is
    // false; the constructor itself reports nothing to the test.
    explicit Conn(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return;
        }
        int one = 1;
        // Without this, a small frame could be held back by the kernel until an earlier one is
        // acknowledged, which would slow down the many short round trips.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Conn() {
        if (fd_ >= 0) close(fd_);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    bool eof() const { return eof_; }

    // Sends all bytes or returns false, and after a false an unknown part may already be on its
    // way. The kernel may take less than offered, so off advances by what each call took. When the
    // socket is full, poll() waits for room within what is left of the one deadline.
    bool send_raw(const std::string &bytes, milliseconds timeout = kWait) {
        auto deadline = Clock::now() + timeout;
        size_t off = 0;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a connection that the broker has closed into an EPIPE
            // error. The default SIGPIPE would end the whole test program.
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
        }
        return true;
    }
    bool send(uint8_t type, const std::string &topic = "", const std::string &payload = "",
              const std::string &corr = "", const std::string &reply_to = "",
              const std::string &content_type = "") {
        return send_raw(encode(type, topic, payload, corr, reply_to, content_type));
    }

    // The next frame, or nothing on time-out, end of stream or a broken stream.
    std::optional<Frame> recv(milliseconds timeout = kWait) {
        // The buffer is looked at before the socket, because one read can bring several frames;
        // the surplus waits in buf_ for later calls. This also means that frames received before
        // the broker closed are still handed out after eof_ is set.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (auto f = cut()) return f;
            if (eof_ || broken_) return std::nullopt;
            if (!fill(remaining_ms(deadline))) {
                // The end or an error has just been noted by fill(). The next turn tries the
                // buffer a last time and then returns nothing through the check above.
                if (eof_ || broken_) continue;
                return std::nullopt;
            }
        }
    }

    // Sends HELLO and returns the SUBACK's payload (nothing when the answer is not a SUBACK).
    std::optional<std::string> hello() {
        if (!send(KIV_T_HELLO, "", hello_payload())) return std::nullopt;
        // The very first frame has to be the SUBACK; hello() does not skip others.
        // FramesBeforeHelloAreDropped depends on this to show that nothing was sent ahead of it.
        auto f = recv();
        if (!f || f->type != KIV_T_SUBACK) return std::nullopt;
        return f->payload;
    }

    // A round trip: PING, then every frame that arrives before the PONG. Since the broker
    // handles a connection's frames in order and writes each client's output in order, the
    // frames returned are all that was meant for this client before the PING was handled.
    // Nothing when no PONG came in time. PINGs from the broker are answered and not returned.
    std::optional<std::vector<Frame>> sync(milliseconds timeout = kWait) {
        // The deadline covers the whole round trip, so a steady stream of other frames cannot
        // prolong the wait: each recv() gets only the time that remains.
        auto deadline = Clock::now() + timeout;
        if (!send(KIV_T_PING)) return std::nullopt;
        std::vector<Frame> before;
        for (;;) {
            auto f = recv(milliseconds(remaining_ms(deadline)));
            if (!f) return std::nullopt;
            if (f->type == KIV_T_PONG) return before;
            if (f->type == KIV_T_PING) {
                // The answer keeps this client from looking idle to a broker that runs with an
                // idle timeout. Its result is not looked at; if the connection is gone, the next
                // recv() finds out.
                send(KIV_T_PONG);
                continue;
            }
            before.push_back(*f);
        }
    }

    // Reads and drops everything until the broker closes the connection. True when it did.
    bool wait_closed(milliseconds timeout = kWait) {
        auto deadline = Clock::now() + timeout;
        // Frames already buffered are of no interest here, and throwing them away on each turn
        // keeps memory flat even when megabytes are still to be read.
        buf_.clear();
        while (!eof_ && !broken_) {
            // fill() also returns false when it meets the end or an error, so only a false with
            // neither flag set means that time ran out. A reset connection counts as closed, as
            // does any stream already marked broken.
            if (!fill(remaining_ms(deadline)) && !eof_ && !broken_) return false;
            buf_.clear();
        }
        return true;
    }

private:
    // Takes one whole frame off the front of buf_. The state call has three outcomes: negative
    // means more bytes are needed and leaves everything as it is, zero means the bytes cannot be a
    // frame and marks the stream broken for good, and a positive value is the frame's length. The
    // empty buffer must fall under the first, since recv() calls this before it has read anything.
    std::optional<Frame> cut() {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(buf_.data());
        ssize_t st = kiv_frame_state(p, buf_.size());
        if (st < 0) return std::nullopt;
        if (st == 0) {
            broken_ = true;
            return std::nullopt;
        }
        kiv_frame_t f{};
        // The parser has to use exactly the length that the state call announced. A difference
        // between the two is treated as a broken stream, since the start of the next frame would
        // be uncertain.
        if (kiv_frame_parse(p, static_cast<size_t>(st), &f) != static_cast<size_t>(st)) {
            broken_ = true;
            return std::nullopt;
        }
        // The Frame is made before the erase, because f was parsed out of the bytes in buf_ that
        // the erase removes or shifts.
        Frame out = kivtest::frame_of(f);
        buf_.erase(0, static_cast<size_t>(st));
        return out;
    }
    // One read, waiting up to wait_ms. False when nothing came (time-out, end, error).
    bool fill(int wait_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n > 0) {
            buf_.append(tmp, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) {
            eof_ = true;
        } else if (errno != EAGAIN && errno != EINTR) {
            broken_ = true; // ECONNRESET counts as closed as well
        }
        return false;
    }

    int fd_ = -1;
    // Bytes received and not yet cut into frames. It may hold part of a frame, or several, and is
    // kept between calls of recv().
    std::string buf_;
    // Set only by an orderly close from the broker. Some tests check it through eof() to tell that
    // from a reset or a stream that cannot be parsed, which set broken_.
    bool eof_ = false;
    bool broken_ = false;
};

// The EXPECTs report a failed connection or handshake but do not stop the test, and the Conn is
// returned in any case, so the pointer is never null. It cannot be used with --no-suback, where
// hello() would wait for an answer that does not come.
std::unique_ptr<Conn> connect_hello(const Broker &b) {
    auto c = std::make_unique<Conn>(b.port());
    EXPECT_TRUE(c->ok());
    EXPECT_TRUE(c->hello().has_value());
    return c;
}

// Subscribes and waits until the broker has handled the SUB.
void subscribe(Conn &c, const std::string &topic) {
    ASSERT_TRUE(c.send(KIV_T_SUB, topic));
    // Frames on different connections have no fixed order at the broker. Without this round trip a
    // REQ sent next by another client could be handled ahead of the SUB. The connection must have
    // nothing else waiting, since anything that arrives before the PONG is a failure here.
    auto before = c.sync();
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(before->empty());
}

void expect_nothing_pending(Conn &c) {
    // Proves an absence without a sleep: after the PONG, nothing that the broker had queued
    // earlier for this client can still be on its way. For a frame caused by another connection,
    // the test must first know that the broker has handled the cause.
    auto before = c.sync();
    ASSERT_TRUE(before.has_value()) << "no PONG";
    for (const Frame &f : *before)
        ADD_FAILURE() << "unexpected frame of type " << int(f.type) << " topic '" << f.topic << "'";
}

class KivBroker : public ::testing::Test {
protected:
    Broker &start(std::vector<std::string> args = {}, bool capture_stderr = false) {
        // The new broker is up before the old one, if any, is destroyed and its process killed. A
        // reference returned by an earlier start() is dead from then on, so a test that starts
        // several must not go back to the previous one.
        broker_ = std::make_unique<Broker>(std::move(args), capture_stderr);
        EXPECT_GT(broker_->port(), 0) << "first line: '" << broker_->first_line() << "'";
        return *broker_;
    }
    // Runs after the test's own variables are gone, so the connections are closed first and the
    // broker is killed last, also when an ASSERT left the test early.
    void TearDown() override { broker_.reset(); }
    std::unique_ptr<Broker> broker_;
};

// --- Handshake and the remote host's state -------------------------------------------------------

TEST_F(KivBroker, HelloIsAnsweredWithSubackCarryingTheHostFlag) {
    struct Case {
        std::vector<std::string> args;
        std::string suback;
    };
    for (const Case &tc : {Case{{}, kSubackUp}, Case{{"--host-down"}, kSubackDown}}) {
        SCOPED_TRACE(tc.suback);
        Broker &b = start(tc.args);
        // A plain Conn instead of connect_hello(), because the fields of the SUBACK besides its
        // payload are checked here as well.
        Conn c(b.port());
        ASSERT_TRUE(c.send(KIV_T_HELLO, "", hello_payload()));
        auto f = c.recv();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->type, KIV_T_SUBACK);
        EXPECT_EQ(f->topic, "");
        EXPECT_EQ(f->correlation_id, "");
        EXPECT_EQ(f->payload, tc.suback);
    }
}

TEST_F(KivBroker, Sigusr1TogglesTheHostForEveryClientAndLaterSubacks) {
    Broker &b = start({"--host-down"});
    std::vector<std::unique_ptr<Conn>> clients;
    for (int i = 0; i < 3; i++) {
        clients.push_back(std::make_unique<Conn>(b.port()));
        // Reading the SUBACK makes sure that each client is through its handshake, with the old
        // state, before the signal changes it.
        EXPECT_EQ(clients.back()->hello(), kSubackDown);
    }
    struct Step {
        std::string evt, suback;
    };
    // The broker starts with the host down, so the first signal brings it up and the second takes
    // it down again.
    for (const Step &step : {Step{kEvtUp, kSubackUp}, Step{kEvtDown, kSubackDown}}) {
        SCOPED_TRACE(step.evt);
        b.signal(SIGUSR1);
        for (auto &c : clients) {
            auto f = c->recv();
            ASSERT_TRUE(f.has_value());
            EXPECT_EQ(f->type, KIV_T_EVT);
            EXPECT_EQ(f->payload, step.evt);
        }
        // Connected only after all clients have their EVT, so the toggle has surely been handled,
        // and the state must reach this client through the SUBACK.
        Conn later(b.port());
        EXPECT_EQ(later.hello(), step.suback);
    }
}

// --- Routing -------------------------------------------------------------------------------------

TEST_F(KivBroker, RequestReachesEverySubscriberAsPubWithEveryFieldKept) {
    Broker &b = start();
    std::vector<std::unique_ptr<Conn>> subs;
    for (int i = 0; i < 3; i++) {
        subs.push_back(connect_hello(b));
        subscribe(*subs.back(), "orders");
    }
    subscribe(*subs[0], "orders"); // a second SUB does not double the delivery
    auto other = connect_hello(b);
    // A topic that merely begins with "orders" must not match: routing goes by the whole name.
    subscribe(*other, "orders.archive");
    auto publisher = connect_hello(b);

    struct Case {
        const char *name;
        std::string reply_to, content_type, payload;
    };
    const Case cases[] = {
        {"small", "replies.7", "text/plain", "hello world"},
        {"no reply-to, no content type", "", "", "{}"},
        {"texts longer than the library writes", std::string(1000, 'r'), std::string(300, 'c'),
         "x"},
        {"4 MiB payload", "r", "application/octet-stream", std::string(4u << 20, '\x5A')},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_TRUE(publisher->send(KIV_T_REQ, "orders", tc.payload, "", tc.reply_to,
                                    tc.content_type));
        for (auto &s : subs) {
            auto f = s->recv();
            ASSERT_TRUE(f.has_value());
            EXPECT_EQ(f->type, KIV_T_PUB);
            EXPECT_EQ(f->topic, "orders");
            EXPECT_EQ(f->reply_to, tc.reply_to);
            EXPECT_EQ(f->content_type, tc.content_type);
            EXPECT_EQ(f->correlation_id, "");
            // Compared inside EXPECT_TRUE so that a mismatch prints only the size. EXPECT_EQ would
            // write both payloads, up to 4 MiB each, into the log.
            EXPECT_TRUE(f->payload == tc.payload) << "payload of " << f->payload.size() << " bytes";
        }
        // Each subscriber has read one PUB by now. A second copy caused by the repeated SUB would
        // show up here, as would a PUB for the other topic's subscriber or any answer to the
        // publisher.
        expect_nothing_pending(*subs[0]);
        expect_nothing_pending(*other);
        expect_nothing_pending(*publisher);
    }
}

TEST_F(KivBroker, SenderSubscribedToItsOwnTopicGetsThePubToo) {
    Broker &b = start();
    auto c = connect_hello(b);
    subscribe(*c, "loop");
    ASSERT_TRUE(c->send(KIV_T_REQ, "loop", "me"));
    // The broker handles the REQ before the PING on the same connection, so the PUB must come
    // ahead of the PONG. A size of 1 also rules out an ERR or a second copy.
    auto before = c->sync();
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(before->size(), 1u);
    EXPECT_EQ((*before)[0].type, KIV_T_PUB);
    EXPECT_EQ((*before)[0].payload, "me");
}

TEST_F(KivBroker, UnroutableRequestIsAnsweredWithNotRoutableAndItsTopic) {
    Broker &b = start();
    auto c = connect_hello(b);
    ASSERT_TRUE(c->send(KIV_T_REQ, "nobody.home", "{\"a\":1}", "", "replies", "application/json"));
    auto f = c->recv();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, KIV_T_ERR);
    EXPECT_EQ(f->topic, "nobody.home");
    // An ERR carries its code as a single raw byte, not as text, hence the string of length one.
    EXPECT_EQ(f->payload, std::string(1, static_cast<char>(KIV_ERR_NOT_ROUTABLE)));
}

TEST_F(KivBroker, UnsubscribeAndDisconnectStopDelivery) {
    Broker &b = start();
    auto a = connect_hello(b);
    auto c = connect_hello(b);
    auto publisher = connect_hello(b);
    subscribe(*a, "t");
    subscribe(*c, "t");

    // With a second topic held, the UNSUB has to remove one subscription out of two rather than a
    // client's only one.
    subscribe(*a, "t.other");
    ASSERT_TRUE(a->send(KIV_T_UNSUB, "t"));
    // Also serves as the barrier: once the PONG is back the UNSUB has been handled, and the
    // publisher's REQ on another connection cannot overtake it.
    expect_nothing_pending(*a);
    ASSERT_TRUE(publisher->send(KIV_T_REQ, "t", "1"));
    auto f = c->recv();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->payload, "1");
    expect_nothing_pending(*a);
    // No ERR either: one subscriber left is enough for the request to count as routed.
    expect_nothing_pending(*publisher);

    // Once the last subscriber is gone, the topic is not routable any more.
    c.reset();
    // The broker learns of the closed connection in its own time. A request that arrives earlier
    // is still routed to the departed client and brings no ERR, so the publisher repeats it until
    // one is refused.
    bool refused = kivtest::wait_for(
        [&] {
            if (!publisher->send(KIV_T_REQ, "t", "2")) return false;
            auto before = publisher->sync();
            return before && !before->empty() && before->back().type == KIV_T_ERR &&
                   before->back().topic == "t";
        },
        kWait);
    EXPECT_TRUE(refused);
    expect_nothing_pending(*a);
}

TEST_F(KivBroker, ManyClientsAtOnce) {
    constexpr int kClients = 200;
    Broker &b = start();
    std::vector<std::unique_ptr<Conn>> cs;
    for (int i = 0; i < kClients; i++) {
        cs.push_back(std::make_unique<Conn>(b.port()));
        ASSERT_TRUE(cs.back()->ok()) << i;
    }
    // All at once: every HELLO and SUB goes out before any answer is read.
    for (int i = 0; i < kClients; i++) {
        // Three frames in one write, without waiting for the SUBACK: the broker has to split them
        // itself and apply the SUBs after the HELLO.
        ASSERT_TRUE(cs[i]->send_raw(encode(KIV_T_HELLO, "", hello_payload()) +
                                    encode(KIV_T_SUB, "fan") +
                                    encode(KIV_T_SUB, "own." + std::to_string(i))));
    }
    for (int i = 0; i < kClients; i++) {
        auto f = cs[i]->recv();
        ASSERT_TRUE(f.has_value()) << i;
        ASSERT_EQ(f->type, KIV_T_SUBACK) << i;
        // Every client is synced before the first REQ goes out, so all 400 subscriptions are known
        // to be in place and no request can be refused.
        ASSERT_TRUE(cs[i]->sync().has_value()) << i;
    }
    // Each client sends to its neighbour's own topic, and the first one to everybody.
    for (int i = 0; i < kClients; i++)
        ASSERT_TRUE(cs[i]->send(KIV_T_REQ, "own." + std::to_string((i + 1) % kClients),
                                "from " + std::to_string(i)));
    // After this each client is owed exactly two PUBs: client 5 gets "own.5=from 4" and "fan=to
    // all", and client 0 gets its own one from client 199.
    ASSERT_TRUE(cs[0]->send(KIV_T_REQ, "fan", "to all"));
    for (int i = 0; i < kClients; i++) {
        std::vector<std::string> got;
        for (int k = 0; k < 2; k++) {
            auto f = cs[i]->recv();
            ASSERT_TRUE(f.has_value()) << i;
            EXPECT_EQ(f->type, KIV_T_PUB);
            got.push_back(f->topic + "=" + f->payload);
        }
        // The two PUBs may stem from requests on different connections, whose order is not fixed,
        // so both lists are sorted before they are compared.
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = {
            "fan=to all", "own." + std::to_string(i) + "=from " +
                              std::to_string((i + kClients - 1) % kClients)};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << i;
    }
    // A third frame at any client would be a double delivery, or an ERR for a request that should
    // have been routed.
    for (int i = 0; i < kClients; i++) {
        auto before = cs[i]->sync();
        ASSERT_TRUE(before.has_value()) << i;
        EXPECT_TRUE(before->empty()) << i;
    }
}

// --- Echo host -----------------------------------------------------------------------------------

TEST_F(KivBroker, EchoHostAnswersWithResCorrelatedByMethod) {
    Broker &b = start({"--echo", "calc", "--echo", "geo"});
    auto c = connect_hello(b);
    struct Case {
        const char *queue;
        std::string payload, method;
    };
    const Case cases[] = {
        {"calc", "{\"method\":\"add\",\"args\":[1,2]}", "add"},
        {"geo", "{\"method\":\"dist\"}", "dist"},
        {"calc", "{\"args\":{\"method\":\"inner\"},\"note\":\"method\",\"method\":\"outer\"}",
         "outer"},
        {"calc", " { \"a\" : [1, \"]\", {\"b\": \"}\"}] , \"method\" : \"q\\\"\\u00e9\" } ",
         "q\"\xC3\xA9"},
        {"calc", "{\"method\":42}", ""},
        {"calc", "not json at all", ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.payload);
        ASSERT_TRUE(c->send(KIV_T_REQ, tc.queue, tc.payload, "", "replies", "application/json"));
        auto before = c->sync();
        ASSERT_TRUE(before.has_value());
        ASSERT_EQ(before->size(), 1u);
        const Frame &f = (*before)[0];
        EXPECT_EQ(f.type, KIV_T_RES);
        // The RES goes out under the queue's name, although the request asked for "replies" as its
        // reply-to.
        EXPECT_EQ(f.topic, tc.queue);
        EXPECT_EQ(f.correlation_id, tc.method);
        EXPECT_EQ(f.content_type, "application/json");
        EXPECT_EQ(f.payload, tc.payload);
    }
}

TEST_F(KivBroker, LibraryRequestAndReplyThroughMethodRing) {
    Broker &b = start({"--echo", "calc"});
    const std::string url = "tcp://127.0.0.1:" + std::to_string(b.port());
    ASSERT_EQ(kiv_connect(url.c_str()), KIV_OK);
    EXPECT_EQ(kiv_is_host_connected(), 1);

    // The ring is registered ahead of the request, so that the echo's RES has somewhere to go when
    // it arrives.
    ASSERT_EQ(kiv_register_method_ring("calc", "add"), KIV_OK);
    const std::string req = "{\"method\":\"add\",\"args\":[2,3]}";
    ASSERT_EQ(kiv_send_message("calc", "replies", req.data(), req.size(), nullptr), KIV_OK);
    int status = -1;
    kiv_jl_value_t *v = kiv_fetch_string("calc", "add", 10'000'000, &status);
    EXPECT_EQ(status, KIV_OK);
    EXPECT_EQ(standin::bytes_of(v), req);

    // A request that nobody takes is reported by the next fetch on its queue.
    ASSERT_EQ(kiv_register_method_ring("lonely", "m"), KIV_OK);
    ASSERT_EQ(kiv_send_message("lonely", nullptr, "x", 1, nullptr), KIV_OK);
    status = -1;
    kiv_fetch_string("lonely", "m", 10'000'000, &status);
    EXPECT_EQ(status, KIV_NOT_ROUTABLE);

    // Publications reach a subscribed queue's ring.
    ASSERT_EQ(kiv_subscribe("news"), KIV_OK);
    // Publishes afresh on each round, so the test does not depend on the broker having handled the
    // SUB when kiv_subscribe() returns. A round that comes too early may fetch nothing or a
    // not-routable status, and is simply repeated.
    bool got = kivtest::wait_for(
        [&] {
            kiv_send_message("news", nullptr, "extra", 5, "text/plain");
            int st = -1;
            kiv_jl_value_t *m = kiv_fetch_string("news", nullptr, 200'000, &st);
            return st == KIV_OK && standin::bytes_of(m) == "extra";
        },
        kWait);
    EXPECT_TRUE(got);

    b.signal(SIGUSR1);
    // The change must be seen before the second signal is sent. Two pending SIGUSR1 can merge into
    // one, and the host would then be toggled once instead of twice.
    EXPECT_TRUE(kivtest::wait_for([] { return kiv_is_host_connected() == 0; }, kWait));
    b.signal(SIGUSR1);
    EXPECT_TRUE(kivtest::wait_for([] { return kiv_is_host_connected() == 1; }, kWait));
    kiv_disconnect();
}

// --- Keep-alive ----------------------------------------------------------------------------------

TEST_F(KivBroker, PingIsAnsweredWithPong) {
    Broker &b = start();
    auto c = connect_hello(b);
    ASSERT_TRUE(c->send(KIV_T_PING));
    auto f = c->recv();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, KIV_T_PONG);
    // Encoding the received fields again checks all of them in one comparison: two leading bytes
    // and twelve zeros, 14 in all, is what a frame with every text and the payload empty looks
    // like. The explicit lengths are needed because of the zero bytes.
    EXPECT_EQ(encode(f->type, f->topic, f->payload, f->correlation_id, f->reply_to,
                     f->content_type),
              std::string("\x01\x09", 2) + std::string(12, '\0'));
}

TEST_F(KivBroker, SilentClientsArePingedAndDroppedAtTheIdleTimeout) {
    // With a ping every 0.2 s some fifteen fit into the 3 s limit. The test asks for only two per
    // client, which leaves room for a slow machine.
    Broker &b = start({"--ping-interval", "0.2", "--idle-timeout", "3"});
    auto lively = connect_hello(b); // answers every PING
    auto silent = connect_hello(b); // never sends again
    int pings_lively = 0, pings_silent = 0;
    auto deadline = Clock::now() + 30s;
    while (!silent->eof() && Clock::now() < deadline) {
        // Short waits in turn, so that neither client holds up the other: a long wait on the
        // silent one would delay the PONGs and could get the lively one dropped too. The silent
        // client is still read, since that is how its end of stream is noticed.
        if (auto f = lively->recv(10ms)) {
            if (f->type == KIV_T_PING) {
                pings_lively++;
                ASSERT_TRUE(lively->send(KIV_T_PONG));
            }
        }
        if (auto f = silent->recv(10ms))
            if (f->type == KIV_T_PING) pings_silent++;
    }
    EXPECT_TRUE(silent->eof()) << "the silent client was not dropped";
    EXPECT_GE(pings_silent, 2);
    EXPECT_GE(pings_lively, 2);
    // The client that answered is still served.
    auto before = lively->sync();
    EXPECT_TRUE(before.has_value());
}

TEST_F(KivBroker, DropPongLeavesPingsUnanswered) {
    Broker &b = start({"--drop-pong"});
    auto c = connect_hello(b);
    ASSERT_TRUE(c->send(KIV_T_PING));
    // An absence is shown by order instead of by waiting: frames are answered in sequence, so if
    // the first thing to arrive is this ERR, the PING was passed over.
    ASSERT_TRUE(c->send(KIV_T_REQ, "nobody", "x")); // its ERR would come after a PONG
    auto f = c->recv();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, KIV_T_ERR);
}

// --- Faults from clients -------------------------------------------------------------------------

TEST_F(KivBroker, MalformedFrameClosesOnlyThatClient) {
    Broker &b = start();
    auto keeper = connect_hello(b);
    subscribe(*keeper, "t");
    auto publisher = connect_hello(b);

    std::string over_limit = encode(KIV_T_REQ, "t");
    // A frame without payload ends in its four-byte payload length. Replacing those bytes
    // announces a size that is never sent, so the broker has to refuse on the header alone.
    over_limit.resize(over_limit.size() - 4);
    over_limit += std::string("\x10\x00\x00\x01", 4); // 2^28 + 1 payload bytes announced
    std::string over_frame = encode(KIV_T_REQ, std::string(2000, 't'));
    over_frame.resize(over_frame.size() - 4);
    over_frame += std::string("\x10\x00\x00\x00", 4); // 2^28: with the topic, past the frame limit
    struct Case {
        const char *name;
        bool hello_first;
        std::string bytes;
    };
    // The two-byte case is shorter than any frame, so the broker has to judge by the first byte
    // without waiting for more. Its length is given explicitly because it begins with a zero byte.
    const Case cases[] = {
        {"wrong version byte", true, "\x02\x01garbage garbage garbage"},
        {"wrong version byte before HELLO", false, std::string("\x00\x0A", 2)},
        {"payload over its limit, no payload sent", true, over_limit},
        {"frame over its limit", true, over_frame},
        {"valid frame, then garbage", true, encode(KIV_T_PING) + "\xFF\xFF"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Conn bad(b.port());
        if (tc.hello_first) {
            ASSERT_TRUE(bad.hello().has_value());
        }
        ASSERT_TRUE(bad.send_raw(tc.bytes));
        // Anything sent before the close, such as the PONG to the valid PING in the last case, is
        // read and dropped on the way.
        EXPECT_TRUE(bad.wait_closed());
        // Clients connected before and after the fault are both tried. The case's name is the
        // payload, so a PUB left over from an earlier round would not pass for this one.
        ASSERT_TRUE(publisher->send(KIV_T_REQ, "t", tc.name));
        auto f = keeper->recv();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->payload, tc.name);
        Conn fresh(b.port());
        EXPECT_EQ(fresh.hello(), kSubackUp);
    }
}

TEST_F(KivBroker, FramesBeforeHelloAreDropped) {
    Broker &b = start();
    auto keeper = connect_hello(b);
    subscribe(*keeper, "t");
    Conn early(b.port());
    ASSERT_TRUE(early.send_raw(encode(KIV_T_REQ, "t", "too early") + encode(KIV_T_SUB, "x") +
                               encode(KIV_T_PING) + encode(KIV_T_REQ, "nobody", "?")));
    // The first answer is the SUBACK: no PUB left, no PONG, no ERR before it.
    EXPECT_EQ(early.hello(), kSubackUp);
    // The early client's SUBACK has arrived, so its REQ for "t" has been dealt with by now and
    // cannot still turn up at the keeper.
    expect_nothing_pending(*keeper);
    auto publisher = connect_hello(b);
    // The early client is still connected and has said HELLO in the meantime. An ERR therefore
    // means that its SUB was thrown away, not kept until the handshake.
    ASSERT_TRUE(publisher->send(KIV_T_REQ, "x", "was the SUB kept?"));
    auto f = publisher->recv();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, KIV_T_ERR);
    EXPECT_EQ(f->topic, "x");
}

TEST_F(KivBroker, ClientThatStopsReadingIsDroppedWithoutStallingOthers) {
    constexpr int kFrames = 8192;
    constexpr size_t kPayload = 4096; // 32 MiB in all: far past the bound and socket buffers
    // The idle limit is off because the stalled client never answers a PING; it would otherwise be
    // dropped for its silence, and the test would prove nothing about the output bound.
    Broker &b = start({"--max-output", "1048576", "--idle-timeout", "0"}); // only the bound drops
    auto stalled = connect_hello(b);
    subscribe(*stalled, "flood");
    auto reader = connect_hello(b);
    subscribe(*reader, "flood");
    auto publisher = connect_hello(b);

    std::string out;
    for (int i = 0; i < kFrames; i++) {
        std::string payload = std::to_string(i);
        // Padding makes all frames equally long, so the number of whole frames sent is a plain
        // division: 4096 bytes of payload, 5 of topic and 14 of fixed fields give 4115 per frame.
        payload.resize(kPayload, '.');
        out += encode(KIV_T_REQ, "flood", payload);
    }
    const size_t frame_size = out.size() / kFrames;
    // The publisher writes and the reader reads in one loop. The publisher stays at most a
    // window of frames ahead of the reader, so the reader keeps up by construction and only
    // the stalled client can reach the output bound.
    constexpr int kWindow = 64;
    size_t sent = 0;
    int received = 0;
    bool in_order = true;
    auto deadline = Clock::now() + 90s;
    while (received < kFrames && !reader->eof() && Clock::now() < deadline) {
        bool may_send = sent < out.size() &&
                        static_cast<int>(sent / frame_size) < received + kWindow;
        // When the window is full the publisher asks for no event. Its socket would nearly always
        // be writable, and poll() would return at once and spin until the reader has caught up.
        pollfd p[2] = {{publisher->fd(), static_cast<short>(may_send ? POLLOUT : 0), 0},
                       {reader->fd(), POLLIN, 0}};
        poll(p, 2, 100);
        if (may_send && (p[0].revents & POLLOUT)) {
            // The limit is a byte position: with 10 frames received, sending may go up to the end
            // of frame 74. A write may stop in the middle of a frame, and the next one continues
            // from there.
            size_t limit = std::min(out.size(), (received + kWindow) * frame_size);
            ssize_t n = ::send(publisher->fd(), out.data() + sent, limit - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Takes all frames that are there now; with a wait of zero it ends as soon as the
            // socket and the buffer have no whole frame left. Other types, such as PINGs, are not
            // counted.
            while (auto f = reader->recv(0ms)) {
                if (f->type != KIV_T_PUB) continue;
                // The dot belongs to the comparison: without it, frame 12 would also pass when 1
                // is expected. The dots come from the padding, which follows the number directly.
                if (f->payload.rfind(std::to_string(received) + ".", 0) != 0) in_order = false;
                received++;
            }
        }
    }
    EXPECT_EQ(sent, out.size());
    EXPECT_EQ(received, kFrames);
    EXPECT_TRUE(in_order);
    // The stalled client reads only now. It first gets what the socket buffers still hold and then
    // must find the connection closed.
    EXPECT_TRUE(stalled->wait_closed(20s)) << "the client that stopped reading was kept";
    auto before = publisher->sync();
    ASSERT_TRUE(before.has_value());
    // The reader stayed subscribed throughout, so dropping the other subscriber must not have made
    // any request unroutable.
    EXPECT_TRUE(before->empty());
}

// --- Fault switches ------------------------------------------------------------------------------

TEST_F(KivBroker, RefusedHelloGetsErrWithItsCodeAndIsClosed) {
    struct Case {
        std::vector<std::string> args;
        std::string hello;
        int code;
    };
    // 200 lies above 127 and checks that the code travels as a plain byte, without sign trouble.
    // The last case uses no switch: the version in the HELLO alone brings the refusal.
    const Case cases[] = {
        {{"--reject-hello", "9"}, hello_payload(), 9},
        {{"--reject-hello", "200"}, hello_payload(), 200},
        {{}, "{\"role\":\"quorl\",\"version\":2,\"client_id\":\"quorl-1\"}",
         KIV_ERR_PROTOCOL_VERSION},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.code);
        Broker &b = start(tc.args);
        Conn c(b.port());
        ASSERT_TRUE(c.send(KIV_T_HELLO, "", tc.hello));
        auto f = c.recv();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->type, KIV_T_ERR);
        EXPECT_EQ(f->payload, std::string(1, static_cast<char>(tc.code)));
        EXPECT_TRUE(c.wait_closed());
    }
}

TEST_F(KivBroker, NoSubackAcceptsHelloWithoutAnswering) {
    Broker &b = start({"--no-suback"});
    Conn c(b.port());
    // Sent by hand, as hello() would wait for a SUBACK and fail.
    ASSERT_TRUE(c.send(KIV_T_HELLO, "", hello_payload()));
    ASSERT_TRUE(c.send(KIV_T_SUB, "t"));
    // The PING is answered, so the HELLO was taken; nothing came before the PONG.
    expect_nothing_pending(c);
    Conn publisher(b.port());
    ASSERT_TRUE(publisher.send(KIV_T_HELLO, "", hello_payload()));
    ASSERT_TRUE(publisher.send(KIV_T_REQ, "t", "routed"));
    auto f = c.recv();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, KIV_T_PUB);
    EXPECT_EQ(f->payload, "routed");
}

TEST_F(KivBroker, CloseAfterClosesOnceTheNthFrameIsHandled) {
    // The HELLO counts as the first frame, so the limit of 3 is reached with the second PING. That
    // one is still answered, and the PING after it is not.
    Broker &b = start({"--close-after", "3"});
    Conn c(b.port());
    ASSERT_TRUE(c.send_raw(encode(KIV_T_HELLO, "", hello_payload()) + encode(KIV_T_PING) +
                           encode(KIV_T_PING) + encode(KIV_T_PING)));
    std::vector<uint8_t> types;
    while (auto f = c.recv()) types.push_back(f->type);
    EXPECT_TRUE(c.eof());
    EXPECT_EQ(types, (std::vector<uint8_t>{KIV_T_SUBACK, KIV_T_PONG, KIV_T_PONG}));
    Conn next(b.port()); // the limit is per connection
    EXPECT_EQ(next.hello(), kSubackUp);
}

// --- The program ---------------------------------------------------------------------------------

// A hang-up takes the same path as SIGTERM: output in flight is let go, every client is closed,
// and the stop line goes out without --verbose, naming the clients still there.
TEST_F(KivBroker, StopsPromptlyWithStatusZeroAndAStopLineOnSigtermSigintAndSighup) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Broker &b = start({"--echo", "calc"}, true);
        auto c = connect_hello(b);
        subscribe(*c, "t");
        // The client is subscribed to this topic and does not read the PUB, so the broker can have
        // output for it when the signal arrives. It must not wait for that to drain.
        ASSERT_TRUE(c->send(KIV_T_REQ, "t", std::string(100000, 'p'))); // output in flight
        auto t0 = Clock::now();
        b.signal(sig);
        std::string err;
        auto status = b.wait_exit(kWait, &err);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(*status, 0);
        EXPECT_LT(Clock::now() - t0, 5s);
        EXPECT_TRUE(c->wait_closed());
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), '\n');
        // Picks the last line: the final newline is cut off, then everything up to the newline
        // before it. "a\nb\n" becomes "b"; if there is only one line, the npos branch keeps it
        // from the start.
        std::string last = err.substr(0, err.size() - 1);
        last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
        EXPECT_EQ(last, "kivbroker: stopping with 1 clients") << err;
    }
}

TEST(KivBrokerCommandLine, HelpPrintsUsageOnStdout) {
    std::string help;
    for (const char *arg : {"--help", "-h"}) {
        SCOPED_TRACE(arg);
        Child child({arg}, true);
        std::string out, err;
        auto status = child.wait_exit(kWait, &out, &err);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(out.rfind("Usage: kivbroker", 0), 0u) << out;
        // Looks only for the presence of each piece of text, so the layout of the help can change
        // freely. An option added to the program is not noticed here until it is added to this
        // list.
        for (const char *opt :
             {"--listen", "--echo", "--host-down", "--drop-pong", "--no-suback", "--reject-hello",
              "--close-after", "--ping-interval", "--idle-timeout", "--max-output", "--verbose",
              "--tls-cert", "--tls-key", "--tls-client-ca",
              "-q, --quiet", "-h, --help", "--version", "SIGHUP",
              "A REQ is forwarded as a PUB to the queue's subscribers"})
            EXPECT_NE(out.find(opt), std::string::npos) << opt;
        EXPECT_EQ(err, "");
        // The first round's text is kept and the second is compared with it; in the first round
        // the comparison is with itself.
        if (help.empty()) help = out;
        EXPECT_EQ(out, help) << "-h and --help differ";
    }
}

TEST(KivBrokerCommandLine, BadArgumentsPrintOneLineAndExitTwo) {
    // Several cases sit next to something valid: 256 is one more than a byte holds, 70000 is
    // beyond the last port 65535, and an interval of 0 is accepted while -1 is not. The addresses
    // include IPv6 without brackets, IPv4 inside them, and a host or port left out.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--listen", "nonsense"},
        {"--listen", "127.0.0.1:70000"},
        {"--listen", "::1:7800"},
        {"--listen"},
        {"--echo"},
        {"--echo", ""},
        {"--reject-hello", "256"},
        {"--reject-hello", "x"},
        {"--close-after", "0"},
        {"--ping-interval", "-1"},
        {"--max-output", "0"},
        {"--host-down=yes"},
        {"--listen", "[127.0.0.1]:7800"},
        {"--listen", "[::1%]:7800"},
        {"--listen", "[::1]"},
        {"--listen", ":7800"},
        {"--quiet", "--verbose"},
        {"--tls-cert", "c.pem"},
        {"--tls-key", "k.pem"},
        {"--tls-client-ca", "ca.pem"},
        {"--tls-cert", ""},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        Child child(args, true);
        std::string out, err;
        auto status = child.wait_exit(kWait, &out, &err);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 2);
        EXPECT_EQ(out, "");
        ASSERT_FALSE(err.empty());
        // The first newline must also be the last character, so the message is exactly one line,
        // whole and with nothing after it.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
}

// --- Echo replies that would not fit -------------------------------------------------------------

// The echo host's RES holds the request's topic, content type and payload and its method: with a
// payload at the limit and a long method it can be larger than a client takes. Such a request
// is answered with ERR KIV_ERR_INVALID_ARG; one byte less and the RES goes out, at exactly the
// largest frame.
TEST_F(KivBroker, EchoAnswersErrWhenTheReplyWouldOutgrowTheLargestFrame) {
#ifdef KIVTEST_TSAN
    // Four 256 MiB frames take minutes under ThreadSanitizer and race with nothing: the broker
    // is one thread. The plain and AddressSanitizer builds run this test.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    // No PINGs and no idle limit: under a sanitizer the large frames take a while.
    Broker &b = start({"--echo", "q", "--max-output", "1073741824", "--ping-interval", "0",
                       "--idle-timeout", "0"});
    auto c = connect_hello(b);
    const std::string topic = "q";
    // RES = KIV_FRAME_MIN + topic + method + payload; the payload is KIV_MAX_PAYLOAD bytes.
    const size_t fitting_method = KIV_MAX_FRAME - KIV_FRAME_MIN - topic.size() - KIV_MAX_PAYLOAD;
    // The refused length comes first on the same connection, so the second round also shows that
    // the ERR left the client connected and usable.
    for (size_t method_len : {fitting_method + 1, fitting_method}) {
        SCOPED_TRACE(method_len);
        std::string payload = "{\"method\":\"" + std::string(method_len, 'm') + "\",\"pad\":\"";
        // Fills up to exactly KIV_MAX_PAYLOAD: the 2 keeps room for the closing quote and brace.
        // The padding goes into a field of its own, so the method's length alone decides whether
        // the reply fits.
        payload.append(KIV_MAX_PAYLOAD - payload.size() - 2, 'p');
        payload += "\"}";
        ASSERT_EQ(payload.size(), KIV_MAX_PAYLOAD);
        ASSERT_TRUE(c->send(KIV_T_REQ, topic, payload));
        auto f = c->recv(60s);
        ASSERT_TRUE(f.has_value());
        if (method_len > fitting_method) {
            EXPECT_EQ(f->type, KIV_T_ERR);
            EXPECT_EQ(f->topic, topic);
            EXPECT_EQ(f->payload, std::string(1, static_cast<char>(KIV_ERR_INVALID_ARG)));
        } else {
            EXPECT_EQ(f->type, KIV_T_RES);
            EXPECT_EQ(f->correlation_id.size(), method_len);
            // Reply-to and content type are empty in this request, so they add nothing to the sum.
            EXPECT_EQ(KIV_FRAME_MIN + f->topic.size() + f->correlation_id.size() +
                          f->payload.size(),
                      KIV_MAX_FRAME);
            EXPECT_TRUE(f->payload == payload);
        }
    }
}

// --- Log lines -----------------------------------------------------------------------------------

TEST_F(KivBroker, LogsEachFaultSwitchSignalAndClientUnlessQuiet) {
    Broker &b = start({"--drop-pong", "--close-after", "1000", "--host-down"}, true);
    std::vector<std::string> switches;
    // Exactly three switches are set, and each line must be read here, since a line left over
    // would be taken for the first client's. They are sorted because their order is not part of
    // what is tested.
    for (int i = 0; i < 3; i++) switches.push_back(b.err_line());
    std::sort(switches.begin(), switches.end());
    EXPECT_EQ(switches, (std::vector<std::string>{
                            "kivbroker: fault switch --close-after 1000: a client is closed after "
                            "frame 1000",
                            "kivbroker: fault switch --drop-pong: PINGs are not answered",
                            "kivbroker: fault switch --host-down: the remote host starts "
                            "disconnected",
                        }));

    {
        // The scope closes the connection at its end, which brings the "peer closed" line. The
        // limit of 1000 frames is far above what this client sends, so that switch does not close
        // it first.
        auto c = connect_hello(b);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        // The client's own local port is the one the broker sees as the peer's, and is therefore
        // the number to expect in the log line.
        ASSERT_EQ(getsockname(c->fd(), reinterpret_cast<sockaddr *>(&local), &len), 0);
        EXPECT_EQ(b.err_line(), "kivbroker: client 1 connected from 127.0.0.1:" +
                                    std::to_string(ntohs(local.sin_port)));
    }
    EXPECT_EQ(b.err_line(), "kivbroker: client 1 closed: peer closed");

    b.signal(SIGUSR1);
    // Waiting for the line also spaces the signals out, so that the second cannot merge with the
    // first.
    EXPECT_EQ(b.err_line(), "kivbroker: SIGUSR1: remote host connected");
    b.signal(SIGUSR1);
    EXPECT_EQ(b.err_line(), "kivbroker: SIGUSR1: remote host disconnected");

    // --quiet: the same events, and nothing on stderr.
    Broker &q = start({"--quiet", "--close-after", "1000", "--host-down"}, true);
    {
        auto c = connect_hello(q);
        q.signal(SIGUSR1);
        // The EVT shows that SIGUSR1 has been handled before SIGTERM follows, so the silence on
        // stderr really covers this event too.
        auto evt = c->recv();
        ASSERT_TRUE(evt.has_value());
        EXPECT_EQ(evt->type, KIV_T_EVT);
    }
    q.signal(SIGTERM);
    std::string err;
    auto status = q.wait_exit(kWait, &err);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(err, "");
}

// --- Command line: version and listen addresses --------------------------------------------------

TEST(KivBrokerCommandLine, VersionIsThePackageVersion) {
    Child child({"--version"}, true);
    std::string out, err;
    auto status = child.wait_exit(kWait, &out, &err);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(out, "kivbroker " + std::to_string(KIV_VERSION_MAJOR) + "." +
                       std::to_string(KIV_VERSION_MINOR) + "." +
                       std::to_string(KIV_VERSION_PATCH) + " (frame protocol 1)\n");
    // "kivbroker " is 10 characters long, so the version runs from there to the next blank: for
    // "kivbroker 1.2.3 (frame" the blank is at 15 and 5 characters are taken. This ties the
    // program to the library it runs with as well as to the header's macros.
    EXPECT_EQ(out.substr(10, out.find(' ', 10) - 10), kiv_version());
    EXPECT_EQ(err, "");
}

// True when ::1 can be bound here (some containers have no IPv6 loopback).
bool have_ipv6_loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The zeroed structure leaves the port at 0, so the probe takes any free one and fails only
    // for want of the address.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(KivBrokerCommandLine, ListenTakesHostNamesAndBracketedIpv6) {
    struct Case {
        const char *listen;
        std::vector<std::string> bound_prefixes; // any of them
        bool needs_ipv6;
    };
    // The name may resolve to either family, so both results are accepted. The scope in "[::1%1]"
    // is taken as input but does not appear in the printed address.
    const Case cases[] = {
        {"localhost:0", {"127.0.0.1:", "[::1]:"}, false},
        {"127.0.0.1:0", {"127.0.0.1:"}, false},
        {"[::1]:0", {"[::1]:"}, true},
        {"[::1%1]:0", {"[::1]:"}, true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.listen);
        // Skips the single case, not the test, so that the others still run on a machine without
        // IPv6. The skip at the end then reports that something was left out.
        if (tc.needs_ipv6 && !have_ipv6_loopback()) continue;
        Child child({"--quiet", "--listen", tc.listen}, true);
        std::string line = child.read_line(30s);
        const std::string prefix = "kivbroker listening on ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        std::string bound = line.substr(prefix.size());
        bool matched = false;
        for (const std::string &p : tc.bound_prefixes) matched |= bound.rfind(p, 0) == 0;
        EXPECT_TRUE(matched) << bound;
        // The last colon is the one before the port; an IPv6 address has others. In "[::1]:4000"
        // it is at index 5, and the number starts at 6.
        EXPECT_GT(atoi(bound.c_str() + bound.rfind(':') + 1), 0) << bound;
        kill(child.pid(), SIGTERM);
        std::string err;
        auto status = child.wait_exit(kWait, nullptr, &err);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(err, "");
    }
    // A scope given by name, on a link-local address: accepted and resolved; binding it needs
    // that address on lo, so only the failure to listen (status 1, not 2) is certain.
    {
        Child child({"--quiet", "--listen", "[fe80::1%lo]:0"}, true);
        std::string out, err;
        // An empty line means that the program ended or stayed silent, and its exit status is then
        // fetched. If it does listen, 0 is put in as the status, and the destructor kills the
        // child that is still running.
        auto status = child.read_line(30s).empty() ? child.wait_exit(kWait, &out, &err)
                                                   : std::optional<int>(0);
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 2) << err;
        // A message naming the option would mean that the argument itself was refused.
        EXPECT_EQ(err.find("--listen"), std::string::npos) << err;
    }
    if (!have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback: the bracketed forms were not tried";
}

// The library over IPv6: a bracketed literal in the URL, kivbroker listening on [::1].
TEST(KivBrokerIpv6, LibraryConnectsToABracketedLiteral) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    // Uses Child directly, because Broker adds an IPv4 listen address and expects one in the first
    // line.
    Child child({"--listen", "[::1]:0", "--echo", "calc"}, true);
    std::string line = child.read_line(30s);
    const std::string prefix = "kivbroker listening on [::1]:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string port = line.substr(prefix.size());
    ASSERT_EQ(kiv_connect(("tcp://[::1]:" + port).c_str()), KIV_OK);
    EXPECT_EQ(kiv_is_connected(), 1);
    // The broker's first line on stderr must already be about this client: --echo is not logged as
    // a fault switch.
    EXPECT_EQ(child.read_err_line(kWait).rfind("kivbroker: client 1 connected from [::1]:", 0), 0u);

    ASSERT_EQ(kiv_register_method_ring("calc", "add"), KIV_OK);
    const std::string req = "{\"method\":\"add\",\"args\":[2,3]}";
    ASSERT_EQ(kiv_send_message("calc", "calc", req.data(), req.size(), nullptr), KIV_OK);
    void *data = nullptr;
    size_t len = 0;
    ASSERT_EQ(kiv_fetch_bytes("calc", "add", 10'000'000, &data, &len), KIV_OK);
    // The bytes are copied into a string for the comparison before the buffer goes back through
    // kiv_bytes_free(), which is the caller's duty after a successful fetch.
    EXPECT_EQ(std::string(static_cast<const char *>(data), len), req);
    kiv_bytes_free(data);
    kiv_disconnect();
}

} // namespace

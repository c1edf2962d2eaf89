// SPDX-License-Identifier: MIT
// One connect attempt against the scripted broker peer: the HELLO it sends, how each answer is
// taken, the failures that end it, and the host flag read from the SUBACK.
#include <gtest/gtest.h>
#include <errno.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

namespace {
using kivtest::link_fd;
using kivtest::seconds_since;

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using Clock = std::chrono::steady_clock;

void set_target(const std::string &host, int port) {
    once();
    pthread_mutex_lock(&g_client.link.lock);
    set_target_locked(host.c_str(), port);
    pthread_mutex_unlock(&g_client.link.lock);
}

// What the consumer thread leaves in the record before an attempt: values that an attempt must
// either keep (failure) or replace (success).
void preset_record() {
    once();
    g_client.link.state = KIV_CL_RECONNECTING;
    g_client.link.outage_start_ms = 1111;
    g_client.link.last_attempt_ms = 2222;
    g_client.link.backoff_idx = 2;
    g_client.link.last_ping_ms = 3333;
    g_client.link.last_pong_ms = 4444;
    g_client.link.host_connected = 1;
}

void expect_record_untouched() {
    EXPECT_EQ(link_fd(), -1);
    EXPECT_EQ(g_client.link.connected.load(), 0);
    EXPECT_EQ(g_client.link.state.load(), KIV_CL_RECONNECTING);
    EXPECT_EQ(g_client.link.outage_start_ms.load(), 1111u);
    EXPECT_EQ(g_client.link.last_attempt_ms.load(), 2222u);
    EXPECT_EQ(g_client.link.backoff_idx.load(), 2);
    EXPECT_EQ(g_client.link.last_ping_ms.load(), 3333u);
    EXPECT_EQ(g_client.link.last_pong_ms.load(), 4444u);
    EXPECT_EQ(g_client.link.host_connected.load(), 1);
}

std::string hello_payload() {
    return "{\"role\":\"quorl\",\"version\":1,\"client_id\":\"quorl-" + std::to_string(getpid()) +
           "\"}";
}

// A bare loopback listener, for the tests that need what the scripted peer does not do: a full
// accept queue, or an answer followed by a reset.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int backlog) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), alen) != 0 ||
            listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
            abort();
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    // A non-blocking connect to the listener, begun.
    int begin_connect() const {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (s < 0 || (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS))
            abort();
        return s;
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
};

int sockopt(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

TEST(ConnectAttempt, SendsExactlyTheHelloBytesAndPublishesTheLinkOnSuback) {
    BrokerPeer peer;
    preset_record();
    set_target("127.0.0.1", peer.port());
    kivtest::StderrCapture err;

    uint64_t before = now_ms();
    ASSERT_EQ(kivtest::connect_attempt(), 0);

    const std::string payload = hello_payload();
    std::vector<uint8_t> want = {0x01, KIV_T_HELLO, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 static_cast<uint8_t>(payload.size())};
    want.insert(want.end(), payload.begin(), payload.end());
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_HELLO, 1, 5s));
    auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].wire, want);
    EXPECT_EQ(frames[0].payload, payload);
    EXPECT_EQ(peer.bytes_received(), want.size());

    int fd = link_fd();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(g_client.link.connected.load(), 1);
    EXPECT_EQ(g_client.link.state.load(), KIV_CL_CONNECTED);
    EXPECT_EQ(g_client.link.host_connected.load(), 1);
    EXPECT_EQ(g_client.link.outage_start_ms.load(), 0u);
    EXPECT_GE(g_client.link.last_ping_ms.load(), before);
    EXPECT_GE(g_client.link.last_pong_ms.load(), before);
    EXPECT_LE(g_client.link.last_pong_ms.load(), now_ms());
    // The attempt leaves the backoff and the attempt time to the consumer thread.
    EXPECT_EQ(g_client.link.backoff_idx.load(), 2);
    EXPECT_EQ(g_client.link.last_attempt_ms.load(), 2222u);
    EXPECT_EQ(err.text(), "");

    // The published socket is the live, tuned connection.
    EXPECT_TRUE(peer.client_connected());
    EXPECT_EQ(sockopt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(sockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(sockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 20);
    EXPECT_EQ(sockopt(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    ASSERT_TRUE(peer.send_frame(KIV_T_EVT, "", "x"));
    struct pollfd pfd = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 5000), 1);
}

struct HostFlagCase {
    const char *name;
    std::string payload;
    int host_connected;
};

const HostFlagCase kHostFlagCases[] = {
    {"True", "{\"host_connected\":true}", 1},
    {"False", "{\"host_connected\":false}", 0},
    {"SpaceAfterColon", "{\"host_connected\": true}", 0},
    {"QuotedTrue", "{\"host_connected\":\"true\"}", 0},
    {"Empty", "", 0},
    {"FirstOccurrenceWinsFalse", "{\"host_connected\":false,\"host_connected\":true}", 0},
    {"FirstOccurrenceWinsTrue", "{\"host_connected\":true,\"host_connected\":false}", 1},
    {"TAsTheVeryLastByte", "{\"host_connected\":t", 0},
    {"TFollowedByOneByte", "\"host_connected\":t}", 1},
    {"OtherMembersFirst", "{\"broker\":\"b1\",\"host_connected\":true}", 1},
    {"KeyWithPrefix", "{\"xhost_connected\":true}", 0},
    {"NulBytesBeforeTheMember", std::string("\0\0{\"host_connected\":true}", 25), 1},
};

void PrintTo(const HostFlagCase &c, std::ostream *os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<HostFlagCase> &i) { return i.param.name; }

class SubackHostFlag : public ::testing::TestWithParam<HostFlagCase> {};

TEST_P(SubackHostFlag, IsReadFromTheSubackPayload) {
    const HostFlagCase &c = GetParam();
    BrokerPeer peer;
    peer.answer_hello_with_suback(c.payload);
    preset_record();
    g_client.link.host_connected = 1 - c.host_connected;
    set_target("127.0.0.1", peer.port());
    kivtest::StderrCapture err;
    ASSERT_EQ(kivtest::connect_attempt(), 0);
    EXPECT_EQ(g_client.link.host_connected.load(), c.host_connected);
    EXPECT_EQ(g_client.link.state.load(), KIV_CL_CONNECTED);
    EXPECT_STREQ(kiv_status_str(), c.host_connected ? "connected (host up)" : "connected (host down)");
    EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Payloads, SubackHostFlag, ::testing::ValuesIn(kHostFlagCases), case_name);

TEST(JsonBool, MatchesTheFirstMemberFollowedDirectlyByT) {
    for (const HostFlagCase &c : kHostFlagCases) {
        EXPECT_EQ(json_bool(c.payload.data(), c.payload.size(), "host_connected"), c.host_connected)
            << c.name;
    }
    EXPECT_EQ(json_bool(nullptr, 0, "host_connected"), 0);
    EXPECT_EQ(json_bool(nullptr, 100, "host_connected"), 0);
    // The length decides, not a terminator: a true value beyond len is not seen.
    const char *p = "{\"host_connected\":true}";
    EXPECT_EQ(json_bool(p, 18, "host_connected"), 0);
    EXPECT_EQ(json_bool(p, 19, "host_connected"), 0); // ends with the t
    EXPECT_EQ(json_bool(p, 20, "host_connected"), 1);
    EXPECT_EQ(json_bool("{\"up\":true}", 11, "up"), 1);
}

class HelloRejected : public ::testing::TestWithParam<int> {};

TEST_P(HelloRejected, PrintsTheCodeAndLeavesTheRecordAlone) {
    const int code = GetParam();
    BrokerPeer peer;
    peer.answer_hello_with_err(code);
    preset_record();
    set_target("127.0.0.1", peer.port());
    kivtest::StderrCapture err;
    auto t0 = Clock::now();
    EXPECT_EQ(kivtest::connect_attempt(), -1);
    EXPECT_LT(seconds_since(t0), 4.0) << "an ERR ends the wait at once";
    EXPECT_EQ(err.lines(),
              std::vector<std::string>{"ERROR: Broker rejected HELLO (err=" + std::to_string(code) + ")"});
    expect_record_untouched();
    EXPECT_TRUE(peer.wait_for_client_close(5s)) << "the attempt's socket is closed";
}

INSTANTIATE_TEST_SUITE_P(Codes, HelloRejected, ::testing::Values(9, -1, 200, 0, 255),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param < 0 ? std::string("EmptyPayload")
                                                : "Code" + std::to_string(i.param);
                         });

TEST(ConnectAttempt, SilentPeerEndsTheAttemptAboutFiveSecondsAfterHello) {
    BrokerPeer peer;
    peer.answer_hello_silently();
    preset_record();
    set_target("127.0.0.1", peer.port());
    kivtest::StderrCapture err;
    EXPECT_EQ(kivtest::connect_attempt(), -1);
    auto end = Clock::now();
    auto hellos = peer.frames_of(KIV_T_HELLO);
    ASSERT_EQ(hellos.size(), 1u);
    double waited = std::chrono::duration<double>(end - hellos[0].at).count();
    EXPECT_GE(waited, 4.5);
    EXPECT_LE(waited, 8.0);
    EXPECT_EQ(err.text(), "");
    expect_record_untouched();
    EXPECT_TRUE(peer.wait_for_client_close(5s));
}

// A connect that the listener never answers: its accept queue (backlog 0) is full and nobody
// accepts, so the kernel drops every further SYN and the connect neither completes nor is
// refused. The probe proves it before the attempt is timed.
TEST(ConnectAttempt, ConnectThatStaysPendingEndsTheAttemptAfterFiveSeconds) {
    Listener listener(0);
    std::vector<int> queued;
    int pending = -1;
    for (int i = 0; i < 16 && pending < 0; i++) {
        int s = listener.begin_connect();
        struct pollfd pfd = {s, POLLOUT, 0};
        if (poll(&pfd, 1, 300) == 0)
            pending = s;
        else
            queued.push_back(s);
    }
    ASSERT_GE(pending, 0) << "every connect to the full listener completed or was refused";
    preset_record();
    set_target("127.0.0.1", listener.port);
    kivtest::StderrCapture err;
    auto t0 = Clock::now();
    EXPECT_EQ(kivtest::connect_attempt(), -1);
    double took = seconds_since(t0);
    EXPECT_GE(took, 4.99);
    EXPECT_LE(took, 5.0 + kivtest::kLateMs / 1000.0);
    EXPECT_EQ(err.text(), "");
    expect_record_untouched();
    close(pending);
    for (int s : queued) close(s);
}

TEST(ConnectAttempt, FramesBeforeTheSubackAreSkipped) {
    BrokerPeer peer;
    std::vector<uint8_t> before = kivtest::encode(KIV_T_PING);
    std::vector<uint8_t> evt = kivtest::encode(KIV_T_EVT, "", "{\"event\":\"host_connected\"}");
    before.insert(before.end(), evt.begin(), evt.end());
    peer.send_before_hello_answer(before);
    peer.answer_hello_with_suback("{\"host_connected\":false}");
    preset_record();
    set_target("127.0.0.1", peer.port());
    kivtest::StderrCapture err;
    ASSERT_EQ(kivtest::connect_attempt(), 0);
    EXPECT_EQ(g_client.link.state.load(), KIV_CL_CONNECTED);
    EXPECT_EQ(g_client.link.host_connected.load(), 0) << "the EVT before the SUBACK is not processed";
    EXPECT_EQ(err.text(), "");
}

TEST(ConnectAttempt, FrameBehindTheSubackInTheSameReadIsHandedToTheReceiveBuffer) {
    BrokerPeer peer;
    std::vector<uint8_t> res = kivtest::encode(KIV_T_RES, "q", "reply", "m");
    peer.send_after_hello_answer(res);
    preset_record();
    set_target("127.0.0.1", peer.port());
    std::vector<uint8_t> rx(KIV_RX_INITIAL);
    size_t rxlen = 12345;
    ASSERT_EQ(do_connect_attempt(rx.data(), &rxlen), 0);
    ASSERT_EQ(rxlen, res.size());
    EXPECT_EQ(std::vector<uint8_t>(rx.begin(), rx.begin() + static_cast<long>(rxlen)), res);
    // The RES came with the SUBACK and is in the buffer now: nothing is left to read.
    int fd = link_fd();
    ASSERT_GE(fd, 0);
    char b;
    EXPECT_EQ(recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    // What the peer sends next is the next thing on the link.
    ASSERT_TRUE(peer.send_frame(KIV_T_PING));
    struct pollfd pfd = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    uint8_t buf[64];
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 14);
    EXPECT_EQ(buf[1], KIV_T_PING);
}

TEST(ConnectAttempt, PeerThatAnswersWithTextFailsSilently) {
    BrokerPeer peer;
    peer.answer_hello_silently();
    const std::string http = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    peer.send_after_hello_answer(std::vector<uint8_t>(http.begin(), http.end()));
    preset_record();
    set_target("127.0.0.1", peer.port());
    kivtest::StderrCapture err;
    auto t0 = Clock::now();
    EXPECT_EQ(kivtest::connect_attempt(), -1);
    EXPECT_LT(seconds_since(t0), 4.0) << "bytes that are no frame end the attempt at once";
    EXPECT_EQ(err.text(), "");
    expect_record_untouched();
    EXPECT_TRUE(peer.wait_for_client_close(5s));
}

// ---- An answer that comes with a reset ----------------------------------------------------------
// Once the peer has read the HELLO it interrupts the attempt's thread with a signal whose handler
// holds that thread until the peer's SUBACK and reset have both reached the socket, so that the
// answer wait then finds the data and the hang-up together. The handler is installed without
// SA_RESTART; the answer wait polls again after EINTR.
std::atomic<bool> g_held{false}, g_reset_sent{false};
std::atomic<int> g_listener_fd{-1};

// The attempt's socket, once it shows the hang-up with the answer still unread.
bool attempt_socket_hung_up_with_data() {
    for (int fd = 0; fd < 1024; fd++) {
        int domain = 0, type = 0;
        socklen_t len = sizeof domain;
        if (fd == g_listener_fd || getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
            domain != AF_INET)
            continue;
        len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) && (pfd.revents & (POLLHUP | POLLERR)))
            return true;
    }
    return false;
}

// Only system calls and atomics: it runs in a signal handler.
void hold_until_hung_up(int) {
    int saved_errno = errno; // the interrupted poll's EINTR must survive the handler
    g_held = true;
    struct timespec pause = {0, 1000000};
    for (int i = 0; i < 10000 && !g_reset_sent; i++) nanosleep(&pause, nullptr);
    for (int i = 0; i < 10000 && !attempt_socket_hung_up_with_data(); i++) nanosleep(&pause, nullptr);
    errno = saved_errno;
}

TEST(ConnectAttempt, SubackThatArrivesWithAResetFailsTheAttempt) {
    Listener listener(4);
    g_listener_fd = listener.fd;
    g_reset_sent = false;
    g_held = false;
    struct sigaction sa = {}, old_sa = {};
    sa.sa_handler = hold_until_hung_up;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old_sa), 0);
    pthread_t attempt_thread = pthread_self();
    std::thread peer([&] {
        struct pollfd lp = {listener.fd, POLLIN, 0};
        if (poll(&lp, 1, 10000) != 1) return;
        int c = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::vector<uint8_t> in;
        uint8_t buf[512];
        while (kiv_frame_state(in.data(), in.size()) < 0) { // the whole HELLO first
            struct pollfd cp = {c, POLLIN, 0};
            ssize_t n = poll(&cp, 1, 10000) == 1 ? recv(c, buf, sizeof buf, 0) : -1;
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
        }
        pthread_kill(attempt_thread, SIGUSR2);
        kivtest::wait_for([] { return g_held.load(); }, 10s);
        std::vector<uint8_t> suback = kivtest::encode(KIV_T_SUBACK, "", "{\"host_connected\":true}");
        if (send(c, suback.data(), suback.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(suback.size())) {
            struct linger lg = {1, 0}; // close with a reset
            setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(c);
        g_reset_sent = true;
    });
    preset_record();
    set_target("127.0.0.1", listener.port);
    kivtest::StderrCapture err;
    int rc = kivtest::connect_attempt();
    peer.join();
    sigaction(SIGUSR2, &old_sa, nullptr);
    ASSERT_TRUE(g_held.load()) << "the attempt was not held after HELLO: the test shows nothing";
    EXPECT_EQ(rc, -1) << "a socket that hung up must not become the link";
    EXPECT_EQ(err.text(), "");
    expect_record_untouched();
}

TEST(ConnectAttempt, UnresolvableHostPrintsTheResolveLineAndLeavesTheRecordAlone) {
    // A name with a space is refused by the resolver itself, without asking any name server.
    const std::string host = "no such host.invalid";
    preset_record();
    set_target(host, 4242);
    kivtest::StderrCapture err;
    EXPECT_EQ(kivtest::connect_attempt(), -1);
    EXPECT_EQ(err.lines(),
              std::vector<std::string>{"ERROR: Cannot resolve host '" + host + "':4242"});
    expect_record_untouched();
    // Every attempt reports it again.
    EXPECT_EQ(kivtest::connect_attempt(), -1);
    EXPECT_EQ(err.lines().size(), 2u);
}

TEST(ConnectAttempt, RefusedConnectionFailsSilently) {
    BrokerPeer peer;
    peer.stop_listening();
    preset_record();
    set_target("127.0.0.1", peer.port());
    kivtest::StderrCapture err;
    auto t0 = Clock::now();
    EXPECT_EQ(kivtest::connect_attempt(), -1);
    EXPECT_LT(seconds_since(t0), 4.0);
    EXPECT_EQ(err.text(), "");
    expect_record_untouched();
    EXPECT_EQ(peer.connections(), 0);
}

TEST(ConnectAttempt, AttemptForAnOlderTargetPublishesNothing) {
    BrokerPeer peer;
    peer.answer_hello_silently();
    preset_record();
    set_target("127.0.0.1", peer.port());
    kivtest::StderrCapture err;
    std::atomic<int> rc{1};
    std::thread attempt([&] { rc = kivtest::connect_attempt(); });
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_HELLO, 1, 10s));
    // A reset for a new target while the attempt waits for its answer.
    pthread_mutex_lock(&g_client.link.lock);
    g_client.link.target_gen++;
    pthread_mutex_unlock(&g_client.link.lock);
    ASSERT_TRUE(peer.send_frame(KIV_T_SUBACK, "", "{\"host_connected\":true}"));
    attempt.join();
    EXPECT_EQ(rc.load(), -1);
    EXPECT_EQ(link_fd(), -1);
    EXPECT_EQ(g_client.link.connected.load(), 0);
    EXPECT_EQ(g_client.link.state.load(), KIV_CL_RECONNECTING);
    EXPECT_EQ(g_client.link.outage_start_ms.load(), 1111u);
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(peer.wait_for_client_close(5s)) << "the old target's socket is closed";
}

} // namespace

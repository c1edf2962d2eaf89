// SPDX-License-Identifier: MIT
// Frame transmission: whole writes, a full send buffer, a closed peer, and what a failed write
// does to the link.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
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
using kivtest::PairLink;
using kivtest::seconds_since;

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using Clock = std::chrono::steady_clock;

// A link to the peer, made by one accepted connect attempt.
void link_to(const BrokerPeer &peer) {
    once();
    pthread_mutex_lock(&g_client.link.lock);
    set_target_locked("127.0.0.1", peer.port());
    pthread_mutex_unlock(&g_client.link.lock);
    ASSERT_EQ(kivtest::connect_attempt(), 0);
}

void expect_link_ended_with_send_failed(kivtest::StderrCapture &err) {
    EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: Link lost: send failed"});
    EXPECT_EQ(link_fd(), -1);
    EXPECT_EQ(g_client.link.connected.load(), 0);
    EXPECT_EQ(g_client.link.state.load(), KIV_CL_RECONNECTING);
    EXPECT_NE(g_client.link.outage_start_ms.load(), 0u);
}

kiv_frame_t ping_frame() {
    kiv_frame_t f = {};
    f.type = KIV_T_PING;
    return f;
}

// Makes near non-blocking with a small send buffer (and far's receive buffer small), then fills
// it to the brim.
void fill_to_the_brim(int near, int far) {
    int small = 4096;
    setsockopt(near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(fcntl(near, F_SETFL, O_NONBLOCK), 0);
    std::vector<uint8_t> junk(4096, 0x55);
    size_t total = 0;
    for (;;) {
        ssize_t n = send(near, junk.data(), junk.size(), MSG_NOSIGNAL);
        if (n < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
            break;
        }
        total += static_cast<size_t>(n);
        ASSERT_LT(total, size_t{64} << 20) << "the send buffer never filled";
    }
}

// A socketpair whose first end is full, as above.
void full_socketpair(int sv[2]) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fill_to_the_brim(sv[0], sv[1]);
}

TEST(Transmit, SendToAClosedPeerFailsWithAnErrorNotASignal) {
    signal(SIGPIPE, SIG_DFL); // a SIGPIPE would end this process
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    const uint8_t bytes[14] = {0x01, KIV_T_PING};
    EXPECT_EQ(send_all_locked(sv[0], bytes, 0), 0) << "nothing to write is no write";
    errno = 0;
    EXPECT_EQ(send_all_locked(sv[0], bytes, sizeof bytes), -1);
    EXPECT_EQ(errno, EPIPE);
    close(sv[0]);
}

TEST(Transmit, LinkWhosePeerClosedEndsWithSendFailedAndTheProcessSurvives) {
    signal(SIGPIPE, SIG_DFL);
    BrokerPeer peer;
    ASSERT_NO_FATAL_FAILURE(link_to(peer));
    peer.close_client();

    kivtest::StderrCapture err;
    kiv_frame_t ping = ping_frame();
    // The first write after the peer's close may still be taken by the kernel; the peer's reset
    // makes a later one fail.
    int failures = 0;
    EXPECT_TRUE(kivtest::wait_for(
        [&] {
            if (send_frame_nolock(&ping) != 0) failures++;
            return failures > 0;
        },
        10s));
    expect_link_ended_with_send_failed(err);
    EXPECT_EQ(send_frame_nolock(&ping), -1) << "no link any more";
    EXPECT_EQ(err.lines().size(), 1u);
}

TEST(Transmit, SendBufferThatStaysFullFailsTheLinkAfterAboutASecond) {
    PairLink link;
    fill_to_the_brim(link.near, link.far);
    kivtest::StderrCapture err;
    kiv_frame_t ping = ping_frame();
    auto t0 = Clock::now();
    EXPECT_EQ(send_frame_nolock(&ping), -1);
    double took = seconds_since(t0);
    EXPECT_GE(took, 0.9);
    EXPECT_LE(took, 3.0);
    expect_link_ended_with_send_failed(err);
}

TEST(Transmit, PeerThatKeepsTakingALittleKeepsTheWriterGoingPastOneSecond) {
    int sv[2];
    full_socketpair(sv);
    // The reader drains a little every 100 ms: no stall reaches a second, but the whole write
    // takes several.
    const size_t len = 96 * 1024;
    std::atomic<bool> writer_done{false};
    std::thread reader([&] {
        std::vector<uint8_t> buf(4096);
        auto end = Clock::now() + 60s;
        while (!writer_done && Clock::now() < end) {
            std::this_thread::sleep_for(100ms); // pacing, not synchronisation
            ssize_t n = recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT);
            (void)n;
        }
        // Drain the rest so the writer can finish whatever happens.
        while (recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        }
    });
    std::vector<uint8_t> data(len, 0x33);
    auto t0 = Clock::now();
    int rc = send_all_locked(sv[0], data.data(), data.size());
    double took = seconds_since(t0);
    writer_done = true;
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_GT(took, 1.0) << "the write was expected to need more than a second";
    close(sv[0]);
    close(sv[1]);
}

void on_usr1(int) {}

// SIGUSR1 interrupts a blocked call of this process instead of restarting it (no SA_RESTART).
void interrupt_on_usr1() {
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
}

TEST(Transmit, SignalDuringAStallFailsTheWriteAtOnce) {
    ASSERT_NO_FATAL_FAILURE(interrupt_on_usr1());
    int sv[2];
    full_socketpair(sv);
    std::atomic<bool> done{false};
    std::atomic<int> rc{1};
    std::atomic<double> took{0};
    pthread_t writer_tid;
    std::atomic<bool> started{false};
    std::thread writer([&] {
        writer_tid = pthread_self();
        started = true;
        const uint8_t b[64] = {};
        auto t0 = Clock::now();
        rc = send_all_locked(sv[0], b, sizeof b);
        took = seconds_since(t0);
        done = true;
    });
    ASSERT_TRUE(kivtest::wait_for([&] { return started.load(); }, 5s));
    // Signal the writer every 50 ms until it returns: whichever signal finds it waiting ends the
    // wait, so it returns long before the 1000-ms stall limit.
    EXPECT_TRUE(kivtest::wait_for(
        [&] {
            if (!done) pthread_kill(writer_tid, SIGUSR1);
            return done.load();
        },
        5s));
    writer.join();
    EXPECT_EQ(rc.load(), -1);
    EXPECT_LT(took.load(), 0.8);
    close(sv[0]);
    close(sv[1]);
}

// The same for a writer blocked inside send itself, as on a socket without O_NONBLOCK: the
// interrupted send fails the write instead of being tried again.
TEST(Transmit, SignalDuringABlockedSendFailsTheWrite) {
    ASSERT_NO_FATAL_FAILURE(interrupt_on_usr1());
    int sv[2];
    full_socketpair(sv);
    ASSERT_EQ(fcntl(sv[0], F_SETFL, 0), 0); // blocking again: send itself waits for room
    std::atomic<bool> done{false};
    std::atomic<int> rc{1};
    std::atomic<bool> started{false};
    pthread_t writer_tid;
    std::thread writer([&] {
        writer_tid = pthread_self();
        started = true;
        const uint8_t b[64] = {};
        rc = send_all_locked(sv[0], b, sizeof b);
        done = true;
    });
    ASSERT_TRUE(kivtest::wait_for([&] { return started.load(); }, 5s));
    bool ended = kivtest::wait_for(
        [&] {
            if (!done) pthread_kill(writer_tid, SIGUSR1);
            return done.load();
        },
        3s);
    // A writer that retries after each signal is still blocked: make room so that it can end.
    std::vector<uint8_t> buf(4096);
    while (!done) {
        if (recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT) > 0) continue;
        struct pollfd pfd = {sv[1], POLLIN, 0};
        poll(&pfd, 1, 10);
    }
    writer.join();
    EXPECT_TRUE(ended) << "the signals did not end the write";
    EXPECT_EQ(rc.load(), -1);
    close(sv[0]);
    close(sv[1]);
}

TEST(Transmit, SendWithoutALinkReturnsMinusOneAndChangesNothing) {
    once();
    g_client.link.state = KIV_CL_RECONNECTING;
    g_client.link.outage_start_ms = 4321;
    g_client.link.backoff_idx = 3;
    kivtest::StderrCapture err;
    kiv_frame_t ping = ping_frame();
    EXPECT_EQ(send_frame_nolock(&ping), -1);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(g_client.link.state.load(), KIV_CL_RECONNECTING);
    EXPECT_EQ(g_client.link.outage_start_ms.load(), 4321u);
    EXPECT_EQ(g_client.link.backoff_idx.load(), 3);
    EXPECT_EQ(g_client.link.connected.load(), 0);
    EXPECT_EQ(g_client.link.fd, -1);
}

TEST(Transmit, FrameThatCannotBeEncodedEndsTheLink) {
    PairLink link;
    kivtest::StderrCapture err;

    const std::string t255(255, 'q'), t256(256, 'q');
    kiv_frame_t sub = {};
    sub.type = KIV_T_SUB;
    sub.topic = t255.data();
    sub.topic_len = 255;
    ASSERT_EQ(send_frame_nolock(&sub), 0);
    std::vector<uint8_t> got(1024);
    EXPECT_EQ(recv(link.far, got.data(), got.size(), 0), 14 + 255);

    sub.topic = t256.data();
    sub.topic_len = 256;
    EXPECT_EQ(send_frame_nolock(&sub), -1);
    expect_link_ended_with_send_failed(err);
    // Nothing of the refused frame went out; the connection was ended.
    EXPECT_EQ(recv(link.far, got.data(), got.size(), 0), 0);
}

TEST(Transmit, PingLeavesInASingleSend) {
    // On a sequenced-packet socket every send is one record: two sends would be two reads.
    PairLink link(SOCK_SEQPACKET);
    kiv_frame_t ping = ping_frame();
    ASSERT_EQ(send_frame_nolock(&ping), 0);
    uint8_t buf[64];
    ASSERT_EQ(recv(link.far, buf, sizeof buf, 0), 14);
    const uint8_t want[14] = {0x01, KIV_T_PING};
    EXPECT_EQ(memcmp(buf, want, sizeof want), 0);
    EXPECT_EQ(recv(link.far, buf, sizeof buf, MSG_DONTWAIT), -1) << "one record only";
}

TEST(Transmit, PingReachesTheBrokerAsOneFourteenByteFrame) {
    BrokerPeer peer;
    ASSERT_NO_FATAL_FAILURE(link_to(peer));
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_HELLO, 1, 5s));
    const size_t hello_bytes = peer.bytes_received();

    kivtest::StderrCapture err;
    kiv_frame_t ping = ping_frame();
    ASSERT_EQ(send_frame_nolock(&ping), 0);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_PING, 1, 5s));
    auto pings = peer.frames_of(KIV_T_PING);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].wire, kivtest::encode(KIV_T_PING));
    EXPECT_EQ(peer.bytes_received(), hello_bytes + 14);
    EXPECT_EQ(peer.invalid_input(), 0);
    EXPECT_EQ(g_client.link.state.load(), KIV_CL_CONNECTED);
    EXPECT_EQ(err.text(), "");
}

} // namespace

// SPDX-License-Identifier: MIT
// The link's waits and bounds: the readiness descriptor on link changes and its coalescing, the
// connect call with a timeout, stops that return promptly (during a handshake, under a flood),
// the bounded drain and the receive buffer's return to its initial size, the bytes that come
// with the SUBACK, why a link is down (kiv_link_error), descriptors closed on exec, and the
// consumer thread under a small stack limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using kivtest::encode;
using kivtest::kLateMs;
using kivtest::ms_since;
using kivtest::wait_for;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

std::string link_error() {
    size_t len = kiv_link_error(nullptr, 0);
    std::string s(len + 1, '\0');
    EXPECT_EQ(kiv_link_error(s.data(), s.size()), len);
    s.resize(len);
    return s;
}

// Reads the event descriptor's counter, clearing it: 0 when it was clear.
uint64_t drain_event(int fd) {
    uint64_t v = 0;
    if (read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return 0;
    return v;
}

bool readable_within(int fd, int ms) {
    struct pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, ms) == 1 && (pfd.revents & POLLIN);
}

// Messages held by the ring under key, read under the ring's lock; 0 without a ring.
uint64_t held(const std::string &key) {
    msg_ring_t *ring = kivtest::ring_of(key);
    if (ring == nullptr) return 0;
    pthread_mutex_lock(&ring->lock);
    uint64_t n = ring->count;
    pthread_mutex_unlock(&ring->lock);
    return n;
}

class LinkTest : public ::testing::Test {
protected:
    kivtest::StderrCapture err;
    void TearDown() override { kiv_disconnect(); }
};

// ---- Readiness descriptor -----------------------------------------------------------------------

TEST_F(LinkTest, EventFdIsNonBlockingCloseOnExecAndBecomesReadableOnLinkUpAndDown) {
    int fd = kiv_event_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kiv_event_fd(), fd);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(readable_within(fd, 0));

    BrokerPeer peer;
    ASSERT_EQ(kiv_connect_timeout(peer.url().c_str(), 0), KIV_OK);
    ASSERT_TRUE(readable_within(fd, 10000)) << "link up";
    EXPECT_EQ(kiv_is_connected(), 1) << "readiness comes after the link is published";
    drain_event(fd);

    peer.close_client(); // a loss
    ASSERT_TRUE(readable_within(fd, 5000)) << "link lost";
    EXPECT_EQ(kiv_is_connected(), 0);
    drain_event(fd);

    ASSERT_TRUE(readable_within(fd, 10000)) << "reconnected";
    EXPECT_EQ(kiv_is_connected(), 1);
    drain_event(fd);

    EXPECT_EQ(kiv_stop_consumer(), KIV_OK); // a stop with the link up
    EXPECT_TRUE(readable_within(fd, 0)) << "stopped";
    drain_event(fd);

    ASSERT_EQ(kiv_start_consumer(), KIV_OK);
    ASSERT_TRUE(readable_within(fd, 10000));
    ASSERT_EQ(kiv_is_connected(), 1);
    drain_event(fd);
    kiv_disconnect();
    EXPECT_TRUE(readable_within(fd, 0)) << "disconnected";
}

// The receive path writes the descriptor once per read, however many frames the read filed, and
// not at all when it filed nothing. The allocation hook runs while a frame is filed (the ring's
// copy) and notes a change there, as filing does.
int note_on_alloc(size_t) {
    event_note();
    return 0;
}

TEST(LinkEvents, OneWritePerReadAndNoneWhenNothingWasFiled) {
    once();
    int efd = kiv_event_fd();
    ASSERT_GE(efd, 0);
    drain_event(efd);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
    size_t cap = KIV_RX_INITIAL, rxlen = 0;
    uint8_t *rx = static_cast<uint8_t *>(kiv_malloc(cap));
    get_or_create_ring("Q");

    Bytes burst;
    for (int i = 0; i < 200; i++) {
        Bytes f = encode(KIV_T_PUB, "Q", "m" + std::to_string(i));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_EQ(write(sv[1], burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    g_alloc_fail_hook = note_on_alloc;
    EXPECT_EQ(read_frames(sv[0], &rx, &cap, &rxlen), 0);
    g_alloc_fail_hook = nullptr;
    EXPECT_EQ(drain_event(efd), 1u) << "200 frames, one read, one write";

    // PONGs and frames of no interest file nothing: the descriptor stays clear.
    Bytes quiet = encode(KIV_T_PONG);
    Bytes other = encode(12, "x");
    quiet.insert(quiet.end(), other.begin(), other.end());
    ASSERT_EQ(write(sv[1], quiet.data(), quiet.size()), static_cast<ssize_t>(quiet.size()));
    EXPECT_EQ(read_frames(sv[0], &rx, &cap, &rxlen), 0);
    EXPECT_EQ(drain_event(efd), 0u);

    kiv_free(rx);
    close(sv[0]);
    close(sv[1]);
    destroy_all_rings();
}

// ---- Connect with a timeout -------------------------------------------------------------------

TEST_F(LinkTest, ConnectTimeoutZeroReturnsAtOnceAndShortTimeoutEndsOnTimeAgainstARefusingPort) {
    BrokerPeer peer;
    peer.stop_listening();
    auto t0 = Clock::now();
    EXPECT_EQ(kiv_connect_timeout(peer.url().c_str(), 0), KIV_OK);
    EXPECT_LT(ms_since(t0), 100 + kLateMs);
    EXPECT_EQ(g_client.link.consumer_running.load(), 1);
    EXPECT_EQ(kiv_is_connected(), 0);

    // Another target, so that the call resets and waits.
    BrokerPeer other;
    other.stop_listening();
    t0 = Clock::now();
    EXPECT_EQ(kiv_connect_timeout(other.url().c_str(), 1500), KIV_LIB_ERROR);
    int64_t took = ms_since(t0);
    EXPECT_GE(took, 1500);
    EXPECT_LE(took, 1500 + kLateMs);
    EXPECT_EQ(link_error(), "connect to 127.0.0.1:" + std::to_string(other.port()) +
                                " failed: Connection refused");
    EXPECT_EQ(err.text(), "");

    // The thread goes on trying: a broker that comes up is linked without another call.
    ASSERT_TRUE(other.resume_listening());
    EXPECT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 10s));
    EXPECT_EQ(link_error(), "");
}

TEST_F(LinkTest, NegativeTimeoutIsRefusedBeforeTheUrlIsLookedAt) {
    EXPECT_EQ(kiv_connect_timeout("tcp://127.0.0.1:1", -1), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(kiv_connect_timeout("no port", -5), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(g_client.link.consumer_running.load(), 0);
    EXPECT_STREQ(kiv_status_str(), "idle");
    // A bad URL with a valid timeout prints the URL line, as kiv_connect does.
    EXPECT_EQ(kiv_connect_timeout("no port", 0), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(err.lines(), std::vector<std::string>{
                               "ERROR: Cannot parse URL 'no port' (expected tcp://host:port)"});
}

TEST_F(LinkTest, ConnectWaitWakesWhenTheLinkComesAndWhenDisconnectEndsIt) {
    BrokerPeer peer;
    auto t0 = Clock::now();
    ASSERT_EQ(kiv_connect_timeout(peer.url().c_str(), 30000), KIV_OK);
    EXPECT_LE(ms_since(t0), 1000 + kLateMs) << "first attempt after a second, no polling lag";

    BrokerPeer silent;
    silent.answer_hello_silently();
    std::atomic<int> rc{-1};
    std::atomic<int64_t> ended_ms{0};
    std::thread caller([&] {
        rc = kiv_connect_timeout(silent.url().c_str(), 60000);
        ended_ms = ms_since(t0);
    });
    ASSERT_TRUE(silent.wait_for_frames(KIV_T_HELLO, 1, 10s));
    t0 = Clock::now();
    kiv_disconnect();
    caller.join();
    EXPECT_EQ(rc.load(), KIV_LIB_ERROR);
    EXPECT_LE(ended_ms.load(), 250 + kLateMs);
    EXPECT_EQ(link_error(), "disconnected");
}

// ---- Bounded stops ------------------------------------------------------------------------------

TEST_F(LinkTest, StopAndDisconnectDuringAnUnansweredHelloReturnWithinTheBound) {
    for (bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "kiv_disconnect" : "kiv_stop_consumer");
        BrokerPeer peer;
        peer.answer_hello_silently();
        ASSERT_EQ(kiv_connect_timeout(peer.url().c_str(), 0), KIV_OK);
        ASSERT_TRUE(peer.wait_for_frames(KIV_T_HELLO, 1, 10s));
        auto t0 = Clock::now();
        if (disconnect)
            kiv_disconnect();
        else
            EXPECT_EQ(kiv_stop_consumer(), KIV_OK);
        EXPECT_LE(ms_since(t0), 250 + kLateMs);
        EXPECT_EQ(g_client.link.consumer_running.load(), 0);
        EXPECT_TRUE(peer.wait_for_client_close(2s));
        EXPECT_EQ(err.text(), "") << "a stop ends the attempt silently";
    }
}

TEST_F(LinkTest, StopDuringAWriteToABrokerThatStopsReadingEndsItSilentlyWithinTheBound) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    peer.stop_reading(true);
    // Publishes until a write fails; a write that has made no progress for a while waits for
    // room in the send buffer (it would fail only after a second of that).
    std::string chunk(64 << 10, 'p');
    std::atomic<int> rc{KIV_OK};
    std::atomic<int64_t> last_ok_ns{Clock::now().time_since_epoch().count()};
    std::thread publisher([&] {
        while (rc == KIV_OK) {
            rc = kiv_send_message("T", nullptr, chunk.data(), chunk.size(), nullptr);
            if (rc == KIV_OK) last_ok_ns = Clock::now().time_since_epoch().count();
        }
    });
    ASSERT_TRUE(wait_for(
        [&] {
            auto last = Clock::time_point(Clock::duration(last_ok_ns.load()));
            return rc == KIV_OK && ms_since(last) > 200;
        },
        30s));
    auto t0 = Clock::now();
    EXPECT_EQ(kiv_stop_consumer(), KIV_OK);
    EXPECT_LE(ms_since(t0), 250 + kLateMs);
    publisher.join();
    EXPECT_EQ(rc.load(), KIV_LIB_ERROR);
    EXPECT_EQ(kiv_is_connected(), 0);
    EXPECT_EQ(err.text(), "") << "a stop ends the link silently";
}

// A broker that floods its link with small publications, faster than the client can file them,
// and records the PINGs that the client sends meanwhile. Not scripted like BrokerPeer: it writes
// without pause until the client goes away or the test ends it.
class FloodBroker {
public:
    FloodBroker() {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd_, 4) != 0) abort();
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FloodBroker() {
        stop_ = true;
        thread_.join();
        close(lfd_);
    }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    std::atomic<uint64_t> bytes_sent{0};
    std::atomic<int> pings{0};
    std::atomic<bool> flooding{false};
    std::atomic<bool> client_gone{false};

private:
    int lfd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    void run() {
        struct pollfd lp = {lfd_, POLLIN, 0};
        while (!stop_ && poll(&lp, 1, 50) == 0) {
        }
        if (stop_) return;
        int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        Bytes in;
        bool hello = false;
        auto take_input = [&](bool block) {
            uint8_t buf[4096];
            ssize_t n = recv(c, buf, sizeof buf, block ? 0 : MSG_DONTWAIT);
            if (n == 0) client_gone = true;
            if (n <= 0) return;
            in.insert(in.end(), buf, buf + n);
            for (;;) {
                ssize_t st = kiv_frame_state(in.data(), in.size());
                if (st <= 0) return;
                if (in[1] == KIV_T_PING) pings++;
                if (in[1] == KIV_T_HELLO) hello = true;
                in.erase(in.begin(), in.begin() + st);
            }
        };
        // The HELLO, then the SUBACK.
        while (!stop_ && !client_gone && !hello) take_input(true);
        Bytes suback = encode(KIV_T_SUBACK, "", "{\"host_connected\":true}");
        send(c, suback.data(), suback.size(), MSG_NOSIGNAL);
        Bytes blob;
        for (int i = 0; blob.size() < 65536; i++) {
            Bytes f = encode(KIV_T_PUB, "F", "12345678");
            blob.insert(blob.end(), f.begin(), f.end());
        }
        size_t off = 0;
        flooding = true;
        while (!stop_ && !client_gone) {
            struct pollfd p = {c, POLLOUT, 0};
            if (poll(&p, 1, 20) == 1) {
                if (p.revents & (POLLERR | POLLHUP)) break;
                ssize_t n = send(c, blob.data() + off, blob.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN) break;
                if (n > 0) {
                    off = (off + static_cast<size_t>(n)) % blob.size();
                    bytes_sent += static_cast<uint64_t>(n);
                }
            }
            take_input(false);
        }
        flooding = false;
        close(c);
    }
};

TEST_F(LinkTest, FloodKeepsThePingsGoingAndAStopReturnsWithinTheBound) {
    ASSERT_EQ(kiv_subscribe("F"), KIV_OK); // filing each frame makes the client the slower side
    FloodBroker broker;
    ASSERT_EQ(kiv_connect_timeout(broker.url().c_str(), 10000), KIV_OK) << link_error();
    auto linked = Clock::now();
    ASSERT_TRUE(wait_for([&] { return broker.bytes_sent > (8u << 20); }, 30s));
    // The first PING is due 5 s after the handshake, flood or not.
    EXPECT_TRUE(wait_for([&] { return broker.pings > 0; }, 6s + std::chrono::milliseconds(kLateMs)));
    EXPECT_LE(ms_since(linked), 5000 + 2 * kLateMs);
    EXPECT_TRUE(broker.flooding.load()) << "the broker kept sending meanwhile";
    EXPECT_EQ(kiv_is_connected(), 1);

    auto t0 = Clock::now();
    EXPECT_EQ(kiv_stop_consumer(), KIV_OK);
    EXPECT_LE(ms_since(t0), 250 + kLateMs);
    EXPECT_EQ(kiv_is_connected(), 0);
    EXPECT_EQ(err.text(), "");
}

// ---- The receive buffer -------------------------------------------------------------------------

// read_frames over a socketpair, with no consumer thread.
class RxTest : public ::testing::Test {
protected:
    int ours = -1, theirs = -1;
    size_t cap = KIV_RX_INITIAL, rxlen = 0;
    uint8_t *rx = nullptr;
    void SetUp() override {
        once();
        g_client.link.no_reconnect = 0; // frames are filed
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ours = sv[0];
        theirs = sv[1];
        ASSERT_EQ(fcntl(ours, F_SETFL, O_NONBLOCK), 0);
        rx = static_cast<uint8_t *>(kiv_malloc(cap));
    }
    void TearDown() override {
        g_alloc_fail_hook = nullptr;
        kiv_free(rx);
        close(ours);
        if (theirs >= 0) close(theirs);
        destroy_all_rings();
    }
    void write_all(const Bytes &b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = write(theirs, b.data() + off, b.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // Reads until the ring under key holds `want` more messages or the deadline passes.
    int read_until(const std::function<bool()> &done, std::chrono::seconds limit = 30s) {
        auto end = Clock::now() + limit;
        while (!done() && Clock::now() < end) {
            struct pollfd pfd = {ours, POLLIN, 0};
            poll(&pfd, 1, 50);
            if (read_frames(ours, &rx, &cap, &rxlen) != 0) return -1;
        }
        return done() ? 0 : -1;
    }
};

TEST_F(RxTest, DrainStopsAtItsBoundDuringAFloodAndLosesNoFrame) {
    get_or_create_ring("Q");
    // Numbered frames, encoded beforehand so that the writer outpaces the reader, and written
    // round and round without pause.
    constexpr uint64_t kBlobs = 64;
    std::vector<Bytes> blobs(kBlobs);
    uint64_t numbered = 0;
    for (Bytes &blob : blobs)
        while (blob.size() < 60000) {
            Bytes f = encode(KIV_T_PUB, "Q", std::to_string(numbered++));
            blob.insert(blob.end(), f.begin(), f.end());
        }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0};
    std::thread writer([&] {
        for (uint64_t i = 0; !stop; i++) {
            write_all(blobs[i % kBlobs]);
            written = i + 1;
        }
    });
    ASSERT_TRUE(wait_for([&] { return written > 0; }, 10s));
    for (int i = 0; i < 5; i++) {
        auto t0 = Clock::now();
        ASSERT_EQ(read_frames(ours, &rx, &cap, &rxlen), 0);
        EXPECT_LE(ms_since(t0), static_cast<int64_t>(RX_DRAIN_MS) + kLateMs) << "pass " << i;
    }
    stop = true;
    // The writer may be blocked in a write: take what comes until it has ended.
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        writer.join();
        joined = true;
    });
    ASSERT_EQ(read_until([&] { return joined.load(); }), 0);
    joiner.join();
    ASSERT_EQ(read_frames(ours, &rx, &cap, &rxlen), 0);
    EXPECT_EQ(rxlen, 0u) << "whole blobs were written: no frame is left cut";
    // The ring keeps the newest 1024 in arrival order: one after another, the last one sent last.
    std::vector<std::string> got = kivtest::take_all("Q");
    ASSERT_EQ(got.size(), KIV_RING_SLOTS);
    for (size_t i = 1; i < got.size(); i++)
        ASSERT_EQ(std::stoull(got[i]), (std::stoull(got[i - 1]) + 1) % numbered) << i;
    uint64_t last_blob = (written.load() - 1) % kBlobs;
    EXPECT_EQ(got.back(), std::to_string([&] {
                  // The number of the last frame of the last blob written.
                  uint64_t n = 0;
                  for (uint64_t b = 0; b <= last_blob; b++) {
                      size_t off = 0;
                      while (off < blobs[b].size()) {
                          off += static_cast<size_t>(kiv_frame_state(blobs[b].data() + off,
                                                                     blobs[b].size() - off));
                          n++;
                      }
                  }
                  return n - 1;
              }()));
}

std::atomic<int> g_big_allocs{0};
int count_big(size_t n) {
    if (n > KIV_RX_INITIAL * 2) g_big_allocs++;
    return 0;
}

TEST_F(RxTest, BufferShrinksBackOnceALargeFrameIsDoneButNotBetweenFramesOfAStream) {
    get_or_create_ring("Q");
    const std::string big(1000000, 'b');
    Bytes frame = encode(KIV_T_PUB, "Q", big);
    // A stream of large frames: the buffer grows once and stays while they keep coming.
    g_big_allocs = 0;
    g_alloc_fail_hook = count_big;
    for (int i = 0; i < 4; i++) {
        std::thread w([&] { write_all(frame); });
        ASSERT_EQ(read_until([&] { return held("Q") > 0; }), 0);
        w.join();
        rx_trim(&rx, &cap, rxlen);
        EXPECT_GT(cap, KIV_RX_INITIAL) << "frame " << i;
        EXPECT_EQ(kivtest::take_all("Q").size(), 1u);
    }
    g_alloc_fail_hook = nullptr;
    // The ring's copies of the payloads are large blocks as well; the buffer's own growth is
    // 64 KiB -> 128 KiB -> ... -> 1 MiB, once.
    EXPECT_LE(g_big_allocs.load(), 4 + 4) << "no shrink-grow cycle per frame";
    // Quiet for a while: the memory goes back.
    EXPECT_TRUE(wait_for(
        [&] {
            rx_trim(&rx, &cap, rxlen);
            return cap == KIV_RX_INITIAL;
        },
        std::chrono::milliseconds(RX_SHRINK_AFTER_MS + 2000)));
    // And it still works.
    write_all(encode(KIV_T_PUB, "Q", "small"));
    ASSERT_EQ(read_until([&] { return held("Q") > 0; }), 0);
    EXPECT_EQ(kivtest::take_all("Q"), std::vector<std::string>{"small"});
}

TEST_F(LinkTest, NewLinkStartsWithTheInitialBuffer) {
    // The consumer gives an enlarged buffer back on a new link at once: observed through the
    // allocation of the shrink (a block of exactly the initial size after the large frame).
    BrokerPeer peer;
    ASSERT_EQ(kiv_subscribe("Q"), KIV_OK);
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    ASSERT_TRUE(peer.send_frame(KIV_T_PUB, "Q", std::string(1 << 20, 'x')));
    ASSERT_TRUE(wait_for([] { return held("Q") > 0; }, 10s));
    static std::atomic<int> initial_blocks{0};
    initial_blocks = 0;
    g_alloc_fail_hook = [](size_t n) {
        if (n == KIV_RX_INITIAL) initial_blocks++;
        return 0;
    };
    peer.close_client();
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 0; }, 5s));
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 10s));
    g_alloc_fail_hook = nullptr;
    EXPECT_GE(initial_blocks.load(), 1);
}

// ---- Bytes behind the SUBACK --------------------------------------------------------------------

TEST_F(LinkTest, WhatFollowsTheSubackInOneSegmentIsDispatchedOnTheNewLink) {
    BrokerPeer peer;
    Bytes pub2 = encode(KIV_T_PUB, "Q", "second");
    Bytes rest;
    for (const Bytes &b : {encode(KIV_T_EVT, "", "{\"event\":\"host_disconnected\"}"),
                           encode(KIV_T_PING), encode(KIV_T_PUB, "Q", "first")})
        rest.insert(rest.end(), b.begin(), b.end());
    rest.insert(rest.end(), pub2.begin(), pub2.begin() + 5); // the start of a frame
    peer.send_after_hello_answer(rest);
    ASSERT_EQ(kiv_subscribe("Q"), KIV_OK);
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    EXPECT_TRUE(wait_for([] { return kiv_is_host_connected() == 0; }, 5s)) << "the EVT counted";
    EXPECT_TRUE(peer.wait_for_frames(KIV_T_PONG, 1, 5s)) << "the PING answered";
    EXPECT_TRUE(wait_for([] { return held("Q") == 1; }, 5s));
    // The rest of the cut frame completes it on the same link.
    ASSERT_TRUE(peer.send_raw(Bytes(pub2.begin() + 5, pub2.end())));
    EXPECT_TRUE(wait_for([] { return held("Q") == 2; }, 5s));
    EXPECT_EQ(kivtest::take_all("Q"), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(err.text(), "");
}

// ---- Why the link is down -----------------------------------------------------------------------

TEST(LinkError, EachFailedAttemptSaysWhy) {
    once();
    struct Case {
        const char *name;
        std::function<void(BrokerPeer &)> setup;
        std::string host;        // empty: the peer
        std::string want_prefix; // {port} is the peer's port
    } cases[] = {
        {"resolver", nullptr, "no such host.invalid", "cannot resolve host 'no such host.invalid': "},
        {"refused", [](BrokerPeer &p) { p.stop_listening(); }, "",
         "connect to 127.0.0.1:{port} failed: Connection refused"},
        {"silent", [](BrokerPeer &p) { p.answer_hello_silently(); }, "", "handshake timed out"},
        {"rejected", [](BrokerPeer &p) { p.answer_hello_with_err(9); }, "",
         "broker rejected HELLO (err=9)"},
        {"not the protocol",
         [](BrokerPeer &p) {
             p.answer_hello_silently();
             const std::string http = "HTTP/1.1 400 Bad Request\r\n\r\n";
             p.send_after_hello_answer(Bytes(http.begin(), http.end()));
         },
         "", "broker sent a malformed frame"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BrokerPeer peer;
        if (c.setup) c.setup(peer);
        pthread_mutex_lock(&g_client.link.lock);
        set_target_locked(c.host.empty() ? "127.0.0.1" : c.host.c_str(), peer.port());
        pthread_mutex_unlock(&g_client.link.lock);
        kivtest::StderrCapture err; // the resolve and rejection lines stay as they are
        EXPECT_EQ(kivtest::connect_attempt(), -1);
        std::string want = c.want_prefix;
        size_t at = want.find("{port}");
        if (at != std::string::npos) want.replace(at, 6, std::to_string(peer.port()));
        std::string got = link_error();
        EXPECT_EQ(got.substr(0, want.size()), want);
        if (c.host.empty()) EXPECT_EQ(got, want);
        else EXPECT_GT(got.size(), want.size()) << "the resolver's own words follow";
    }
}

TEST(LinkError, BrokerThatClosesDuringTheHandshake) {
    once();
    BrokerPeer peer;
    peer.answer_hello_silently();
    pthread_mutex_lock(&g_client.link.lock);
    set_target_locked("127.0.0.1", peer.port());
    pthread_mutex_unlock(&g_client.link.lock);
    std::thread closer([&] {
        if (peer.wait_for_frames(KIV_T_HELLO, 1, 10s)) peer.close_client();
    });
    EXPECT_EQ(kivtest::connect_attempt(), -1);
    closer.join();
    EXPECT_EQ(link_error(), "broker closed the connection");
}

TEST_F(LinkTest, LinkErrorIsEmptyWhileUpAndGivesTheReasonOfEachLoss) {
    EXPECT_EQ(link_error(), "not connected");
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    EXPECT_EQ(link_error(), "");
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(kiv_link_error(buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");

    peer.close_client();
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 0; }, 5s));
    EXPECT_EQ(link_error(), "broker closed the connection");
    // Cut to fit, NUL-terminated, the full length returned.
    EXPECT_EQ(kiv_link_error(buf, sizeof buf), strlen("broker closed the connection"));
    EXPECT_STREQ(buf, "broker ");
    EXPECT_EQ(kiv_link_error(buf, 1), strlen("broker closed the connection"));
    EXPECT_STREQ(buf, "");

    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 10s));
    ASSERT_TRUE(peer.send_raw({0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 0; }, 5s));
    EXPECT_EQ(link_error(), "broker sent a malformed frame");

    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 10s));
    EXPECT_EQ(kiv_stop_consumer(), KIV_OK);
    EXPECT_EQ(link_error(), "consumer thread stopped");
    kiv_disconnect();
    EXPECT_EQ(link_error(), "disconnected");
    EXPECT_EQ(err.lines(), (std::vector<std::string>{
                               "ERROR: Link lost: read error",
                               "ERROR: Malformed frame (version mismatch); dropping connection.",
                               "ERROR: Link lost: read error"}));
}

TEST_F(LinkTest, KeepAliveLossIsTheReasonUntilTheNextAttemptEnds) {
    BrokerPeer peer;
    peer.answer_pings(false);
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    peer.answer_hello_silently(); // the attempt after the loss waits out its handshake
    ASSERT_TRUE(wait_for([&] { return err.text().find("Link lost") != std::string::npos; }, 20s));
    EXPECT_EQ(link_error(), "no PONG for 15s");
    EXPECT_EQ(err.lines(), (std::vector<std::string>{"ERROR: No PONG for 15s; dropping connection.",
                                                     "ERROR: Link lost: keep-alive timeout"}));
}

// ---- The supervisor and a reset -------------------------------------------------------------------

// The supervisor decides and stamps each step under the link lock, so a reset (made under the
// same lock) never lands between its backoff test and its writes. Seen from a thread that holds
// the lock across the moment the first attempt falls due: nothing of the step happens meanwhile.
TEST_F(LinkTest, SupervisorStepWaitsForTheLinkLockAsAResetHoldsIt) {
    BrokerPeer peer;
    peer.stop_listening();
    // The lock must be taken before the first attempt falls due, a second after the reset: on a
    // machine that holds this thread back longer than that, the reset is made again.
    uint64_t reset_at = 0;
    bool in_time = false;
    for (int tries = 0; tries < 5 && !in_time; tries++) {
        if (tries > 0) kiv_disconnect();
        ASSERT_EQ(kiv_connect_timeout(peer.url().c_str(), 0), KIV_OK);
        pthread_mutex_lock(&g_client.link.lock);
        reset_at = g_client.link.last_attempt_ms;
        in_time = now_ms() + 200 < reset_at + 1000 && g_client.link.state == KIV_CL_CONNECTING;
        if (!in_time) pthread_mutex_unlock(&g_client.link.lock);
    }
    ASSERT_TRUE(in_time) << "never in time to hold the lock across the due time";
    while (now_ms() < reset_at + 1400) std::this_thread::sleep_for(10ms);
    int32_t state = g_client.link.state;
    uint64_t stamp = g_client.link.last_attempt_ms;
    pthread_mutex_unlock(&g_client.link.lock);
    EXPECT_EQ(state, KIV_CL_CONNECTING);
    EXPECT_EQ(stamp, reset_at);
    // Once the lock is free the step is taken.
    EXPECT_TRUE(wait_for([] { return g_client.link.state == KIV_CL_RECONNECTING; }, 5s));
    EXPECT_GE(g_client.link.last_attempt_ms.load(), reset_at + 1000);
}

// ---- Descriptors and the stack ------------------------------------------------------------------

TEST_F(LinkTest, LinkSocketIsCloseOnExec) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    int fd = kivtest::link_fd();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// Run in a child started under a small stack limit, from which the default thread stack size is
// derived: one subscription, a handshake with the parent's peer, the re-sent SUB. Only the
// library's threads run in the child.
TEST(SmallStack, DISABLED_Child) {
    const char *port = getenv("KIV_SMALL_STACK_PORT");
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(kiv_subscribe("Q"), KIV_OK);
    ASSERT_EQ(kiv_connect((std::string("tcp://127.0.0.1:") + port).c_str()), KIV_OK);
    // The re-send of the subscriptions follows the handshake on the consumer thread; the child
    // ends once the link has lived a moment past it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(kiv_is_connected(), 1);
    kiv_disconnect();
}

TEST(SmallStack, ConsumerThreadRunsUnderA256KiBStackLimit) {
    BrokerPeer peer;
    setenv("KIV_SMALL_STACK_PORT", std::to_string(peer.port()).c_str(), 1);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 256 * 1024;
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < small.rlim_cur) GTEST_SKIP();
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &small), 0);
    pid_t pid = kivtest::spawn_with_default_signals(
        "/proc/self/exe",
        {"test_link", "--gtest_filter=SmallStack.DISABLED_Child", "--gtest_also_run_disabled_tests"},
        nullptr);
    setrlimit(RLIMIT_STACK, &saved);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(peer.frames_of(KIV_T_SUB).size(), 1u);
    EXPECT_EQ(peer.frames_of(KIV_T_SUB)[0].topic, "Q");
}

} // namespace

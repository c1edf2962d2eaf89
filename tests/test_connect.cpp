// SPDX-License-Identifier: MIT
// kiv_connect and kiv_disconnect against the scripted broker peer: URL forms, the same-target
// short cut, a change of target (also while an attempt for the old one is under way), the 60 s
// wait, and what a disconnect leaves behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "julia_standin.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using kivtest::wait_for;
using Clock = std::chrono::steady_clock;

namespace {
using kivtest::ConnectCall;
using kivtest::link_fd;
using kivtest::kLateMs;
using kivtest::ms_between;
using kivtest::ms_since;
using kivtest::open_fds;
using kivtest::threads;

int record_port() {
    pthread_mutex_lock(&g_client.link.lock);
    int p = target_locked().port;
    pthread_mutex_unlock(&g_client.link.lock);
    return p;
}

std::vector<std::string> topics_of(const std::vector<kivtest::Frame> &frames, uint8_t type) {
    std::vector<std::string> out;
    for (const kivtest::Frame &f : frames)
        if (f.type == type) out.push_back(f.topic);
    return out;
}

class ConnectTest : public ::testing::Test {
protected:
    kivtest::StderrCapture err;
    void TearDown() override { kiv_disconnect(); }
};

// ---- URL forms -------------------------------------------------------------------------------

TEST(ParseUrl, AcceptedFormsGiveHostAndPort) {
    const std::string long_host(255, 'h');
    struct Case {
        std::string url, host;
        int port;
    } cases[] = {
        {"tcp://127.0.0.1:5672", "127.0.0.1", 5672},
        {"broker+tls://example.internal:1", "example.internal", 1},
        {"localhost:65535", "localhost", 65535},
        {"://h:7", "h", 7},
        {"tcp://h:80/vhost/path", "h", 80},
        {"tcp://h:80:81", "h", 80},
        {"tcp://h:+80", "h", 80},
        {"tcp://h: \t80", "h", 80},
        {"tcp://h:0000000000000080", "h", 80},
        {"tcp://" + long_host + ":9", long_host, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        char host[256];
        int port = 0;
        ASSERT_EQ(parse_url(c.url.c_str(), host, sizeof host, &port), 0);
        EXPECT_EQ(std::string(host), c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(ParseUrl, RefusedFormsFail) {
    const std::string cases[] = {
        "",
        "tcp://127.0.0.1",
        "127.0.0.1",
        "tcp://:80",
        ":80",
        "tcp://h:",
        "tcp://h:x80",
        "tcp://h:0",
        "tcp://h:-80",
        "tcp://h:65536",
        "tcp://h:99999999999",
        // Numbers that a 32- or 64-bit wrap-around would bring back into range (to 1 and 80).
        "tcp://h:4294967297",
        "tcp://h:4294967376",
        "tcp://h:18446744073709551696",
        "tcp://" + std::string(256, 'h') + ":80",
    };
    for (const std::string &url : cases) {
        SCOPED_TRACE(url);
        char host[256];
        int port = 12345;
        EXPECT_EQ(parse_url(url.c_str(), host, sizeof host, &port), -1);
    }
    char host[256];
    int port = 0;
    EXPECT_EQ(parse_url(nullptr, host, sizeof host, &port), -1);
}

TEST_F(ConnectTest, UnparsableUrlIsRefusedWithOneLineAndChangesNothing) {
    int threads_before = threads();
    const char *cases[] = {nullptr, "", "tcp://127.0.0.1", "tcp://:80", "tcp://h:", "tcp://h:0",
                           "tcp://h:65536", "tcp://h:99999999999"};
    std::vector<std::string> expected;
    for (const char *url : cases) {
        auto t0 = Clock::now();
        EXPECT_EQ(kiv_connect(url), KIV_INVALID_ARGUMENT);
        EXPECT_LT(ms_between(t0, Clock::now()), 1000);
        expected.push_back(std::string("ERROR: Cannot parse URL '") + (url ? url : "(null)") +
                           "' (expected tcp://host:port)");
    }
    EXPECT_EQ(err.lines(), expected);
    EXPECT_STREQ(kiv_status_str(), "idle");
    EXPECT_EQ(record_port(), 0);
    EXPECT_EQ(g_client.link.consumer_running.load(), 0);
    EXPECT_EQ(threads(), threads_before);
}

// ---- The same target ------------------------------------------------------------------------

TEST_F(ConnectTest, LiveTargetInAnyFormReturnsAtOnceAndKeepsTheLink) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    const int fd = link_fd();
    uint64_t attempt = g_client.link.last_attempt_ms;
    int32_t backoff = g_client.link.backoff_idx;
    const std::string p = std::to_string(peer.port());
    for (const std::string &url : {peer.url(), "broker://127.0.0.1:" + p, "127.0.0.1:" + p,
                                   "tcp://127.0.0.1:" + p + "/vhost"}) {
        SCOPED_TRACE(url);
        auto t0 = Clock::now();
        EXPECT_EQ(kiv_connect(url.c_str()), KIV_OK);
        EXPECT_LT(ms_between(t0, Clock::now()), kLateMs);
    }
    pthread_mutex_lock(&g_client.link.lock);
    EXPECT_EQ(g_client.link.fd, fd);
    pthread_mutex_unlock(&g_client.link.lock);
    EXPECT_EQ(g_client.link.last_attempt_ms.load(), attempt);
    EXPECT_EQ(g_client.link.backoff_idx.load(), backoff);
    EXPECT_STREQ(kiv_status_str(), "connected (host up)");
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_TRUE(peer.client_connected());
    EXPECT_EQ(err.text(), "");
}

// ---- Status through the first connection -----------------------------------------------------

TEST_F(ConnectTest, RejectedHelloIsReportedAndRetriedUntilTheBrokerAccepts) {
    BrokerPeer peer;
    peer.answer_hello_with_err(KIV_ERR_HOST_TAKEN);
    EXPECT_STREQ(kiv_status_str(), "idle");
    ConnectCall caller(peer.url());
    ASSERT_TRUE(wait_for([] { return g_client.link.state != KIV_CL_DISCONNECTED; }, 2s));
    EXPECT_STREQ(kiv_status_str(), "connecting");
    // A first connection passes through "reconnecting" too, from the first attempt on.
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_HELLO, 1, 5s));
    EXPECT_STREQ(kiv_status_str(), "reconnecting");
    ASSERT_TRUE(wait_for([&] { return !err.text().empty(); }, 5s));
    EXPECT_STREQ(kiv_status_str(), "reconnecting");
    EXPECT_EQ(kiv_is_connected(), 0);
    peer.answer_hello_with_suback("{\"host_connected\":false}");
    EXPECT_EQ(caller.result(), KIV_OK);
    EXPECT_STREQ(kiv_status_str(), "connected (host down)");
    EXPECT_EQ(kiv_is_host_connected(), 0);

    std::vector<kivtest::Frame> hellos = peer.frames_of(KIV_T_HELLO);
    ASSERT_EQ(hellos.size(), 2u);
    int64_t gap = ms_between(hellos[0].at, hellos[1].at);
    EXPECT_GE(gap, 1900); // the second step of the backoff
    EXPECT_LE(gap, 2000 + kLateMs);
    EXPECT_EQ(hellos[1].payload, "{\"role\":\"quorl\",\"version\":1,\"client_id\":\"quorl-" +
                                     std::to_string(getpid()) + "\"}");
    EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: Broker rejected HELLO (err=9)"});

    kiv_disconnect();
    EXPECT_STREQ(kiv_status_str(), "disconnected");
}

// ---- A new target ------------------------------------------------------------------------------

TEST_F(ConnectTest, NewTargetClosesTheOldLinkSilentlyAndConnectsAfterOneSecond) {
    int fds_before = open_fds();
    {
        BrokerPeer a, b;
        ASSERT_EQ(kiv_connect(a.url().c_str()), KIV_OK);
        auto t0 = Clock::now();
        ConnectCall caller(b.url());
        // The reset names B and says "connecting" in one hold of the lock, and the first attempt
        // at B waits a second: a look soon after the reset sees "connecting". How soon this
        // thread gets to look is up to the scheduler, so the look counts only when it is early.
        ASSERT_TRUE(wait_for([&] { return record_port() == b.port(); }, 2s));
        const std::string seen = kiv_status_str();
        if (ms_since(t0) < 800) {
            EXPECT_EQ(seen, "connecting");
        }
        ASSERT_TRUE(a.wait_for_client_close(2s));
        ASSERT_TRUE(wait_for([] { return g_client.link.state != KIV_CL_CONNECTING; }, 5s));
        int64_t connecting_for = ms_between(t0, Clock::now());
        EXPECT_GE(connecting_for, 950);
        EXPECT_LE(connecting_for, 1000 + kLateMs);
        EXPECT_EQ(caller.result(), KIV_OK);
        ASSERT_EQ(b.frames_of(KIV_T_HELLO).size(), 1u);
        EXPECT_GE(ms_between(t0, b.frames_of(KIV_T_HELLO)[0].at), 1000);
        EXPECT_EQ(record_port(), b.port());
        EXPECT_STREQ(kiv_status_str(), "connected (host up)");
        EXPECT_EQ(a.connections(), 1);
        EXPECT_EQ(err.text(), ""); // no "Link lost" for the old link
        kiv_disconnect();
        ASSERT_TRUE(b.wait_for_client_close(2s));
    }
    // The old link's socket was handed to the consumer thread to close: nothing is left open.
    EXPECT_TRUE(wait_for([&] { return open_fds() == fds_before; }, 2s)) << open_fds();
}

TEST_F(ConnectTest, AttemptForTheOldTargetNeverBecomesTheLink) {
    BrokerPeer a, b;
    a.answer_hello_silently();
    ConnectCall first(a.url());
    // The attempt at A is under way, waiting for A's answer...
    ASSERT_TRUE(a.wait_for_frames(KIV_T_HELLO, 1, 5s));
    ConnectCall second(b.url());
    ASSERT_TRUE(wait_for([&] { return record_port() == b.port(); }, 2s));
    // ...and A accepts only now, after the reset named B.
    ASSERT_TRUE(a.send_frame(KIV_T_SUBACK, "", "{\"host_connected\":true}"));
    ASSERT_TRUE(a.wait_for_client_close(6s));
    EXPECT_EQ(second.result(), KIV_OK);
    // Its wait belonged to A: the reset for B ended it, and B's link is not its link.
    EXPECT_EQ(first.result(), KIV_LIB_ERROR);
    EXPECT_EQ(b.frames_of(KIV_T_HELLO).size(), 1u);
    EXPECT_TRUE(b.client_connected());
    EXPECT_EQ(record_port(), b.port());

    ASSERT_EQ(kiv_subscribe("Q"), KIV_OK);
    const char body[] = "{}";
    ASSERT_EQ(kiv_send_message("Q", nullptr, body, 2, nullptr), KIV_OK);
    ASSERT_TRUE(b.wait_for_frames(KIV_T_REQ, 1, 2s));
    EXPECT_EQ(topics_of(b.frames(), KIV_T_SUB), std::vector<std::string>{"Q"});
    EXPECT_TRUE(a.frames_of(KIV_T_SUB).empty());
    EXPECT_TRUE(a.frames_of(KIV_T_REQ).empty());
    EXPECT_EQ(a.connections(), 1);
    EXPECT_EQ(err.text(), "");
}

// ---- A broker that is down ---------------------------------------------------------------------

TEST_F(ConnectTest, BrokerDownGivesLibErrorAfterSixtySecondsAndTheLinkComesLater) {
    BrokerPeer peer;
    peer.stop_listening();
    auto t0 = Clock::now();
    EXPECT_EQ(kiv_connect(peer.url().c_str()), KIV_LIB_ERROR);
    int64_t waited = ms_between(t0, Clock::now());
    EXPECT_GE(waited, 59500);
    EXPECT_LE(waited, 66000);
    EXPECT_STREQ(kiv_status_str(), "reconnecting");
    EXPECT_EQ(err.text(), ""); // refused connections are not reported
    // The consumer goes on trying every 10 s, without another call.
    ASSERT_TRUE(peer.resume_listening());
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 15s));
    EXPECT_STREQ(kiv_status_str(), "connected (host up)");
    EXPECT_EQ(peer.connections(), 1);
}

// ---- Disconnect --------------------------------------------------------------------------------

TEST_F(ConnectTest, DisconnectBeforeConnectAndTwiceLeavesDisconnected) {
    int threads_before = threads();
    kiv_disconnect();
    EXPECT_STREQ(kiv_status_str(), "disconnected");
    kiv_disconnect();
    EXPECT_STREQ(kiv_status_str(), "disconnected");
    EXPECT_EQ(threads(), threads_before);

    BrokerPeer peer;
    threads_before = threads();
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    EXPECT_EQ(kiv_is_host_connected(), 1);
    kiv_disconnect();
    EXPECT_TRUE(peer.wait_for_client_close(2s));
    for (int i = 0; i < 2; i++) {
        EXPECT_STREQ(kiv_status_str(), "disconnected");
        EXPECT_EQ(kiv_is_connected(), 0);
        EXPECT_EQ(kiv_is_host_connected(), 0);
        kiv_disconnect();
    }
    EXPECT_TRUE(wait_for([&] { return threads() == threads_before; }, 2s));
    EXPECT_EQ(err.text(), "");
}

TEST_F(ConnectTest, AfterDisconnectTheSubscriptionIsResentButItsRingIsGone) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    ASSERT_EQ(kiv_subscribe("Q"), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 1, 2s));
    // A message left unread in the ring: the disconnect frees it with the ring.
    ASSERT_TRUE(peer.send_frame(KIV_T_PUB, "Q", "unread"));
    ASSERT_TRUE(wait_for(
        [] {
            RingTableReadLock table;
            const reg_key_t q = ring_key("Q", nullptr);
            msg_ring_t *ring = registry_get_locked(&q);
            bool has = false;
            if (ring != nullptr) { // table lock first, then the ring's, as the teardown takes them
                pthread_mutex_lock(&ring->lock);
                has = ring->count > 0;
                pthread_mutex_unlock(&ring->lock);
            }
            return has;
        },
        2s));
    kiv_disconnect();

    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    ASSERT_TRUE(peer.wait_until(
        [](const std::vector<kivtest::Frame> &fs) {
            for (const kivtest::Frame &f : fs)
                if (f.conn == 2 && f.type == KIV_T_SUB && f.topic == "Q") return true;
            return false;
        },
        2s));
    // A publication for Q now has no ring to go to. The PING behind it shows when it has been
    // dispatched.
    ASSERT_TRUE(peer.send_raw([] {
        std::vector<uint8_t> s = kivtest::encode(KIV_T_PUB, "Q", "dropped");
        std::vector<uint8_t> ping = kivtest::encode(KIV_T_PING);
        s.insert(s.end(), ping.begin(), ping.end());
        return s;
    }()));
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_PONG, 1, 2s));
    int status = -1;
    EXPECT_EQ(standin::kind_of(kiv_fetch_string("Q", nullptr, 0, &status)), standin::Kind::Nothing);
    EXPECT_EQ(status, KIV_LIB_ERROR);
    EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: No ring registered for Q"});
}

} // namespace

// SPDX-License-Identifier: MIT
// Connect calls that repeat or overlap: a call for the target already being sought joins the
// attempts (a loop of short connects links), which calls start over instead, what
// kiv_link_error says around the first attempt, and connect waits that succeed only for the
// target they set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "broker_peer.h"
#include "clients.h"
#include "client.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using kivtest::kLateMs;
using kivtest::ms_since;
using kivtest::wait_for;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kFirstAttemptDue = "first attempt begins 1 s after connect";

std::string link_error() {
    size_t len = kiv_link_error(nullptr, 0);
    std::string s(len + 1, '\0');
    EXPECT_EQ(kiv_link_error(s.data(), s.size()), len);
    s.resize(len);
    return s;
}

// What the record says about its target and first attempt, read in one hold of the link lock so
// that the fields belong to the same moment.
struct Record {
    uint64_t gen = 0;
    uint64_t last_attempt_ms = 0;
    int32_t state = 0;
    int32_t backoff_idx = 0;
    int port = 0;
    std::string host, link_error;
};

Record record() {
    Record r;
    pthread_mutex_lock(&g_client.link.lock);
    r.gen = g_client.link.target_gen;
    r.last_attempt_ms = g_client.link.last_attempt_ms;
    r.state = g_client.link.state;
    r.backoff_idx = g_client.link.backoff_idx;
    r.port = target_locked().port;
    r.host = target_locked().host;
    r.link_error = g_client.link.error;
    pthread_mutex_unlock(&g_client.link.lock);
    return r;
}

std::string refused(const BrokerPeer &peer) {
    return "connect to 127.0.0.1:" + std::to_string(peer.port()) + " failed: Connection refused";
}

// Holds the first kiv_connect_timeout that reaches its wait, there, until the test lets it go: the
// calls the test makes meanwhile all land before that wait takes its first look.
std::atomic<int> g_pause{0}; // 0 no call held yet, 1 one held, 2 let go
void hold_first_wait() {
    int none = 0;
    if (!g_pause.compare_exchange_strong(none, 1)) return;
    wait_for([] { return g_pause.load() == 2; }, 60s);
}

class ConnectRepeatTest : public ::testing::Test {
protected:
    kivtest::StderrCapture err;
    void TearDown() override {
        g_pause = 2;
        g_before_connect_wait_hook = nullptr;
        kiv_disconnect();
    }
};

// ---- A call for the target being sought ---------------------------------------------------------

TEST_F(ConnectRepeatTest, LoopOfShortConnectsToALiveBrokerLinksAboutASecondAfterTheFirstCall) {
    BrokerPeer peer;
    auto t0 = Clock::now();
    int calls = 0;
    kiv_status_t rc = KIV_LIB_ERROR;
    while (rc != KIV_OK && calls < 20) {
        rc = kiv_connect_timeout(peer.url().c_str(), 500);
        calls++;
    }
    int64_t took = ms_since(t0);
    ASSERT_EQ(rc, KIV_OK) << calls << " calls over " << took << " ms, " << link_error();
    EXPECT_GE(calls, 2) << "the first call's 500 ms are too short for the first attempt";
    EXPECT_GE(took, 950);
    EXPECT_LE(took, 1000 + kLateMs);
    kiv_stats_t s = {};
    ASSERT_EQ(kiv_get_stats(&s, sizeof s), KIV_OK);
    EXPECT_EQ(s.connect_attempts, 1u);
    EXPECT_EQ(s.connect_failures, 0u);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(peer.frames_of(KIV_T_HELLO).size(), 1u);
    EXPECT_EQ(link_error(), "");
    EXPECT_EQ(err.text(), "");
}

TEST_F(ConnectRepeatTest, RepeatedCallKeepsTheTargetAndStepsTheBackoffBackToOneSecond) {
    BrokerPeer peer;
    peer.stop_listening();
    ASSERT_EQ(kiv_connect_timeout(peer.url().c_str(), 0), KIV_OK);
    const Record reset = record();
    ASSERT_EQ(kiv_connect_timeout(peer.url().c_str(), 0), KIV_OK);
    EXPECT_EQ(record().gen, reset.gen) << "a call for the same target started over";

    // The first attempt comes a second after the first call's reset, however many calls follow.
    ASSERT_TRUE(wait_for([] { return g_stats.connect_failures.load() == 1; }, 5s));
    const Record failed = record();
    EXPECT_GE(failed.last_attempt_ms, reset.last_attempt_ms + 1000);
    EXPECT_LE(failed.last_attempt_ms, reset.last_attempt_ms + 1000 + kLateMs);
    EXPECT_EQ(failed.backoff_idx, 1);
    EXPECT_EQ(failed.link_error, refused(peer));

    // Left alone the next attempt would wait 2 s; a call puts it back to 1 s after the last one,
    // and leaves the reason of the failure in place.
    const uint64_t joined_at = now_ms();
    ASSERT_EQ(kiv_connect_timeout(peer.url().c_str(), 0), KIV_OK);
    const Record joined = record();
    EXPECT_EQ(joined.gen, reset.gen);
    if (joined_at < failed.last_attempt_ms + 1000) { // before the next attempt could begin
        EXPECT_EQ(joined.backoff_idx, 0);
        EXPECT_EQ(joined.last_attempt_ms, failed.last_attempt_ms);
        EXPECT_EQ(joined.link_error, refused(peer));
    }
    ASSERT_TRUE(wait_for([] { return g_stats.connect_attempts.load() == 2; }, 5s));
    const uint64_t second = record().last_attempt_ms;
    EXPECT_GE(second, failed.last_attempt_ms + 1000);
    EXPECT_LE(second, failed.last_attempt_ms + 1000 + kLateMs) << "the 2 s step was kept";
    EXPECT_EQ(err.text(), ""); // refused connections are not reported
}

// ---- Which calls start over ---------------------------------------------------------------------

struct SecondCall {
    const char *name;
    // Between the first call, kiv_connect_timeout(a, 0), and the second.
    std::function<void()> between;
    // The second call's URL, from the ports of the two (not listening) peers.
    std::function<std::string(int a, int b)> url;
    bool joins;
};
void PrintTo(const SecondCall &c, std::ostream *os) { *os << c.name; }

class SecondConnect : public ConnectRepeatTest, public ::testing::WithParamInterface<SecondCall> {};

TEST_P(SecondConnect, JoinsTheAttemptsOnlyForTheTargetBeingSought) {
    const SecondCall &c = GetParam();
    BrokerPeer a, b;
    a.stop_listening();
    b.stop_listening();
    ASSERT_EQ(kiv_connect_timeout(a.url().c_str(), 0), KIV_OK);
    c.between();
    const Record before = record();
    const uint64_t called_at = now_ms();
    const std::string url = c.url(a.port(), b.port());
    ASSERT_EQ(kiv_connect_timeout(url.c_str(), 0), KIV_OK);
    const Record after = record();
    EXPECT_EQ(g_client.link.consumer_running.load(), 1);
    if (c.joins) {
        EXPECT_EQ(after.gen, before.gen);
        EXPECT_EQ(after.port, a.port());
        EXPECT_EQ(after.host, "127.0.0.1");
    } else {
        EXPECT_NE(after.gen, before.gen);
        EXPECT_GE(after.last_attempt_ms, called_at);
        EXPECT_EQ(g_client.link.no_reconnect.load(), 0);
        if (after.state == KIV_CL_CONNECTING) { // the first attempt may already have begun
            EXPECT_EQ(after.link_error, kFirstAttemptDue);
        }
    }
    EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondConnect,
    ::testing::Values(
        SecondCall{"SameUrl", [] {},
                   [](int a, int) { return "tcp://127.0.0.1:" + std::to_string(a); }, true},
        SecondCall{"SameTargetInAnotherForm", [] {},
                   [](int a, int) { return "127.0.0.1:" + std::to_string(a) + "/path"; }, true},
        SecondCall{"AnotherPort", [] {},
                   [](int, int b) { return "tcp://127.0.0.1:" + std::to_string(b); }, false},
        // The host is compared as text: another name for the same address is another target.
        SecondCall{"AnotherHostName", [] {},
                   [](int a, int) { return "tcp://localhost:" + std::to_string(a); }, false},
        SecondCall{"AfterDisconnect", [] { kiv_disconnect(); },
                   [](int a, int) { return "tcp://127.0.0.1:" + std::to_string(a); }, false},
        // With the thread stopped no attempt is under way to join.
        SecondCall{"AfterTheConsumerStopped", [] { kiv_stop_consumer(); },
                   [](int a, int) { return "tcp://127.0.0.1:" + std::to_string(a); }, false}),
    [](const ::testing::TestParamInfo<SecondCall> &info) { return std::string(info.param.name); });

// ---- kiv_link_error around the first attempt ----------------------------------------------------

TEST_F(ConnectRepeatTest, LinkErrorSaysWhenTheFirstAttemptBeginsUntilItBeginsAndNotAfter) {
    BrokerPeer peer;
    peer.answer_hello_silently(); // the first attempt stays under way until the test ends it
    auto t0 = Clock::now();
    ASSERT_EQ(kiv_connect_timeout(peer.url().c_str(), 0), KIV_OK);
    const Record early = record();
    if (ms_since(t0) < 800) { // a look this early comes before the first attempt
        EXPECT_EQ(early.state, KIV_CL_CONNECTING);
    }
    EXPECT_EQ(link_error(), early.state == KIV_CL_CONNECTING ? kFirstAttemptDue
                                                             : "not connected yet");
    // The text changes with the state, in the same hold of the link lock: every look sees the
    // two agree, across the moment the attempt begins.
    int looks_before = 0, looks_after = 0;
    std::string disagreement; // the first look at which they did not
    ASSERT_TRUE(wait_for(
        [&] {
            Record r = record();
            const bool before = r.state == KIV_CL_CONNECTING;
            (before ? looks_before : looks_after)++;
            const char *expected = before ? kFirstAttemptDue : "not connected yet";
            if (disagreement.empty() && (r.link_error != expected ||
                                         (!before && r.state != KIV_CL_RECONNECTING)))
                disagreement = "state " + std::to_string(r.state) + ", \"" + r.link_error + "\"";
            return !before && peer.frames_of(KIV_T_HELLO).size() == 1;
        },
        5s));
    EXPECT_EQ(disagreement, "");
    EXPECT_GT(looks_after, 0);
    EXPECT_GE(looks_before, early.state == KIV_CL_CONNECTING ? 1 : 0);
    EXPECT_EQ(link_error(), "not connected yet");

    // A call for the same target meanwhile does not bring the first attempt's text back.
    ASSERT_EQ(kiv_connect_timeout(peer.url().c_str(), 0), KIV_OK);
    EXPECT_EQ(link_error(), "not connected yet");

    // Once the attempt has ended its reason replaces the text.
    peer.close_client();
    ASSERT_TRUE(wait_for([] { return g_stats.connect_failures.load() == 1; }, 10s));
    EXPECT_EQ(link_error(), "broker closed the connection");
}

// ---- A wait succeeds only for the target it set -------------------------------------------------

// A waits for a broker that is down; before its wait takes a look, B disconnects and C links to
// a live broker. A link is up when A looks, but it is not the one A asked for.
TEST_F(ConnectRepeatTest, WaitEndedByDisconnectFailsEvenWhenAnotherLinkIsUpBeforeItLooks) {
    BrokerPeer dead, live;
    dead.stop_listening();
    g_pause = 0;
    g_before_connect_wait_hook = hold_first_wait;
    std::atomic<int> a_rc{-1};
    std::thread a([&] { a_rc = kiv_connect_timeout(dead.url().c_str(), 30000); });
    ASSERT_TRUE(wait_for([] { return g_pause.load() == 1; }, 10s));
    kiv_disconnect();                                               // B
    ASSERT_EQ(kiv_connect_timeout(live.url().c_str(), 10000), KIV_OK); // C
    ASSERT_EQ(kiv_is_connected(), 1);
    auto released = Clock::now();
    g_pause = 2;
    a.join();
    EXPECT_EQ(a_rc.load(), KIV_LIB_ERROR);
    EXPECT_LE(ms_since(released), kLateMs) << "A waited on for a link of its own";
    EXPECT_EQ(record().port, live.port());
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(dead.connections(), 0);
    EXPECT_EQ(err.text(), "");
}

// A call for another target ends a wait at once: the link that comes next is not the one the
// earlier call asked for.
TEST_F(ConnectRepeatTest, WaitForOneTargetFailsWhenAConnectNamesAnotherAndThatOneLinks) {
    BrokerPeer dead, live;
    dead.stop_listening();
    std::atomic<int> a_rc{-1};
    std::atomic<bool> a_done{false};
    std::thread a([&] {
        a_rc = kiv_connect_timeout(dead.url().c_str(), 30000);
        a_done = true;
    });
    ASSERT_TRUE(wait_for(
        [&] { return record().port == dead.port() && g_client.link.consumer_running.load() == 1; },
        10s));
    EXPECT_EQ(kiv_connect_timeout(live.url().c_str(), 10000), KIV_OK);
    EXPECT_TRUE(wait_for([&] { return a_done.load(); }, 5s));
    a.join();
    EXPECT_EQ(a_rc.load(), KIV_LIB_ERROR);
    EXPECT_EQ(record().port, live.port());
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(err.text(), "");
}

TEST_F(ConnectRepeatTest, TwoWaitsForOneTargetBothSucceedOnItsOneLink) {
    BrokerPeer peer;
    std::atomic<int> first_rc{-1}, second_rc{-1};
    auto t0 = Clock::now();
    std::thread first([&] { first_rc = kiv_connect_timeout(peer.url().c_str(), 20000); });
    ASSERT_TRUE(wait_for(
        [&] { return record().port == peer.port() && g_client.link.consumer_running.load() == 1; },
        10s));
    const uint64_t gen = record().gen;
    std::thread second([&] { second_rc = kiv_connect_timeout(peer.url().c_str(), 20000); });
    first.join();
    second.join();
    EXPECT_EQ(first_rc.load(), KIV_OK);
    EXPECT_EQ(second_rc.load(), KIV_OK);
    EXPECT_LE(ms_since(t0), 1000 + kLateMs);
    EXPECT_EQ(record().gen, gen);
    EXPECT_EQ(g_stats.connect_attempts.load(), 1u);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(err.text(), "");
}

// ---- A connect reports the link once the subscriptions are on it -------------------------------

// Holds the consumer thread between a handshake and the re-send of the subscriptions.
std::atomic<int> g_resub_state{0}; // 1: the thread waits in the hook; 2: it may go on
void hold_before_resub() {
    g_resub_state = 1;
    wait_for([] { return g_resub_state.load() == 2; }, 10s);
}

// After a reconnect, a connect to the same target waits while the subscriptions are being sent
// again (is_connected already reads 1), and returns once they are on the wire: what its caller
// publishes next reaches the broker behind every SUB.
TEST(ConnectReady, AfterAReconnectAConnectReturnsOnlyOnceTheSubscriptionsAreWritten) {
    BrokerPeer peer;
    kivtest::ClientPtr c = kivtest::new_client();
    constexpr int kQueues = 201;
    for (int i = 0; i < kQueues; i++)
        ASSERT_EQ(kiv_client_subscribe(c.get(), ("q" + std::to_string(i)).c_str()), KIV_OK);
    ASSERT_EQ(kiv_client_connect_timeout(c.get(), peer.url().c_str(), 10000), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, kQueues, 10s));
    c->hooks.before_resub = hold_before_resub;
    peer.close_client();
    ASSERT_TRUE(wait_for([] { return g_resub_state.load() == 1; }, 20s));
    EXPECT_EQ(kiv_client_is_connected(c.get()), 1); // the handshake is accepted
    std::atomic<int> rc{-1};
    std::atomic<bool> published{false};
    kiv_client_t *raw = c.get();
    std::thread connect([&] {
        rc = kiv_client_connect_timeout(raw, peer.url().c_str(), 10000);
        published = kiv_client_send_message(raw, "q200", nullptr, "after", 5, nullptr) == KIV_OK;
    });
    // However long it is given, the call waits while the re-send is held.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rc.load(), -1) << "the connect returned before the subscriptions were sent again";
    g_resub_state = 2;
    connect.join();
    EXPECT_EQ(rc.load(), KIV_OK);
    ASSERT_TRUE(published.load());
    ASSERT_TRUE(peer.wait_until(
        [](const std::vector<kivtest::Frame> &fs) {
            for (const kivtest::Frame &f : fs)
                if (f.conn == 2 && f.type == KIV_T_REQ) return true;
            return false;
        },
        10s));
    int subs = 0;
    for (const kivtest::Frame &f : peer.frames()) {
        if (f.conn != 2) continue;
        if (f.type == KIV_T_SUB) subs++;
        if (f.type == KIV_T_REQ) {
            EXPECT_EQ(subs, kQueues) << "a publication came before a SUB";
        }
    }
    c->hooks.before_resub = nullptr;
}

} // namespace

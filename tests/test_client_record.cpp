// SPDX-License-Identifier: MIT
// The client record: its initial state, the status calls, the end of a broken link and the
// sliced sleep.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "broker_peer.h"
#include "client.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kivtest::seconds_since;

TEST(ClientRecord, StatusBeforeAnyCallIsIdleWithEveryFlagClear) {
    EXPECT_EQ(kiv_is_connected(), 0);
    EXPECT_EQ(kiv_is_host_connected(), 0);
    EXPECT_STREQ(kiv_status_str(), "idle");
    // kiv_status_str ran the initialisation.
    EXPECT_EQ(g_client.link.fd, -1);
    EXPECT_EQ(g_client.link.state.load(), KIV_CL_DISCONNECTED);
    EXPECT_EQ(g_client.link.max_reconnect_ms.load(), 7200000u);
    EXPECT_EQ(g_client.link.connected.load(), 0);
    EXPECT_EQ(g_client.link.host_connected.load(), 0);
    EXPECT_EQ(g_client.link.no_reconnect.load(), 0);
    EXPECT_EQ(g_client.link.consumer_running.load(), 0);
    EXPECT_EQ(g_client.link.stop_requested.load(), 0);
    EXPECT_EQ(g_client.link.outage_start_ms.load(), 0u);
    EXPECT_EQ(g_client.link.targets.count, 0);
    EXPECT_EQ(target_locked().port, 0);
    EXPECT_STREQ(target_locked().host, "");
    EXPECT_EQ(g_client.topics.count, 0);
}

TEST(ClientRecord, MaxReconnectDurationRefusesNegativeAndConvertsWithoutOverflow) {
    kivtest::StderrCapture err;
    EXPECT_EQ(kiv_set_max_reconnect_duration(-1), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(g_client.link.max_reconnect_ms.load(), 7200000u) << "a refused value keeps the default";
    EXPECT_EQ(kiv_set_max_reconnect_duration(0), KIV_OK);
    EXPECT_EQ(g_client.link.max_reconnect_ms.load(), 0u);
    EXPECT_EQ(kiv_set_max_reconnect_duration(INT_MAX), KIV_OK);
    EXPECT_EQ(g_client.link.max_reconnect_ms.load(), static_cast<uint64_t>(INT_MAX) * 1000u);
    EXPECT_EQ(kiv_set_max_reconnect_duration(INT_MIN), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(g_client.link.max_reconnect_ms.load(), static_cast<uint64_t>(INT_MAX) * 1000u);
    EXPECT_EQ(kiv_set_max_reconnect_duration(90), KIV_OK);
    EXPECT_EQ(g_client.link.max_reconnect_ms.load(), 90000u);
    EXPECT_EQ(err.text(), "");
}

// Gives the record a link over a socketpair; returns the far end.
int fake_link() {
    once();
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pthread_mutex_lock(&g_client.link.lock);
    g_client.link.fd = sv[0];
    g_client.link.connected = 1;
    g_client.link.state = KIV_CL_CONNECTED;
    g_client.link.outage_start_ms = 0;
    g_client.link.backoff_idx = 3;
    pthread_mutex_unlock(&g_client.link.lock);
    return sv[1];
}

// One loss of a live link: no_reconnect decides the state it ends in, and a nonzero outage_before
// must survive it.
struct LossCase {
    const char *name;
    int no_reconnect;
    uint64_t outage_before; // 0: no outage timed yet
    int state_after;
};

class MarkLinkLost : public ::testing::TestWithParam<LossCase> {};

TEST_P(MarkLinkLost, EndsTheLinkOnceAndTimesTheOutageFromTheFirstReport) {
    const LossCase &c = GetParam();
    int far = fake_link();
    g_client.link.no_reconnect = c.no_reconnect;
    g_client.link.outage_start_ms = c.outage_before;
    kivtest::StderrCapture err;

    uint64_t before = now_ms();
    mark_link_lost("peer closed");
    EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: Link lost: peer closed"});
    EXPECT_EQ(g_client.link.fd, -1);
    EXPECT_EQ(g_client.link.connected.load(), 0);
    EXPECT_EQ(g_client.link.state.load(), c.state_after);
    EXPECT_EQ(g_client.link.backoff_idx.load(), 0);
    uint64_t outage = g_client.link.outage_start_ms.load();
    if (c.outage_before != 0) {
        EXPECT_EQ(outage, c.outage_before);
    } else {
        EXPECT_GE(outage, before);
        EXPECT_LE(outage, now_ms());
    }
    // The far end sees the connection end.
    char b;
    EXPECT_EQ(read(far, &b, 1), 0);

    // A second report of the same loss, a little later, changes nothing and prints nothing.
    ASSERT_TRUE(kivtest::wait_for([&] { return now_ms() > outage + 2; }, 1s));
    g_client.link.backoff_idx = 2;
    mark_link_lost("read error");
    EXPECT_EQ(err.lines().size(), 1u);
    EXPECT_EQ(g_client.link.outage_start_ms.load(), outage);
    EXPECT_EQ(g_client.link.state.load(), c.state_after);
    EXPECT_EQ(g_client.link.backoff_idx.load(), 2);
    EXPECT_EQ(g_client.link.connected.load(), 0);

    pthread_mutex_lock(&g_client.link.lock);
    close_retired_fd_locked();
    pthread_mutex_unlock(&g_client.link.lock);
    close(far);
}

// The case names become part of the test names, where gtest accepts no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkLinkLost,
    ::testing::Values(LossCase{"Reconnecting", 0, 0, KIV_CL_RECONNECTING},
                      LossCase{"DisconnectedWhileNoReconnect", 1, 0, KIV_CL_DISCONNECTED},
                      LossCase{"OutageAlreadyTimedKeepsItsStart", 0, 12345, KIV_CL_RECONNECTING}),
    [](const ::testing::TestParamInfo<LossCase> &i) { return std::string(i.param.name); });

TEST(ClientRecord, MarkLinkLostWithoutALinkPrintsNothingAndKeepsTheState) {
    for (int state : {KIV_CL_DISCONNECTED, KIV_CL_CONNECTING, KIV_CL_RECONNECTING, KIV_CL_GAVE_UP}) {
        SCOPED_TRACE(state);
        once();
        g_client.link.state = state;
        g_client.link.outage_start_ms = state == KIV_CL_RECONNECTING ? 777 : 0;
        g_client.link.backoff_idx = 4;
        kivtest::StderrCapture err;
        mark_link_lost("keep-alive timeout");
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(g_client.link.state.load(), state);
        EXPECT_EQ(g_client.link.outage_start_ms.load(), state == KIV_CL_RECONNECTING ? 777u : 0u);
        EXPECT_EQ(g_client.link.backoff_idx.load(), 4);
        EXPECT_EQ(g_client.link.fd, -1);
        EXPECT_EQ(g_client.link.connected.load(), 0);
    }
}

struct StatusCase {
    int state, no_reconnect, host_connected;
    const char *text;
};

TEST(ClientRecord, StatusTextForEveryStateAndFlag) {
    const StatusCase cases[] = {
        {KIV_CL_DISCONNECTED, 0, 0, "idle"},
        {KIV_CL_DISCONNECTED, 0, 1, "idle"},
        {KIV_CL_DISCONNECTED, 1, 0, "disconnected"},
        {KIV_CL_DISCONNECTED, 1, 1, "disconnected"},
        {KIV_CL_CONNECTING, 0, 0, "connecting"},
        {KIV_CL_CONNECTING, 1, 1, "connecting"},
        {KIV_CL_CONNECTED, 0, 1, "connected (host up)"},
        {KIV_CL_CONNECTED, 1, 1, "connected (host up)"},
        {KIV_CL_CONNECTED, 0, 0, "connected (host down)"},
        {KIV_CL_CONNECTED, 1, 0, "connected (host down)"},
        {KIV_CL_RECONNECTING, 0, 0, "reconnecting"},
        {KIV_CL_RECONNECTING, 1, 1, "reconnecting"},
        {KIV_CL_GAVE_UP, 0, 0, "reconnect timed out"},
        {KIV_CL_GAVE_UP, 1, 1, "reconnect timed out"},
        {5, 0, 0, "unknown"},
        {-1, 1, 1, "unknown"},
        {INT_MAX, 0, 1, "unknown"},
    };
    once();
    for (const StatusCase &c : cases) {
        g_client.link.state = c.state;
        g_client.link.no_reconnect = c.no_reconnect;
        g_client.link.host_connected = c.host_connected;
        EXPECT_STREQ(kiv_status_str(), c.text)
            << "state " << c.state << ", no_reconnect " << c.no_reconnect << ", host_connected "
            << c.host_connected;
        EXPECT_EQ(kiv_is_host_connected(), c.host_connected);
    }
}

TEST(ClientRecord, SleepMsSleepsTheWholeTimeUnlessAStopIsRequested) {
    once();
    auto t0 = Clock::now();
    sleep_ms(120);
    EXPECT_GE(seconds_since(t0), 0.120);

    g_client.link.stop_requested = 1;
    t0 = Clock::now();
    sleep_ms(10000);
    EXPECT_LT(seconds_since(t0), 0.5) << "a stop already requested returns at once";

    // A stop requested during the sleep is seen within a slice.
    g_client.link.stop_requested = 0;
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        sleep_ms(20000);
        done = true;
    });
    std::this_thread::sleep_for(200ms); // let it get into its sleep
    t0 = Clock::now();
    g_client.link.stop_requested = 1;
    EXPECT_TRUE(kivtest::wait_for([&] { return done.load(); }, 5s));
    EXPECT_LT(seconds_since(t0), 2.0);
    sleeper.join();
}

} // namespace

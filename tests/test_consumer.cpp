// SPDX-License-Identifier: MIT
// The consumer thread against the scripted broker peer: backoff, keep-alive, the loss of a link
// and the reconnection, the give-up, the start and stop calls; and the link under many threads:
// who closes link sockets, how a failed send ends the link, how the control calls serialise.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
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
using kivtest::Frame;
using kivtest::wait_for;
using Clock = std::chrono::steady_clock;

namespace {
using kivtest::ConnectCall;
using kivtest::link_fd;
using kivtest::kLateMs;
using kivtest::ms_between;
using kivtest::open_fds;
using kivtest::threads;

std::vector<Frame> on_conn(const std::vector<Frame> &frames, int conn, uint8_t type) {
    std::vector<Frame> out;
    for (const Frame &f : frames)
        if (f.conn == conn && f.type == type) out.push_back(f);
    return out;
}

// Waits until last_attempt_ms moves on from `after`; the new stamp, or 0 on time-out.
uint64_t next_attempt(uint64_t after, std::chrono::milliseconds timeout) {
    uint64_t seen = 0;
    wait_for(
        [&] {
            seen = g_client.link.last_attempt_ms;
            return seen != after;
        },
        timeout);
    return seen != after ? seen : 0;
}

class ConsumerTest : public ::testing::Test {
protected:
    kivtest::StderrCapture err;
    void TearDown() override { kiv_disconnect(); }
};

// ---- Backoff -------------------------------------------------------------------------------------

TEST_F(ConsumerTest, AttemptsAgainstAClosedPortFollowTheBackoffSteps) {
    // A peer that does not listen: every connect to its port is refused at once.
    BrokerPeer peer;
    peer.stop_listening();
    ConnectCall caller(peer.url());
    ASSERT_TRUE(wait_for([] { return g_client.link.state == KIV_CL_CONNECTING; }, 2s));
    uint64_t prev = g_client.link.last_attempt_ms; // the reset
    const uint64_t steps[] = {1000, 2000, 3000, 5000, 10000};
    for (uint64_t step : steps) {
        SCOPED_TRACE(step);
        // The state says "connecting" only until the first attempt begins.
        int32_t state = g_client.link.state;
        if (g_client.link.last_attempt_ms == prev && step == 1000) {
            EXPECT_EQ(state, KIV_CL_CONNECTING);
        }
        uint64_t start = next_attempt(prev, std::chrono::milliseconds(step + 2000));
        ASSERT_NE(start, 0u);
        EXPECT_GE(start - prev, step);
        EXPECT_LE(start - prev, step + kLateMs);
        EXPECT_TRUE(wait_for([] { return g_client.link.state == KIV_CL_RECONNECTING; }, 1s));
        EXPECT_STREQ(kiv_status_str(), "reconnecting");
        prev = start;
    }
    // A disconnect ends the 60 s wait at once.
    auto t0 = Clock::now();
    kiv_disconnect();
    EXPECT_EQ(caller.result(), KIV_LIB_ERROR);
    EXPECT_LT(ms_between(t0, Clock::now()), 1000);
    EXPECT_EQ(err.text(), ""); // refused connections are not reported
}

// ---- Keep-alive ----------------------------------------------------------------------------------

TEST_F(ConsumerTest, UnansweredPingsEveryFiveSecondsDropTheLinkAfterFifteen) {
    BrokerPeer peer;
    peer.answer_pings(false);
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    Clock::time_point hello = peer.frames_of(KIV_T_HELLO).at(0).at;
    // The link comes back at once, so its loss shows in the peer's view and the lines.
    ASSERT_TRUE(wait_for([&] { return err.text().find("Link lost") != std::string::npos; }, 20s));
    int64_t lived = ms_between(hello, Clock::now());
    EXPECT_GE(lived, 14950);
    EXPECT_LE(lived, 15000 + kLateMs);
    std::vector<Frame> pings = on_conn(peer.frames(), 1, KIV_T_PING);
    ASSERT_GE(pings.size(), 2u); // a third may leave in the pass that drops the link
    ASSERT_LE(pings.size(), 3u);
    for (size_t i = 0; i < pings.size(); i++) {
        SCOPED_TRACE(i);
        int64_t gap = ms_between(i == 0 ? hello : pings[i - 1].at, pings[i].at);
        EXPECT_GE(gap, 4950);
        EXPECT_LE(gap, 5000 + kLateMs);
        EXPECT_EQ(pings[i].wire.size(), 14u);
    }
    EXPECT_EQ(err.lines(), (std::vector<std::string>{"ERROR: No PONG for 15s; dropping connection.",
                                                     "ERROR: Link lost: keep-alive timeout"}));
    // The link lived for more than a second: the next attempt begins at once.
    EXPECT_TRUE(peer.wait_for_connections(2, 3s));
    EXPECT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 3s));
}

TEST_F(ConsumerTest, AnsweredPingsKeepTheLinkPastFifteenSeconds) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_PING, 4, 25s)); // 20 s after the handshake
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(err.text(), "");
}

TEST_F(ConsumerTest, BrokerPingIsAnsweredWithOnePong) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    ASSERT_TRUE(peer.send_frame(KIV_T_PING));
    ASSERT_TRUE(peer.send_frame(KIV_T_EVT, "", "{\"event\":\"host_disconnected\"}"));
    // The EVT behind the PING has been dispatched, so every answer to the PING has been written;
    // a SUB written after that arrives behind them.
    ASSERT_TRUE(wait_for([] { return kiv_is_host_connected() == 0; }, 2s));
    ASSERT_EQ(kiv_subscribe("marker"), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 1, 2s));
    std::vector<Frame> pongs = peer.frames_of(KIV_T_PONG);
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0].wire, kivtest::encode(KIV_T_PONG));
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(err.text(), "");
}

// ---- Loss of the link ----------------------------------------------------------------------------

TEST_F(ConsumerTest, PeerCloseIsAReadErrorAndTheReconnectResubscribes) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    ASSERT_EQ(kiv_subscribe("alpha"), KIV_OK);
    ASSERT_EQ(kiv_subscribe("beta"), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 2, 2s));
    // A plain close: the consumer sees input, and the read returns 0.
    peer.close_client();
    ASSERT_TRUE(wait_for([&] { return !err.text().empty(); }, 2s));
    EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: Link lost: read error"});
    // The line is printed in the same hold of the record's lock as the state change: take the
    // lock once, and the state is the one that goes with the line.
    pthread_mutex_lock(&g_client.link.lock);
    pthread_mutex_unlock(&g_client.link.lock);
    if (peer.connections() == 1) {
        EXPECT_STREQ(kiv_status_str(), "reconnecting");
    }
    ASSERT_TRUE(peer.wait_until(
        [](const std::vector<Frame> &fs) { return on_conn(fs, 2, KIV_T_SUB).size() >= 2; }, 5s));
    std::vector<Frame> second = peer.frames();
    std::vector<uint8_t> types;
    std::vector<std::string> topics;
    for (const Frame &f : second)
        if (f.conn == 2 && f.type != KIV_T_PING) {
            types.push_back(f.type);
            topics.push_back(f.topic);
        }
    EXPECT_EQ(types, (std::vector<uint8_t>{KIV_T_HELLO, KIV_T_SUB, KIV_T_SUB}));
    EXPECT_EQ(topics, (std::vector<std::string>{"", "alpha", "beta"}));
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_STREQ(kiv_status_str(), "connected (host up)");
    EXPECT_EQ(err.lines().size(), 1u);
}

TEST_F(ConsumerTest, ResetWithUnreadDataIsAHangUpReportedAsPeerClosed) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    // The peer leaves the client's SUB unread, so its close resets the connection.
    peer.stop_reading(true);
    ASSERT_EQ(kiv_subscribe("unread"), KIV_OK);
    peer.close_client();
    peer.stop_reading(false);
    ASSERT_TRUE(wait_for([&] { return !err.text().empty(); }, 2s));
    EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: Link lost: peer closed"});
    EXPECT_TRUE(peer.wait_for_connections(2, 5s));
    EXPECT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 5s));
}

TEST_F(ConsumerTest, MalformedStreamDropsTheLinkWithTwoLines) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    ASSERT_TRUE(peer.send_raw({'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0', '\r', '\n'}));
    ASSERT_TRUE(wait_for([&] { return err.lines().size() >= 2; }, 2s));
    EXPECT_EQ(err.lines(),
              (std::vector<std::string>{"ERROR: Malformed frame (version mismatch); dropping connection.",
                                        "ERROR: Link lost: read error"}));
    EXPECT_TRUE(peer.wait_for_client_close(2s));
    EXPECT_TRUE(peer.wait_for_connections(2, 5s));
}

TEST_F(ConsumerTest, EvtAndSubackMoveTheHostFlagWhichOutlivesTheLink) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    EXPECT_STREQ(kiv_status_str(), "connected (host up)");
    struct Step {
        uint8_t type;
        const char *payload;
        int host;
        const char *status;
    } steps[] = {
        {KIV_T_EVT, "{\"event\":\"host_disconnected\"}", 0, "connected (host down)"},
        {KIV_T_EVT, "{\"event\":\"host_connected\"}", 1, "connected (host up)"},
        {KIV_T_SUBACK, "{\"host_connected\":false}", 0, "connected (host down)"},
        {KIV_T_SUBACK, "{\"host_connected\":true}", 1, "connected (host up)"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.payload);
        ASSERT_TRUE(peer.send_frame(s.type, "", s.payload));
        EXPECT_TRUE(wait_for([&] { return kiv_is_host_connected() == s.host; }, 2s));
        EXPECT_STREQ(kiv_status_str(), s.status);
    }
    // The loss of the link keeps the broker's last word on the host.
    peer.answer_hello_with_suback("{\"host_connected\":false}");
    peer.close_client();
    // The flag is down only until the next handshake: wait for the loss's line, which stays.
    ASSERT_TRUE(wait_for([&] { return !err.lines().empty(); }, 2s));
    if (peer.connections() == 1) {
        EXPECT_EQ(kiv_is_host_connected(), 1);
    }
    // The next handshake brings the broker's new word.
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 5s));
    EXPECT_EQ(kiv_is_host_connected(), 0);
    EXPECT_STREQ(kiv_status_str(), "connected (host down)");
    EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: Link lost: read error"});
}

// ---- Give-up ---------------------------------------------------------------------------------------

TEST_F(ConsumerTest, ZeroDeadlineGivesUpOnceWhileAttemptsGoOn) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    ASSERT_EQ(kiv_set_max_reconnect_duration(0), KIV_OK);
    peer.stop_listening();
    peer.close_client();
    ASSERT_TRUE(wait_for([] { return std::string(kiv_status_str()) == "reconnect timed out"; }, 3s));
    uint64_t prev = g_client.link.last_attempt_ms;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        prev = next_attempt(prev, 5s);
        ASSERT_NE(prev, 0u);
        EXPECT_STREQ(kiv_status_str(), "reconnect timed out");
    }
    const std::vector<std::string> lines = {"ERROR: Link lost: read error",
                                            "ERROR: Reconnect deadline exceeded; giving up."};
    EXPECT_EQ(err.lines(), lines);
    ASSERT_TRUE(peer.resume_listening());
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 8s));
    EXPECT_STREQ(kiv_status_str(), "connected (host up)");
    EXPECT_EQ(err.lines(), lines);
}

// ---- Start and stop --------------------------------------------------------------------------------

TEST_F(ConsumerTest, StopClosesTheLinkSilentlyAndStartReconnects) {
    BrokerPeer peer;
    int idle_threads = threads();
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    EXPECT_EQ(threads(), idle_threads + 1);
    EXPECT_EQ(kiv_stop_consumer(), KIV_OK);
    EXPECT_EQ(kiv_is_connected(), 0);
    // A connected phrase only while a link is up.
    EXPECT_STREQ(kiv_status_str(), "disconnected");
    EXPECT_TRUE(peer.wait_for_client_close(2s));
    EXPECT_TRUE(wait_for([&] { return threads() == idle_threads; }, 2s));
    EXPECT_EQ(kiv_stop_consumer(), KIV_OK); // no thread: nothing to do
    EXPECT_EQ(err.text(), "");

    EXPECT_EQ(kiv_start_consumer(), KIV_OK);
    EXPECT_EQ(kiv_start_consumer(), KIV_OK);
    ASSERT_TRUE(peer.wait_for_connections(2, 5s));
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 5s));
    EXPECT_STREQ(kiv_status_str(), "connected (host up)");
    EXPECT_EQ(threads(), idle_threads + 1);
    EXPECT_EQ(err.text(), "");
}

TEST_F(ConsumerTest, StartAfterDisconnectIdlesUntilConnect) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    kiv_disconnect();
    uint64_t attempt = g_client.link.last_attempt_ms;
    ASSERT_EQ(kiv_start_consumer(), KIV_OK);
    EXPECT_FALSE(wait_for([&] { return g_client.link.last_attempt_ms != attempt || peer.connections() > 1; },
                          2500ms));
    EXPECT_STREQ(kiv_status_str(), "disconnected");
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(err.text(), "");
}

// ---- The link under many threads ---------------------------------------------------------------------

// Only the consumer thread closes link sockets: a caller whose send fails shuts the socket down and
// leaves it for the consumer, which may be polling or reading that very number. Under
// ThreadSanitizer a close racing with the consumer's use of the descriptor is reported; in every
// build no descriptor may be left open.
TEST_F(ConsumerTest, FailedSendsFromManyThreadsLeaveDescriptorsToTheConsumer) {
    int fds_before = open_fds();
    {
        BrokerPeer peer;
        peer.keep_payloads(false); // 64 KiB publications without pause for many seconds
        ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 6; w++) {
            workers.emplace_back([&, w] {
                std::string payload(65536, static_cast<char>('a' + w));
                std::string queue = "q" + std::to_string(w);
                while (!stop) {
                    if (!kiv_is_connected()) {
                        std::this_thread::sleep_for(1ms);
                        continue;
                    }
                    if (w % 3 == 0) {
                        kiv_subscribe(queue.c_str());
                        kiv_unsubscribe(queue.c_str());
                    } else if (kiv_send_message("work", "reply", payload.data(), payload.size(),
                                                nullptr) == KIV_OK) {
                        sent++;
                    }
                }
            });
        }
        // The broker keeps the consumer reading (and not only polling) all the while.
        std::thread feeder([&] {
            while (!stop) {
                peer.send_frame(KIV_T_PUB, "nobody", "x");
                std::this_thread::sleep_for(1ms);
            }
        });
        // A step that fails ends the cycles, so the threads are still joined.
        auto step = [](const char *what, const std::function<bool()> &cond) {
            if (wait_for(cond, 15s)) return true;
            ADD_FAILURE() << what;
            return false;
        };
        auto linked = [] { return kiv_is_connected() == 1; };
        // A lost link may come back within a few milliseconds: count the reports instead.
        auto losses = [&] {
            int n = 0;
            for (const std::string &l : err.lines()) n += l.rfind("ERROR: Link lost: ", 0) == 0;
            return n;
        };
        for (int cycle = 0; cycle < 3; cycle++) {
            // A broker that stops reading: the send buffer fills and a writer's wait times out.
            if (!step("linked", linked)) break;
            int before = losses();
            peer.stop_reading(true);
            if (!step("lost while the broker does not read", [&] { return losses() > before; })) break;
            peer.stop_reading(false);
            // A broker that closes: writers get EPIPE while the consumer reads the end of stream.
            if (!step("linked again", linked)) break;
            if (!step("publishing", [&] { return sent.load() > 0; })) break;
            before = losses();
            peer.close_client();
            if (!step("lost when the broker closes", [&] { return losses() > before; })) break;
        }
        stop = true;
        for (std::thread &t : workers) t.join();
        feeder.join();
        kiv_disconnect();

        int send_failures = 0;
        for (const std::string &l : err.lines()) {
            if (l == "ERROR: Link lost: send failed") send_failures++;
            else
                EXPECT_TRUE(l == "ERROR: Link lost: read error" || l == "ERROR: Link lost: peer closed" ||
                            l == "ERROR: Not connected to broker; cannot send.")
                    << l;
        }
        EXPECT_GE(send_failures, 3);
    }
    EXPECT_TRUE(wait_for([&] { return open_fds() == fds_before; }, 2s)) << open_fds() << " vs " << fds_before;
}

// The same, step by step: the consumer is held inside read_frames (the allocation hook stops it
// while it files a marked frame), holding the link's descriptor number, while another thread
// takes the link away. Until the consumer's pass ends the number stays taken, so no descriptor
// the process opens meanwhile can be the one the consumer goes on to read.
constexpr size_t kMarkedPayload = 4321;
std::atomic<bool> g_hold_armed{false}, g_held{false}, g_release{false};
int hold_consumer(size_t n) {
    if (n != sizeof(kiv_msg_t) + kMarkedPayload || !g_hold_armed.exchange(false)) return 0;
    g_held = true;
    wait_for([] { return g_release.load(); }, 20s);
    return 0;
}

// Opens descriptors as any thread of the process might; true when none gets the number.
bool number_stays_taken(int number) {
    std::vector<int> probes;
    bool taken = true;
    for (int i = 0; i < 64; i++) {
        int p = dup(STDIN_FILENO);
        if (p == number) taken = false;
        if (p >= 0) probes.push_back(p);
    }
    for (int p : probes) close(p);
    return taken;
}

void check_number_kept_while_consumer_reads(kivtest::StderrCapture &err, bool by_reset) {
    int fds_before = open_fds();
    {
        BrokerPeer a, b;
        ASSERT_EQ(kiv_connect(a.url().c_str()), KIV_OK);
        ASSERT_EQ(kiv_subscribe("feed"), KIV_OK);
        int number = link_fd();
        ASSERT_GE(number, 0);
        g_release = false;
        g_held = false;
        g_hold_armed = true;
        g_alloc_fail_hook = hold_consumer;
        ASSERT_TRUE(a.send_frame(KIV_T_PUB, "feed", std::string(kMarkedPayload, 'm')));
        ASSERT_TRUE(wait_for([] { return g_held.load(); }, 5s));

        std::unique_ptr<ConnectCall> caller;
        if (by_reset) {
            caller = std::make_unique<ConnectCall>(b.url());
            EXPECT_TRUE(wait_for([] { return link_fd() < 0; }, 5s));
        } else {
            // The broker goes away; a publisher finds out first, since the consumer is held.
            a.close_client();
            const char body[] = "{}";
            EXPECT_TRUE(wait_for([&] { return kiv_send_message("t", nullptr, body, 2, nullptr) != KIV_OK; }, 5s));
        }
        EXPECT_EQ(kiv_is_connected(), 0);
        EXPECT_TRUE(number_stays_taken(number));
        g_release = true;
        if (caller) {
            EXPECT_EQ(caller->result(), KIV_OK);
        }
        EXPECT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 5s));
        g_alloc_fail_hook = nullptr;
        kiv_disconnect();
    }
    EXPECT_TRUE(wait_for([&] { return open_fds() == fds_before; }, 2s)) << open_fds() << " vs " << fds_before;
    std::vector<std::string> expected;
    if (!by_reset) expected.push_back("ERROR: Link lost: send failed");
    EXPECT_EQ(err.lines(), expected);
}

TEST_F(ConsumerTest, ResetKeepsTheOldNumberTakenUntilTheConsumerPassEnds) {
    check_number_kept_while_consumer_reads(err, true);
}

TEST_F(ConsumerTest, FailedSendKeepsTheNumberTakenUntilTheConsumerPassEnds) {
    check_number_kept_while_consumer_reads(err, false);
}

// Messages handed back by fetching threads while the consumer thread stops are freed by then,
// not left on the hand-back list until a later start.
TEST_F(ConsumerTest, MessagesHandedBackWhileTheConsumerStopsAreFreed) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    kiv_disconnect(); // the consumer idles from here on: no attempts, no link
    int left = 0;
    for (int round = 0; round < 100 && left == 0; round++) {
        ASSERT_EQ(kiv_start_consumer(), KIV_OK);
        std::atomic<bool> go{false};
        std::thread releaser([&] {
            while (!go.load()) {
            }
            for (int i = 0; i < 200; i++) release_fetched_msg(msg_make("m", 1));
        });
        go = true;
        kiv_stop_consumer();
        releaser.join();
        left = static_cast<int>(released_msgs_waiting());
    }
    EXPECT_EQ(left, 0) << "messages left on the hand-back list with no consumer to free them";
    reclaim_released_msgs();
    EXPECT_EQ(err.text(), "");
}

// Start and stop calls made by many threads in the same instant: each burst of starts leaves
// exactly one consumer thread, each burst of stops none.
TEST_F(ConsumerTest, SimultaneousStartsMakeOneConsumerAndStopsJoinIt) {
    BrokerPeer peer;
    const int kWorkers = 6, kRounds = 40;
    const int idle_threads = threads() + kWorkers; // taken before any consumer thread existed
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    ASSERT_EQ(kiv_stop_consumer(), KIV_OK);
    std::barrier sync(kWorkers + 1);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++) {
        workers.emplace_back([&] {
            for (int r = 0; r < kRounds; r++) {
                sync.arrive_and_wait();
                kiv_start_consumer();
                sync.arrive_and_wait();
                sync.arrive_and_wait();
                kiv_stop_consumer();
                sync.arrive_and_wait();
            }
            sync.arrive_and_wait(); // stay alive until the last count
        });
    }
    int extra_consumers = 0, left_running = 0;
    for (int r = 0; r < kRounds; r++) {
        sync.arrive_and_wait();
        sync.arrive_and_wait(); // the starts are done
        // Once a count was off, the later ones are only looked at (the test stays short).
        auto settle = extra_consumers + left_running == 0 ? 2000ms : 0ms;
        if (!wait_for([&] { return threads() == idle_threads + 1; }, settle)) extra_consumers++;
        sync.arrive_and_wait();
        sync.arrive_and_wait(); // the stops are done
        if (!wait_for([&] { return threads() == idle_threads; }, settle)) left_running++;
    }
    sync.arrive_and_wait();
    for (std::thread &t : workers) t.join();
    EXPECT_EQ(extra_consumers, 0);
    EXPECT_EQ(left_running, 0);
    EXPECT_EQ(g_client.link.consumer_running.load(), 0);
    EXPECT_EQ(err.text(), "");
}

// kiv_start_consumer, kiv_stop_consumer, kiv_connect and kiv_disconnect from many threads at once:
// afterwards at most one consumer thread runs, it is the one the record knows, and a stop leaves
// none behind.
TEST_F(ConsumerTest, ConcurrentStartStopConnectDisconnectLeaveAtMostOneConsumer) {
    int fds_before = open_fds();
    {
        BrokerPeer peer;
        const std::string url = peer.url();
        int idle_threads = threads();
        std::atomic<int> finished{0};
        std::vector<std::thread> workers;
        const int kWorkers = 6;
        for (int w = 0; w < kWorkers; w++) {
            workers.emplace_back([&, w] {
                for (int i = 0; i < 12; i++) {
                    switch ((i * 7 + w * 3) % 4) {
                    case 0: kiv_start_consumer(); break;
                    case 1: kiv_stop_consumer(); break;
                    case 2: kiv_connect(url.c_str()); break;
                    default: kiv_disconnect(); break;
                    }
                }
                finished++;
            });
        }
        // A kiv_connect whose thread another caller stopped waits until a disconnect or its 60 s
        // pass; once the others are done, disconnects end such waits.
        auto end = Clock::now() + 80s;
        while (!wait_for([&] { return finished.load() == kWorkers; }, 3s) && Clock::now() < end)
            kiv_disconnect();
        for (std::thread &t : workers) t.join();

        int expected = idle_threads + (g_client.link.consumer_running ? 1 : 0);
        EXPECT_TRUE(wait_for([&] { return threads() == expected; }, 3s)) << threads() << " vs " << expected;
        EXPECT_EQ(kiv_stop_consumer(), KIV_OK);
        EXPECT_TRUE(wait_for([&] { return threads() == idle_threads; }, 3s)) << threads();
        // Still sound: a last connect links as usual.
        EXPECT_EQ(kiv_connect(url.c_str()), KIV_OK);
        EXPECT_EQ(threads(), idle_threads + 1);
        kiv_disconnect();
        EXPECT_TRUE(wait_for([&] { return threads() == idle_threads; }, 3s));
    }
    EXPECT_TRUE(wait_for([&] { return open_fds() == fds_before; }, 2s)) << open_fds();
}

// A send that fails ends its link before the link lock is released: a thread that takes the lock
// next never finds the broken link still published (it could otherwise publish a new link there
// and see that one torn down by the late report). The allocation hook fails a subscription's
// frame buffer, and the write hook a publication's write, inside the sender's hold; this thread
// then spins on the lock to be the next to take it.
std::atomic<size_t> g_fail_size{0};
std::atomic<bool> g_failed_in_hold{false};
int fail_frame_buffer(size_t n) {
    if (n != g_fail_size) return 0;
    g_failed_in_hold = true;
    return 1;
}
// A publication's write allocates nothing: its failure is made at the write itself, which may
// take none of its bytes.
size_t fail_write(size_t) {
    g_failed_in_hold = true;
    return 0;
}

TEST_F(ConsumerTest, FailedSendEndsTheLinkInTheSameHoldOfTheLinkLock) {
    once();
    const std::string queue(40, 'q');
    const std::string payload(777, 'p');
    ASSERT_EQ(kiv_subscribe(queue.c_str()), KIV_OK); // listed and its ring made, while unlinked
    struct Sender {
        const char *name;
        size_t frame_size;
        std::function<int()> send;
    } senders[] = {
        {"kiv_send_message", 0,
         [&] { return static_cast<int>(kiv_send_message("topic", nullptr, payload.data(), payload.size(), nullptr)); }},
        {"kiv_subscribe", 14 + queue.size(), [&] { return static_cast<int>(kiv_subscribe(queue.c_str())); }},
    };
    int rounds = 0, still_linked = 0;
    for (const Sender &s : senders) {
        SCOPED_TRACE(s.name);
        for (int i = 0; i < 100; i++) {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            pthread_mutex_lock(&g_client.link.lock);
            g_client.link.fd = sv[0];
            g_client.link.connected = 1;
            g_client.link.state = KIV_CL_CONNECTED;
            pthread_mutex_unlock(&g_client.link.lock);
            g_fail_size = s.frame_size;
            g_failed_in_hold = false;
            g_alloc_fail_hook = fail_frame_buffer;
            if (s.frame_size == 0) g_client.hooks.send_limit = fail_write;
            std::atomic<int> rc{-1};
            std::thread sender([&] { rc = s.send(); });
            while (!g_failed_in_hold) {
            }
            while (pthread_mutex_trylock(&g_client.link.lock) != 0) {
            }
            if (g_client.link.connected) still_linked++;
            pthread_mutex_unlock(&g_client.link.lock);
            sender.join();
            g_alloc_fail_hook = nullptr;
            g_client.hooks.send_limit = nullptr;
            EXPECT_EQ(rc.load(), KIV_LIB_ERROR);
            pthread_mutex_lock(&g_client.link.lock);
            EXPECT_EQ(g_client.link.fd, -1);
            close_retired_fd_locked(); // no consumer runs here: this thread stands in for it
            pthread_mutex_unlock(&g_client.link.lock);
            close(sv[1]);
            rounds++;
        }
    }
    EXPECT_EQ(still_linked, 0);
    EXPECT_EQ(err.lines(), std::vector<std::string>(rounds, "ERROR: Link lost: send failed"));
}

} // namespace

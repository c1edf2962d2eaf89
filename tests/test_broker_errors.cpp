// SPDX-License-Identifier: MIT
// The rate bound of the broker's error lines on a live link: a scripted broker floods the client
// with errors, and the client prints ten lines a second, a summary of those it left out once
// the second is over (or when the link ends or a stop comes), and counts them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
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
using kivtest::wait_for;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kCode2(1, '\x02');
const char kSummaryTail[] = " more broker errors left out";

// What standard error shows of the bound: the error lines and the summaries, in order.
struct Seen {
    std::vector<std::string> lines; // every line, in order
    size_t errors = 0;              // "Broker ERR" lines
    uint64_t left_out = 0;          // the sum of the summaries' counts
    size_t summaries = 0;
    bool other = false; // a line that is neither
};

Seen seen(kivtest::StderrCapture &err) {
    Seen s;
    s.lines = err.lines();
    for (const std::string &l : s.lines) {
        if (l.rfind("ERROR: Broker ERR ", 0) == 0) {
            s.errors++;
        } else if (l.rfind("ERROR: ", 0) == 0 && l.size() > sizeof kSummaryTail &&
                   l.compare(l.size() - (sizeof kSummaryTail - 1), std::string::npos,
                             kSummaryTail) == 0) {
            s.summaries++;
            s.left_out += strtoull(l.c_str() + 7, nullptr, 10);
        } else {
            s.other = true;
        }
    }
    return s;
}

uint64_t frames_received() { return g_stats.frames_received.load(); }
uint64_t left_out_counter() {
    kiv_stats_t s;
    kiv_get_stats(&s, sizeof s);
    return s.broker_errors_left_out;
}

std::vector<uint8_t> errors(int n, const std::string &topic = "T") {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; i++) {
        std::vector<uint8_t> f = encode(KIV_T_ERR, topic, kCode2);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

class BrokerErrors : public ::testing::Test {
protected:
    kivtest::StderrCapture err;
    BrokerPeer peer;

    void SetUp() override { ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK); }
    void TearDown() override { kiv_disconnect(); }

    // Sends n errors in one write and returns once the consumer has cut them all, with how long
    // that took at most (from before the write).
    int64_t flood(int n) {
        uint64_t before = frames_received();
        Clock::time_point t0 = Clock::now();
        EXPECT_TRUE(peer.send_raw(errors(n)));
        EXPECT_TRUE(wait_for([&] { return frames_received() >= before + n; }, 10s));
        return kivtest::ms_since(t0);
    }
};

} // namespace

// 200 errors at once: ten lines in the window the first one opens, and, once that second is over,
// one summary with the count of the rest, although no further error comes to bring it out. The
// link stays up. Should the machine stall the consumer past a second in the middle of the
// flood, a second window opens: each window still prints at most ten.
TEST_F(BrokerErrors, FloodPrintsTenLinesThenOneSummaryWithTheCountLeftOut) {
    int64_t took_ms = flood(200);
    ASSERT_TRUE(wait_for([&] { return seen(err).errors + seen(err).left_out == 200; }, 10s))
        << err.text().substr(0, 2000);
    Seen s = seen(err);
    EXPECT_FALSE(s.other) << err.text();
    EXPECT_EQ(s.lines.front(), "ERROR: Broker ERR 2 (topic 'T')");
    size_t windows = static_cast<size_t>(took_ms / 1000) + 1;
    EXPECT_GE(s.errors, 10u);
    EXPECT_LE(s.errors, 10u * windows) << "flood cut within " << took_ms << " ms";
    if (took_ms < 1000) {
        // The usual case: one window.
        EXPECT_EQ(s.errors, 10u);
        EXPECT_EQ(s.lines.back(), "ERROR: 190 more broker errors left out");
    }
    EXPECT_GE(s.summaries, 1u);
    EXPECT_EQ(left_out_counter(), s.left_out);
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(peer.connections(), 1);
}

// Fewer than ten a second: every line is printed and nothing is left out. Each error is sent once
// the line of the one before it has come, and at least 200 ms after it, so no window ever holds
// more than five, however late the consumer runs.
TEST_F(BrokerErrors, SlowStreamPrintsEveryLine) {
    std::vector<std::string> expected;
    for (int i = 0; i < 12; i++) {
        std::string topic = "slow" + std::to_string(i);
        Clock::time_point sent = Clock::now();
        ASSERT_TRUE(peer.send_frame(KIV_T_ERR, topic, kCode2));
        expected.push_back("ERROR: Broker ERR 2 (topic '" + topic + "')");
        ASSERT_TRUE(wait_for([&] { return err.lines().size() == expected.size(); }, 10s));
        // The stream's pace, not a wait for the client.
        std::this_thread::sleep_until(sent + 200ms);
    }
    EXPECT_EQ(err.lines(), expected);
    EXPECT_EQ(left_out_counter(), 0u);
}

// A stop that comes inside the window says what it left out before kiv_stop_consumer returns: the
// summary does not wait for a second that the stopped thread will never see the end of.
TEST_F(BrokerErrors, StopPrintsThePendingSummaryBeforeItReturns) {
    flood(50);
    ASSERT_EQ(kiv_stop_consumer(), KIV_OK);
    Seen s = seen(err);
    EXPECT_EQ(s.errors + s.left_out, 50u) << err.text();
    EXPECT_GE(s.summaries, 1u);
    EXPECT_EQ(left_out_counter(), s.left_out);
    EXPECT_FALSE(s.other) << err.text();
}

// A link that ends says what its errors left out: no error of a later link, and no tick of a
// link pass, is needed to bring the summary out (the peer takes no new connection meanwhile, so
// there is none). The link then comes back and its first error opens a new window, so its line
// is printed.
TEST_F(BrokerErrors, LinkLossPrintsThePendingSummaryAndTheNextLinkStartsAfresh) {
    flood(30);
    peer.stop_listening();
    peer.close_client();
    ASSERT_TRUE(wait_for(
        [&] {
            Seen s = seen(err);
            return s.errors + s.left_out == 30 && s.summaries >= 1;
        },
        10s))
        << err.text();
    EXPECT_EQ(left_out_counter(), seen(err).left_out);
    EXPECT_EQ(kiv_is_connected(), 0);

    ASSERT_TRUE(peer.resume_listening());
    ASSERT_TRUE(peer.wait_for_connections(2, 20s));
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 10s));
    size_t before = seen(err).errors;
    ASSERT_TRUE(peer.send_frame(KIV_T_ERR, "again", kCode2));
    ASSERT_TRUE(wait_for([&] { return seen(err).errors == before + 1; }, 10s)) << err.text();
    EXPECT_EQ(err.lines().back(), "ERROR: Broker ERR 2 (topic 'again')");
}

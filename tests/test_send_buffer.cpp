// SPDX-License-Identifier: MIT
// Write-behind publishing: with a send buffer a publish returns once its frames are copied in;
// they reach the broker in the order of the calls (across a subscribe, behind a frame too large
// for the buffer, before a disconnect or a free), when the linger is over or kiv_flush asks;
// a lost link drops and counts what was still buffered, with its line; kiv_flush's statuses; many
// threads copying side by side lose, tear and reorder nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "clients.h"
#include "test_util.h"

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using kivtest::ClientPtr;
using kivtest::Frame;
using kivtest::StderrCapture;

namespace {

constexpr int kLong = 10000000; // a linger no test waits out: frames stay until something asks

// A fresh client linked to its own peer.
struct Linked {
    BrokerPeer peer;
    ClientPtr client = kivtest::new_client();
    kiv_client_t *c = client.get();
    Linked() {
        EXPECT_EQ(kiv_client_connect_timeout(c, peer.url().c_str(), 10000), KIV_OK);
    }
    kiv_status_t publish(const std::string &topic, const std::string &payload) {
        return kiv_client_send_message(c, topic.c_str(), nullptr, payload.data(), payload.size(),
                                       nullptr);
    }
    // The payloads of the REQ frames the peer has, in order, and the peer's frames as types and
    // names ("REQ:topic:payload", "SUB:topic").
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const Frame &f : peer.frames()) {
            if (f.type == KIV_T_REQ) out.push_back("REQ:" + f.topic + ":" + f.payload);
            if (f.type == KIV_T_SUB) out.push_back("SUB:" + f.topic);
            if (f.type == KIV_T_UNSUB) out.push_back("UNSUB:" + f.topic);
        }
        return out;
    }
    bool wait_reqs(size_t n, std::chrono::milliseconds t = 10s) {
        return peer.wait_for_frames(KIV_T_REQ, n, t);
    }
};

uint64_t unsent(kiv_client_t *c) { return kivtest::stats_of(c).messages_unsent; }
uint64_t frames_sent(kiv_client_t *c) { return kivtest::stats_of(c).frames_sent; }

TEST(SendBuffer, SettingsOutsideTheBoundsAreRefusedWithALine) {
    ClientPtr client = kivtest::new_client();
    struct Case {
        size_t bytes;
        int linger;
        kiv_status_t want;
        const char *line; // null: none
    } cases[] = {
        {64u << 20, 0, KIV_OK, nullptr},
        {(64u << 20) + 1, 0, KIV_INVALID_ARGUMENT, "ERROR: Send buffer too large (at most 64 MiB).\n"},
        {4096, -1, KIV_INVALID_ARGUMENT, "ERROR: Send buffer linger is negative.\n"},
        {0, 0, KIV_OK, nullptr},
        {1, 5, KIV_OK, nullptr},
    };
    for (const Case &k : cases) {
        StderrCapture err;
        EXPECT_EQ(kiv_client_set_send_buffer(client.get(), k.bytes, k.linger), k.want) << k.bytes;
        EXPECT_EQ(err.text(), k.line ? k.line : "") << k.bytes;
    }
    StderrCapture err;
    EXPECT_EQ(kiv_client_set_send_buffer(nullptr, 4096, 0), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(kiv_client_flush(nullptr, 0), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(err.lines().size(), 2u);
}

TEST(SendBuffer, APublishWithoutALinkIsRefusedAndBuffersNothing) {
    ClientPtr client = kivtest::new_client();
    kiv_client_t *c = client.get();
    ASSERT_EQ(kiv_client_set_send_buffer(c, 4096, 0), KIV_OK);
    StderrCapture err;
    EXPECT_EQ(kiv_client_send_message(c, "q", nullptr, "x", 1, nullptr), KIV_LIB_ERROR);
    kiv_message_t m = {"q", nullptr, "y", 1, nullptr};
    size_t sent = 7;
    EXPECT_EQ(kiv_client_send_messages(c, &m, 1, &sent), KIV_LIB_ERROR);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(err.text(), "ERROR: Not connected to broker; cannot send.\n"
                          "ERROR: Not connected to broker; cannot send.\n");
    EXPECT_FALSE(sb_holds_frames(c));
    EXPECT_EQ(kiv_client_flush(c, 0), KIV_OK); // nothing buffered, nothing lost
}

TEST(SendBuffer, FramesWaitForTheLingerThenGoOutInCallOrder) {
    Linked l;
    ASSERT_EQ(kiv_client_set_send_buffer(l.c, 64 << 10, 200000), KIV_OK); // 200 ms
    uint64_t before = frames_sent(l.c);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; i++) ASSERT_EQ(l.publish("q", "m" + std::to_string(i)), KIV_OK);
    kiv_message_t batch[2] = {{"q", nullptr, "b0", 2, nullptr}, {"q", nullptr, "b1", 2, nullptr}};
    size_t sent = 0;
    ASSERT_EQ(kiv_client_send_messages(l.c, batch, 2, &sent), KIV_OK);
    EXPECT_EQ(sent, 2u);                     // taken into the buffer
    EXPECT_EQ(frames_sent(l.c), before);     // but not written yet
    ASSERT_TRUE(l.wait_reqs(7));
    // Not before the linger: the copies took well under a millisecond.
    EXPECT_GE(kivtest::ms_since(t0), 150);
    EXPECT_EQ(l.log(), (std::vector<std::string>{"REQ:q:m0", "REQ:q:m1", "REQ:q:m2", "REQ:q:m3",
                                                 "REQ:q:m4", "REQ:q:b0", "REQ:q:b1"}));
    EXPECT_EQ(frames_sent(l.c), before + 7);
    EXPECT_EQ(l.peer.invalid_input(), 0);
}

TEST(SendBuffer, LingerZeroWritesAtOnce) {
    Linked l;
    ASSERT_EQ(kiv_client_set_send_buffer(l.c, 64 << 10, 0), KIV_OK);
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(l.publish("q", "r" + std::to_string(round)), KIV_OK);
        EXPECT_TRUE(l.wait_reqs(static_cast<size_t>(round) + 1, 5s)) << round;
    }
}

// What goes before a subscription's frame, a frame too large for the buffer, an unsubscribe, a
// change of the buffer: everything the thread published before, so the broker sees call order.
TEST(SendBuffer, BufferedFramesGoFirstWheneverAFrameIsWrittenDirectly) {
    Linked l;
    ASSERT_EQ(kiv_client_set_send_buffer(l.c, 1024, kLong), KIV_OK);
    const std::string big(2000, 'B'); // larger than the buffer: written directly
    ASSERT_EQ(l.publish("q", "a"), KIV_OK);
    ASSERT_EQ(kiv_client_subscribe(l.c, "s"), KIV_OK);
    ASSERT_EQ(l.publish("q", "b"), KIV_OK);
    ASSERT_EQ(l.publish("q", big), KIV_OK);
    ASSERT_EQ(l.publish("q", "c"), KIV_OK);
    ASSERT_EQ(kiv_client_unsubscribe(l.c, "s"), KIV_OK);
    ASSERT_EQ(l.publish("q", "d"), KIV_OK);
    ASSERT_EQ(kiv_client_set_send_buffer(l.c, 2048, kLong), KIV_OK);
    ASSERT_TRUE(l.peer.wait_until(
        [](const std::vector<Frame> &fs) {
            size_t reqs = 0;
            for (const Frame &f : fs) reqs += f.type == KIV_T_REQ;
            return reqs == 5;
        },
        10s));
    EXPECT_EQ(l.log(), (std::vector<std::string>{"REQ:q:a", "SUB:s", "REQ:q:b", "REQ:q:" + big,
                                                 "REQ:q:c", "UNSUB:s", "REQ:q:d"}));
    EXPECT_EQ(unsent(l.c), 0u);
}

// A call larger than the buffer is written by the call itself, after what the buffer held:
// KIV_OK then means it is in the socket.
TEST(SendBuffer, ACallLargerThanTheBufferIsInTheSocketWhenItReturns) {
    Linked l;
    ASSERT_EQ(kiv_client_set_send_buffer(l.c, 256, kLong), KIV_OK);
    uint64_t before = frames_sent(l.c);
    ASSERT_EQ(l.publish("q", "small"), KIV_OK);
    EXPECT_EQ(frames_sent(l.c), before);
    ASSERT_EQ(l.publish("q", std::string(300, 'L')), KIV_OK);
    EXPECT_EQ(frames_sent(l.c), before + 2); // both written before the call returned
}

TEST(SendBuffer, DisconnectAndFreeWriteWhatIsBufferedFirst) {
    for (bool free_it : {false, true}) {
        SCOPED_TRACE(free_it ? "free" : "disconnect");
        Linked l;
        ASSERT_EQ(kiv_client_set_send_buffer(l.c, 64 << 10, kLong), KIV_OK);
        for (int i = 0; i < 3; i++) ASSERT_EQ(l.publish("q", std::to_string(i)), KIV_OK);
        if (free_it)
            l.client.reset();
        else
            kiv_client_disconnect(l.c);
        EXPECT_TRUE(l.wait_reqs(3, 5s));
        EXPECT_EQ(l.log(), (std::vector<std::string>{"REQ:q:0", "REQ:q:1", "REQ:q:2"}));
        if (!free_it) {
            EXPECT_EQ(unsent(l.c), 0u);
        }
    }
}

TEST(SendBuffer, ALostLinkDropsWhatIsBufferedCountsItAndSaysSoOnce) {
    Linked l;
    ASSERT_EQ(kiv_client_set_send_buffer(l.c, 64 << 10, kLong), KIV_OK);
    for (int i = 0; i < 3; i++) ASSERT_EQ(l.publish("q", std::to_string(i)), KIV_OK);
    StderrCapture err;
    l.peer.close_client();
    ASSERT_TRUE(kivtest::wait_for([&] { return unsent(l.c) == 3; }, 5s)) << unsent(l.c);
    ASSERT_TRUE(kivtest::wait_for([&] { return err.lines().size() >= 2; }, 5s));
    std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 2u) << err.text();
    EXPECT_EQ(lines[0].rfind("ERROR: Link lost: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "ERROR: Link lost with 3 buffered messages unsent");
    // The loss is kiv_flush's once, and the link's absence its next answer's only cause.
    EXPECT_EQ(kiv_client_flush(l.c, 0), KIV_LIB_ERROR);
    EXPECT_EQ(kiv_client_flush(l.c, 0), KIV_OK); // nothing buffered, nothing lost since
    EXPECT_GE(kivtest::process_stats().messages_unsent, 3u);
}

// A write cut inside the buffer's frames: the frames it got out whole count as sent, the rest as
// unsent, and the loss says how many.
TEST(SendBuffer, AShortWriteCountsTheWholeFramesSentAndTheRestUnsent) {
    Linked l;
    ASSERT_EQ(kiv_client_set_send_buffer(l.c, 64 << 10, kLong), KIV_OK);
    const std::string payload(100, 'p');
    for (int i = 0; i < 10; i++) ASSERT_EQ(l.publish("q", payload), KIV_OK);
    const size_t frame = kivtest::encode(KIV_T_REQ, "q", payload, "", "", "application/json").size();
    static size_t cut;
    cut = 3 * frame + frame / 2; // three frames and half the fourth
    l.c->hooks.send_limit.store([](size_t) { return cut; });
    uint64_t before = frames_sent(l.c);
    StderrCapture err;
    EXPECT_EQ(kiv_client_flush(l.c, 5000), KIV_LIB_ERROR);
    l.c->hooks.send_limit.store(nullptr);
    EXPECT_EQ(frames_sent(l.c), before + 3);
    EXPECT_EQ(unsent(l.c), 7u);
    ASSERT_TRUE(kivtest::wait_for([&] { return err.lines().size() >= 2; }, 5s));
    std::vector<std::string> lines = err.lines();
    EXPECT_EQ(lines[0], "ERROR: Link lost: send failed");
    EXPECT_EQ(lines[1], "ERROR: Link lost with 7 buffered messages unsent");
}

TEST(SendBuffer, FlushStatuses) {
    Linked l;
    ASSERT_EQ(kiv_client_set_send_buffer(l.c, 64 << 20, kLong), KIV_OK);
    EXPECT_EQ(kiv_client_flush(l.c, 0), KIV_OK); // nothing buffered
    ASSERT_EQ(l.publish("q", "one"), KIV_OK);
    uint64_t before = frames_sent(l.c);
    EXPECT_EQ(kiv_client_flush(l.c, 5000), KIV_OK);
    EXPECT_EQ(frames_sent(l.c), before + 1); // written when it returned
    // All of it written: a look finds nothing to wait for, though the claim it went into is open.
    EXPECT_EQ(kiv_client_flush(l.c, 0), KIV_OK);
    // A peer that reads nothing: more than the sockets hold cannot all go out in 50 ms.
    l.peer.keep_payloads(false);
    l.peer.stop_reading(true);
    const std::string chunk(60000, 'x');
    for (int i = 0; i < 1000; i++) ASSERT_EQ(l.publish("q", chunk), KIV_OK);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kiv_client_flush(l.c, 50), KIV_NO_DATA);
    EXPECT_GE(kivtest::ms_since(t0), 45);
    l.peer.stop_reading(false);
    EXPECT_EQ(kiv_client_flush(l.c, 10000), KIV_OK);
    EXPECT_EQ(unsent(l.c), 0u);
}

TEST(SendBuffer, TurningItOffWritesWhatItHeldAndPublishesDirectlyAgain) {
    Linked l;
    ASSERT_EQ(kiv_client_set_send_buffer(l.c, 4096, kLong), KIV_OK);
    ASSERT_EQ(l.publish("q", "held"), KIV_OK);
    uint64_t before = frames_sent(l.c);
    ASSERT_EQ(kiv_client_set_send_buffer(l.c, 0, 0), KIV_OK);
    EXPECT_EQ(frames_sent(l.c), before + 1);
    ASSERT_EQ(l.publish("q", "direct"), KIV_OK);
    EXPECT_EQ(frames_sent(l.c), before + 2); // in the socket when the call returned
    ASSERT_TRUE(l.wait_reqs(2));
    EXPECT_EQ(l.log(), (std::vector<std::string>{"REQ:q:held", "REQ:q:direct"}));
}

// Threads copy side by side; each thread's frames keep their order, none is torn or lost, and
// a buffer too small for them all makes the publishers wait for room rather than fail.
TEST(SendBuffer, ManyThreadsKeepEachOnesOrderAndLoseNothing) {
    Linked l;
    ASSERT_EQ(kiv_client_set_send_buffer(l.c, 4096, 0), KIV_OK);
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::thread> ts;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                std::string p = std::to_string(t) + ":" + std::to_string(i);
                if (i % 100 == 7) { // now and then a batch of three
                    std::string p2 = p + "b", p3 = p + "c";
                    kiv_message_t m[3] = {{"q", nullptr, p.data(), p.size(), nullptr},
                                          {"q", nullptr, p2.data(), p2.size(), nullptr},
                                          {"q", nullptr, p3.data(), p3.size(), nullptr}};
                    size_t sent = 0;
                    if (kiv_client_send_messages(l.c, m, 3, &sent) != KIV_OK || sent != 3)
                        failed++;
                } else if (l.publish("q", p) != KIV_OK) {
                    failed++;
                }
            }
        });
    for (std::thread &t : ts) t.join();
    EXPECT_EQ(failed.load(), 0);
    const size_t total = kThreads * (kEach + 2 * (kEach / 100));
    ASSERT_EQ(kiv_client_flush(l.c, 10000), KIV_OK);
    ASSERT_TRUE(l.wait_reqs(total));
    std::map<int, int> next; // per thread, the next number expected
    std::vector<Frame> reqs = l.peer.frames_of(KIV_T_REQ);
    ASSERT_EQ(reqs.size(), total);
    for (size_t k = 0; k < reqs.size(); k++) {
        const std::string &p = reqs[k].payload;
        size_t colon = p.find(':');
        ASSERT_NE(colon, std::string::npos) << p;
        int t = std::stoi(p.substr(0, colon));
        int i = std::stoi(p.substr(colon + 1));
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order at " << p;
        const char last = p.back();
        if (last == 'b' || last == 'c') { // inside a batch: its frames stay together
            const std::string base = p.substr(0, p.size() - 1);
            ASSERT_GT(k, 0u);
            EXPECT_EQ(reqs[k - 1].payload, last == 'b' ? base : base + "b") << p;
            if (last == 'c') next[t] = i + 1;
            continue;
        }
        if (i % 100 != 7) next[t] = i + 1;
    }
    EXPECT_EQ(l.peer.invalid_input(), 0);
    EXPECT_EQ(unsent(l.c), 0u);
}

} // namespace

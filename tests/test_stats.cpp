// SPDX-License-Identifier: MIT
// The process-wide counters against scripted sessions with the broker peer. Every case takes the
// counters before and after and compares the whole difference with what the script did, so a
// counter that moves when it should not shows as much as one that stays. Frame and byte counts
// come from the frames themselves: what the peer sent is encoded here, what the client sent is
// what the peer recorded.
#include <gtest/gtest.h>

#include <string.h>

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

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using kivtest::encode;
using kivtest::Frame;
using kivtest::wait_for;

namespace {

// The counters as one array, in the order of kiv_stats_t, so that a difference is one loop.
constexpr size_t kCounters = sizeof(kiv_stats_t) / sizeof(uint64_t);
const char *const kNames[kCounters] = {
    "frames_received",   "bytes_received",   "frames_sent",      "bytes_sent",
    "messages_filed",    "messages_fetched", "messages_evicted", "messages_dropped",
    "marks_stored",      "links_established", "links_lost",      "connect_attempts",
    "connect_failures",  "pings_sent",       "pongs_received",   "broker_errors_left_out"};
static_assert(sizeof(kiv_stats_t) == kCounters * sizeof(uint64_t), "counters only");

struct Counts {
    uint64_t v[kCounters] = {};
    uint64_t &operator[](size_t i) { return v[i]; }
};

Counts now() {
    kiv_stats_t s;
    EXPECT_EQ(kiv_get_stats(&s, sizeof s), KIV_OK);
    Counts c;
    memcpy(c.v, &s, sizeof s);
    return c;
}

// The expected difference, by field.
struct Expect {
    kiv_stats_t s{};
    Counts counts() const {
        Counts c;
        memcpy(c.v, &s, sizeof s);
        return c;
    }
};

// The counters' movement since `base`, written out field by field where it differs from want.
std::string mismatch(const Counts &base, const Counts &want) {
    Counts cur = now();
    std::string out;
    for (size_t i = 0; i < kCounters; i++) {
        uint64_t d = cur.v[i] - base.v[i];
        if (d != want.v[i])
            out += std::string(kNames[i]) + " moved " + std::to_string(d) + ", expected " +
                   std::to_string(want.v[i]) + "\n";
    }
    return out;
}

// The consumer counts a frame just after the fetch that it made possible may have returned, so
// the difference is awaited, not read once.
void expect_moved(const Counts &base, const Expect &want) {
    Counts w = want.counts();
    wait_for([&] { return mismatch(base, w).empty(); }, 5s);
    EXPECT_EQ(mismatch(base, w), "");
}

uint64_t wire_bytes(const std::vector<Frame> &frames) {
    uint64_t n = 0;
    for (const Frame &f : frames) n += f.wire.size();
    return n;
}

uint64_t failures() {
    kiv_stats_t s;
    kiv_get_stats(&s, sizeof s);
    return s.connect_failures;
}

std::string ack() { return "{\"host_connected\":true}"; }

class Stats : public ::testing::Test {
protected:
    kivtest::StderrCapture err;
    BrokerPeer peer;
    Counts base;

    void SetUp() override {
        peer.answer_pings(false); // a stray keep-alive PING is then seen in what the peer got
        base = now();
    }
    void TearDown() override {
        g_alloc_fail_hook = nullptr;
        kiv_unsubscribe("S");
        kiv_disconnect();
    }

    // Connects to the peer and checks what the handshake moved: one attempt, one link, the
    // HELLO out, the SUBACK in. The new base is taken after it.
    void connect() {
        ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
        ASSERT_TRUE(peer.wait_for_frames(KIV_T_HELLO, 1, 5s));
        Expect e;
        e.s.connect_attempts = 1;
        e.s.links_established = 1;
        e.s.frames_sent = 1;
        e.s.bytes_sent = wire_bytes(peer.frames());
        e.s.frames_received = 1;
        e.s.bytes_received = encode(KIV_T_SUBACK, "", ack()).size();
        expect_moved(base, e);
        peer.clear();
        base = now();
    }

    // What the client sent since the last clear, as the peer recorded it, once every byte counted
    // has arrived there.
    void expect_sent_as_recorded(Expect &e) {
        ASSERT_TRUE(wait_for([&] { return peer.frames().size() >= e.s.frames_sent; }, 5s));
        std::vector<Frame> got = peer.frames();
        e.s.frames_sent = got.size();
        e.s.bytes_sent = wire_bytes(got);
        e.s.pings_sent = peer.frames_of(KIV_T_PING).size();
    }
};

// ---- kiv_get_stats itself ---------------------------------------------------------------------

// A caller built against a shorter struct, or a longer one, gets the whole counters that fit its
// size and no part of one: every byte beyond them stays as the caller set it.
TEST(GetStats, CopiesWholeCountersOnlyAndLeavesEveryOtherByteAsTheCallerSetIt) {
    ASSERT_EQ(kiv_get_stats(nullptr, sizeof(kiv_stats_t)), KIV_INVALID_ARGUMENT);
    // Counters that read as something other than the fill, so that a copied byte shows.
    g_stats.frames_received = 0x0102030405060708u;
    g_stats.pongs_received = 0x1112131415161718u;
    g_stats.broker_errors_left_out = 0x2122232425262728u;
    kiv_stats_t want;
    ASSERT_EQ(kiv_get_stats(&want, sizeof want), KIV_OK);
    const size_t full = sizeof(kiv_stats_t);
    struct Case {
        size_t size, written;
    } cases[] = {
        {0, 0},         {1, 0},        {7, 0},       {8, 8},
        {9, 8},         {15, 8},       {16, 16},     {full - 8, full - 8},
        {full - 1, full - 8}, {full, full}, {full + 7, full}, {full + 16, full},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("out_size " + std::to_string(c.size));
        unsigned char buf[sizeof(kiv_stats_t) + 32];
        memset(buf, 0xA5, sizeof buf);
        ASSERT_EQ(kiv_get_stats(reinterpret_cast<kiv_stats_t *>(buf), c.size), KIV_OK);
        EXPECT_EQ(memcmp(buf, &want, c.written), 0);
        for (size_t i = c.written; i < sizeof buf; i++)
            ASSERT_EQ(buf[i], 0xA5) << "byte " << i << " written";
    }
}

// The pattern the header gives a caller built against a newer header that may run with an older
// library: preset every field to UINT64_MAX, and a field still UINT64_MAX was not filled. Here the
// caller's struct has two fields this library does not know.
TEST(GetStats, ACallerWithANewerStructTellsTheFieldsFilledFromThoseLeftAtAllOnes) {
    struct newer_stats_t {
        kiv_stats_t known;
        uint64_t added_later[2];
    } out;
    memset(&out, 0xFF, sizeof out);
    ASSERT_EQ(kiv_get_stats(reinterpret_cast<kiv_stats_t *>(&out), sizeof out), KIV_OK);
    uint64_t fields[kCounters + 2];
    memcpy(fields, &out, sizeof fields);
    for (size_t i = 0; i < kCounters; i++) EXPECT_NE(fields[i], UINT64_MAX) << kNames[i];
    EXPECT_EQ(out.added_later[0], UINT64_MAX);
    EXPECT_EQ(out.added_later[1], UINT64_MAX);
}

// ---- Scripted sessions ------------------------------------------------------------------------

// One of everything the broker sends: each frame moves frames and bytes received, and each reply
// or publication is either filed or dropped.
TEST_F(Stats, EveryFrameIsCountedAndEveryReplyOrPublicationIsFiledOrDropped) {
    connect();
    ASSERT_EQ(kiv_subscribe("S"), KIV_OK);
    ASSERT_EQ(kiv_register_method_ring("Q", "m"), KIV_OK);
    ASSERT_EQ(kiv_send_message("Q", "Q", "{}", 2, nullptr), KIV_OK);

    struct Case {
        uint8_t type;
        std::string topic, corr, payload;
        bool filed;
    };
    const Case cases[] = {
        {KIV_T_PUB, "S", "", "p1", true},
        {KIV_T_PUB, "S", "", "", true},                        // empty is still a message
        {KIV_T_RES, "Q", "m", "r1", true},
        {KIV_T_PUB, "T", "", "no ring", false},                // not subscribed
        {KIV_T_RES, "Q", "other", "no method ring", false},
        {KIV_T_RES, "Q", "", "no queue ring", false},          // only Q:m has a ring
        {KIV_T_PUB, std::string("S\0x", 3), "", "NUL", false}, // names no ring at all
        {KIV_T_RES, "Q", std::string("m\0", 2), "NUL", false},
    };
    std::vector<uint8_t> script;
    Expect e;
    for (const Case &c : cases) {
        std::vector<uint8_t> f = encode(c.type, c.topic, c.payload, c.corr);
        script.insert(script.end(), f.begin(), f.end());
        e.s.frames_received++;
        e.s.bytes_received += f.size();
        (c.filed ? e.s.messages_filed : e.s.messages_dropped)++;
    }
    // A not-routable report, a host event, a PING (answered with a PONG) and a PONG nobody
    // asked for: counted as frames, one mark, one PONG.
    const std::string nr(1, static_cast<char>(KIV_ERR_NOT_ROUTABLE));
    for (std::vector<uint8_t> f :
         {encode(KIV_T_ERR, "Q", nr), encode(KIV_T_EVT, "", "{\"event\":\"host_connected\"}"),
          encode(KIV_T_PING), encode(KIV_T_PONG)}) {
        script.insert(script.end(), f.begin(), f.end());
        e.s.frames_received++;
        e.s.bytes_received += f.size();
    }
    e.s.marks_stored = 1;
    e.s.pongs_received = 1;
    ASSERT_TRUE(peer.send_raw(script));
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_PONG, 1, 5s));

    int status = -1;
    void *data = nullptr;
    size_t len = 0;
    for (const char *corr : {"", "", "m"}) {
        const char *queue = *corr ? "Q" : "S";
        if (*corr) {
            // The mark overtakes the reply and is no message: fetched does not move for it.
            ASSERT_EQ(kiv_fetch_bytes(queue, corr, 5000000, &data, &len), KIV_NOT_ROUTABLE);
        }
        status = kiv_fetch_bytes(queue, corr, 5000000, &data, &len);
        ASSERT_EQ(status, KIV_OK) << queue << ":" << corr;
        kiv_bytes_free(data);
        e.s.messages_fetched++;
    }
    ASSERT_EQ(kiv_fetch_bytes("S", nullptr, 0, &data, &len), KIV_NO_DATA);
    ASSERT_EQ(kiv_fetch_bytes("nope", nullptr, 0, &data, &len), KIV_LIB_ERROR);

    e.s.frames_sent = 3; // SUB, REQ, PONG
    expect_sent_as_recorded(e);
    EXPECT_EQ(peer.frames_of(KIV_T_SUB).size(), 1u);
    EXPECT_EQ(peer.frames_of(KIV_T_REQ).size(), 1u);
    expect_moved(base, e);
}

// The handshake skips what comes before the broker's SUBACK: a reply or publication among it is
// dropped, and counted so, while the same frames after the SUBACK are filed.
TEST_F(Stats, RepliesAndPublicationsBeforeTheSubackAreCountedAsDropped) {
    ASSERT_EQ(kiv_subscribe("S"), KIV_OK);
    ASSERT_EQ(kiv_register_method_ring("Q", "m"), KIV_OK);
    std::vector<uint8_t> early = encode(KIV_T_RES, "Q", "early reply", "m");
    std::vector<uint8_t> pub = encode(KIV_T_PUB, "S", "early publication");
    early.insert(early.end(), pub.begin(), pub.end());
    peer.send_before_hello_answer(early);
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 1, 5s));
    std::vector<uint8_t> late = encode(KIV_T_RES, "Q", "reply", "m");
    pub = encode(KIV_T_PUB, "S", "publication");
    late.insert(late.end(), pub.begin(), pub.end());
    ASSERT_TRUE(peer.send_raw(late));

    Expect e;
    e.s.connect_attempts = 1;
    e.s.links_established = 1;
    e.s.frames_received = 5; // two early, the SUBACK, two late
    e.s.bytes_received = early.size() + encode(KIV_T_SUBACK, "", ack()).size() + late.size();
    e.s.messages_filed = 2;
    e.s.messages_dropped = 2;
    e.s.frames_sent = 2; // HELLO, SUB
    expect_sent_as_recorded(e);
    expect_moved(base, e);
    uint64_t held = 0;
    ASSERT_EQ(kiv_ring_stats("Q", "m", &held, nullptr), KIV_OK);
    EXPECT_EQ(held, 1u);
    ASSERT_EQ(kiv_ring_stats("S", nullptr, &held, nullptr), KIV_OK);
    EXPECT_EQ(held, 1u);
    EXPECT_EQ(err.text(), "");
}

// A message that cannot be stored for want of memory is dropped, not filed, and nothing leaks.
TEST_F(Stats, AMessageWithoutMemoryIsDroppedNotFiled) {
    connect(); // without a link a disconnected client drops every frame anyway
    ASSERT_EQ(kiv_subscribe("S"), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 1, 5s));
    base = now();
    const std::string payload(777, 'x'); // the one allocation of this size is the message's block
    g_alloc_fail_hook = [](size_t size) { return size == sizeof(kiv_msg_t) + 777 ? 1 : 0; };
    kivtest::route("S", "", payload);
    g_alloc_fail_hook = nullptr;
    Expect e;
    e.s.messages_dropped = 1;
    expect_moved(base, e);
    kivtest::route("S", "", payload);
    e.s.messages_filed = 1;
    expect_moved(base, e);
    EXPECT_EQ(kivtest::take_all("S"), std::vector<std::string>{payload});
}

// A ring holds 1024 messages: the 1025th into one ring pushes out the oldest, and that is the
// first eviction.
TEST_F(Stats, TheTenTwentyFifthMessageIntoOneRingIsTheFirstEviction) {
    connect();
    ASSERT_EQ(kiv_subscribe("S"), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 1, 5s));
    bool sent = true;
    auto flood = [&](uint64_t from, uint64_t to) -> uint64_t {
        std::vector<uint8_t> script;
        for (uint64_t i = from; i <= to; i++) {
            std::vector<uint8_t> f = encode(KIV_T_PUB, "S", std::to_string(i));
            script.insert(script.end(), f.begin(), f.end());
        }
        sent = sent && peer.send_raw(script);
        return script.size();
    };
    Expect e;
    e.s.frames_sent = 1; // the SUB
    e.s.bytes_sent = wire_bytes(peer.frames());
    e.s.frames_received = KIV_RING_SLOTS;
    e.s.bytes_received = flood(1, KIV_RING_SLOTS);
    e.s.messages_filed = KIV_RING_SLOTS;
    ASSERT_TRUE(sent);
    expect_moved(base, e);

    e.s.frames_received++;
    e.s.bytes_received += flood(KIV_RING_SLOTS + 1, KIV_RING_SLOTS + 1);
    e.s.messages_filed++;
    e.s.messages_evicted = 1;
    expect_moved(base, e);

    // The oldest went: the ring starts at the second message.
    void *data = nullptr;
    size_t len = 0;
    ASSERT_EQ(kiv_fetch_bytes("S", nullptr, 0, &data, &len), KIV_OK);
    EXPECT_EQ(std::string(static_cast<char *>(data), len), "2");
    kiv_bytes_free(data);
    e.s.messages_fetched = 1;
    expect_moved(base, e);
}

// The peer closes the link: one loss; the consumer connects again (an attempt, a link, HELLO and
// the subscription again).
TEST_F(Stats, AReconnectCountsTheLossTheAttemptAndTheNewLink) {
    connect();
    ASSERT_EQ(kiv_subscribe("S"), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 1, 5s));
    peer.close_client();
    ASSERT_TRUE(peer.wait_for_connections(2, 10s));
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 2, 10s));
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 5s));

    Expect e;
    e.s.links_lost = 1;
    e.s.connect_attempts = 1;
    e.s.links_established = 1;
    e.s.frames_received = 1; // the second SUBACK
    e.s.bytes_received = encode(KIV_T_SUBACK, "", ack()).size();
    e.s.frames_sent = 3;     // SUB, HELLO, SUB again
    expect_sent_as_recorded(e);
    EXPECT_EQ(peer.frames_of(KIV_T_HELLO).size(), 1u);
    expect_moved(base, e);
}

// While the peer refuses connects, an attempt fails; once it listens again the next attempt
// links. Attempts count both, failures the refused one, and no frame moves for it.
TEST_F(Stats, ARefusedAttemptIsAFailureAndTheNextOneLinks) {
    connect();
    peer.stop_listening();
    peer.close_client();
    uint64_t before = failures();
    ASSERT_TRUE(wait_for([&] { return failures() > before; }, 10s));
    ASSERT_TRUE(peer.resume_listening());
    ASSERT_TRUE(peer.wait_for_connections(2, 10s));
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 5s));

    Expect e;
    e.s.links_lost = 1;
    e.s.connect_attempts = 2;
    e.s.connect_failures = 1;
    e.s.links_established = 1;
    e.s.frames_received = 1;
    e.s.bytes_received = encode(KIV_T_SUBACK, "", ack()).size();
    e.s.frames_sent = 1; // HELLO
    expect_sent_as_recorded(e);
    expect_moved(base, e);
}

// A HELLO answered with ERR is an attempt that failed, though frames went both ways.
TEST_F(Stats, ARejectedHelloIsAFailedAttemptWithItsFramesCounted) {
    peer.answer_hello_with_err(KIV_ERR_PROTOCOL_VERSION);
    ASSERT_EQ(kiv_connect_timeout(peer.url().c_str(), 0), KIV_OK);
    uint64_t before = failures();
    ASSERT_TRUE(wait_for([&] { return failures() > before; }, 10s));
    kiv_disconnect();

    Expect e;
    e.s.connect_attempts = 1;
    e.s.connect_failures = 1;
    e.s.frames_received = 1;
    e.s.bytes_received = encode(KIV_T_ERR, "", std::string(1, KIV_ERR_PROTOCOL_VERSION)).size();
    e.s.frames_sent = 1;
    expect_sent_as_recorded(e);
    expect_moved(base, e);
}

// A quiet link is probed after about 5 s: one PING out, one PONG back.
TEST_F(Stats, AKeepAlivePingAndItsPongAreCounted) {
    peer.answer_pings(true);
    connect();
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_PING, 1, 10s));
    Expect e;
    e.s.pings_sent = 1;
    e.s.frames_sent = 1;
    e.s.bytes_sent = encode(KIV_T_PING).size();
    e.s.pongs_received = 1;
    e.s.frames_received = 1;
    e.s.bytes_received = encode(KIV_T_PONG).size();
    expect_moved(base, e);
    EXPECT_EQ(peer.frames().size(), 1u);
}

// Eight threads publish and fetch while another reads the counters: each counter only grows,
// and at the end they add up to what was sent and received. Under ThreadSanitizer this is the
// check that the counting is race-free.
TEST_F(Stats, CountersReadWhileEightThreadsPublishAndFetchAddUp) {
    connect();
    constexpr int kRings = 4, kPublishers = 4;
    constexpr uint64_t kPerRing = 1000; // below the ring's bound: nothing is evicted
    constexpr uint64_t kPerPublisher = 500;
    const std::string rings[kRings] = {"S", "S1", "S2", "S3"};
    for (const std::string &r : rings) ASSERT_EQ(kiv_subscribe(r.c_str()), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, kRings, 5s));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread reader([&] {
        Counts last = now();
        while (!done) {
            Counts c = now();
            for (size_t i = 0; i < kCounters; i++)
                if (c.v[i] < last.v[i]) failures++;
            last = c;
        }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < kPublishers; p++)
        threads.emplace_back([&, p] {
            std::string body = "{\"n\":" + std::to_string(p) + "}";
            for (uint64_t i = 0; i < kPerPublisher; i++)
                if (kiv_send_message("Z", nullptr, body.data(), body.size(), nullptr) != KIV_OK)
                    failures++;
        });
    for (int r = 0; r < kRings; r++)
        threads.emplace_back([&, r] {
            for (uint64_t i = 0; i < kPerRing; i++) {
                void *data = nullptr;
                size_t len = 0;
                if (kiv_fetch_bytes(rings[r].c_str(), nullptr, 10000000, &data, &len) != KIV_OK) {
                    failures++;
                    return;
                }
                kiv_bytes_free(data);
            }
        });
    uint64_t flood_bytes = 0;
    for (uint64_t i = 0; i < kPerRing; i++) {
        std::vector<uint8_t> script;
        for (const std::string &r : rings) {
            std::vector<uint8_t> f = encode(KIV_T_PUB, r, std::to_string(i));
            script.insert(script.end(), f.begin(), f.end());
        }
        flood_bytes += script.size();
        ASSERT_TRUE(peer.send_raw(script));
    }
    for (std::thread &t : threads) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);

    Expect e;
    e.s.frames_received = kRings * kPerRing;
    e.s.bytes_received = flood_bytes;
    e.s.messages_filed = kRings * kPerRing;
    e.s.messages_fetched = kRings * kPerRing;
    e.s.frames_sent = kRings + kPublishers * kPerPublisher;
    expect_sent_as_recorded(e);
    EXPECT_EQ(peer.frames_of(KIV_T_REQ).size(), kPublishers * kPerPublisher);
    expect_moved(base, e);
}

} // namespace

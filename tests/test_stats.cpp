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
#include "internal.h"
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
    "connect_failures",  "pings_sent",       "pongs_received"};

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

TEST(GetStats, CopiesOnlyTheBytesTheCallerAsksFor) {
    ASSERT_EQ(kiv_get_stats(nullptr, sizeof(kiv_stats_t)), KIV_INVALID_ARGUMENT);
    // A caller built against a shorter struct, or a longer one: its bytes beyond
    // min(out_size, sizeof) are never written.
    for (size_t size : {size_t{0}, size_t{1}, sizeof(uint64_t), sizeof(kiv_stats_t) - 1,
                        sizeof(kiv_stats_t), sizeof(kiv_stats_t) + 16}) {
        unsigned char buf[sizeof(kiv_stats_t) + 32];
        memset(buf, 0xA5, sizeof buf);
        ASSERT_EQ(kiv_get_stats(reinterpret_cast<kiv_stats_t *>(buf), size), KIV_OK);
        size_t written = size < sizeof(kiv_stats_t) ? size : sizeof(kiv_stats_t);
        for (size_t i = written; i < sizeof buf; i++)
            ASSERT_EQ(buf[i], 0xA5) << "out_size " << size << ": byte " << i << " written";
    }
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

// SPDX-License-Identifier: MIT
// Subscriptions: the table of subscribed queues, SUB and UNSUB frames, and the re-send of the
// table on every new link, against the scripted broker peer (or a socketpair standing in for the
// link where a test must control each write).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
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

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using kivtest::Frame;
using kivtest::PairLink;
using kivtest::StderrCapture;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

bool has_ring(const std::string &queue, const std::string &method = "") {
    return kivtest::ring_of(queue, method) != nullptr;
}

bool listed(const std::string &name) {
    pthread_mutex_lock(&g_client.topics.lock);
    bool yes = topic_is_listed(name.c_str()) != 0;
    pthread_mutex_unlock(&g_client.topics.lock);
    return yes;
}

std::vector<std::string> table() {
    std::vector<std::string> out;
    pthread_mutex_lock(&g_client.topics.lock);
    for (int i = 0; i < g_client.topics.count; i++) out.emplace_back(g_client.topics.names[i]);
    pthread_mutex_unlock(&g_client.topics.lock);
    return out;
}

// SUB and UNSUB frames of one connection, in arrival order.
std::vector<Frame> subscription_frames(const BrokerPeer &peer, int conn) {
    std::vector<Frame> out;
    for (const Frame &f : peer.frames())
        if (f.conn == conn && (f.type == KIV_T_SUB || f.type == KIV_T_UNSUB)) out.push_back(f);
    return out;
}

std::vector<std::string> sub_topics(const BrokerPeer &peer, int conn) {
    std::vector<std::string> out;
    for (const Frame &f : subscription_frames(peer, conn))
        if (f.type == KIV_T_SUB) out.push_back(f.topic);
    return out;
}

size_t count_of(const std::vector<Frame> &frames, uint8_t type) {
    size_t n = 0;
    for (const Frame &f : frames)
        if (f.type == type) n++;
    return n;
}

// Returns once the consumer thread has read from the current link: the re-send after a
// handshake runs before the consumer reads anything, so every SUB of it is on the wire by then.
void sync_with_consumer(BrokerPeer &peer) {
    size_t pongs = peer.frames_of(KIV_T_PONG).size();
    ASSERT_TRUE(peer.send_frame(KIV_T_PING));
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_PONG, pongs + 1, 10s));
}

// Subscribes a marker name and waits for its SUB: a frame that an earlier call of this thread
// had sent is on the wire before it.
void sync_with_wire(BrokerPeer &peer, const std::string &marker) {
    ASSERT_EQ(kiv_subscribe(marker.c_str()), KIV_OK);
    ASSERT_TRUE(peer.wait_until(
        [&](const std::vector<Frame> &fs) {
            for (const Frame &f : fs)
                if (f.type == KIV_T_SUB && f.topic == marker) return true;
            return false;
        },
        10s));
}

class SubscriptionsOnLink : public ::testing::Test {
protected:
    BrokerPeer peer;
    void SetUp() override { ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK); }
    void TearDown() override { kiv_disconnect(); }
};

// Builds the names n000, n001, ... (all of one length).
std::string nth_name(int i) {
    char buf[8];
    snprintf(buf, sizeof buf, "n%03d", i);
    return buf;
}

// ---- The SUB frame -------------------------------------------------------------------------

TEST_F(SubscriptionsOnLink, SubFrameForQueueQIsFifteenBytes) {
    StderrCapture err;
    ASSERT_EQ(kiv_subscribe("Q"), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 1, 10s));
    std::vector<Frame> subs = peer.frames_of(KIV_T_SUB);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].wire, bytes({0x01, 0x04, 0x00, 0x01, 0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(listed("Q"));
    EXPECT_TRUE(has_ring("Q"));
    EXPECT_EQ(err.text(), "");
}

// ---- Subscribing with and without a link ------------------------------------------------------

TEST(SubscribeWithoutLink, ListsAndMakesRingThenOneSubFollowsTheHandshake) {
    StderrCapture err;
    ASSERT_EQ(kiv_subscribe("Q"), KIV_OK);
    EXPECT_TRUE(listed("Q"));
    EXPECT_TRUE(has_ring("Q"));
    EXPECT_EQ(err.text(), "");

    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    sync_with_consumer(peer);
    // Nothing reached the broker before the handshake, and the handshake carried exactly one.
    std::vector<Frame> frames = peer.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].type, KIV_T_HELLO);
    EXPECT_EQ(sub_topics(peer, 1), std::vector<std::string>{"Q"});
    EXPECT_EQ(err.text(), "");
    kiv_disconnect();
}

TEST(SubscribeWithoutLink, RingHolds1024AndTheNextPublicationEvictsTheOldest) {
    ASSERT_EQ(kiv_subscribe("Q"), KIV_OK);
    msg_ring_t *ring = kivtest::ring_of("Q");
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->size, 1024u);
    for (int i = 0; i < 1025; i++) kivtest::route("Q", "", std::to_string(i));
    std::vector<std::string> held = kivtest::take_all("Q");
    ASSERT_EQ(held.size(), 1024u);
    EXPECT_EQ(held.front(), "1") << "publication 0 is the one evicted";
    EXPECT_EQ(held.back(), "1024");
}

TEST_F(SubscriptionsOnLink, SubscribingTwiceListsOnceAndSendsTwoSubs) {
    ASSERT_EQ(kiv_subscribe("Q"), KIV_OK);
    ASSERT_EQ(kiv_subscribe("Q"), KIV_OK);
    EXPECT_EQ(table(), std::vector<std::string>{"Q"});
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 2, 10s));
    EXPECT_EQ(sub_topics(peer, 1), (std::vector<std::string>{"Q", "Q"}));
}

// ---- Names that are refused ---------------------------------------------------------------------

TEST(QueueNames, EmptyNameIsRefusedByBothCalls) {
    using Call = kiv_status_t (*)(const char *);
    struct Case {
        const char *what;
        Call call;
        const char *name;
    } cases[] = {
        {"subscribe null", kiv_subscribe, nullptr},
        {"subscribe empty", kiv_subscribe, ""},
        {"unsubscribe null", kiv_unsubscribe, nullptr},
        {"unsubscribe empty", kiv_unsubscribe, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StderrCapture err;
        EXPECT_EQ(c.call(c.name), KIV_INVALID_ARGUMENT);
        EXPECT_EQ(err.text(), "ERROR: Queue name is empty.\n");
        EXPECT_TRUE(table().empty());
    }
}

// A SUB holds at most 255 bytes of name: a longer one is refused with one line, which quotes no
// name. No name is set aside for the library's own use: names that look like internal ones are
// ordinary queues.
TEST_F(SubscriptionsOnLink, LongNamesAreRefusedWithOneLineEach) {
    struct Case {
        std::string name;
        bool accepted;
    } cases[] = {
        {std::string(255, 'a'), true},
        {std::string(256, 'b'), false},
        {std::string(1023, 'c'), false},
        {std::string(1024, 'd'), false},
        {std::string(5000, 'e'), false},
        {"__basic_return__", true},
        {"__basic_return__:", true},
        {"__basic_return__:orders", true},
        {"__basic_return__x", true},
        {"__basic_return_", true},
        {"x__basic_return__:", true},
    };
    StderrCapture err;
    std::vector<std::string> expected, lines;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40) + " (" + std::to_string(c.name.size()) + " bytes)");
        EXPECT_EQ(kiv_subscribe(c.name.c_str()), c.accepted ? KIV_OK : KIV_INVALID_ARGUMENT);
        EXPECT_EQ(listed(c.name), c.accepted);
        EXPECT_EQ(has_ring(c.name), c.accepted);
        if (c.accepted)
            expected.push_back(c.name);
        else
            lines.push_back("ERROR: Queue name too long (at most 255 bytes).");
    }
    sync_with_wire(peer, "marker");
    expected.push_back("marker");
    // Every SUB on the wire is one of an accepted name, whole; nothing else was sent.
    EXPECT_EQ(sub_topics(peer, 1), expected);
    EXPECT_EQ(subscription_frames(peer, 1).size(), expected.size());
    EXPECT_EQ(table(), expected);
    EXPECT_EQ(err.lines(), lines);
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(peer.connections(), 1);
}

// Such a name never reached the broker, so its end sends nothing (an UNSUB of it could not even
// be encoded and would end the link); a ring made under the name is still dropped.
TEST_F(SubscriptionsOnLink, UnsubscribeOfTooLongNameDropsItsRingAndSendsNothing) {
    StderrCapture err;
    for (size_t len : {size_t{256}, size_t{2000}}) {
        SCOPED_TRACE(len);
        std::string name(len, 'z');
        ASSERT_NE(get_or_create_ring(name.c_str()), nullptr);
        EXPECT_EQ(kiv_unsubscribe(name.c_str()), KIV_OK);
        EXPECT_FALSE(has_ring(name));
    }
    sync_with_wire(peer, "after");
    EXPECT_EQ(count_of(peer.frames(), KIV_T_UNSUB), 0u);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(peer.connections(), 1);
}

// ---- Unsubscribing ------------------------------------------------------------------------------

TEST_F(SubscriptionsOnLink, UnsubscribeOfUnknownNameSendsUnsubAndDropsOnlyThatRing) {
    ASSERT_NE(get_or_create_ring("never"), nullptr);
    ASSERT_EQ(kiv_register_method_ring("never", "m"), KIV_OK);
    EXPECT_EQ(kiv_unsubscribe("never"), KIV_OK);
    EXPECT_FALSE(has_ring("never"));
    EXPECT_TRUE(has_ring("never", "m"));
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_UNSUB, 1, 10s));
    std::vector<Frame> unsubs = peer.frames_of(KIV_T_UNSUB);
    ASSERT_EQ(unsubs.size(), 1u);
    EXPECT_EQ(unsubs[0].wire, bytes({0x01, 0x05, 0x00, 0x05, 'n', 'e', 'v', 'e', 'r', 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0}));
}

TEST(UnsubscribeWithoutLink, RemovesNameAndRingAndSendsNothing) {
    ASSERT_EQ(kiv_subscribe("X"), KIV_OK);
    ASSERT_EQ(kiv_subscribe("Y"), KIV_OK);
    ASSERT_EQ(kiv_subscribe("Z"), KIV_OK);
    EXPECT_EQ(kiv_unsubscribe("Y"), KIV_OK);
    EXPECT_EQ(table(), (std::vector<std::string>{"X", "Z"}));
    EXPECT_FALSE(has_ring("Y"));
    EXPECT_TRUE(has_ring("X"));
    EXPECT_TRUE(has_ring("Z"));
}

// ---- The re-send on a new link ------------------------------------------------------------------

TEST_F(SubscriptionsOnLink, ResendAfterReconnectSendsRemainingNamesInOrder) {
    StderrCapture err;
    for (const char *n : {"X", "Y", "Z"}) ASSERT_EQ(kiv_subscribe(n), KIV_OK);
    ASSERT_EQ(kiv_unsubscribe("Y"), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_UNSUB, 1, 10s));

    peer.close_client();
    ASSERT_TRUE(peer.wait_for_connections(2, 30s));
    ASSERT_TRUE(kivtest::wait_for([] { return kiv_is_connected() == 1; }, 30s));
    sync_with_consumer(peer);
    EXPECT_EQ(sub_topics(peer, 2), (std::vector<std::string>{"X", "Z"}));
    EXPECT_EQ(count_of(subscription_frames(peer, 2), KIV_T_UNSUB), 0u);
    std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 1u) << err.text();
    EXPECT_EQ(lines[0].rfind("ERROR: Link lost: ", 0), 0u);
}

// The far end of the stand-in link closes right after the first SUB of the re-send has been
// written, so exactly the second write fails.
std::atomic<int> g_far_fd{-1};
std::atomic<int> g_sub_allocs{0};
std::vector<uint8_t> g_before_close; // written by the hook, read after resub_topics returned

int close_far_before_second_sub(size_t size) {
    if (size != 15) return 0; // a SUB for a one-letter name
    if (g_sub_allocs.fetch_add(1) + 1 == 2) {
        int far = g_far_fd.exchange(-1);
        uint8_t buf[256];
        ssize_t n = recv(far, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) g_before_close.assign(buf, buf + n);
        close(far);
    }
    return 0;
}

TEST(Resend, FailedSecondWriteStopsResendAndNextHandshakeSendsWholeTable) {
    for (const char *n : {"X", "Y", "Z"}) ASSERT_EQ(kiv_subscribe(n), KIV_OK);
    StderrCapture err;
    {
        PairLink link;
        g_far_fd = link.far;
        link.far = -1; // the hook closes it
        g_alloc_fail_hook = close_far_before_second_sub;
        resub_topics();
        g_alloc_fail_hook = nullptr;
    }
    // X was written whole, Y's write failed, Z was never attempted.
    EXPECT_EQ(g_before_close, kivtest::encode(KIV_T_SUB, "X"));
    EXPECT_EQ(g_sub_allocs.load(), 2);
    EXPECT_EQ(kiv_is_connected(), 0);
    EXPECT_STREQ(kiv_status_str(), "reconnecting");
    EXPECT_EQ(err.text(), "ERROR: Link lost: send failed\n");
    EXPECT_EQ(table(), (std::vector<std::string>{"X", "Y", "Z"}));

    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    sync_with_consumer(peer);
    EXPECT_EQ(sub_topics(peer, 1), (std::vector<std::string>{"X", "Y", "Z"}));
    kiv_disconnect();
}

// ---- The full table -------------------------------------------------------------------------------

TEST_F(SubscriptionsOnLink, FullTableRefusesNewNameButAcceptsListedOne) {
    for (int i = 0; i < KIV_MAX_TOPICS; i++) ASSERT_EQ(kiv_subscribe(nth_name(i).c_str()), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, KIV_MAX_TOPICS, 30s));
    StderrCapture err;
    EXPECT_EQ(kiv_subscribe("one-too-many"), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(err.text(), "ERROR: Too many active topics.\n");
    EXPECT_FALSE(listed("one-too-many"));
    EXPECT_FALSE(has_ring("one-too-many"));

    // A listed name is accepted again, and its SUB is the only frame after the refusal.
    EXPECT_EQ(kiv_subscribe("n100"), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, KIV_MAX_TOPICS + 1, 10s));
    std::vector<Frame> subs = subscription_frames(peer, 1);
    ASSERT_EQ(subs.size(), static_cast<size_t>(KIV_MAX_TOPICS + 1));
    EXPECT_EQ(subs.back().topic, "n100");
    EXPECT_EQ(table().size(), static_cast<size_t>(KIV_MAX_TOPICS));
    EXPECT_EQ(err.text(), "ERROR: Too many active topics.\n");
}

// ---- Ordering against a running re-send ---------------------------------------------------------

// Pauses the re-send between two frames, at the head of the write of n050's SUB, until the
// unsubscribe of the last name has returned or a second has passed. The hook runs on the
// consumer thread inside the write, before any byte of the frame: letting go of the link lock
// there and taking it back is a pause between two frames. An unsubscribe that is not ordered
// against the re-send writes its UNSUB in that pause, and the re-send's SUB for the same name,
// taken from the older copy, follows it.
std::atomic<int> g_armed{0};
std::atomic<int> g_seen{0};
std::atomic<int> g_paused{0};
std::atomic<int> g_unsub_returned{0};
const char *const kLastName = "the-last-queue"; // SUB and UNSUB of 28 bytes: not counted

int pause_resend_midway(size_t size) {
    if (!g_armed.load() || size != 18) return 0; // a SUB for nNNN
    if (g_seen.fetch_add(1) + 1 != 51) return 0;
    pthread_mutex_unlock(&g_client.link.lock);
    g_paused = 1;
    kivtest::wait_for([] { return g_unsub_returned.load() != 0; }, 1000ms);
    pthread_mutex_lock(&g_client.link.lock);
    return 0;
}

TEST_F(SubscriptionsOnLink, UnsubscribeIsNeverOvertakenByResendOfOlderTable) {
    for (int i = 0; i < 150; i++) ASSERT_EQ(kiv_subscribe(nth_name(i).c_str()), KIV_OK);
    ASSERT_EQ(kiv_subscribe(kLastName), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 151, 30s));

    StderrCapture err;
    g_alloc_fail_hook = pause_resend_midway;
    g_armed = 1;
    peer.close_client();
    ASSERT_TRUE(kivtest::wait_for([] { return g_paused.load() != 0; }, 30s));
    EXPECT_EQ(kiv_unsubscribe(kLastName), KIV_OK);
    g_unsub_returned = 1;

    ASSERT_TRUE(peer.wait_until(
        [](const std::vector<Frame> &fs) {
            for (const Frame &f : fs)
                if (f.conn == 2 && f.type == KIV_T_UNSUB && f.topic == kLastName) return true;
            return false;
        },
        30s));
    sync_with_consumer(peer);
    g_armed = 0;
    g_alloc_fail_hook = nullptr;

    std::vector<Frame> frames = subscription_frames(peer, 2);
    int last = -1;
    for (size_t i = 0; i < frames.size(); i++)
        if (frames[i].topic == kLastName) last = static_cast<int>(i);
    ASSERT_GE(last, 0);
    EXPECT_EQ(frames[static_cast<size_t>(last)].type, KIV_T_UNSUB);
    EXPECT_EQ(count_of(frames, KIV_T_SUB), 151u); // the copy taken before the unsubscribe
    EXPECT_FALSE(has_ring(kLastName));
    EXPECT_EQ(err.lines().size(), 1u) << err.text(); // the one "Link lost" of the close
}

} // namespace

// SPDX-License-Identifier: MIT
// The message ring: a bounded FIFO of message pointers that evicts its oldest message when full.
// Released messages are checked by the leak checker of the ASan build: every test frees what it
// takes out, so a message the ring forgets to release shows up there.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

namespace {

// A message whose payload is the 8 bytes of n, allocated as the routing does.
kiv_msg_t *make_msg(uint64_t n) { return msg_make(&n, sizeof n); }

uint64_t payload_of(void *p) {
    const kiv_msg_t *m = static_cast<const kiv_msg_t *>(p);
    EXPECT_EQ(m->len, sizeof(uint64_t));
    uint64_t n = 0;
    memcpy(&n, m->data, sizeof n);
    return n;
}

// Pops everything and returns the payloads, oldest first, releasing the messages.
std::vector<uint64_t> pop_all(msg_ring_t *ring) {
    std::vector<uint64_t> out;
    void *vals[100];
    uint64_t n;
    while ((n = msg_ring_pop(ring, 100, vals)) > 0) {
        for (uint64_t i = 0; i < n; i++) {
            out.push_back(payload_of(vals[i]));
            free_msg(static_cast<kiv_msg_t *>(vals[i]));
        }
    }
    return out;
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) { // [from, to]
    std::vector<uint64_t> v;
    for (uint64_t i = from; i <= to; i++) v.push_back(i);
    return v;
}

bool all_slots_null(const msg_ring_t *ring) {
    if (ring->slots == nullptr) return true; // none made yet
    for (uint64_t i = 0; i < ring->size; i++)
        if (ring->slots[i] != nullptr) return false;
    return true;
}

// Checks the ring's invariants: tail = head + count, the stored slots non-null, the rest null.
void expect_consistent(const msg_ring_t *ring) {
    EXPECT_EQ(ring->tail, (ring->head + ring->count) % ring->size);
    for (uint64_t i = 0; i < ring->size; i++) {
        uint64_t from_head = (i + ring->size - ring->head) % ring->size;
        if (from_head < ring->count) {
            EXPECT_NE(ring->slots[i], nullptr) << "slot " << i;
        } else {
            EXPECT_EQ(ring->slots[i], nullptr) << "slot " << i;
        }
    }
}

struct RingTest : ::testing::Test {
    msg_ring_t *ring = nullptr;
    void SetUp() override {
        ring = msg_ring_create(KIV_RING_SLOTS);
        ASSERT_NE(ring, nullptr);
    }
    void TearDown() override {
        free_ring_msgs(ring);
        msg_ring_destroy(ring);
    }
    void push(uint64_t from, uint64_t to) {
        for (uint64_t i = from; i <= to; i++) msg_ring_push(ring, make_msg(i));
    }
};

} // namespace

TEST_F(RingTest, NewRingIsEmptyWithNullSlots) {
    EXPECT_EQ(ring->size, 1024u);
    EXPECT_EQ(ring->count, 0u);
    EXPECT_EQ(ring->head, 0u);
    EXPECT_EQ(ring->tail, 0u);
    EXPECT_TRUE(all_slots_null(ring));
    void *vals[1] = {reinterpret_cast<void *>(0x1234)};
    EXPECT_EQ(msg_ring_pop(ring, 1, vals), 0u);
    EXPECT_EQ(vals[0], reinterpret_cast<void *>(0x1234)) << "an empty pop must not write";
    EXPECT_EQ(ring->count, 0u);
}

TEST_F(RingTest, FullRingEvictsOldestAndKeepsNewest1024InOrder) {
    push(1, 1025);
    EXPECT_EQ(ring->count, 1024u);
    expect_consistent(ring);
    // Message 1 left the ring on the 1025th push; it was released then (the leak checker of the
    // ASan build would report it otherwise).
    EXPECT_EQ(pop_all(ring), range(2, 1025));
    EXPECT_EQ(ring->count, 0u);
    EXPECT_TRUE(all_slots_null(ring));
}

TEST_F(RingTest, EvictionKeepsEvictingOnceFull) {
    push(1, 3000);
    EXPECT_EQ(ring->count, 1024u);
    expect_consistent(ring);
    EXPECT_EQ(pop_all(ring), range(3000 - 1023, 3000));
}

TEST_F(RingTest, OrderHoldsAcrossTheWrapAtSlot1023) {
    push(1, 1000);
    EXPECT_EQ(pop_all(ring), range(1, 1000));
    EXPECT_EQ(ring->head, 1000u);
    // The next 100 pushes run over slot 1023 into slots 0..75.
    push(1001, 1100);
    EXPECT_EQ(ring->tail, (1000u + 100u) % 1024u);
    expect_consistent(ring);
    void *vals[30];
    ASSERT_EQ(msg_ring_pop(ring, 30, vals), 30u); // takes slots 1000..1023 and 0..5
    for (uint64_t i = 0; i < 30; i++) {
        EXPECT_EQ(payload_of(vals[i]), 1001 + i);
        free_msg(static_cast<kiv_msg_t *>(vals[i]));
    }
    expect_consistent(ring);
    // Fill to full across the wrap, then evict across it too.
    push(1101, 2200);
    EXPECT_EQ(ring->count, 1024u);
    expect_consistent(ring);
    EXPECT_EQ(pop_all(ring), range(2200 - 1023, 2200));
}

TEST_F(RingTest, PopOf64FromThreeReturnsThreeOldestFirst) {
    push(7, 9);
    void *vals[64] = {};
    ASSERT_EQ(msg_ring_pop(ring, 64, vals), 3u);
    for (uint64_t i = 0; i < 3; i++) {
        EXPECT_EQ(payload_of(vals[i]), 7 + i);
        free_msg(static_cast<kiv_msg_t *>(vals[i]));
    }
    EXPECT_EQ(vals[3], nullptr) << "only the messages popped are written";
    EXPECT_EQ(ring->count, 0u);
    EXPECT_EQ(ring->head, 3u);
    EXPECT_EQ(ring->tail, 3u);
    EXPECT_TRUE(all_slots_null(ring));
}

TEST_F(RingTest, DrainReleasesAllAndLeavesRingUsable) {
    push(1, 130); // three batches of the drain: 64, 64, 2
    free_ring_msgs(ring);
    EXPECT_EQ(ring->count, 0u);
    EXPECT_EQ(ring->head, ring->tail);
    EXPECT_TRUE(all_slots_null(ring));
    push(131, 132);
    EXPECT_EQ(pop_all(ring), range(131, 132));
    free_ring_msgs(ring); // an empty ring drains to nothing
    EXPECT_EQ(ring->count, 0u);
}

TEST_F(RingTest, DrainOfAFullWrappedRing) {
    push(1, 1500);
    free_ring_msgs(ring);
    EXPECT_EQ(ring->count, 0u);
    EXPECT_TRUE(all_slots_null(ring));
}

// One producer and several poppers: every message is received at most once, in the order it was
// pushed, and none is lost except by eviction of the oldest.
TEST_F(RingTest, ConcurrentPoppersNeverShareAMessage) {
    constexpr uint64_t kMessages = 20000;
    constexpr int kPoppers = 3;
    std::atomic<bool> done{false};
    std::vector<std::vector<uint64_t>> got(kPoppers);
    std::vector<std::thread> poppers;
    for (int t = 0; t < kPoppers; t++) {
        poppers.emplace_back([&, t] {
            for (;;) {
                bool finished = done.load();
                void *vals[4];
                uint64_t n = msg_ring_pop(ring, 1 + t, vals); // batch sizes 1, 2, 3
                for (uint64_t i = 0; i < n; i++) {
                    got[t].push_back(payload_of(vals[i]));
                    free_msg(static_cast<kiv_msg_t *>(vals[i]));
                }
                if (n == 0 && finished) return;
                if (n == 0) std::this_thread::yield();
            }
        });
    }
    push(1, kMessages);
    done = true;
    for (auto &th : poppers) th.join();

    std::vector<bool> seen(kMessages + 1, false);
    for (const auto &v : got) {
        for (size_t i = 0; i < v.size(); i++) {
            ASSERT_GE(v[i], 1u);
            ASSERT_LE(v[i], kMessages);
            EXPECT_FALSE(seen[v[i]]) << "message " << v[i] << " received twice";
            seen[v[i]] = true;
            if (i > 0) {
                EXPECT_LT(v[i - 1], v[i]) << "one popper saw messages out of order";
            }
        }
    }
    // Whatever was not popped was evicted while the ring was full: at most kMessages - 1024 of
    // them, and the newest message is never evicted.
    EXPECT_TRUE(seen[kMessages]);
    EXPECT_EQ(ring->count, 0u);
}

namespace {
std::vector<size_t> g_sizes; // allocation sizes seen by the hook, test thread only
int record_size(size_t n) {
    g_sizes.push_back(n);
    return 0;
}
int g_fail_at = -1; // which allocation from now on fails (0 = the next one)
int fail_nth(size_t) { return g_fail_at-- == 0 ? 1 : 0; }
} // namespace

TEST(RingMessage, EmptyPayloadIsStoredWithLengthZeroInOneBlock) {
    ASSERT_NE(get_or_create_ring("Q"), nullptr);
    kivtest::route("Q", "", "makes the slots");
    kivtest::take_all("Q");
    kiv_frame_t f = {};
    f.type = KIV_T_PUB;
    f.topic = "Q";
    f.topic_len = 1;
    f.payload = nullptr;
    f.payload_len = 0;
    g_sizes.clear();
    g_alloc_fail_hook = record_size;
    dispatch_frame(&f);
    g_alloc_fail_hook = nullptr;
    // One block: the header with its payload (one byte, so that data lies inside the block).
    EXPECT_EQ(g_sizes, (std::vector<size_t>{sizeof(kiv_msg_t) + 1}));

    msg_ring_t *ring = kivtest::ring_of("Q");
    void *vals[1];
    ASSERT_EQ(msg_ring_pop(ring, 1, vals), 1u);
    kiv_msg_t *m = static_cast<kiv_msg_t *>(vals[0]);
    EXPECT_EQ(m->len, 0u);
    EXPECT_EQ(m->data, reinterpret_cast<uint8_t *>(m + 1));
    EXPECT_EQ(msg_of_data(m->data), m);
    free_msg(m);
    destroy_all_rings();
}

TEST(RingMessage, OneBlockPerFiledMessageWithThePayloadBehindTheHeader) {
    ASSERT_NE(get_or_create_ring("Q", "M"), nullptr);
    kivtest::route("Q", "M", "makes the slots");
    kivtest::take_all("Q", "M");
    for (size_t len : {size_t{1}, size_t{16}, size_t{1024}, size_t{70000}}) {
        SCOPED_TRACE(len);
        std::string payload(len, 'p');
        g_sizes.clear();
        g_alloc_fail_hook = record_size;
        kivtest::route("Q", "M", payload);
        g_alloc_fail_hook = nullptr;
        EXPECT_EQ(g_sizes, (std::vector<size_t>{sizeof(kiv_msg_t) + len}));
        void *vals[1];
        ASSERT_EQ(msg_ring_pop(kivtest::ring_of("Q", "M"), 1, vals), 1u);
        kiv_msg_t *m = static_cast<kiv_msg_t *>(vals[0]);
        EXPECT_EQ(m->data, reinterpret_cast<uint8_t *>(m + 1));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(m->data), m->len), payload);
        free_msg(m);
    }
    destroy_all_rings();
}

TEST(RingCount, EvictionsAreCountedPerRing) {
    msg_ring_t *ring = msg_ring_create(4);
    ASSERT_NE(ring, nullptr);
    for (uint64_t i = 0; i < 4; i++) msg_ring_push(ring, make_msg(i));
    EXPECT_EQ(ring->evicted, 0u);
    for (uint64_t i = 4; i < 7; i++) msg_ring_push(ring, make_msg(i));
    EXPECT_EQ(ring->evicted, 3u);
    EXPECT_EQ(pop_all(ring), range(3, 6));
    EXPECT_EQ(ring->evicted, 3u) << "pops are not evictions";
    msg_ring_destroy(ring);
}

// Pushing several messages under one hold of the lock leaves the ring as pushing them one by one
// would: the same messages in the same order, the same evictions.
TEST(RingCount, PushingManyAtOnceMatchesPushingThemOneByOne) {
    struct Case {
        uint64_t held, pushed;
    } cases[] = {{0, 3}, {0, 4}, {2, 2}, {2, 5}, {4, 9}, {3, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.held << " held, " << c.pushed << " pushed");
        msg_ring_t *one = msg_ring_create(4);
        msg_ring_t *many = msg_ring_create(4);
        ASSERT_NE(one, nullptr);
        ASSERT_NE(many, nullptr);
        std::vector<kiv_msg_t *> batch;
        for (uint64_t i = 0; i < c.held + c.pushed; i++) {
            msg_ring_push(one, make_msg(i));
            if (i < c.held) msg_ring_push(many, make_msg(i));
            else batch.push_back(make_msg(i));
        }
        msg_ring_push_many(many, batch.data(), static_cast<uint32_t>(batch.size()));
        EXPECT_EQ(many->evicted, one->evicted);
        expect_consistent(many);
        EXPECT_EQ(pop_all(many), pop_all(one));
        msg_ring_destroy(one);
        msg_ring_destroy(many);
    }
}

TEST(RingMessage, FreeMsgOfNullDoesNothing) {
    free_msg(nullptr);
    SUCCEED();
}

// A failed allocation leaves nothing behind (checked by the leak checker): the record at
// creation, or the slots, which the first push makes; that push's message is then released and
// the next push tries again.
TEST(RingCreate, FailedAllocationReturnsNullAndLeavesNothing) {
    g_fail_at = 0;
    g_alloc_fail_hook = fail_nth;
    EXPECT_EQ(msg_ring_create(KIV_RING_SLOTS), nullptr);
    g_alloc_fail_hook = nullptr;
    msg_ring_t *ring = msg_ring_create(KIV_RING_SLOTS);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->slots, nullptr) << "an unused ring holds no slots";
    kiv_msg_t *first = make_msg(1);
    g_fail_at = 0;
    g_alloc_fail_hook = fail_nth;
    msg_ring_push(ring, first);
    g_alloc_fail_hook = nullptr;
    EXPECT_EQ(ring->count, 0u);
    msg_ring_push(ring, make_msg(2));
    EXPECT_EQ(pop_all(ring), std::vector<uint64_t>{2});
    msg_ring_destroy(ring);
}

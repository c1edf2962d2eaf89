// SPDX-License-Identifier: MIT
// The economy of a ring's wake-ups, on a client of the test's own with no consumer thread (the
// test files as the consumer would): a push signals one sleeper, however many sleep; each fetch
// that leaves messages behind passes the wake on, so a batch of n messages ends n waits at once;
// and the ring table's lock, in one part per shard, keeps every reader out while a ring is added
// or removed, with more reading threads than shards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "clients.h"
#include "test_util.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kivtest::ClientPtr;
using kivtest::wait_for;

namespace {

// The signals the ring's pushes and fetches have sent so far.
uint64_t signals_of(kiv_client_t *c, const char *queue) {
    reg_key_t k = ring_key(queue, nullptr);
    unsigned shard = ring_table_rdlock(c);
    msg_ring_t *ring = ring_acquire_locked(c, &k);
    ring_table_rdunlock(c, shard);
    if (ring == nullptr) return 0;
    uint64_t n = ring->signals_sent.load();
    ring_release(ring);
    return n;
}

// kSleepers fetches asleep on one ring, each with a long timeout; how many returned, and when.
struct Sleepers {
    static constexpr int kSleepers = 8;
    static constexpr int kTimeoutUs = 20 * 1000 * 1000;
    kiv_client_t *c;
    std::atomic<int> returned{0}, ok{0};
    std::vector<std::thread> threads;
    explicit Sleepers(kiv_client_t *client) : c(client) {
        for (int i = 0; i < kSleepers; i++)
            threads.emplace_back([this] {
                void *data = nullptr;
                size_t len = 0;
                if (kiv_client_fetch_bytes(c, "q", nullptr, kTimeoutUs, &data, &len) == KIV_OK) ok++;
                kiv_bytes_free(data);
                returned++;
            });
    }
    bool all_asleep() {
        return wait_for([this] { return kivtest::sleepers_on(c, "q") == kSleepers; }, 10s);
    }
    ~Sleepers() {
        kivtest::file_messages(c, "q", kSleepers); // whatever is still asleep ends
        for (std::thread &t : threads) t.join();
    }
};

TEST(RingWakes, OnePushSignalsOneSleeperHoweverManySleep) {
    ClientPtr c = kivtest::new_client();
    ASSERT_EQ(kiv_client_subscribe(c.get(), "q"), KIV_OK);
    Sleepers s(c.get());
    ASSERT_TRUE(s.all_asleep());
    const uint64_t before = signals_of(c.get(), "q");
    kivtest::file_messages(c.get(), "q", 1);
    ASSERT_TRUE(wait_for([&] { return s.ok.load() == 1; }, 10s));
    // The one message went to one fetch: its push signalled once, and that fetch, leaving
    // nothing behind, passed no wake on.
    EXPECT_EQ(signals_of(c.get(), "q") - before, 1u);
    EXPECT_TRUE(wait_for([&] { return kivtest::sleepers_on(c.get(), "q") == Sleepers::kSleepers - 1; },
                         10s));
    EXPECT_EQ(s.returned.load(), 1);
}

TEST(RingWakes, ABatchOfNMessagesEndsNWaitsAtOnce) {
    ClientPtr c = kivtest::new_client();
    ASSERT_EQ(kiv_client_subscribe(c.get(), "q"), KIV_OK);
    Sleepers s(c.get());
    ASSERT_TRUE(s.all_asleep());
    const Clock::time_point t0 = Clock::now();
    kivtest::file_messages(c.get(), "q", Sleepers::kSleepers); // one push, one signal
    // Each fetch woken takes a message and, leaving some behind, wakes the next: all return long
    // before their timeouts, though only one was signalled by the push.
    EXPECT_TRUE(wait_for([&] { return s.ok.load() == Sleepers::kSleepers; }, 5s));
    EXPECT_LT(kivtest::ms_since(t0), 5000);
}

// More threads than the table's lock has shards look rings up (a fetch with timeout 0, and the
// consumer's lookup by filing) while another thread adds and removes rings: a writer that left
// one shard out would let that shard's readers walk the table while it changes. The thread
// sanitizer reports that race; the plain build may only crash by chance.
TEST(RingTableLock, ReadersOfEveryShardWaitForAWriterThatAddsAndRemovesRings) {
    ClientPtr c = kivtest::new_client();
    kiv_client_t *raw = c.get();
    ASSERT_EQ(kiv_client_subscribe(raw, "q"), KIV_OK);
    constexpr int kReaders = static_cast<int>(KIV_SHARDS) + 4;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> looks{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; i++)
        readers.emplace_back([&, i] {
            std::string method = "m" + std::to_string(i % 5);
            while (!stop) {
                void *data = nullptr;
                size_t len = 0;
                kiv_client_fetch_bytes(raw, "q", i % 2 ? method.c_str() : nullptr, 0, &data, &len);
                kiv_bytes_free(data);
                uint64_t held = 0;
                kiv_client_ring_stats(raw, "q", method.c_str(), &held, nullptr);
                looks++;
            }
        });
    // Enough rings that the table grows and shrinks as they come and go.
    for (int round = 0; round < 8; round++) {
        for (int m = 0; m < 130; m++)
            ASSERT_EQ(kiv_client_register_method_ring(raw, "q", ("m" + std::to_string(m)).c_str()),
                      KIV_OK);
        kivtest::file_messages(raw, "q", 4);
        for (int m = 0; m < 130; m++)
            kiv_client_unregister_method_ring(raw, "q", ("m" + std::to_string(m)).c_str());
    }
    stop = true;
    for (std::thread &t : readers) t.join();
    EXPECT_GT(looks.load(), 0u);
    EXPECT_EQ(registry_size(raw), 1u);
}

} // namespace

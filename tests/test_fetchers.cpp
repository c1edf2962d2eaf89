// SPDX-License-Identifier: MIT
// Several fetching threads per ring against a stream the scripted broker peer sends over a real
// link: how the consumer thread's filing and the fetchers' wake-ups share the work. Every
// message sent is counted back; a run that loses one, or evicts one from a ring, fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "sanitizers.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kivtest::BrokerPeer;

namespace {

using kivtest::kThreadSanitizer;

const char *const kQueues[] = {"fa", "fb", "fc"};
constexpr size_t kQueueCount = 3;

uint64_t stat(uint64_t kiv_stats_t::*field) {
    kiv_stats_t s = {};
    EXPECT_EQ(kiv_get_stats(&s, sizeof s), KIV_OK);
    return s.*field;
}

// One timed stream: `count` PUB frames round-robin over the three queues, so that no two
// neighbours share a ring, fetched by `per_ring` threads on each ring. The peer is paced by what
// has been fetched: no ring ever has more than kInFlight messages sent and not yet fetched, far
// below its 1024 slots however the threads are scheduled.
struct StreamRun {
    static constexpr size_t kChunk = 300;    // frames per write of the peer, 100 per ring
    static constexpr size_t kInFlight = 500; // per ring, the chunk included

    StreamRun(BrokerPeer &p, size_t n, int fetchers) : peer(p), count(n), per_ring(fetchers) {}

    BrokerPeer &peer;
    size_t count;
    int per_ring;

    std::atomic<size_t> fetched{0};
    std::atomic<size_t> fetched_of[kQueueCount] = {};
    std::atomic<size_t> failed{0}; // statuses other than KIV_OK and KIV_NO_DATA
    std::atomic<size_t> out_of_order{0};
    std::mutex m; // only for the pacing wait below; guards nothing else
    std::condition_variable progress;

    // Seconds from the first byte sent to the last message fetched; negative when the stream
    // did not complete within its deadline.
    double run() {
        // Every frame's payload is its index in the stream, so each ring's order can be checked.
        std::vector<std::vector<uint8_t>> chunks;
        for (size_t i = 0; i < count; i += kChunk) {
            std::vector<uint8_t> c;
            for (size_t k = i; k < std::min(count, i + kChunk); k++) {
                std::vector<uint8_t> f =
                    kivtest::encode(KIV_T_PUB, kQueues[k % kQueueCount], std::to_string(k));
                c.insert(c.end(), f.begin(), f.end());
            }
            chunks.push_back(std::move(c));
        }
        const Clock::time_point deadline = Clock::now() + 100s;
        std::vector<std::thread> threads;
        for (size_t q = 0; q < kQueueCount; q++)
            for (int t = 0; t < per_ring; t++)
                threads.emplace_back([this, q, deadline] { fetch_loop(q, deadline); });

        const Clock::time_point start = Clock::now();
        size_t sent = 0;
        for (const std::vector<uint8_t> &c : chunks) {
            {
                std::unique_lock<std::mutex> g(m);
                // The fetchers notify without the mutex, so a short slice bounds a missed one.
                while (!room_for_chunk(sent) && Clock::now() < deadline) progress.wait_for(g, 2ms);
            }
            if (Clock::now() >= deadline || !peer.send_raw(c)) break;
            sent += std::min(kChunk, count - sent);
        }
        {
            std::unique_lock<std::mutex> g(m);
            while (fetched.load() < count && Clock::now() < deadline) progress.wait_for(g, 2ms);
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        const bool complete = fetched.load() >= count;
        for (std::thread &t : threads) t.join();
        return complete ? took : -1;
    }

    // Whether every ring stays within kInFlight once the next chunk, sent after `sent` frames,
    // has arrived.
    bool room_for_chunk(size_t sent) const {
        for (size_t q = 0; q < kQueueCount; q++) {
            // Frames k < sent with k % 3 == q.
            const size_t sent_q = (sent + kQueueCount - 1 - q) / kQueueCount;
            if (sent_q + kChunk / kQueueCount > fetched_of[q].load() + kInFlight) return false;
        }
        return true;
    }

    void fetch_loop(size_t q, Clock::time_point deadline) {
        const char *queue = kQueues[q];
        size_t last = 0; // this thread's newest index: a ring hands its messages out in order
        bool any = false;
        while (fetched.load() < count && Clock::now() < deadline) {
            void *data = nullptr;
            size_t len = 0;
            int st = kiv_fetch_bytes(queue, nullptr, 100000, &data, &len);
            if (st == KIV_NO_DATA) continue;
            if (st != KIV_OK) {
                failed++;
                continue;
            }
            size_t k = std::stoul(std::string(static_cast<const char *>(data), len));
            kiv_bytes_free(data);
            if (any && k <= last) out_of_order++;
            last = k;
            any = true;
            fetched_of[q]++;
            size_t now = fetched.fetch_add(1) + 1;
            if (now % 100 == 0 || now >= count) progress.notify_one();
        }
    }
};

class Fetchers : public ::testing::Test {
protected:
    BrokerPeer peer;

    void SetUp() override {
        ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
        for (const char *q : kQueues) ASSERT_EQ(kiv_subscribe(q), KIV_OK);
        ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, kQueueCount, 10s));
    }
    void TearDown() override { kiv_disconnect(); }

    // The seconds a stream took, with nothing lost, evicted, dropped or handed out twice.
    double timed_stream(size_t count, int per_ring) {
        const uint64_t evicted = stat(&kiv_stats_t::messages_evicted);
        const uint64_t dropped = stat(&kiv_stats_t::messages_dropped);
        StreamRun r(peer, count, per_ring);
        double took = r.run();
        EXPECT_GE(took, 0) << "fetched " << r.fetched.load() << " of " << count << " with "
                           << per_ring << " fetchers per ring";
        EXPECT_EQ(r.fetched.load(), count);
        EXPECT_EQ(r.failed.load(), 0u);
        EXPECT_EQ(r.out_of_order.load(), 0u);
        EXPECT_EQ(stat(&kiv_stats_t::messages_evicted) - evicted, 0u);
        EXPECT_EQ(stat(&kiv_stats_t::messages_dropped) - dropped, 0u);
        return took;
    }
};

// With one frame per ring per run of the stream, a second sleeper on each ring must not make
// the consumer thread pay a wake-up per message: the same count with two fetchers per ring takes
// at most a small multiple of the time with one (generous enough for a loaded 2-core machine and
// the thread sanitizer, far below the tenfold and more that a wake-up per message costs).
TEST_F(Fetchers, TwoFetchersPerRingOnInterleavedQueuesKeepUpWithOne) {
    const size_t count = kThreadSanitizer ? 30000 : 300000;
    timed_stream(3000, 1); // warms the link, the rings and the allocator
    ASSERT_FALSE(HasFailure());
    const double one = timed_stream(count, 1);
    const double two = timed_stream(count, 2);
    RecordProperty("one_fetcher_ms", static_cast<int>(one * 1000));
    RecordProperty("two_fetchers_ms", static_cast<int>(two * 1000));
    ASSERT_FALSE(HasFailure());
    EXPECT_LE(two, 3 * one + 1.0) << "one fetcher per ring: " << one * 1000
                                  << " ms, two: " << two * 1000 << " ms for " << count;
}

} // namespace

// SPDX-License-Identifier: MIT
// kiv_fetch_batch: the first message waited for as kiv_fetch_bytes waits, then what else the ring
// holds, in ring order, copied into one block the caller owns; its statuses, lines and counts are
// kiv_fetch_bytes's.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "clients.h"
#include "test_util.h"

using namespace std::chrono_literals;
using kivtest::ClientPtr;
using kivtest::StderrCapture;

namespace {

// A client with the ring of queue "q", filled without a link.
struct Filled {
    // Must stay declared before c, since members are initialised in declaration order and c is
    // read from it.
    ClientPtr client = kivtest::new_client();
    kiv_client_t *c = client.get();
    Filled() { EXPECT_EQ(kiv_client_subscribe(c, "q"), KIV_OK); }
};

// One batch: the statuses and the messages, copied out of the block, which is given back.
struct Got {
    kiv_status_t st;
    std::vector<std::string> msgs;
    bool block_null;
};

// Each output starts from a value the call must overwrite, so a stale one shows up in the checks.
// On KIV_OK the messages are copied out before the block is freed; on any other status the count
// must be 0 and nothing is freed.
Got fetch_batch(kiv_client_t *c, size_t max, int timeout_us = 0, const char *queue = "q") {
    // At least one element even for max 0, so that out.data() points at a real slot.
    std::vector<kiv_slice_t> out(max > 0 ? max : 1, kiv_slice_t{nullptr, 99});
    size_t count = 99;
    // A non-null marker that is never dereferenced: block_null can only become true if the call
    // itself stored null.
    void *block = reinterpret_cast<void *>(1);
    Got g;
    g.st = kiv_client_fetch_batch(c, queue, nullptr, timeout_us, out.data(), max, &count, &block);
    g.block_null = block == nullptr;
    if (g.st == KIV_OK) {
        EXPECT_GE(count, 1u);
        for (size_t i = 0; i < count; i++)
            g.msgs.emplace_back(static_cast<const char *>(out[i].data), out[i].len);
        kiv_bytes_free(block);
    } else {
        EXPECT_EQ(count, 0u);
    }
    return g;
}

TEST(FetchBatch, TakesWhatTheRingHoldsInOrderUpToMax) {
    Filled f;
    kivtest::file_messages(f.c, "q", 5);
    // Counted as a difference, so only the two batches matter: 3 messages, then the remaining 2,
    // make 5.
    uint64_t before = kivtest::stats_of(f.c).messages_fetched;
    Got a = fetch_batch(f.c, 3);
    EXPECT_EQ(a.st, KIV_OK);
    EXPECT_EQ(a.msgs, (std::vector<std::string>{"m0", "m1", "m2"}));
    Got b = fetch_batch(f.c, 10);
    EXPECT_EQ(b.msgs, (std::vector<std::string>{"m3", "m4"}));
    EXPECT_EQ(kivtest::stats_of(f.c).messages_fetched, before + 5);
    // With a timeout of 0 a drained ring answers at once.
    Got empty = fetch_batch(f.c, 10);
    EXPECT_EQ(empty.st, KIV_NO_DATA);
    EXPECT_TRUE(empty.block_null);
}

TEST(FetchBatch, MaxOneHandsOverOneMessageAsFetchBytesWould) {
    Filled f;
    kivtest::file_messages(f.c, "q", 2);
    EXPECT_EQ(fetch_batch(f.c, 1).msgs, (std::vector<std::string>{"m0"}));
    EXPECT_EQ(fetch_batch(f.c, 1).msgs, (std::vector<std::string>{"m1"}));
}

TEST(FetchBatch, EmptyMessagesAreSlicesOfLengthZero) {
    Filled f;
    kivtest::file_payloads(f.c, "q", {"", "a", "", ""});
    Got g = fetch_batch(f.c, 8);
    EXPECT_EQ(g.msgs, (std::vector<std::string>{"", "a", "", ""}));
    // A batch whose only message is empty still counts as data: KIV_OK with one slice, not
    // KIV_NO_DATA.
    kivtest::file_payloads(f.c, "q", {""});
    EXPECT_EQ(fetch_batch(f.c, 8).msgs, (std::vector<std::string>{""}));
}

TEST(FetchBatch, ABlockHoldsAtMost64KiBBeyondItsFirstMessage) {
    Filled f;
    std::vector<std::string> payloads;
    // 100 payloads of 1024 bytes are 102400 bytes, more than the 65536 one batch may hold here, so
    // draining them takes at least two calls.
    for (int i = 0; i < 100; i++) payloads.push_back(std::string(1024, static_cast<char>('a' + i % 26)));
    kivtest::file_payloads(f.c, "q", payloads);
    std::vector<std::string> all;
    int calls = 0;
    for (;;) {
        // A max of 256 is above the 100 messages filed, so the byte bound is what ends a batch,
        // not the message count.
        Got g = fetch_batch(f.c, 256);
        if (g.st != KIV_OK) break;
        calls++;
        size_t bytes = 0;
        for (const std::string &m : g.msgs) bytes += m.size();
        EXPECT_LE(bytes, 64u * 1024);
        all.insert(all.end(), g.msgs.begin(), g.msgs.end());
    }
    EXPECT_EQ(all, payloads);
    EXPECT_GE(calls, 2);
    // A first message larger than that comes alone.
    kivtest::file_payloads(f.c, "q", {std::string(100000, 'L'), "s"});
    // 100000 bytes already exceed 65536, so "s" stays in the ring for the next call.
    EXPECT_EQ(fetch_batch(f.c, 256).msgs.size(), 1u);
    EXPECT_EQ(fetch_batch(f.c, 256).msgs, (std::vector<std::string>{"s"}));
}

TEST(FetchBatch, ANotRoutableReportComesBeforeTheMessagesOnce) {
    Filled f;
    kivtest::file_messages(f.c, "q", 2);
    mark_store(f.c, "q", 1);
    Got first = fetch_batch(f.c, 8);
    EXPECT_EQ(first.st, KIV_NOT_ROUTABLE);
    EXPECT_TRUE(first.block_null);
    // The report took no message with it: both are still there, and it does not come a second
    // time.
    EXPECT_EQ(fetch_batch(f.c, 8).msgs, (std::vector<std::string>{"m0", "m1"}));
}

TEST(FetchBatch, WaitsForTheFirstMessageAndEndsWhenTheRingGoes) {
    Filled f;
    std::thread filer([&] {
        std::this_thread::sleep_for(50ms);
        kivtest::file_messages(f.c, "q", 3);
    });
    // The timeout is 10 s in microseconds, far above the filer's 50 ms, so a KIV_OK here comes
    // from the filing. The join precedes the ASSERT, which returns from the test: destroying a
    // thread still joinable would end the program.
    Got g = fetch_batch(f.c, 8, 10000000);
    filer.join();
    EXPECT_EQ(g.st, KIV_OK);
    ASSERT_FALSE(g.msgs.empty());
    // Only the first message is certain, as the fetcher may wake before m1 and m2 are filed.
    EXPECT_EQ(g.msgs[0], "m0");

    fetch_batch(f.c, 8); // whatever the first batch left
    StderrCapture err;
    std::thread remover([&] {
        std::this_thread::sleep_for(50ms);
        kiv_client_unsubscribe(f.c, "q");
    });
    // The ring is empty by now, so this call is waiting when the unsubscribe removes the ring, and
    // must end with an error well before its 10 s.
    Got gone = fetch_batch(f.c, 8, 10000000);
    remover.join();
    EXPECT_EQ(gone.st, KIV_LIB_ERROR);
    EXPECT_TRUE(gone.block_null);
    EXPECT_EQ(err.text(), "ERROR: No ring registered for q\n");
    EXPECT_EQ(fetch_batch(f.c, 8, 0, "nope").st, KIV_LIB_ERROR);
}

TEST(FetchBatch, BadArgumentsTakeNothingAndPrintNothing) {
    Filled f;
    kivtest::file_messages(f.c, "q", 1);
    kiv_slice_t out[2];
    size_t count = 5;
    void *block = nullptr;
    StderrCapture err;
    // Every row spoils exactly one argument and keeps the others valid, so each rejection can be
    // pinned on that argument.
    struct Case {
        const char *queue;
        kiv_slice_t *out;
        size_t max;
        size_t *count;
        void **block;
    } cases[] = {
        {"", out, 2, &count, &block},     {nullptr, out, 2, &count, &block},
        {"q", nullptr, 2, &count, &block}, {"q", out, 0, &count, &block},
        {"q", out, 2, nullptr, &block},    {"q", out, 2, &count, nullptr},
    };
    for (const Case &k : cases)
        EXPECT_EQ(kiv_client_fetch_batch(f.c, k.queue, nullptr, 0, k.out, k.max, k.count, k.block),
                  KIV_INVALID_ARGUMENT);
    EXPECT_EQ(err.text(), "");
    // The one message filed is still held after six refused calls.
    EXPECT_EQ(kivtest::ring_counts(f.c, "q").held, 1u);
    EXPECT_EQ(kiv_client_fetch_batch(nullptr, "q", nullptr, 0, out, 2, &count, &block),
              KIV_INVALID_ARGUMENT);
    EXPECT_EQ(err.lines().size(), 1u); // the null handle's line
}

// Batches of several threads on one ring: every message goes to exactly one of them, and each
// batch is in ring order.
TEST(FetchBatch, FetchersOnOneRingShareItsMessagesWithoutLoss) {
    Filled f;
    constexpr int kMessages = 20000;
    std::atomic<bool> filed{false};
    // One vector per thread, written by that thread alone and read after the joins, so it needs no
    // lock.
    std::vector<std::vector<int>> seen(4);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            for (;;) {
                // Waits 20 ms at most, so that an idle thread regularly comes back to look at
                // filed.
                Got g = fetch_batch(f.c, 64, 20000);
                if (g.st != KIV_OK) {
                    // Before filed is set, an empty ring only means that the filer is behind, so
                    // the thread tries again.
                    if (filed) return;
                    continue;
                }
                // Drops the leading "m": "m137" becomes 137.
                for (const std::string &m : g.msgs) seen[t].push_back(std::stoi(m.substr(1)));
            }
        });
    for (int i = 0; i < kMessages; i += 100) {
        std::vector<std::string> p;
        for (int k = i; k < i + 100; k++) p.push_back("m" + std::to_string(k));
        // Filing resumes only at 512 held or fewer, so the ring peaks at 612 messages.
        kivtest::file_payloads(f.c, "q", p);
        // Kept within the ring's bound, which would evict the oldest.
        while (kivtest::ring_counts(f.c, "q").held > 512) std::this_thread::yield();
    }
    filed = true;
    for (std::thread &t : ts) t.join();
    std::vector<int> all;
    for (const std::vector<int> &s : seen) {
        // Holds across a thread's batches too, since each later batch takes newer messages than
        // the one before.
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
        all.insert(all.end(), s.begin(), s.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kMessages));
    // With exactly 20000 sorted entries, all[i] == i rules out both a lost message and one handed
    // out twice.
    for (int i = 0; i < kMessages; i++) ASSERT_EQ(all[i], i);
}

} // namespace

// SPDX-License-Identifier: MIT
// The host's watches and the ready list (kiv_client_watch_ring, kiv_client_unwatch_ring,
// kiv_client_take_ready), and the thread's last line (kiv_last_error). Each client of its own,
// with no consumer thread: the test files messages and stores marks as the consumer would.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "clients.h"
#include "test_util.h"

using namespace std::chrono_literals;
using kivtest::ClientPtr;

namespace {

// Every token listed now, taken in one call.
std::vector<uint64_t> take_all(kiv_client_t *c) {
    std::vector<uint64_t> tokens(64);
    tokens.resize(kiv_client_take_ready(c, tokens.data(), tokens.size()));
    return tokens;
}

using Tokens = std::vector<uint64_t>;

// A client with the rings the tests watch: queue q, its method ring q:m, and queue r.
struct Watched {
    ClientPtr c = kivtest::new_client();
    int efd = kiv_client_event_fd(c.get());
    Watched() {
        EXPECT_EQ(kiv_client_subscribe(c.get(), "q"), KIV_OK);
        EXPECT_EQ(kiv_client_register_method_ring(c.get(), "q", "m"), KIV_OK);
        EXPECT_EQ(kiv_client_subscribe(c.get(), "r"), KIV_OK);
        kivtest::clear_event(efd);
    }
    kiv_client_t *get() const { return c.get(); }
};

TEST(ReadyList, AFiledMessageListsTheTokenOnceUntilItIsTaken) {
    Watched w;
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "q", nullptr, 7), KIV_OK);
    EXPECT_EQ(take_all(w.get()), Tokens{});
    kivtest::file_messages(w.get(), "q", 3);
    EXPECT_TRUE(kivtest::readable(w.efd));
    kivtest::file_messages(w.get(), "q", 2); // listed already: not again
    EXPECT_EQ(take_all(w.get()), Tokens{7});
    EXPECT_EQ(take_all(w.get()), Tokens{});
    kivtest::file_messages(w.get(), "q", 1); // taken: listed again
    EXPECT_EQ(take_all(w.get()), Tokens{7});
    // A ring not watched lists nothing; the method ring is a ring of its own.
    kivtest::file_messages(w.get(), "r", 1);
    kivtest::file_payloads(w.get(), "q", {"reply"}, "m");
    EXPECT_EQ(take_all(w.get()), Tokens{});
}

TEST(ReadyList, TokensComeInTheOrderTheyWereListed) {
    Watched w;
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "q", nullptr, 1), KIV_OK);
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "q", "m", 2), KIV_OK);
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "r", nullptr, 3), KIV_OK);
    kivtest::file_messages(w.get(), "r", 1);
    kivtest::file_payloads(w.get(), "q", {"reply"}, "m");
    kivtest::file_messages(w.get(), "q", 1);
    uint64_t one[1] = {};
    EXPECT_EQ(kiv_client_take_ready(w.get(), one, 1), 1u);
    EXPECT_EQ(one[0], 3u);
    EXPECT_EQ(take_all(w.get()), (Tokens{2, 1}));
    // Nothing is taken without room for it.
    kivtest::file_messages(w.get(), "q", 1);
    EXPECT_EQ(kiv_client_take_ready(w.get(), nullptr, 4), 0u);
    EXPECT_EQ(kiv_client_take_ready(w.get(), one, 0), 0u);
    EXPECT_EQ(take_all(w.get()), Tokens{1});
}

TEST(ReadyList, AMarkListsEveryWatchedRingOfItsQueueOnly) {
    Watched w;
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "q", nullptr, 1), KIV_OK);
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "q", "m", 2), KIV_OK);
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "r", nullptr, 3), KIV_OK);
    mark_store(w.get(), "q", 1);
    std::vector<uint64_t> got = take_all(w.get());
    EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), (std::set<uint64_t>{1, 2}));
    EXPECT_EQ(got.size(), 2u);
    // Stored again (the broker repeats the report): listed again.
    mark_store(w.get(), "q", 1);
    EXPECT_EQ(take_all(w.get()).size(), 2u);
}

TEST(ReadyList, WhatIsThereAlreadyIsListedWhenTheWatchBegins) {
    Watched w;
    kivtest::file_messages(w.get(), "q", 1);
    mark_store(w.get(), "r", 1);
    kivtest::clear_event(w.efd);
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "q", "m", 5), KIV_OK); // nothing there
    EXPECT_FALSE(kivtest::readable(w.efd));
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "q", nullptr, 6), KIV_OK); // a message
    EXPECT_TRUE(kivtest::readable(w.efd));
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "r", nullptr, 7), KIV_OK); // a mark
    EXPECT_EQ(take_all(w.get()), (Tokens{6, 7}));
}

TEST(ReadyList, WatchingAgainReplacesTheTokenAlsoWhereItIsListed) {
    Watched w;
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "q", nullptr, 1), KIV_OK);
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "r", nullptr, 2), KIV_OK);
    kivtest::file_messages(w.get(), "q", 1);
    kivtest::file_messages(w.get(), "r", 1);
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "q", nullptr, 10), KIV_OK);
    EXPECT_EQ(take_all(w.get()), (Tokens{10, 2}));
}

TEST(ReadyList, RemovalListsTheTokenAndEndsTheWatch) {
    Watched w;
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "q", nullptr, 1), KIV_OK);
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "q", "m", 2), KIV_OK);
    ASSERT_EQ(kiv_client_unsubscribe(w.get(), "q"), KIV_OK);
    EXPECT_TRUE(kivtest::readable(w.efd));
    EXPECT_EQ(take_all(w.get()), Tokens{1});
    // A ring made again under the name is not watched.
    ASSERT_EQ(kiv_client_subscribe(w.get(), "q"), KIV_OK);
    kivtest::file_messages(w.get(), "q", 1);
    EXPECT_EQ(take_all(w.get()), Tokens{});
    // Every ring goes with a disconnect; its token waits for the host, then the ring is gone.
    kiv_client_disconnect(w.get());
    EXPECT_EQ(take_all(w.get()), Tokens{2});
    EXPECT_EQ(kiv_client_watch_ring(w.get(), "q", "m", 2), KIV_LIB_ERROR);
}

TEST(ReadyList, UnwatchTakesTheTokenOffAndEndsTheWatch) {
    Watched w;
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "q", nullptr, 1), KIV_OK);
    ASSERT_EQ(kiv_client_watch_ring(w.get(), "r", nullptr, 2), KIV_OK);
    kivtest::file_messages(w.get(), "q", 1);
    kivtest::file_messages(w.get(), "r", 1);
    ASSERT_EQ(kiv_client_unwatch_ring(w.get(), "q", nullptr), KIV_OK);
    EXPECT_EQ(take_all(w.get()), Tokens{2});
    kivtest::file_messages(w.get(), "q", 1);
    EXPECT_EQ(take_all(w.get()), Tokens{});
    EXPECT_EQ(kiv_client_unwatch_ring(w.get(), "q", nullptr), KIV_OK); // not watched: fine
}

TEST(ReadyList, RefusalsPrintNothing) {
    Watched w;
    kivtest::StderrCapture err;
    EXPECT_EQ(kiv_client_watch_ring(w.get(), "nope", nullptr, 1), KIV_LIB_ERROR);
    EXPECT_EQ(kiv_client_watch_ring(w.get(), "q", "nope", 1), KIV_LIB_ERROR);
    EXPECT_EQ(kiv_client_unwatch_ring(w.get(), "nope", nullptr), KIV_LIB_ERROR);
    EXPECT_EQ(kiv_client_watch_ring(w.get(), "", nullptr, 1), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(kiv_client_watch_ring(w.get(), nullptr, nullptr, 1), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(kiv_client_unwatch_ring(w.get(), "", nullptr), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(err.text(), "");
    uint64_t t[1];
    EXPECT_EQ(kiv_client_take_ready(nullptr, t, 1), 0u);
}

TEST(ReadyList, TwoClientsListsAreApart) {
    Watched a, b;
    ASSERT_EQ(kiv_client_watch_ring(a.get(), "q", nullptr, 1), KIV_OK);
    ASSERT_EQ(kiv_client_watch_ring(b.get(), "q", nullptr, 2), KIV_OK);
    kivtest::file_messages(a.get(), "q", 1);
    mark_store(a.get(), "q", 1);
    EXPECT_FALSE(kivtest::readable(b.efd));
    EXPECT_EQ(take_all(b.get()), Tokens{});
    EXPECT_EQ(take_all(a.get()), Tokens{1});
}

// Watching, filing, marking, removing and taking from several threads at once: no token is lost
// for a ring that holds messages (the thread sanitizer checks the rest).
TEST(ReadyList, WatchersFilersAndTakersOnSeveralThreads) {
    Watched w;
    kiv_client_t *c = w.get();
    kivtest::StderrCapture err; // the fetches of a ring that is gone for a moment say so
    constexpr int kRings = 8;
    for (int i = 0; i < kRings; i++)
        ASSERT_EQ(kiv_client_subscribe(c, ("t" + std::to_string(i)).c_str()), KIV_OK);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> taken{0};
    std::vector<std::thread> ts;
    ts.emplace_back([&] { // the consumer's part
        for (int n = 0; !stop; n++) {
            kivtest::file_messages(c, "t" + std::to_string(n % kRings), 1);
            if (n % 50 == 0) mark_store(c, ("t" + std::to_string(n % kRings)).c_str(), 2);
        }
    });
    for (int t = 0; t < 2; t++)
        ts.emplace_back([&, t] { // hosts that watch and unwatch
            for (int n = 0; !stop; n++) {
                std::string q = "t" + std::to_string((n + t) % kRings);
                if (n % 3 == 2)
                    kiv_client_unwatch_ring(c, q.c_str(), nullptr);
                else
                    kiv_client_watch_ring(c, q.c_str(), nullptr, static_cast<uint64_t>(n));
            }
        });
    ts.emplace_back([&] { // a host that takes, and fetches what it was told of
        uint64_t buf[16];
        while (!stop) {
            size_t n = kiv_client_take_ready(c, buf, 16);
            taken += n;
            void *data = nullptr;
            size_t len = 0;
            for (int i = 0; i < kRings; i++)
                while (kiv_client_fetch_bytes(c, ("t" + std::to_string(i)).c_str(), nullptr, 0,
                                              &data, &len) != KIV_NO_DATA)
                    kiv_bytes_free(data);
        }
    });
    ts.emplace_back([&] { // rings that come and go
        for (int n = 0; !stop; n++) {
            kiv_client_unsubscribe(c, "t0");
            kiv_client_subscribe(c, "t0");
        }
    });
    std::this_thread::sleep_for(1s);
    stop = true;
    for (std::thread &t : ts) t.join();
    EXPECT_GT(taken.load(), 0u);
    // Watched now, with a message: its token is listed, and only it once the rest is taken.
    for (int i = 0; i < kRings; i++)
        EXPECT_EQ(kiv_client_unwatch_ring(c, ("t" + std::to_string(i)).c_str(), nullptr), KIV_OK);
    while (!take_all(c).empty()) {
    }
    ASSERT_EQ(kiv_client_watch_ring(c, "t3", nullptr, 99), KIV_OK);
    take_all(c);
    kivtest::file_messages(c, "t3", 1);
    EXPECT_EQ(take_all(c), Tokens{99});
}

// ---- The thread's last line -------------------------------------------------------------------

std::string last_error() {
    size_t len = kiv_last_error(nullptr, 0);
    std::string s(len + 1, '\0');
    EXPECT_EQ(kiv_last_error(s.data(), s.size()), len);
    s.resize(len);
    return s;
}

TEST(LastError, GivesTheLastLineOfTheLastCallOnThisThread) {
    ClientPtr c = kivtest::new_client();
    kivtest::StderrCapture err;
    EXPECT_EQ(kiv_client_subscribe(c.get(), ""), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "ERROR: Queue name is empty.");
    EXPECT_EQ(last_error(), "ERROR: Queue name is empty.") << "kiv_last_error keeps it";
    EXPECT_EQ(kiv_client_subscribe(c.get(), "q"), KIV_OK);
    EXPECT_EQ(last_error(), "") << "a call without a line starts the record anew";
    std::string long_name(300, 'n');
    EXPECT_EQ(kiv_client_subscribe(c.get(), long_name.c_str()), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "ERROR: Queue name too long (at most 255 bytes).");
    // Cut to fit, NUL-terminated, with the full length returned; a line that went to the log
    // function is recorded the same.
    char small[8];
    EXPECT_EQ(kiv_last_error(small, sizeof small), 47u);
    EXPECT_STREQ(small, "ERROR: ");
    EXPECT_EQ(kiv_last_error(small, 0), 47u);
    std::string url(5000, 'u');
    EXPECT_EQ(kiv_client_connect(c.get(), url.c_str()), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "ERROR: Cannot parse URL '" + url + "' (expected tcp://host:port)");
    // Another thread's line is its own.
    std::thread([] {
        EXPECT_EQ(last_error(), "");
        EXPECT_EQ(kiv_client_subscribe(nullptr, "q"), KIV_INVALID_ARGUMENT);
        EXPECT_EQ(last_error(), "ERROR: No client given (null handle).");
    }).join();
    EXPECT_EQ(last_error(), "ERROR: Cannot parse URL '" + url + "' (expected tcp://host:port)");
    EXPECT_EQ(kiv_version() != nullptr, true);
    EXPECT_EQ(last_error(), "");
}

void to_nowhere(const char *, size_t, void *) {}

TEST(LastError, TheConsumerThreadsLinesAreNoCallersAndARoutedLineIsStillRecorded) {
    kivtest::BrokerPeer peer;
    ClientPtr c = kivtest::new_client();
    kivtest::StderrCapture err;
    ASSERT_EQ(kiv_client_connect_timeout(c.get(), peer.url().c_str(), 10000), KIV_OK);
    peer.close_client();
    ASSERT_TRUE(kivtest::wait_for([&] { return err.text().find("Link lost") != std::string::npos; },
                                  10s));
    EXPECT_EQ(last_error(), "") << "the connect produced no line; the consumer's is not ours";
    kiv_set_log_handler(to_nowhere, nullptr);
    EXPECT_EQ(kiv_client_subscribe(c.get(), ""), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "ERROR: Queue name is empty.");
    kiv_set_log_handler(nullptr, nullptr);
}

} // namespace

// SPDX-License-Identifier: MIT
// The host's log function: which lines reach it, from which threads, one call at a time, and
// standard error again once it is taken away.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "clients.h"
#include "kiv_client.h"
#include "test_util.h"

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using kivtest::StderrCapture;

namespace {

// What the host's function saw: every line, and the threads it ran on.
struct Sink {
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<pthread_t> threads;
    std::atomic<int> inside{0}, most_inside{0};
    std::atomic<int> calls{0};
    int hold_us = 0; // how long each call lasts, to let calls overlap if they could

    static void fn(const char *line, size_t len, void *user) {
        Sink *s = static_cast<Sink *>(user);
        int now = ++s->inside;
        int seen = s->most_inside.load();
        while (now > seen && !s->most_inside.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard<std::mutex> g(s->lock);
            s->lines.emplace_back(line, len);
            s->threads.push_back(pthread_self());
        }
        if (s->hold_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(s->hold_us));
        --s->inside;
        ++s->calls;
    }
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
};

// A line the library prints at once, on the calling thread.
const char *const kNullHandleLine = "ERROR: No client given (null handle).\n";
void print_a_line() { EXPECT_EQ(kiv_client_subscribe(nullptr, "q"), KIV_INVALID_ARGUMENT); }

class LogHandler : public ::testing::Test {
protected:
    void TearDown() override { kiv_set_log_handler(nullptr, nullptr); }
};

TEST_F(LogHandler, LinesGoToTheFunctionWholeAndStandardErrorGetsThemBackOnNull) {
    Sink sink;
    StderrCapture err;
    kiv_set_log_handler(Sink::fn, &sink);
    print_a_line();
    // A line longer than the library's stack buffer takes the other path through the printer:
    // the names are quoted to their first 255 bytes each.
    std::string queue(3000, 'q'), method(3000, 'm');
    void *data = nullptr;
    size_t len = 0;
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(kiv_fetch_bytes(queue.c_str(), method.c_str(), 0, &data, &len), KIV_LIB_ERROR);
    EXPECT_EQ(err.text(), "");
    kiv_set_log_handler(nullptr, nullptr);
    print_a_line();

    std::vector<std::string> got = sink.copy();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], kNullHandleLine);
    EXPECT_EQ(got[1], "ERROR: No ring registered for " + queue.substr(0, 255) + ":" +
                          method.substr(0, 255) + "\n");
    EXPECT_EQ(got[2], got[1]);
    EXPECT_EQ(err.text(), kNullHandleLine);
}

TEST_F(LogHandler, TheConsumerThreadsLinesReachItFromThatThread) {
    Sink sink;
    StderrCapture err;
    kiv_set_log_handler(Sink::fn, &sink);
    BrokerPeer peer;
    kivtest::ClientPtr c = kivtest::new_client();
    ASSERT_TRUE(c);
    ASSERT_EQ(kiv_client_connect_timeout(c.get(), peer.url().c_str(), 10000), KIV_OK);
    peer.close_client();
    ASSERT_TRUE(kivtest::wait_for([&] { return sink.calls.load() > 0; }, 10s));
    c.reset();

    std::vector<std::string> got = sink.copy();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got[0] == "ERROR: Link lost: peer closed\n" ||
                got[0] == "ERROR: Link lost: read error\n")
        << got[0];
    std::lock_guard<std::mutex> g(sink.lock);
    EXPECT_FALSE(pthread_equal(sink.threads[0], pthread_self()));
    EXPECT_EQ(err.text(), "");
}

TEST_F(LogHandler, CallsNeverOverlapAndNoneIsCalledOnceItIsReplaced) {
    Sink first, second;
    first.hold_us = 200;
    StderrCapture err;
    kiv_set_log_handler(Sink::fn, &first);
    constexpr int kThreads = 6, kLines = 40;
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLines; i++) print_a_line();
        });
    go = true;
    ASSERT_TRUE(kivtest::wait_for([&] { return first.calls.load() >= 10; }, 10s));
    kiv_set_log_handler(Sink::fn, &second);
    // The call that was in progress has ended, and no other will begin.
    const int first_calls = first.calls.load();
    EXPECT_EQ(first.inside.load(), 0);
    for (std::thread &t : ts) t.join();

    EXPECT_EQ(first.calls.load(), first_calls);
    EXPECT_EQ(first.most_inside.load(), 1);
    EXPECT_EQ(second.most_inside.load(), 1);
    EXPECT_EQ(first.calls.load() + second.calls.load(), kThreads * kLines);
    for (const std::string &l : first.copy()) EXPECT_EQ(l, kNullHandleLine);
    for (const std::string &l : second.copy()) EXPECT_EQ(l, kNullHandleLine);
    EXPECT_EQ(err.text(), "");
}

// The function may take itself away; lines from then on go to standard error.
void remove_self(const char *line, size_t len, void *user) {
    static_cast<std::vector<std::string> *>(user)->emplace_back(line, len);
    kiv_set_log_handler(nullptr, nullptr);
}

TEST_F(LogHandler, TheFunctionMayRemoveItself) {
    std::vector<std::string> got;
    StderrCapture err;
    kiv_set_log_handler(remove_self, &got);
    print_a_line();
    print_a_line();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], kNullHandleLine);
    EXPECT_EQ(err.text(), kNullHandleLine);
}

} // namespace

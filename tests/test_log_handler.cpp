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

// The first function is held inside one call until the replacement has begun, and the threads
// print their second half only once it is done, so both functions get lines whatever the
// machine's pace.
struct HoldingSink : Sink {
    std::atomic<bool> holding{false}, replacing{false};
    static void fn(const char *line, size_t len, void *user) {
        HoldingSink *s = static_cast<HoldingSink *>(user);
        if (s->calls.load() == 10 && !s->holding.exchange(true))
            kivtest::wait_for([s] { return s->replacing.load(); }, 10s);
        Sink::fn(line, len, user);
    }
};

TEST_F(LogHandler, CallsNeverOverlapAndNoneIsCalledOnceItIsReplaced) {
    HoldingSink first;
    Sink second;
    first.hold_us = 200;
    StderrCapture err;
    kiv_set_log_handler(HoldingSink::fn, &first);
    constexpr int kThreads = 6, kLines = 40;
    std::atomic<bool> go{false}, replaced{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLines / 2; i++) print_a_line();
            kivtest::wait_for([&] { return replaced.load(); }, 10s);
            for (int i = 0; i < kLines / 2; i++) print_a_line();
        });
    go = true;
    ASSERT_TRUE(kivtest::wait_for([&] { return first.holding.load(); }, 10s));
    first.replacing = true;
    kiv_set_log_handler(Sink::fn, &second); // waits for the held call
    // The call that was in progress has ended, and no other will begin.
    const int first_calls = first.calls.load();
    EXPECT_EQ(first.inside.load(), 0);
    replaced = true;
    for (std::thread &t : ts) t.join();

    EXPECT_EQ(first.calls.load(), first_calls);
    EXPECT_GE(first_calls, 11);
    EXPECT_GE(second.calls.load(), kThreads * kLines / 2);
    EXPECT_EQ(first.most_inside.load(), 1);
    EXPECT_EQ(second.most_inside.load(), 1);
    EXPECT_EQ(first.calls.load() + second.calls.load(), kThreads * kLines);
    for (const std::string &l : first.copy()) EXPECT_EQ(l, kNullHandleLine);
    for (const std::string &l : second.copy()) EXPECT_EQ(l, kNullHandleLine);
    EXPECT_EQ(err.text(), "");
}

// A function that calls back into the library on the lines of a lost link: the library holds no
// lock of its own when it calls, on the consumer thread (the broker closed) or on a publishing
// thread (its write failed, with the writer's role).
struct CallingBack {
    kiv_client_t *c = nullptr;
    std::mutex lock;
    std::vector<std::string> lines, link_errors;
    std::atomic<int> answered{0};
    static void fn(const char *line, size_t len, void *user) {
        CallingBack *s = static_cast<CallingBack *>(user);
        std::string l(line, len);
        std::string why;
        if (l.rfind("ERROR: Link lost: ", 0) == 0) {
            why = kivtest::link_error_of(s->c);
            kiv_stats_t st;
            EXPECT_EQ(kiv_client_get_stats(s->c, &st, sizeof st), KIV_OK);
            EXPECT_EQ(kiv_client_is_connected(s->c), 0);
            EXPECT_EQ(kiv_client_ring_stats(s->c, "q", nullptr, nullptr, nullptr), KIV_OK);
        }
        std::lock_guard<std::mutex> g(s->lock);
        s->lines.push_back(l);
        if (!why.empty()) {
            s->link_errors.push_back(why);
            s->answered++;
        }
    }
};

size_t refuse_every_byte(size_t) { return 0; }

TEST_F(LogHandler, TheFunctionMayCallTheLibraryOnTheLinesOfALostLink) {
    CallingBack sink;
    StderrCapture err;
    BrokerPeer peer;
    kivtest::ClientPtr c = kivtest::new_client();
    sink.c = c.get();
    kiv_set_log_handler(CallingBack::fn, &sink);
    ASSERT_EQ(kiv_client_connect_timeout(c.get(), peer.url().c_str(), 10000), KIV_OK);
    ASSERT_EQ(kiv_client_subscribe(c.get(), "q"), KIV_OK);
    peer.close_client(); // the consumer thread's "Link lost"
    bool consumer_line = kivtest::wait_for([&] { return sink.answered.load() == 1; }, 10s);
    bool relinked = consumer_line && kivtest::wait_linked(c.get(), 20s);
    bool writer_line = false;
    if (relinked) { // a publishing thread's "Link lost", written with the link lock held
        c->hooks.send_limit = refuse_every_byte;
        EXPECT_EQ(kiv_client_send_message(c.get(), "t", nullptr, "x", 1, nullptr), KIV_LIB_ERROR);
        c->hooks.send_limit = nullptr;
        writer_line = kivtest::wait_for([&] { return sink.answered.load() == 2; }, 10s);
    }
    std::atomic<bool> disconnected{false};
    kiv_client_t *raw = c.get();
    std::thread([&disconnected, raw] {
        kiv_client_disconnect(raw);
        disconnected = true;
    }).detach();
    if (!kivtest::wait_for([&] { return disconnected.load(); }, 10s)) {
        c.release(); // its threads are stuck: freeing it would hang the test program too
        FAIL() << "kiv_client_disconnect did not return";
    }
    EXPECT_TRUE(consumer_line);
    EXPECT_TRUE(relinked);
    EXPECT_TRUE(writer_line);
    std::lock_guard<std::mutex> g(sink.lock);
    for (const std::string &why : sink.link_errors) EXPECT_FALSE(why.empty());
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

// SPDX-License-Identifier: MIT
// Fetch with a timeout, through the two exported calls and the stand-in Julia runtime.
// Messages that a fetch takes are released by the call; the leak checker of the ASan build shows
// any that are not.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "fetch_bytes_cases.h"
#include "client.h"
#include "julia_standin.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
using kivtest::ring_of;
using kivtest::route;
using kivtest::kLateMs;
using kivtest::ms_since;
using kivtest::seconds_since;
using kivtest::store_mark;
using kivtest::has_mark;

uint32_t sleepers(msg_ring_t *ring) {
    pthread_mutex_lock(&ring->lock);
    uint32_t n = ring->sleepers;
    pthread_mutex_unlock(&ring->lock);
    return n;
}

// Waits until n fetches sleep on the ring.
bool wait_for_waiters(msg_ring_t *ring, uint32_t n) {
    return kivtest::wait_for([&] { return sleepers(ring) == n; }, 10s);
}

// One kiv_fetch_string call, described.
struct Got {
    int status = -1;
    kiv_jl_value_t *value = nullptr;
    bool is_nothing() const { return value == standin::nothing(); }
    bool is_string(const std::string &bytes) const {
        return value != nullptr && standin::kind_of(value) == standin::Kind::String &&
               standin::bytes_of(value) == bytes;
    }
};

Got fetch_string(const char *queue, const char *corr, int tmo_us) {
    Got g;
    g.value = kiv_fetch_string(queue, corr, tmo_us, &g.status);
    return g;
}

bool is_vector(const kiv_jl_array_t *v, const std::string &bytes) {
    return v != nullptr && standin::kind_of(v) == standin::Kind::Vector &&
           standin::bytes_of(v) == bytes;
}

bool is_nothing(const kiv_jl_array_t *v) {
    return reinterpret_cast<const kiv_jl_value_t *>(v) == standin::nothing();
}

// Every case runs twice: with fetches that sleep at once, and with fetches that first spin for
// 200 us, whose results, statuses and lines must be the same.
struct FetchTest : ::testing::TestWithParam<int> {
    void SetUp() override { ASSERT_EQ(kiv_set_fetch_spin(GetParam()), KIV_OK); }
    void TearDown() override {
        destroy_all_rings();
        kiv_set_fetch_spin(0);
    }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Spin, FetchTest, ::testing::Values(0, 200),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "spin" + std::to_string(info.param);
                         });

// ---- Arguments and missing rings ---------------------------------------------------------------

TEST_P(FetchTest, MissingQueueNameIsAnInvalidArgumentAndPrintsNothing) {
    get_or_create_ring("Q");
    route("Q", "", "stays");
    size_t made = standin::values_made();
    kivtest::StderrCapture err;
    for (const char *queue : {static_cast<const char *>(nullptr), ""}) {
        Got g = fetch_string(queue, "M", 1000000);
        EXPECT_EQ(g.status, KIV_INVALID_ARGUMENT);
        EXPECT_TRUE(g.is_nothing());
        EXPECT_TRUE(is_nothing(kiv_fetch_vector(queue, nullptr, 1000000)));
    }
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(standin::values_made(), made);
    EXPECT_EQ(ring_of("Q")->count, 1u);
}

TEST_P(FetchTest, NoRingPrintsTheRoutingKeyAndReturnsAtOnce) {
    get_or_create_ring("Q");
    route("Q", "", "stays");
    struct Case {
        const char *queue, *corr, *line;
    } cases[] = {
        {"Q", "M", "ERROR: No ring registered for Q:M\n"},
        {"P", nullptr, "ERROR: No ring registered for P\n"},
        {"P", "P", "ERROR: No ring registered for P\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        {
            kivtest::StderrCapture err;
            auto t0 = Clock::now();
            Got g = fetch_string(c.queue, c.corr, 5000000);
            EXPECT_LT(ms_since(t0), kLateMs) << "returned at once, whatever the timeout";
            EXPECT_EQ(g.status, KIV_LIB_ERROR);
            EXPECT_TRUE(g.is_nothing());
            EXPECT_EQ(err.text(), c.line);
        }
        {
            kivtest::StderrCapture err;
            auto t0 = Clock::now();
            EXPECT_TRUE(is_nothing(kiv_fetch_vector(c.queue, c.corr, 5000000)));
            EXPECT_LT(ms_since(t0), kLateMs);
            EXPECT_EQ(err.text(), c.line);
        }
    }
    EXPECT_EQ(ring_of("Q")->count, 1u) << "a failed fetch consumes nothing";
}

// A mark is never read as a ring, whatever the names.
TEST_P(FetchTest, AMarkIsNotARingToFetchFrom) {
    store_mark("Q");
    kivtest::StderrCapture err;
    Got g = fetch_string("__basic_return__", "Q", 0);
    EXPECT_EQ(g.status, KIV_LIB_ERROR);
    EXPECT_EQ(err.text(), "ERROR: No ring registered for __basic_return__:Q\n");
    EXPECT_TRUE(has_mark("Q")) << "the mark stays for a fetch on Q";
}

TEST_P(FetchTest, CorrelationIdEqualToTheQueueOrEmptyReadsTheQueueRingWithoutSuchAMethodRing) {
    get_or_create_ring("Q");
    route("Q", "", "a");
    route("Q", "", "b");
    route("Q", "", "c");
    EXPECT_TRUE(fetch_string("Q", "Q", 0).is_string("a"));
    EXPECT_TRUE(fetch_string("Q", "", 0).is_string("b"));
    EXPECT_TRUE(fetch_string("Q", nullptr, 0).is_string("c"));
}

// A method ring named as its queue is a ring of its own: a reply filed there is fetched, and
// counted, through the queue's name as correlation id, while the queue's own ring is read that
// way only when no such method ring exists.
TEST_P(FetchTest, MethodRingNamedAsItsQueueIsReadThroughThatCorrelationId) {
    kivtest::StderrCapture err;
    ASSERT_EQ(kiv_register_method_ring("calc", "calc"), KIV_OK);
    get_or_create_ring("calc");
    route("calc", "calc", "reply");
    route("calc", "", "publication");
    uint64_t held = 9, evicted = 9;
    ASSERT_EQ(kiv_ring_stats("calc", "calc", &held, &evicted), KIV_OK);
    EXPECT_EQ(held, 1u);
    EXPECT_TRUE(fetch_string("calc", "calc", 0).is_string("reply"));
    EXPECT_TRUE(fetch_string("calc", nullptr, 0).is_string("publication"));
    kiv_unregister_method_ring("calc", "calc");
    route("calc", "", "again");
    EXPECT_TRUE(fetch_string("calc", "calc", 0).is_string("again")) << "the queue's own ring";
    drop_ring("calc");
    EXPECT_EQ(kiv_ring_stats("calc", "calc", &held, &evicted), KIV_LIB_ERROR);
    EXPECT_EQ(fetch_string("calc", "calc", 1000000).status, KIV_LIB_ERROR);
    EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: No ring registered for calc"});
}

TEST_P(FetchTest, MethodRingIsReadByQueueAndCorrelationId) {
    get_or_create_ring("Q");
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    route("Q", "", "on Q");
    route("Q", "M", "on Q:M");
    EXPECT_TRUE(fetch_string("Q", "M", 0).is_string("on Q:M"));
    EXPECT_TRUE(fetch_string("Q", nullptr, 0).is_string("on Q"));
}

TEST_P(FetchTest, LongKeysAreReadAtFullLength) {
    const std::string queue(700, 'q'), method(400, 'm');
    ASSERT_EQ(kiv_register_method_ring(queue.c_str(), method.c_str()), KIV_OK);
    route(queue, method, "long");
    EXPECT_TRUE(fetch_string(queue.c_str(), method.c_str(), 0).is_string("long"));
    kivtest::StderrCapture err;
    const std::string shorter = method.substr(0, 399);
    EXPECT_EQ(fetch_string(queue.c_str(), shorter.c_str(), 0).status, KIV_LIB_ERROR);
    // The name is still matched whole; the line quotes each part's first 255 bytes only.
    EXPECT_EQ(err.text(), "ERROR: No ring registered for " + queue.substr(0, 255) + ":" +
                              shorter.substr(0, 255) + "\n");
}

// ---- Timeouts ----------------------------------------------------------------------------------

TEST_P(FetchTest, ZeroAndNegativeTimeoutsMakeOnePass) {
    get_or_create_ring("Q");
    for (int tmo : {0, -5, INT_MIN}) {
        SCOPED_TRACE(tmo);
        auto t0 = Clock::now();
        Got g = fetch_string("Q", nullptr, tmo);
        EXPECT_LT(ms_since(t0), kLateMs);
        EXPECT_EQ(g.status, KIV_NO_DATA);
        EXPECT_TRUE(g.is_nothing());
        EXPECT_TRUE(is_nothing(kiv_fetch_vector("Q", nullptr, tmo)));

        route("Q", "", "m");
        g = fetch_string("Q", nullptr, tmo);
        EXPECT_EQ(g.status, KIV_OK);
        EXPECT_TRUE(g.is_string("m"));
        route("Q", "", "v");
        EXPECT_TRUE(is_vector(kiv_fetch_vector("Q", nullptr, tmo), "v"));
    }
}

TEST_P(FetchTest, WaitingFetchLeavesTheCallersTimerSlackAlone) {
    get_or_create_ring("Q");
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 70000UL, 0, 0, 0), 0);
    for (bool message : {false, true}) {
        SCOPED_TRACE(message);
        std::thread pusher;
        if (message)
            pusher = std::thread([] {
                std::this_thread::sleep_for(20ms);
                route("Q", "", "m");
            });
        Got g = fetch_string("Q", nullptr, message ? 5000000 : 20000);
        if (pusher.joinable()) pusher.join();
        EXPECT_EQ(g.status, message ? KIV_OK : KIV_NO_DATA);
        EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 70000);
    }
}

TEST_P(FetchTest, OneSecondTimeoutIsNeverEarlyNorMuchLate) {
    get_or_create_ring("Q");
    auto t0 = Clock::now();
    Got g = fetch_string("Q", nullptr, 1000000);
    double took = seconds_since(t0);
    EXPECT_EQ(g.status, KIV_NO_DATA);
    EXPECT_TRUE(g.is_nothing());
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 2.5);

    t0 = Clock::now();
    EXPECT_TRUE(is_nothing(kiv_fetch_vector("Q", nullptr, 1500000))); // seconds and microseconds
    took = seconds_since(t0);
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 3.0);
}

TEST_P(FetchTest, MessagePushedDuringTheWaitIsReturnedPromptly) {
    get_or_create_ring("Q");
    msg_ring_t *ring = ring_of("Q");
    std::atomic<int64_t> pushed_at{0};
    std::thread pusher([&] {
        if (!wait_for_waiters(ring, 1)) return;
        std::this_thread::sleep_for(10ms); // well into the wait
        pushed_at = Clock::now().time_since_epoch().count();
        route("Q", "", "late");
    });
    auto t0 = Clock::now();
    Got g = fetch_string("Q", nullptr, 1000000);
    auto returned = Clock::now();
    pusher.join();
    ASSERT_EQ(g.status, KIV_OK);
    EXPECT_TRUE(g.is_string("late"));
    Clock::time_point push(Clock::duration(pushed_at.load()));
    EXPECT_LT(std::chrono::duration<double>(returned - push).count(), 0.5);
    EXPECT_LT(std::chrono::duration<double>(returned - t0).count(), 0.9) << "well before the timeout";
}

// ---- Not-routable marks ------------------------------------------------------------------------

TEST_P(FetchTest, MarkIsReportedOnceBeforeWaitingMessages) {
    get_or_create_ring("Q");
    store_mark("Q");
    route("Q", "", "msg1");
    route("Q", "", "msg2");
    Got g = fetch_string("Q", nullptr, 0);
    EXPECT_EQ(g.status, KIV_NOT_ROUTABLE);
    EXPECT_TRUE(g.is_nothing());
    EXPECT_FALSE(has_mark("Q"));
    g = fetch_string("Q", nullptr, 0);
    EXPECT_EQ(g.status, KIV_OK);
    EXPECT_TRUE(g.is_string("msg1"));
    g = fetch_string("Q", nullptr, 0);
    EXPECT_EQ(g.status, KIV_OK);
    EXPECT_TRUE(g.is_string("msg2"));
    g = fetch_string("Q", nullptr, 0);
    EXPECT_EQ(g.status, KIV_NO_DATA);
    EXPECT_TRUE(g.is_nothing());
}

TEST_P(FetchTest, MarkForTheQueueEndsAWaitingFetchOnItsMethodRing) {
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    msg_ring_t *ring = ring_of("Q", "M");
    Got g;
    std::thread fetcher([&] { g = fetch_string("Q", "M", 20000000); });
    ASSERT_TRUE(wait_for_waiters(ring, 1));
    // A mark for another queue, even one whose name begins like this one, leaves it asleep.
    store_mark("Q:M");
    store_mark("QQ");
    ASSERT_TRUE(wait_for_waiters(ring, 1));
    auto t0 = Clock::now();
    store_mark("Q");
    fetcher.join();
    EXPECT_EQ(g.status, KIV_NOT_ROUTABLE);
    EXPECT_TRUE(g.is_nothing());
    EXPECT_LT(ms_since(t0), kLateMs) << "woken by the mark";
    EXPECT_FALSE(has_mark("Q"));
    EXPECT_TRUE(has_mark("Q:M"));
    EXPECT_TRUE(has_mark("QQ"));
}

TEST_P(FetchTest, OnlyOneOfTwoWaitingFetchesConsumesTheMark) {
    get_or_create_ring("Q");
    msg_ring_t *ring = ring_of("Q");
    Got a, b;
    std::atomic<int> finished{0};
    std::thread ta([&] { a = fetch_string("Q", nullptr, 20000000); finished++; });
    std::thread tb([&] { b = fetch_string("Q", nullptr, 20000000); finished++; });
    ASSERT_TRUE(wait_for_waiters(ring, 2));
    store_mark("Q");
    ASSERT_TRUE(kivtest::wait_for([&] { return finished.load() == 1; }, 10s));
    route("Q", "", "for the other");
    ta.join();
    tb.join();
    std::vector<int> statuses{a.status, b.status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{KIV_OK, KIV_NOT_ROUTABLE}));
    EXPECT_TRUE(a.is_string("for the other") || b.is_string("for the other"));
}

// ---- Host values -------------------------------------------------------------------------------

TEST_P(FetchTest, EmptyMessageIsAnEmptyStringButNoVector) {
    get_or_create_ring("Q");
    route("Q", "", "");
    Got g = fetch_string("Q", nullptr, 0);
    EXPECT_EQ(g.status, KIV_OK);
    EXPECT_TRUE(g.is_string(""));
    route("Q", "", "");
    EXPECT_TRUE(is_nothing(kiv_fetch_vector("Q", nullptr, 0)));
    EXPECT_EQ(ring_of("Q")->count, 0u) << "the vector call consumed the empty message";
}

TEST_P(FetchTest, BytesComeBackExactlyAsVectorAndString) {
    get_or_create_ring("Q");
    const std::string bytes("\x01\x02\x03", 3);
    route("Q", "", bytes);
    route("Q", "", bytes);
    kiv_jl_array_t *v = kiv_fetch_vector("Q", nullptr, 0);
    EXPECT_TRUE(is_vector(v, bytes));
    EXPECT_TRUE(fetch_string("Q", nullptr, 0).is_string(bytes));
    // Any byte values, NUL included.
    const std::string binary("\x00\xff\x00", 3);
    route("Q", "", binary);
    route("Q", "", binary);
    EXPECT_TRUE(is_vector(kiv_fetch_vector("Q", nullptr, 0), binary));
    EXPECT_TRUE(fetch_string("Q", nullptr, 0).is_string(binary));
}

TEST_P(FetchTest, NullStatusPointerGivesTheSameValues) {
    get_or_create_ring("Q");
    route("Q", "", "m");
    kiv_jl_value_t *v = kiv_fetch_string("Q", nullptr, 0, nullptr);
    EXPECT_TRUE(v != nullptr && standin::kind_of(v) == standin::Kind::String &&
                standin::bytes_of(v) == "m");
    EXPECT_EQ(kiv_fetch_string("Q", nullptr, 0, nullptr), standin::nothing());
    EXPECT_EQ(kiv_fetch_string(nullptr, nullptr, 0, nullptr), standin::nothing());
    store_mark("Q");
    EXPECT_EQ(kiv_fetch_string("Q", nullptr, 0, nullptr), standin::nothing());
    EXPECT_FALSE(has_mark("Q"));
    kivtest::StderrCapture err;
    EXPECT_EQ(kiv_fetch_string("Q", "M", 0, nullptr), standin::nothing());
    EXPECT_EQ(err.text(), "ERROR: No ring registered for Q:M\n");
}

TEST_P(FetchTest, FailedVectorAllocationGivesNothingAndReleasesTheMessage) {
    get_or_create_ring("Q");
    route("Q", "", "abc");
    route("Q", "", "def");
    standin::fail_next_array_allocs(1);
    kivtest::StderrCapture err;
    EXPECT_TRUE(is_nothing(kiv_fetch_vector("Q", nullptr, 0)));
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(fetch_string("Q", nullptr, 0).is_string("def")) << "abc was consumed";
}

// ---- Ring lifetime -----------------------------------------------------------------------------

// A fetch waits on its ring without the registry lock. Removing the ring meanwhile must neither
// free it under the fetch nor leave the fetch waiting on a ring nobody fills any more.
TEST_P(FetchTest, RemovingTheRingEndsAWaitingFetch) {
    struct Case {
        const char *name;
        const char *corr;
        void (*remove)();
        const char *line;
    } cases[] = {
        {"drop_ring", nullptr, [] { drop_ring("Q"); }, "ERROR: No ring registered for Q\n"},
        {"unsubscribe", nullptr, [] { kiv_unsubscribe("Q"); }, "ERROR: No ring registered for Q\n"},
        {"unregister", "M", [] { kiv_unregister_method_ring("Q", "M"); },
         "ERROR: No ring registered for Q:M\n"},
        {"destroy_all_rings", "M", [] { destroy_all_rings(); },
         "ERROR: No ring registered for Q:M\n"},
        // No link and no consumer: the disconnect is the teardown alone. Filing is barred after
        // it; the later cases and tests file again.
        {"kiv_disconnect", nullptr, [] { kiv_disconnect(); g_client.link.no_reconnect = 0; },
         "ERROR: No ring registered for Q\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.corr != nullptr)
            ASSERT_EQ(kiv_register_method_ring("Q", c.corr), KIV_OK);
        else
            ASSERT_EQ(kiv_subscribe("Q"), KIV_OK);
        msg_ring_t *ring = ring_of("Q", c.corr != nullptr ? c.corr : "");
        ASSERT_NE(ring, nullptr);
        kivtest::StderrCapture err;
        Got g;
        std::thread fetcher([&] { g = fetch_string("Q", c.corr, 20000000); });
        ASSERT_TRUE(wait_for_waiters(ring, 1));
        auto t0 = Clock::now();
        c.remove();
        fetcher.join();
        EXPECT_LT(ms_since(t0), kLateMs) << "woken by the removal, not at the timeout";
        EXPECT_EQ(g.status, KIV_LIB_ERROR);
        EXPECT_TRUE(g.is_nothing());
        EXPECT_EQ(err.text(), c.line);
    }
}

// Fetches, the consumer's pushes, drops and teardowns all at once on the same keys. Run under
// ASan and TSan this shows a ring freed while in use or touched without its lock.
TEST_P(FetchTest, FetchesPushesAndDropsRaceSafely) {
    kiv_subscribe("Q");
    kiv_register_method_ring("Q", "M");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, ok{0};
    kivtest::StderrCapture err;

    std::thread consumer([&] {
        for (int i = 0; !stop.load(); i++) {
            route("Q", "", "p");
            route("Q", "M", "r");
            if (i % 64 == 0) store_mark("Q");
        }
    });
    std::vector<std::thread> fetchers;
    for (int t = 0; t < 3; t++) {
        fetchers.emplace_back([&, t] {
            const char *corr = t == 0 ? nullptr : "M";
            const std::string want = t == 0 ? "p" : "r";
            for (int i = 0; !stop.load(); i++) {
                int tmo = (i % 3) * 1000; // 0, 1 ms, 2 ms
                if (t == 2) {
                    kiv_jl_array_t *v = kiv_fetch_vector("Q", corr, tmo);
                    if (!is_nothing(v) && !is_vector(v, want)) bad++;
                    continue;
                }
                Got g = fetch_string("Q", corr, tmo);
                switch (g.status) {
                case KIV_OK:
                    if (!g.is_string(want)) bad++;
                    ok++;
                    break;
                case KIV_NO_DATA:
                case KIV_NOT_ROUTABLE:
                case KIV_LIB_ERROR:
                    if (!g.is_nothing()) bad++;
                    break;
                default:
                    bad++;
                }
            }
        });
    }
    auto t0 = Clock::now();
    for (int round = 0; seconds_since(t0) < 1.5 || round < 50; round++) {
        if (round % 20 == 19) {
            destroy_all_rings();
        } else {
            kiv_unsubscribe("Q");
            kiv_unregister_method_ring("Q", "M");
        }
        kiv_subscribe("Q");
        kiv_register_method_ring("Q", "M");
        std::this_thread::sleep_for(1ms); // let the others use the new rings a while
    }
    stop = true;
    consumer.join();
    for (auto &th : fetchers) th.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(ok.load(), 0) << "the fetches did get messages";
    for (const std::string &line : err.lines()) {
        EXPECT_TRUE(line == "ERROR: No ring registered for Q" ||
                    line == "ERROR: No ring registered for Q:M")
            << line;
    }
    kiv_unsubscribe("Q");
}

// ---- Waking ------------------------------------------------------------------------------------

// A push, a mark (for the queue's own ring and for a method ring) or a removal that races the
// fetch's last pass before it sleeps, thousands of times: each must end the fetch at once. A
// wake-up lost between the pass and the sleep shows as a fetch that ends only at its deadline.
TEST_P(FetchTest, NoWakeUpIsLostToARaceWithTheSleep) {
    enum Cause { PUSH, MARK, MARK_ON_METHOD, REMOVE };
    const int expected[] = {KIV_OK, KIV_NOT_ROUTABLE, KIV_NOT_ROUTABLE, KIV_LIB_ERROR};
    get_or_create_ring("Q");
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    kivtest::StderrCapture err;
    for (int i = 0; i < 10000; i++) {
        const Cause cause = static_cast<Cause>(i % 4);
        std::atomic<int> status{-1};
        auto t0 = Clock::now();
        std::thread fetcher([&] {
            int st = -1;
            free_msg(fetch_from_ring("Q", cause == MARK_ON_METHOD ? "M" : nullptr, 3000000, &st));
            status = st;
        });
        // The fetch watches its ring just before its last pass ahead of the sleep: act as soon
        // as it does, a little later each time, so that the act lands between that pass's
        // tests and the sleep, the window a lost wake-up would fall into.
        msg_ring_t *ring = ring_of("Q", cause == MARK_ON_METHOD ? "M" : "");
        while (status.load() < 0) {
            pthread_mutex_lock(&g_registry_lock);
            bool watched = ring->watchers > 0;
            pthread_mutex_unlock(&g_registry_lock);
            if (watched) break;
        }
        for (std::atomic<int> spin{i % 29}; spin.load(std::memory_order_relaxed) > 0;)
            spin.fetch_sub(1, std::memory_order_relaxed);
        switch (cause) {
        case PUSH: route("Q", "", "m"); break;
        case MARK:
        case MARK_ON_METHOD: store_mark("Q"); break;
        case REMOVE: drop_ring("Q"); break;
        }
        fetcher.join();
        ASSERT_LT(ms_since(t0), 2000) << "iteration " << i << ": woken only by its deadline";
        ASSERT_EQ(status.load(), expected[cause]) << "iteration " << i;
        if (cause == REMOVE) get_or_create_ring("Q");
    }
    for (const std::string &line : err.lines()) EXPECT_EQ(line, "ERROR: No ring registered for Q");
}

// A mark stored while a fetch is between its mark test and its sleep ends that fetch at once: the
// pause hook holds the fetch at that point while the mark is stored.
TEST_P(FetchTest, MarkStoredBetweenTheMarkTestAndTheSleepEndsTheFetchAtOnce) {
    get_or_create_ring("Q");
    static std::atomic<int> paused{0};
    paused = 0;
    g_fetch_pause_hook = [](const char *queue) {
        if (paused.fetch_add(1) == 0) store_mark(queue);
    };
    auto t0 = Clock::now();
    int st = -1;
    free_msg(fetch_from_ring("Q", nullptr, 5000000, &st));
    g_fetch_pause_hook = nullptr;
    EXPECT_EQ(st, KIV_NOT_ROUTABLE);
    EXPECT_LT(ms_since(t0), 2000) << "woken only by its deadline";
    EXPECT_GE(paused.load(), 1);
}

// A message and a mark that come together while fetches sleep on the queue's ring and on a
// method ring: the sleeper signalled for the message may be the one that takes the mark, and must
// then pass the wake on, so that the message is fetched at once by another sleeper rather than at
// its deadline. Each fetch is a single call, as a host that acts on the mark before it fetches
// again would make.
TEST_P(FetchTest, MessageAndMarkTogetherAreBothTakenAtOnceBySleepingFetches) {
    kivtest::StderrCapture err; // each round's removals end the fetch left over, with its line
    for (int round = 0; round < 200; round++) {
        get_or_create_ring("Q");
        ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
        std::atomic<int> ok{0}, marks_seen{0};
        std::vector<std::thread> fetchers;
        auto fetch = [&](const char *corr) {
            fetchers.emplace_back([&, corr] {
                int st = -1;
                free_msg(fetch_from_ring("Q", corr, 10000000, &st));
                if (st == KIV_OK) ok++;
                if (st == KIV_NOT_ROUTABLE) marks_seen++;
            });
        };
        // The method ring's fetch sleeps first, so that the mark's wake-up goes to it, while the
        // message's goes to one on the queue's ring, which wakes first and mostly takes the mark.
        fetch("M");
        ASSERT_TRUE(wait_for_waiters(ring_of("Q", "M"), 1));
        fetch("");
        fetch("");
        ASSERT_TRUE(wait_for_waiters(ring_of("Q"), 2));
        auto t0 = Clock::now();
        route("Q", "", "m");
        store_mark("Q");
        bool both = kivtest::wait_for([&] { return ok.load() == 1 && marks_seen.load() == 1; }, 5s);
        int64_t ms = ms_since(t0);
        drop_ring("Q");
        drop_ring("Q", "M");
        for (auto &th : fetchers) th.join();
        ASSERT_TRUE(both) << "round " << round << ": " << ok.load() << " messages, "
                          << marks_seen.load() << " marks";
        ASSERT_LT(ms, 2000) << "round " << round << ": waited for a deadline";
    }
}

// Fetches asleep on one ring share what is pushed: each message goes to exactly one of them.
TEST_P(FetchTest, ManyWaitersOnOneRingEachGetADifferentMessage) {
    get_or_create_ring("Q");
    msg_ring_t *ring = ring_of("Q");
    const int kWaiters = 8, kMessages = 4000;
    std::vector<std::vector<std::string>> got(kWaiters);
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < kWaiters; t++)
        waiters.emplace_back([&, t] {
            while (taken.load() < kMessages) {
                void *data = nullptr;
                size_t len = 0;
                if (kiv_fetch_bytes("Q", nullptr, 200000, &data, &len) != KIV_OK) continue;
                got[t].emplace_back(static_cast<char *>(data), len);
                kiv_bytes_free(data);
                taken++;
            }
        });
    ASSERT_TRUE(wait_for_waiters(ring, kWaiters));
    // Paced to stay within the ring's bound: an evicted message would leave the waiters waiting
    // for a message that never comes.
    bool kept_up = true;
    for (int i = 0; i < kMessages && kept_up; i++) {
        if (i % 500 == 0) {
            kept_up = kivtest::wait_for([&] { return taken.load() >= i - 500; }, 20s);
        }
        route("Q", "", "m" + std::to_string(i));
    }
    kept_up = kept_up && kivtest::wait_for([&] { return taken.load() >= kMessages; }, 20s);
    EXPECT_TRUE(kept_up) << "the waiters stopped taking messages at " << taken.load();
    if (!kept_up) taken = kMessages; // let the waiters go
    for (auto &th : waiters) th.join();
    std::vector<std::string> all;
    for (const auto &g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kMessages));
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a message fetched twice";
    EXPECT_EQ(ring->count, 0u);
}

// ---- Bytes -------------------------------------------------------------------------------------

TEST_P(FetchTest, FetchBytesGivesEveryStatusWithARuntime) { kivtest::expect_fetch_bytes_statuses(); }

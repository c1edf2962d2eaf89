// SPDX-License-Identifier: MIT
// Allocation failures. Every heap block of the library comes from kiv_malloc, kiv_calloc or
// kiv_realloc, which ask g_alloc_fail_hook first. A scripted session against the broker peer -
// connect, subscribe, register a method ring, ten publishes answered by the peer, ten fetches,
// one reconnect, disconnect - is run once for every N until a run completes without the hook
// firing: once failing only the Nth allocation, once failing every allocation from the Nth on.
//
// Every run must end without a crash, with no descriptor and no thread left behind and the
// registry empty (leaks are caught by LeakSanitizer in the address build and by
// scripts/valgrind_soak.sh), and every failure must take the path the library gives it: a frame
// that cannot be filed is dropped, a call that needs memory returns KIV_LIB_ERROR, a frame that
// cannot be written ends the link ("send failed"), a connect attempt without memory fails and the
// next one is made, and a consumer thread that cannot get its receive buffer ends (kiv_connect
// then waits until a disconnect). With only one failure, the link always comes back. Whatever
// arrives is intact and in order.
//
// To keep one run in the tens of milliseconds, waits for a link back-date last_attempt_ms, so
// the consumer makes its next attempt at once instead of after the backoff step. The values of
// N are shared out among a few test cases, which CTest runs side by side.
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "julia_standin.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using kivtest::wait_for;

namespace {
using kivtest::open_fds;
using kivtest::threads;

enum Mode { OFF = 0, ONLY_NTH = 1, FROM_NTH = 2 };
constexpr int SHARDS = 4;
constexpr long N_LIMIT = 2000; // a session with more allocations than this is a fault in itself

std::atomic<int> g_mode{OFF};
std::atomic<long> g_target{0};
std::atomic<long> g_seen{0};
std::atomic<int> g_failed_caller{0};   // failures on the test's own threads (the calls)
std::atomic<int> g_failed_consumer{0}; // failures on the consumer thread
std::atomic<bool> g_consumer_buffer_failed{false};
thread_local bool t_caller = false;
thread_local long t_allocs = 0;

int fail_hook(size_t) {
    int mode = g_mode.load();
    if (mode == OFF) return 0;
    long i = ++g_seen;
    long mine = t_allocs++;
    bool fail = mode == ONLY_NTH ? i == g_target.load() : i >= g_target.load();
    if (!fail) return 0;
    if (t_caller) {
        g_failed_caller++;
    } else {
        g_failed_consumer++;
        // The consumer thread's first allocation is its receive buffer.
        if (mine == 0) g_consumer_buffer_failed = true;
    }
    return 1;
}

int failures() { return g_failed_caller.load() + g_failed_consumer.load(); }

bool has_ring(const char *queue, const char *method = "") {
    return kivtest::ring_of(queue, method) != nullptr;
}

// Waits up to 3 s for cond, making the consumer's next connect attempt due at once while there is
// no link. When every allocation fails from N on, nothing can recover once the hook has fired:
// the wait then lasts only long enough for a few more attempts to fail.
bool wait_recovering(bool only, const std::function<bool()> &cond) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + 3s;
    Clock::time_point give_up = Clock::time_point::max();
    for (;;) {
        if (cond()) return true;
        if (!g_client.link.connected) g_client.link.last_attempt_ms = 0;
        Clock::time_point t = Clock::now();
        if (!only && failures() > 0 && give_up == Clock::time_point::max()) give_up = t + 300ms;
        if (t >= end || t >= give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
}

bool wait_link(bool only) {
    return wait_recovering(only, [] { return g_client.link.connected != 0; });
}

bool allowed_line(const std::string &l) {
    static const char *const ok[] = {
        "ERROR: Link lost: send failed",
        "ERROR: Link lost: read error",
        "ERROR: Link lost: peer closed",
        "ERROR: Not connected to broker; cannot send.",
        "ERROR: No ring registered for Q",
        "ERROR: No ring registered for Q:M",
    };
    for (const char *s : ok)
        if (l == s) return true;
    return false;
}

std::string answer_of(int i) { return (i % 2 == 0 ? "pub-" : "res-") + std::to_string(i); }

class AllocFailure : public ::testing::TestWithParam<std::tuple<Mode, int>> {
protected:
    BrokerPeer peer;

    void SetUp() override {
        t_caller = true;
        once();
        g_alloc_fail_hook = fail_hook;
    }
    void TearDown() override {
        g_mode = OFF;
        kiv_disconnect();
        g_alloc_fail_hook = nullptr;
    }

    // One run of the session with the hook armed at n. True when the hook never fired, that is
    // when the session ran out of allocations before reaching n.
    void run_session(Mode mode, long n, bool *completed);
};

void AllocFailure::run_session(Mode mode, long n, bool *completed) {
    *completed = false;
    SCOPED_TRACE("N = " + std::to_string(n));
    kivtest::StderrCapture err;
    const int base_fds = open_fds(); // the capture's two descriptors included
    const int base_threads = threads();
    peer.clear();
    g_seen = 0;
    g_failed_caller = 0;
    g_failed_consumer = 0;
    g_consumer_buffer_failed = false;
    g_target = n;
    g_mode = mode;
    const bool only = mode == ONLY_NTH;

    // --- connect -----------------------------------------------------------------------------
    bool linked = false;
    for (int round = 0; round < 2 && !linked; round++) {
        g_consumer_buffer_failed = false;
        std::atomic<int> rc{-1};
        std::thread caller([&] {
            t_caller = true;
            rc = kiv_connect(peer.url().c_str());
        });
        bool returned = wait_recovering(
            only, [&] { return rc.load() >= 0 || g_consumer_buffer_failed; });
        if (returned && rc.load() >= 0) {
            caller.join();
            EXPECT_EQ(rc.load(), KIV_OK);
            linked = rc.load() == KIV_OK;
            break;
        }
        // The consumer thread ended for want of its buffer, or (from N on) every attempt fails:
        // kiv_connect waits until a disconnect ends the wait.
        EXPECT_GT(failures(), 0);
        if (only) { EXPECT_TRUE(g_consumer_buffer_failed.load()) << "one failure, and no link"; }
        kiv_disconnect();
        caller.join();
        EXPECT_EQ(rc.load(), KIV_LIB_ERROR);
        if (!only) break;
        // With only one failure the next connect must succeed.
    }
    if (only) { EXPECT_TRUE(linked); }

    if (linked) {
        // --- subscribe and register ----------------------------------------------------------
        int c0 = g_failed_caller;
        int rc = kiv_subscribe("Q");
        bool step_failed = g_failed_caller > c0;
        EXPECT_TRUE(rc == KIV_OK || rc == KIV_LIB_ERROR) << rc;
        if (rc != KIV_OK) {
            EXPECT_GT(failures(), 0); // the SUB not written, or the link gone
        }
        if (!has_ring("Q")) { EXPECT_TRUE(step_failed) << "no ring for Q, yet nothing failed"; }
        if (step_failed) { EXPECT_TRUE(rc == KIV_LIB_ERROR || !has_ring("Q")); }

        c0 = g_failed_caller;
        rc = kiv_register_method_ring("Q", "M");
        step_failed = g_failed_caller > c0;
        EXPECT_EQ(rc, step_failed ? KIV_LIB_ERROR : KIV_OK);
        EXPECT_EQ(has_ring("Q", "M"), rc == KIV_OK);

        // --- ten publishes -------------------------------------------------------------------
        std::vector<int> sent;
        const int conns_before = peer.connections();
        for (int i = 0; i < 10; i++) {
            if (only || failures() == 0) {
                bool up = wait_link(only);
                if (only) { EXPECT_TRUE(up) << "the link did not come back before publish " << i; }
            }
            std::string payload = "req-" + std::to_string(i);
            c0 = g_failed_caller;
            rc = kiv_send_message("Q", "Q", payload.data(), payload.size(), nullptr);
            step_failed = g_failed_caller > c0;
            if (step_failed) {
                EXPECT_EQ(rc, KIV_LIB_ERROR) << "no memory for the frame, yet sent";
            }
            if (rc == KIV_OK)
                sent.push_back(i);
            else
                EXPECT_GT(failures(), 0) << "publish " << i << " failed: " << rc;
        }

        // Every publish that returned KIV_OK reached the broker whole, in order. KIV_OK says
        // only that the frame went into the socket: a link ended by a failure a moment later may
        // take it along (the peer drops the old connection unread when the new one comes).
        bool all = peer.wait_for_frames(KIV_T_REQ, sent.size(), failures() == 0 ? 5000ms : 1000ms);
        std::vector<int> got;
        for (const kivtest::Frame &f : peer.frames_of(KIV_T_REQ)) {
            EXPECT_EQ(f.topic, "Q");
            EXPECT_EQ(f.reply_to, "Q");
            EXPECT_EQ(f.content_type, "application/json");
            EXPECT_EQ(f.payload.rfind("req-", 0), 0u) << f.payload;
            got.push_back(std::stoi(f.payload.substr(4)));
        }
        if (!all || got != sent) {
            EXPECT_GT(failures(), 0) << "requests lost, yet nothing failed";
            EXPECT_GT(peer.connections(), conns_before) << "requests lost on a link that lived on";
            EXPECT_TRUE(std::adjacent_find(got.begin(), got.end(), std::greater_equal<int>()) ==
                            got.end() &&
                        std::includes(sent.begin(), sent.end(), got.begin(), got.end()))
                << "requests duplicated, reordered or never sent";
        }

        // --- the broker answers; ten fetches -------------------------------------------------
        // Even requests are answered with a publication on Q, odd ones with a reply on Q:M. A
        // PING behind the answers is the barrier: its PONG means all were dispatched.
        std::vector<int> answered[2];
        for (int i : sent)
            if (peer.send_frame(i % 2 == 0 ? KIV_T_PUB : KIV_T_RES, "Q", answer_of(i),
                                i % 2 == 0 ? "" : "M"))
                answered[i % 2].push_back(i);
        bool synced = false;
        if (peer.client_connected()) {
            size_t pongs = peer.frames_of(KIV_T_PONG).size();
            synced = peer.send_frame(KIV_T_PING) &&
                     wait_recovering(only, [&] { return peer.frames_of(KIV_T_PONG).size() > pongs; });
        }
        if (!synced) { EXPECT_GT(failures(), 0); }
        std::vector<int> fetched[2];
        for (int i = 0; i < 10; i++) {
            int which = i % 2;
            int st = -1;
            kiv_jl_value_t *v = kiv_fetch_string("Q", which == 0 ? nullptr : "M", synced ? 0 : 50000, &st);
            bool ring = has_ring("Q", which == 0 ? "" : "M");
            if (st == KIV_OK) {
                ASSERT_EQ(standin::kind_of(v), standin::Kind::String);
                std::string s = standin::bytes_of(v);
                auto &from = answered[which];
                auto it = std::find_if(from.begin(), from.end(),
                                       [&](int k) { return answer_of(k) == s; });
                ASSERT_NE(it, from.end()) << "fetched a message never sent: " << s;
                EXPECT_TRUE(fetched[which].empty() || fetched[which].back() < *it)
                    << "duplicated or reordered: " << s;
                fetched[which].push_back(*it);
            } else if (!ring) {
                EXPECT_EQ(st, KIV_LIB_ERROR);
            } else {
                EXPECT_EQ(st, KIV_NO_DATA);
            }
        }
        for (int which = 0; which < 2; which++) {
            if (!has_ring("Q", which == 0 ? "" : "M")) continue;
            size_t missing = answered[which].size() - fetched[which].size();
            // A dropped frame is one failed allocation on the consumer thread (its message or
            // its copy), and a lost link ends with the frames still unread.
            if (missing > 0) { EXPECT_GT(failures(), 0) << missing << " answers dropped"; }
        }

        // --- one reconnect -----------------------------------------------------------------
        int conns = peer.connections();
        peer.close_client();
        bool again = wait_recovering(only, [&] { return peer.connections() > conns; }) &&
                     wait_link(only);
        if (only || failures() == 0) { EXPECT_TRUE(again) << "no new link after the peer closed"; }
        if (again && failures() == 0) {
            // The subscription is sent again on the new link. The link counts as up before the
            // re-send, so an allocation that fails in the re-send may come after this point: that
            // ends the link, and the next one sends it.
            int sub_conn = 0;
            peer.wait_until(
                [&](const std::vector<kivtest::Frame> &fs) {
                    for (const kivtest::Frame &f : fs)
                        if (f.type == KIV_T_SUB && f.topic == "Q" && f.conn > conns) {
                            sub_conn = f.conn;
                            return true;
                        }
                    return false;
                },
                5s);
            if (failures() == 0) { EXPECT_EQ(sub_conn, conns + 1); }
        }
    }

    // --- disconnect ------------------------------------------------------------------------
    kiv_disconnect();
    g_mode = OFF;
    const bool all_done = failures() == 0;

    EXPECT_EQ(g_client.link.consumer_running.load(), 0);
    EXPECT_EQ(g_registry_count, 0u);
    pthread_mutex_lock(&g_client.link.lock);
    EXPECT_EQ(g_client.link.fd, -1);
    EXPECT_EQ(g_client.link.retired_fd, -1);
    pthread_mutex_unlock(&g_client.link.lock);
    EXPECT_EQ(peer.invalid_input(), 0) << "bytes that are no frame reached the broker";
    // The peer closes its end once the client's has gone.
    EXPECT_TRUE(wait_for([&] { return open_fds() == base_fds; }, 5s))
        << open_fds() << " descriptors open, " << base_fds << " before";
    EXPECT_TRUE(wait_for([&] { return threads() == base_threads; }, 5s))
        << threads() << " threads, " << base_threads << " before";

    std::vector<std::string> lines = err.lines();
    for (const std::string &l : lines) EXPECT_TRUE(allowed_line(l)) << "unexpected line: " << l;
    if (all_done) {
        // Nothing failed: the one line is the reconnect's.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0] == "ERROR: Link lost: read error" ||
                    lines[0] == "ERROR: Link lost: peer closed")
            << lines[0];
    }
    *completed = all_done;
}

TEST_P(AllocFailure, SessionSurvivesEveryFailingAllocation) {
    const Mode mode = std::get<0>(GetParam());
    const int shard = std::get<1>(GetParam());
    for (long n = 1 + shard;; n += SHARDS) {
        bool completed = false;
        run_session(mode, n, &completed);
        if (HasFatalFailure() || HasFailure()) return; // one failing N is enough to look at
        if (completed) break;
        ASSERT_LT(n, N_LIMIT) << "the session never ran out of allocations";
    }
}

std::string name_of(const ::testing::TestParamInfo<std::tuple<Mode, int>> &info) {
    return std::string(std::get<0>(info.param) == ONLY_NTH ? "OnlyNth" : "FromNthOn") + "_Shard" +
           std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EveryN, AllocFailure,
                         ::testing::Combine(::testing::Values(ONLY_NTH, FROM_NTH),
                                            ::testing::Range(0, SHARDS)),
                         name_of);

} // namespace

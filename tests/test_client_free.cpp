// SPDX-License-Identifier: MIT
// Giving a client back: kiv_client_free leaves no memory (the ASan build's leak checker), no
// descriptor and no thread behind, whatever the client held; it returns promptly while the client
// is still connecting; it ends a fetch waiting on the client before the memory goes; blocks
// fetched before it stay valid until given back. The default client cannot be freed.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "clients.h"
#include "client.h"
#include "julia_standin.h"
#include "test_util.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
using kivtest::BrokerPeer;
using kivtest::ClientPtr;
using kivtest::kLateMs;
using kivtest::ms_since;
using kivtest::ring_counts;
using kivtest::stats_of;
using kivtest::wait_for;

// How long a free may take: it stops the consumer as a disconnect does.
constexpr int64_t kFreeMs = 250 + kLateMs;

// The process's descriptors and threads, taken once the library and the fixtures that outlive
// the client exist, and compared with a deadline (a joined thread may take a moment to leave
// /proc).
struct ProcessCounts {
    // The thread sanitizer's runtime starts a thread of its own with the process's first one:
    // it belongs to neither side of the comparison.
    bool first_thread_made = (std::thread([] {}).join(), true);
    int fds = kivtest::open_fds();
    int threads = kivtest::threads();
    void expect_back() const {
        EXPECT_TRUE(wait_for(
            [&] { return kivtest::open_fds() == fds && kivtest::threads() == threads; }, 10s))
            << "fds " << kivtest::open_fds() << " (were " << fds << "), threads "
            << kivtest::threads() << " (were " << threads << ")";
    }
};

int topics_listed(kiv_client_t *c) {
    pthread_mutex_lock(&c->topics.lock);
    int n = c->topics.count;
    pthread_mutex_unlock(&c->topics.lock);
    return n;
}

TEST(ClientFree, WithFullRingsLeavesNoMemoryDescriptorOrThread) {
    kiv_default_client(); // the library's one-time set-up is not the client's
    const ProcessCounts before;
    {
        BrokerPeer peer;
        ClientPtr c = kivtest::new_client();
        ASSERT_GE(kiv_client_event_fd(c.get()), 0);
        ASSERT_TRUE(kivtest::start_link(c.get(), peer));
        ASSERT_TRUE(kivtest::wait_linked(c.get(), 20s));
        const char *queues[] = {"a", "b", "c", "d"};
        for (const char *q : queues) {
            ASSERT_EQ(kiv_client_subscribe(c.get(), q), KIV_OK);
            ASSERT_EQ(kiv_client_register_method_ring(c.get(), q, "m"), KIV_OK);
        }
        ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 4, 10s));
        // More than a ring holds into each ring, so that every ring is full and has evicted.
        constexpr uint64_t kEach = KIV_RING_SLOTS + 100;
        std::vector<uint8_t> bytes;
        for (const char *q : queues)
            for (uint64_t i = 0; i < kEach; i++) {
                std::vector<uint8_t> pub = kivtest::encode(KIV_T_PUB, q, "p" + std::to_string(i));
                std::vector<uint8_t> res = kivtest::encode(KIV_T_RES, q, "r" + std::to_string(i), "m");
                bytes.insert(bytes.end(), pub.begin(), pub.end());
                bytes.insert(bytes.end(), res.begin(), res.end());
            }
        ASSERT_TRUE(peer.send_raw(bytes));
        constexpr int kMarks = 20;
        for (int i = 0; i < kMarks; i++)
            ASSERT_TRUE(kivtest::send_not_routable(peer, "gone" + std::to_string(i)));
        ASSERT_TRUE(wait_for(
            [&] {
                kiv_stats_t s = stats_of(c.get());
                return s.messages_filed == 8 * kEach && s.marks_stored == kMarks;
            },
            60s));
        for (const char *q : queues) {
            EXPECT_EQ(ring_counts(c.get(), q).held, KIV_RING_SLOTS);
            EXPECT_EQ(ring_counts(c.get(), q, "m").held, KIV_RING_SLOTS);
        }
        EXPECT_EQ(c->store.mark_count.load(), static_cast<uint64_t>(kMarks));
        EXPECT_EQ(topics_listed(c.get()), 4);

        const Clock::time_point t0 = Clock::now();
        kiv_client_free(c.release());
        EXPECT_LT(ms_since(t0), kFreeMs);
        EXPECT_TRUE(peer.wait_for_client_close(10s));
    }
    before.expect_back();
}

// A client that has a target and no link yet, at the moments a free may find it.
struct ConnectingCase {
    const char *name;
    void (*peer_setup)(BrokerPeer &peer);
    // Until this holds, the consumer has not reached the moment (null: free at once).
    bool (*reached)(kiv_client_t *c, BrokerPeer &peer);
};

const ConnectingCase kConnectingCases[] = {
    {"before the first attempt", [](BrokerPeer &) {}, nullptr},
    {"waiting for the answer to HELLO", [](BrokerPeer &peer) { peer.answer_hello_silently(); },
     [](kiv_client_t *, BrokerPeer &peer) { return !peer.frames_of(KIV_T_HELLO).empty(); }},
    {"in the backoff after a refused attempt", [](BrokerPeer &peer) { peer.stop_listening(); },
     [](kiv_client_t *c, BrokerPeer &) { return stats_of(c).connect_failures >= 1; }},
};

TEST(ClientFree, WhileConnectingReturnsPromptlyAndLeavesNothing) {
    kiv_default_client();
    for (const ConnectingCase &tc : kConnectingCases) {
        SCOPED_TRACE(tc.name);
        BrokerPeer peer;
        tc.peer_setup(peer);
        const ProcessCounts before;
        ClientPtr c = kivtest::new_client();
        ASSERT_EQ(kiv_client_connect_timeout(c.get(), peer.url().c_str(), 0), KIV_OK);
        if (tc.reached != nullptr) {
            kiv_client_t *raw = c.get();
            ASSERT_TRUE(wait_for([&] { return tc.reached(raw, peer); }, 20s));
        }
        EXPECT_EQ(kiv_client_is_connected(c.get()), 0);
        const Clock::time_point t0 = Clock::now();
        kiv_client_free(c.release());
        EXPECT_LT(ms_since(t0), kFreeMs);
        before.expect_back();
    }
}

// A fetch of each kind waiting on a ring of the client when it is freed.
enum class Kind { Bytes, String, Vector };
struct WaitingCase {
    const char *name;
    Kind kind;
    const char *method; // null: the queue's own ring
    const char *line;
};
const WaitingCase kWaitingCases[] = {
    {"bytes on q", Kind::Bytes, nullptr, "ERROR: No ring registered for q"},
    {"bytes on q:m", Kind::Bytes, "m", "ERROR: No ring registered for q:m"},
    {"string on q", Kind::String, nullptr, "ERROR: No ring registered for q"},
    {"vector on q:m", Kind::Vector, "m", "ERROR: No ring registered for q:m"},
};

TEST(ClientFree, EndsAFetchWaitingOnTheClient) {
    for (const WaitingCase &tc : kWaitingCases) {
        SCOPED_TRACE(tc.name);
        ClientPtr c = kivtest::new_client();
        ASSERT_EQ(kiv_client_subscribe(c.get(), "q"), KIV_OK);
        ASSERT_EQ(kiv_client_register_method_ring(c.get(), "q", "m"), KIV_OK);
        kivtest::StderrCapture err;
        std::atomic<bool> done{false};
        Clock::time_point ended{};
        int status = -1;
        bool empty_answer = false;
        kiv_client_t *raw = c.get();
        std::thread fetch([&] {
            constexpr int kLong = 30 * 1000 * 1000;
            switch (tc.kind) {
            case Kind::Bytes: {
                void *data = reinterpret_cast<void *>(1);
                size_t len = 1;
                status = kiv_client_fetch_bytes(raw, "q", tc.method, kLong, &data, &len);
                empty_answer = data == nullptr && len == 0;
                break;
            }
            case Kind::String:
                empty_answer =
                    kiv_client_fetch_string(raw, "q", tc.method, kLong, &status) == standin::nothing();
                break;
            case Kind::Vector:
                empty_answer = reinterpret_cast<kiv_jl_value_t *>(kiv_client_fetch_vector(
                                   raw, "q", tc.method, kLong)) == standin::nothing();
                status = KIV_LIB_ERROR; // it reports none
                break;
            }
            ended = Clock::now();
            done = true;
        });
        ASSERT_TRUE(wait_for(
            [&] { return kivtest::sleepers_on(raw, "q", tc.method ? tc.method : "") == 1; }, 10s));
        const Clock::time_point t0 = Clock::now();
        kiv_client_free(c.release());
        EXPECT_LT(ms_since(t0), kFreeMs);
        EXPECT_TRUE(wait_for([&] { return done.load(); }, 10s));
        fetch.join();
        EXPECT_LT(kivtest::ms_between(t0, ended), kFreeMs);
        EXPECT_EQ(status, KIV_LIB_ERROR);
        EXPECT_TRUE(empty_answer);
        EXPECT_EQ(err.lines(), std::vector<std::string>{tc.line});
    }
}

// Files a message into c's ring as its consumer would (no consumer runs).
void file_into(kiv_client_t *c, const std::string &queue, const std::string &payload) {
    kivtest::file_payloads(c, queue, {payload});
}

// One call of a fetch form with the given timeout: its status (KIV_LIB_ERROR for a Vector fetch
// that gave nothing, as it reports none) and the block a bytes fetch handed out (given back by the
// caller, after the free if it likes).
struct FetchResult {
    int status = -1;
    void *block = nullptr;
};
FetchResult fetch_once(Kind kind, kiv_client_t *c, const char *queue, int timeout_us) {
    FetchResult r;
    switch (kind) {
    case Kind::Bytes: {
        size_t len = 0;
        r.status = kiv_client_fetch_bytes(c, queue, nullptr, timeout_us, &r.block, &len);
        break;
    }
    case Kind::String:
        kiv_client_fetch_string(c, queue, nullptr, timeout_us, &r.status);
        break;
    case Kind::Vector:
        r.status = kiv_client_fetch_vector(c, queue, nullptr, timeout_us) ==
                           reinterpret_cast<kiv_jl_array_t *>(standin::nothing())
                       ? KIV_LIB_ERROR
                       : KIV_OK;
        break;
    }
    return r;
}

// Fetches held inside the library at their entry until all have entered (the fetch-entered hook).
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
int g_entered = 0;
bool g_gate_open = false;
void wait_at_gate() {
    std::unique_lock<std::mutex> g(g_gate_lock);
    g_entered++;
    g_gate_cv.notify_all();
    g_gate_cv.wait_for(g, 10s, [] { return g_gate_open; });
}

// Fetches of every form, all inside the library, on a client that the broker keeps filing into
// while it is freed: whatever step each fetch is at (taking a message at once, converting it with
// a runtime whose allocations take 2 ms, asleep, handing a block out), the free touches none of
// their memory and they none of the freed client's (the ASan build checks; the plain build
// crashes where the memory is unmapped), and each returns its message or KIV_LIB_ERROR. The
// runtime's allocations take from a fraction of the free's time to several times it.
TEST(ClientFree, WhileFetchesOfEveryFormAreUnderWayAndMessagesAreFiled) {
    kiv_default_client();
    constexpr int kRounds = 12, kPerForm = 6;
    const int64_t kAllocUs[] = {200, 2000, 20000};
    const Kind kForms[] = {Kind::Bytes, Kind::String, Kind::Vector};
    constexpr int kFetches = kPerForm * 3;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE(round);
        standin::set_alloc_delay_us(kAllocUs[round % 3]);
        BrokerPeer peer;
        ClientPtr c = kivtest::new_client();
        ASSERT_TRUE(kivtest::start_link(c.get(), peer));
        ASSERT_TRUE(kivtest::wait_linked(c.get(), 20s));
        ASSERT_EQ(kiv_client_subscribe(c.get(), "q"), KIV_OK);
        ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 1, 10s));
        std::vector<uint8_t> burst;
        for (int i = 0; i < 64; i++) {
            std::vector<uint8_t> f = kivtest::encode(KIV_T_PUB, "q", "m" + std::to_string(i));
            burst.insert(burst.end(), f.begin(), f.end());
        }
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            while (!stop && peer.send_raw(burst)) std::this_thread::sleep_for(200us);
        });
        kiv_client_t *raw = c.get();
        ASSERT_TRUE(wait_for([&] { return stats_of(raw).messages_filed >= 64; }, 10s));
        {
            std::lock_guard<std::mutex> g(g_gate_lock);
            g_entered = 0;
            g_gate_open = false;
        }
        raw->hooks.fetch_entered = wait_at_gate;
        // A block is given back at once: one kept would hold the client's memory past the free.
        std::vector<int> statuses(kFetches);
        std::vector<std::thread> fetchers;
        for (int i = 0; i < kFetches; i++)
            fetchers.emplace_back([&, i] {
                FetchResult r = fetch_once(kForms[i % 3], raw, "q", 2 * 1000 * 1000);
                kiv_bytes_free(r.block);
                statuses[i] = r.status;
            });
        {
            std::unique_lock<std::mutex> g(g_gate_lock);
            ASSERT_TRUE(g_gate_cv.wait_for(g, 10s, [] { return g_entered == kFetches; }));
            g_gate_open = true;
            g_gate_cv.notify_all();
        }
        kiv_client_free(c.release());
        for (std::thread &t : fetchers) t.join();
        stop = true;
        feeder.join();
        for (int st : statuses) EXPECT_TRUE(st == KIV_OK || st == KIV_LIB_ERROR) << st;
    }
    standin::set_alloc_delay_us(0);
}

// The same, made certain through the hand-over's hook: a fetch of each form has taken its
// message, and the client is freed before it hands it over. The fetch still returns the message,
// and the process's counters count it fetched (the freed client's counters are taken when its
// last holder is done, not by the free).
std::atomic<int> g_handover_state{0}; // 1: a fetch waits in the hook; 2: it may go on
void hold_at_handover() {
    g_handover_state = 1;
    wait_for([] { return g_handover_state.load() == 2; }, 10s);
}

TEST(ClientFree, BeforeAFetchHandsItsMessageOverLeavesTheMessageAndItsCount) {
    kiv_default_client();
    for (Kind kind : {Kind::Bytes, Kind::String, Kind::Vector}) {
        SCOPED_TRACE(static_cast<int>(kind));
        ClientPtr c = kivtest::new_client();
        ASSERT_EQ(kiv_client_subscribe(c.get(), "q"), KIV_OK);
        file_into(c.get(), "q", "the message");
        const kiv_stats_t before = kivtest::process_stats();
        kiv_client_t *raw = c.get();
        raw->hooks.fetch_handover = hold_at_handover;
        g_handover_state = 0;
        FetchResult r;
        std::thread fetch([&] { r = fetch_once(kind, raw, "q", 0); });
        ASSERT_TRUE(wait_for([] { return g_handover_state.load() == 1; }, 10s));
        kiv_client_free(c.release());
        g_handover_state = 2;
        fetch.join();
        EXPECT_EQ(r.status, KIV_OK);
        if (kind == Kind::Bytes) {
            ASSERT_NE(r.block, nullptr);
            EXPECT_EQ(std::string(static_cast<const char *>(r.block), 11), "the message");
        }
        kiv_bytes_free(r.block);
        EXPECT_EQ(kivtest::process_stats().messages_fetched, before.messages_fetched + 1);
    }
}

TEST(ClientFree, BlocksFetchedBeforeTheFreeAreGivenBackAfterIt) {
    ClientPtr c = kivtest::new_client();
    ASSERT_EQ(kiv_client_subscribe(c.get(), "q"), KIV_OK);
    const std::string small = "small", large(64 * 1024, 'L');
    file_into(c.get(), "q", small);
    file_into(c.get(), "q", large);
    file_into(c.get(), "q", "left in the ring");
    void *blocks[2] = {};
    size_t lens[2] = {};
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(kiv_client_fetch_bytes(c.get(), "q", nullptr, 0, &blocks[i], &lens[i]), KIV_OK);
    kiv_client_free(c.release());
    // The blocks are the caller's: still readable, and given back from any thread.
    ASSERT_EQ(std::string(static_cast<const char *>(blocks[0]), lens[0]), small);
    ASSERT_EQ(std::string(static_cast<const char *>(blocks[1]), lens[1]), large);
    kiv_bytes_free(blocks[0]);
    std::thread([&] { kiv_bytes_free(blocks[1]); }).join();
}

TEST(ClientFree, OfTheDefaultClientIsRefusedAndChangesNothing) {
    kiv_client_t *d = kiv_default_client();
    ASSERT_EQ(kiv_subscribe("kept"), KIV_OK);
    ASSERT_EQ(kiv_register_method_ring("kept", "m"), KIV_OK);
    const int fd = kiv_event_fd();
    ASSERT_GE(fd, 0);
    const std::string status = kiv_status_str();
    const kiv_stats_t stats = stats_of(d);
    {
        kivtest::StderrCapture err;
        kiv_client_free(d);
        std::vector<std::string> lines = err.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("ERROR: ", 0), 0u) << lines[0];
    }
    EXPECT_EQ(kiv_default_client(), d);
    EXPECT_EQ(kiv_ring_stats("kept", nullptr, nullptr, nullptr), KIV_OK);
    EXPECT_EQ(kiv_ring_stats("kept", "m", nullptr, nullptr), KIV_OK);
    EXPECT_EQ(topics_listed(d), 1);
    EXPECT_EQ(kiv_event_fd(), fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the descriptor was closed";
    EXPECT_EQ(kiv_status_str(), status);
    const kiv_stats_t after = stats_of(d);
    EXPECT_EQ(memcmp(&stats, &after, sizeof after), 0);
    // Still a working client.
    file_into(d, "kept", "still filed");
    void *data = nullptr;
    size_t len = 0;
    ASSERT_EQ(kiv_fetch_bytes("kept", nullptr, 0, &data, &len), KIV_OK);
    EXPECT_EQ(std::string(static_cast<const char *>(data), len), "still filed");
    kiv_bytes_free(data);
    EXPECT_EQ(kiv_unsubscribe("kept"), KIV_OK);
    EXPECT_EQ(kiv_unregister_method_ring("kept", "m"), KIV_OK);
}

// A client that cannot be made: null and one line, and nothing is left behind; the next one is
// made as usual.
TEST(ClientNew, WithoutMemoryGivesNullAndOneLine) {
    kiv_default_client();
    const ProcessCounts before;
    {
        kivtest::StderrCapture err;
        g_alloc_fail_hook = [](size_t) { return 1; };
        kiv_client_t *c = kiv_client_new();
        g_alloc_fail_hook = nullptr;
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(err.text(), "ERROR: Cannot make a client (no memory).\n");
    }
    EXPECT_EQ(kivtest::open_fds(), before.fds);
    EXPECT_EQ(kivtest::threads(), before.threads);
    kiv_client_t *c = kiv_client_new();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kiv_client_subscribe(c, "q"), KIV_OK);
    kiv_client_free(c);
}

TEST(ClientFree, OfNullDoesNothing) {
    kiv_default_client();
    kivtest::StderrCapture err;
    const ProcessCounts before;
    const kiv_stats_t stats = kivtest::process_stats();
    kiv_client_free(nullptr);
    EXPECT_TRUE(err.lines().empty());
    const kiv_stats_t after = kivtest::process_stats();
    EXPECT_EQ(memcmp(&stats, &after, sizeof after), 0);
    EXPECT_EQ(kivtest::open_fds(), before.fds);
    EXPECT_EQ(kivtest::threads(), before.threads);
}

} // namespace

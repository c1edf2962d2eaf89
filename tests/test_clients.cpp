// SPDX-License-Identifier: MIT
// Several clients in one process: what is done to or by one client never shows on another, a
// broker that dies and comes back behind one client leaves the other's traffic flowing, every
// handle call on a null handle gives its empty answer, and the process-wide counters sum every
// client's. Each test makes clients of its own and leaves the default client alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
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
using kivtest::readable;
using kivtest::ring_counts;
using kivtest::sleepers_on;
using kivtest::stats_of;
using kivtest::wait_for;

// The counters that a client's own traffic moves, with the keep-alive taken out: a PING and its
// PONG, each a bare header, come every five seconds whatever a test does.
struct Traffic {
    const char *name;
    uint64_t value;
    bool operator==(const Traffic &o) const { return value == o.value; }
};
std::vector<Traffic> traffic(const kiv_stats_t &s) {
    return {{"frames_received", s.frames_received - s.pongs_received},
            {"bytes_received", s.bytes_received - KIV_FRAME_MIN * s.pongs_received},
            {"frames_sent", s.frames_sent - s.pings_sent},
            {"bytes_sent", s.bytes_sent - KIV_FRAME_MIN * s.pings_sent},
            {"messages_filed", s.messages_filed},
            {"messages_fetched", s.messages_fetched},
            {"messages_evicted", s.messages_evicted},
            {"messages_dropped", s.messages_dropped},
            {"marks_stored", s.marks_stored},
            {"links_established", s.links_established},
            {"links_lost", s.links_lost},
            {"connect_attempts", s.connect_attempts},
            {"connect_failures", s.connect_failures},
            {"broker_errors_left_out", s.broker_errors_left_out}};
}

// A reading of c's traffic in which no counter moved between two looks, so that a PING counted
// in frames_sent but not yet in pings_sent cannot show as traffic.
std::vector<Traffic> settled_traffic(kiv_client_t *c) {
    std::vector<Traffic> a = traffic(stats_of(c));
    for (int i = 0; i < 100; i++) {
        std::vector<Traffic> b = traffic(stats_of(c));
        if (a == b) break;
        a = b;
    }
    return a;
}

size_t frames_but_pings(const BrokerPeer &peer) {
    size_t n = 0;
    for (const kivtest::Frame &f : peer.frames())
        if (f.type != KIV_T_PING && f.type != KIV_T_PONG) n++;
    return n;
}

// A fetch of kiv_client_fetch_bytes on a thread of its own, with a long deadline.
struct WaitingFetch {
    std::atomic<bool> done{false};
    kiv_status_t status = KIV_NO_DATA;
    void *data = nullptr;
    size_t len = 0;
    std::thread thread;

    WaitingFetch(kiv_client_t *c, const char *queue, const char *method) {
        thread = std::thread([this, c, queue, method] {
            status = kiv_client_fetch_bytes(c, queue, method, 60 * 1000 * 1000, &data, &len);
            done = true;
        });
    }
    ~WaitingFetch() {
        if (thread.joinable()) thread.join();
        kiv_bytes_free(data);
    }
    std::string payload() const {
        return data != nullptr ? std::string(static_cast<const char *>(data), len) : std::string();
    }
};

// One client with its peer and its readiness descriptor.
struct Side {
    std::unique_ptr<BrokerPeer> peer = std::make_unique<BrokerPeer>();
    ClientPtr client = kivtest::new_client();
    int event_fd = -1;
};

// Each operation on A waits for its effect on A and says whether it showed. A's descriptor wakes
// for it but where wakes_a is clear: for what only goes out to A's broker, and for the free,
// after which A's descriptor no longer exists.
struct IsolationCase {
    const char *name;
    bool (*op)(Side &a);
    bool wakes_a = true;
};

bool a_has_no_link(Side &a) {
    return wait_for([&] { return kiv_client_is_connected(a.client.get()) == 0; }, 10s);
}

const IsolationCase kIsolationCases[] = {
    {"a publication on q filed for A",
     [](Side &a) {
         a.peer->send_frame(KIV_T_PUB, "q", "for A");
         return wait_for([&] { return ring_counts(a.client.get(), "q").held == 1; }, 10s);
     }},
    {"a reply q:m for A",
     [](Side &a) {
         a.peer->send_frame(KIV_T_RES, "q", "reply for A", "m");
         return wait_for([&] { return ring_counts(a.client.get(), "q", "m").held == 1; }, 10s);
     }},
    {"a not-routable mark for q on A",
     [](Side &a) {
         kivtest::send_not_routable(*a.peer, "q");
         return wait_for([&] { return stats_of(a.client.get()).marks_stored == 1; }, 10s);
     }},
    {"A unsubscribes q",
     [](Side &a) {
         return kiv_client_unsubscribe(a.client.get(), "q") == KIV_OK &&
                ring_counts(a.client.get(), "q").held == UINT64_MAX;
     }},
    {"A unregisters q:m",
     [](Side &a) {
         return kiv_client_unregister_method_ring(a.client.get(), "q", "m") == KIV_OK &&
                ring_counts(a.client.get(), "q", "m").held == UINT64_MAX;
     }},
    {"A publishes on q",
     [](Side &a) {
         return kiv_client_send_message(a.client.get(), "q", "q", "from A", 6, nullptr) ==
                    KIV_OK &&
                a.peer->wait_for_frames(KIV_T_REQ, 1, 10s);
     },
     false},
    {"A publishes a batch on q",
     [](Side &a) {
         const kiv_message_t two[2] = {{"q", nullptr, "1", 1, nullptr},
                                       {"q", nullptr, "2", 1, nullptr}};
         size_t sent = 0;
         return kiv_client_send_messages(a.client.get(), two, 2, &sent) == KIV_OK && sent == 2 &&
                a.peer->wait_for_frames(KIV_T_REQ, 2, 10s);
     },
     false},
    {"A subscribes r",
     [](Side &a) {
         return kiv_client_subscribe(a.client.get(), "r") == KIV_OK &&
                a.peer->wait_for_frames(KIV_T_SUB, 2, 10s);
     },
     false},
    {"A sets its fetch spin",
     [](Side &a) {
         return kiv_client_set_fetch_spin(a.client.get(), 500) == KIV_OK &&
                a.client->store.fetch_spin_us.load() == 500;
     },
     false},
    {"A disconnects",
     [](Side &a) {
         kiv_client_disconnect(a.client.get());
         return kiv_client_is_connected(a.client.get()) == 0;
     }},
    {"A stops its consumer",
     [](Side &a) {
         return kiv_client_stop_consumer(a.client.get()) == KIV_OK && a_has_no_link(a);
     }},
    {"A is freed",
     [](Side &a) {
         kiv_client_free(a.client.release());
         return true;
     },
     false},
    {"A's broker closes the link",
     [](Side &a) {
         a.peer->close_client();
         return a_has_no_link(a);
     }},
    {"A's broker floods 100000 publications",
     [](Side &a) {
         constexpr uint64_t kFlood = 100000;
         const std::vector<uint8_t> one = kivtest::encode(KIV_T_PUB, "q", "flood");
         std::vector<uint8_t> bytes;
         bytes.reserve(one.size() * kFlood);
         for (uint64_t i = 0; i < kFlood; i++) bytes.insert(bytes.end(), one.begin(), one.end());
         const kiv_stats_t before = stats_of(a.client.get());
         a.peer->send_raw(bytes);
         return wait_for(
                    [&] {
                        kiv_stats_t s = stats_of(a.client.get());
                        return s.messages_filed + s.messages_dropped >=
                               before.messages_filed + before.messages_dropped + kFlood;
                    },
                    120s) &&
                ring_counts(a.client.get(), "q").held == KIV_RING_SLOTS;
     }},
};

TEST(ClientIsolation, NothingDoneToOrByOneClientShowsOnAnother) {
    constexpr size_t kCases = sizeof kIsolationCases / sizeof kIsolationCases[0];
    // The one line expected is A's own link loss when its broker closes the link.
    kivtest::StderrCapture err;
    // One A per case, all linked at once with B, so that the table costs one link-up.
    std::vector<Side> as(kCases);
    Side b;
    b.event_fd = kiv_client_event_fd(b.client.get());
    ASSERT_GE(b.event_fd, 0);
    ASSERT_TRUE(kivtest::start_link(b.client.get(), *b.peer));
    for (Side &a : as) {
        a.event_fd = kiv_client_event_fd(a.client.get());
        ASSERT_GE(a.event_fd, 0);
        ASSERT_NE(a.event_fd, b.event_fd);
        ASSERT_TRUE(kivtest::start_link(a.client.get(), *a.peer));
    }
    auto prepare = [](Side &s) {
        ASSERT_TRUE(kivtest::wait_linked(s.client.get(), 20s));
        ASSERT_EQ(kiv_client_subscribe(s.client.get(), "q"), KIV_OK);
        ASSERT_EQ(kiv_client_register_method_ring(s.client.get(), "q", "m"), KIV_OK);
        ASSERT_TRUE(s.peer->wait_for_frames(KIV_T_SUB, 1, 10s));
    };
    prepare(b);
    for (Side &a : as) prepare(a);
    if (HasFatalFailure()) return;

    for (size_t i = 0; i < kCases; i++) {
        const IsolationCase &tc = kIsolationCases[i];
        Side &a = as[i];
        SCOPED_TRACE(tc.name);

        const std::vector<Traffic> b_traffic = settled_traffic(b.client.get());
        const kiv_stats_t b_before = stats_of(b.client.get());
        const std::string b_status = kiv_client_status_str(b.client.get());
        const size_t b_peer_frames = frames_but_pings(*b.peer);
        ASSERT_EQ(b_status, "connected (host up)");
        {
            WaitingFetch on_q(b.client.get(), "q", nullptr);
            WaitingFetch on_qm(b.client.get(), "q", "m");
            ASSERT_TRUE(wait_for(
                [&] {
                    return sleepers_on(b.client.get(), "q") == 1 &&
                           sleepers_on(b.client.get(), "q", "m") == 1;
                },
                10s));
            kivtest::clear_event(b.event_fd);
            kivtest::clear_event(a.event_fd);

            EXPECT_TRUE(tc.op(a)) << "the operation did not take effect on A";
            // A's own descriptor shows the change once A's consumer is past it; B's is looked at
            // only then.
            if (tc.wakes_a) {
                EXPECT_TRUE(wait_for([&] { return readable(a.event_fd); }, 10s));
            }

            EXPECT_EQ(ring_counts(b.client.get(), "q").held, 0u);
            EXPECT_EQ(ring_counts(b.client.get(), "q").evicted, 0u);
            EXPECT_EQ(ring_counts(b.client.get(), "q", "m").held, 0u);
            EXPECT_EQ(ring_counts(b.client.get(), "q", "m").evicted, 0u);
            EXPECT_FALSE(on_q.done.load()) << "B's fetch on q ended";
            EXPECT_FALSE(on_qm.done.load()) << "B's fetch on q:m ended";
            EXPECT_EQ(sleepers_on(b.client.get(), "q"), 1);
            EXPECT_EQ(sleepers_on(b.client.get(), "q", "m"), 1);
            EXPECT_EQ(kiv_client_is_connected(b.client.get()), 1);
            const std::vector<Traffic> now = settled_traffic(b.client.get());
            for (size_t k = 0; k < now.size(); k++)
                EXPECT_EQ(now[k].value, b_traffic[k].value) << "B's " << now[k].name;
            EXPECT_FALSE(readable(b.event_fd)) << "B's descriptor woke";
            EXPECT_EQ(kivtest::link_error_of(b.client.get()), "");
            EXPECT_EQ(kiv_client_status_str(b.client.get()), b_status);
            EXPECT_EQ(frames_but_pings(*b.peer), b_peer_frames) << "B's broker heard of it";
            EXPECT_EQ(b.client->store.fetch_spin_us.load(), 0) << "B's fetch spin changed";
            EXPECT_EQ(kiv_default_client()->store.fetch_spin_us.load(), 0)
                << "the default client's fetch spin changed";

            // B's fetches end with B's own messages, and B's descriptor wakes for them.
            b.peer->send_frame(KIV_T_PUB, "q", "B's own");
            b.peer->send_frame(KIV_T_RES, "q", "B's own reply", "m");
            on_q.thread.join();
            on_qm.thread.join();
            EXPECT_EQ(on_q.status, KIV_OK);
            EXPECT_EQ(on_q.payload(), "B's own");
            EXPECT_EQ(on_qm.status, KIV_OK);
            EXPECT_EQ(on_qm.payload(), "B's own reply");
            EXPECT_TRUE(wait_for([&] { return readable(b.event_fd); }, 10s));
        }
        const kiv_stats_t after = stats_of(b.client.get());
        EXPECT_EQ(after.messages_filed, b_before.messages_filed + 2);
        EXPECT_EQ(after.messages_fetched, b_before.messages_fetched + 2);
        if (HasFatalFailure()) return;
    }
    std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR: Link lost", 0), 0u) << lines[0];
}

// Publishes and fetches on one client from threads of their own, counting what worked.
struct Flow {
    kiv_client_t *client;
    std::string payload;
    std::atomic<uint64_t> published{0}, publish_failures{0};
    std::atomic<uint64_t> fetched{0}, fetch_failures{0};
    std::atomic<int64_t> longest_gap_ms{0};         // between two messages fetched
    std::atomic<int64_t> longest_publish_gap_ms{0}; // between two publications that went out
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;

    Flow(kiv_client_t *c, std::string p) : client(c), payload(std::move(p)) {}

    void start(BrokerPeer &peer) {
        threads.emplace_back([this] {
            Clock::time_point last = Clock::now();
            while (!stop) {
                if (kiv_client_send_message(client, "work", nullptr, payload.data(),
                                            payload.size(), nullptr) == KIV_OK) {
                    int64_t gap = kivtest::ms_since(last);
                    if (gap > longest_publish_gap_ms) longest_publish_gap_ms = gap;
                    last = Clock::now();
                    published++;
                } else {
                    publish_failures++;
                }
                std::this_thread::sleep_for(3ms); // a steady stream, not a flood
            }
        });
        threads.emplace_back([this] {
            Clock::time_point last = Clock::now();
            while (!stop) {
                void *data = nullptr;
                size_t len = 0;
                kiv_status_t st = kiv_client_fetch_bytes(client, "q", nullptr, 100 * 1000, &data, &len);
                if (st == KIV_OK) {
                    int64_t gap = kivtest::ms_since(last);
                    if (gap > longest_gap_ms) longest_gap_ms = gap;
                    last = Clock::now();
                    fetched++;
                    kiv_bytes_free(data);
                } else if (st != KIV_NO_DATA) {
                    fetch_failures++;
                }
            }
        });
        // The broker's side: a publication on q every few milliseconds while a link is up.
        threads.emplace_back([this, &peer] {
            while (!stop) {
                peer.send_frame(KIV_T_PUB, "q", "tick");
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    void end() {
        stop = true;
        for (std::thread &t : threads) t.join();
        threads.clear();
    }
    ~Flow() {
        if (!threads.empty()) end();
    }
};

// Links a to pa and b to pb side by side, and subscribes both to "q".
void link_both_to_q(kiv_client_t *a, const BrokerPeer &pa, kiv_client_t *b, const BrokerPeer &pb) {
    ASSERT_TRUE(kivtest::start_link(a, pa));
    ASSERT_TRUE(kivtest::start_link(b, pb));
    ASSERT_TRUE(kivtest::wait_linked(a, 20s));
    ASSERT_TRUE(kivtest::wait_linked(b, 20s));
    ASSERT_EQ(kiv_client_subscribe(a, "q"), KIV_OK);
    ASSERT_EQ(kiv_client_subscribe(b, "q"), KIV_OK);
}

TEST(ClientIsolation, BrokerRestartBehindOneClientLeavesTheOtherFlowing) {
    // The restarting client's publishes fail while it has no link, each with its line.
    kivtest::StderrCapture err;
    BrokerPeer p1, p2;
    ClientPtr c1 = kivtest::new_client(), c2 = kivtest::new_client();
    ASSERT_NO_FATAL_FAILURE(link_both_to_q(c1.get(), p1, c2.get(), p2));

    Flow f1(c1.get(), "from 1"), f2(c2.get(), "from 2");
    f1.start(p1);
    f2.start(p2);
    ASSERT_TRUE(wait_for([&] { return f1.fetched >= 20 && f2.fetched >= 20; }, 20s));

    // The broker behind c1 dies: its link closes and connects are refused.
    p1.stop_listening();
    p1.close_client();
    ASSERT_TRUE(wait_for([&] { return kiv_client_is_connected(c1.get()) == 0; }, 10s));
    ASSERT_TRUE(wait_for([&] { return stats_of(c1.get()).connect_failures >= 1; }, 20s));
    // It comes back hung at first: c1's next attempt sits out the whole wait for the answer to
    // HELLO, and c2 must not notice.
    p1.answer_hello_silently();
    ASSERT_TRUE(p1.resume_listening());
    ASSERT_TRUE(wait_for([&] { return p1.frames_of(KIV_T_HELLO).size() >= 2; }, 20s));
    const uint64_t c2_fetched = f2.fetched, c2_published = f2.published;
    EXPECT_TRUE(wait_for([&] { return f2.fetched >= c2_fetched + 100 && f2.published >= c2_published + 100; },
                         20s))
        << "c2 stalled while c1 waited for its broker";
    EXPECT_EQ(kiv_client_is_connected(c1.get()), 0);
    // Then well again; c1's backoff finds it.
    p1.answer_hello_with_suback();
    ASSERT_TRUE(wait_for([&] { return kiv_client_is_connected(c1.get()) == 1; }, 30s));
    const uint64_t c1_fetched = f1.fetched, c1_published = f1.published;
    EXPECT_TRUE(wait_for([&] { return f1.fetched >= c1_fetched + 20 && f1.published > c1_published; },
                         20s))
        << "c1 did not resume";
    f1.end();
    f2.end();

    EXPECT_EQ(f2.publish_failures.load(), 0u);
    EXPECT_EQ(f2.fetch_failures.load(), 0u);
    EXPECT_EQ(f1.fetch_failures.load(), 0u); // c1's ring outlives its link
    // A steady stream every 2 ms: a long pause means c2 waited for something of c1's.
    EXPECT_LT(f2.longest_gap_ms.load(), 1000 + 2 * kLateMs);
    EXPECT_LT(f2.longest_publish_gap_ms.load(), 1000 + 2 * kLateMs);
    const kiv_stats_t s1 = stats_of(c1.get()), s2 = stats_of(c2.get());
    EXPECT_EQ(s2.links_established, 1u);
    EXPECT_EQ(s2.links_lost, 0u);
    EXPECT_EQ(s2.connect_failures, 0u);
    EXPECT_EQ(s1.links_established, 2u);
    EXPECT_EQ(s1.links_lost, 1u);
    EXPECT_EQ(p2.connections(), 1);
    EXPECT_GE(p1.connections(), 3); // the first link, the hung one, the one that came back
    // Every publication of c2 reached its own broker, and only c2's did.
    EXPECT_TRUE(p2.wait_until(
        [&](const std::vector<kivtest::Frame> &fs) {
            size_t n = 0;
            for (const kivtest::Frame &f : fs) n += f.type == KIV_T_REQ;
            return n == f2.published;
        },
        10s));
    for (const kivtest::Frame &f : p2.frames_of(KIV_T_REQ)) ASSERT_EQ(f.payload, "from 2");
    for (const kivtest::Frame &f : p1.frames_of(KIV_T_REQ)) ASSERT_EQ(f.payload, "from 1");
    int lost = 0;
    for (const std::string &line : err.lines()) {
        EXPECT_EQ(line.rfind("ERROR: ", 0), 0u) << line;
        lost += line.rfind("ERROR: Link lost", 0) == 0;
    }
    EXPECT_EQ(lost, 1);
}

// A null handle, call by call: the calls that return a status refuse it with one line, the others
// give their empty answer in silence; none of them acts on the default client or any other.
TEST(NullHandle, EveryCallGivesItsEmptyAnswerAndTouchesNoClient) {
    BrokerPeer peer;
    const std::string url = peer.url();
    const char *u = url.c_str();
    kiv_stats_t stats{};
    void *data = reinterpret_cast<void *>(1);
    size_t len = 7;
    uint64_t held = 7, evicted = 7;
    char buf[16] = "stale";
    int status = -7;
    struct Case {
        const char *name;
        std::function<bool()> empty_answer;
        size_t lines;
    };
    const Case cases[] = {
        {"connect", [&] { return kiv_client_connect(nullptr, u) == KIV_INVALID_ARGUMENT; }, 1},
        {"connect_timeout",
         [&] { return kiv_client_connect_timeout(nullptr, u, 0) == KIV_INVALID_ARGUMENT; }, 1},
        {"start_consumer", [] { return kiv_client_start_consumer(nullptr) == KIV_INVALID_ARGUMENT; }, 1},
        {"stop_consumer", [] { return kiv_client_stop_consumer(nullptr) == KIV_INVALID_ARGUMENT; }, 1},
        {"set_max_reconnect_duration",
         [] { return kiv_client_set_max_reconnect_duration(nullptr, 5) == KIV_INVALID_ARGUMENT; }, 1},
        {"send_message",
         [] { return kiv_client_send_message(nullptr, "t", "r", "x", 1, nullptr) == KIV_INVALID_ARGUMENT; },
         1},
        {"send_messages",
         [&] {
             kiv_message_t m = {"t", nullptr, "x", 1, nullptr};
             size_t sent = 7;
             return kiv_client_send_messages(nullptr, &m, 1, &sent) == KIV_INVALID_ARGUMENT &&
                    sent == 0;
         },
         1},
        {"set_fetch_spin",
         [] { return kiv_client_set_fetch_spin(nullptr, 10) == KIV_INVALID_ARGUMENT; }, 1},
        {"subscribe", [] { return kiv_client_subscribe(nullptr, "q") == KIV_INVALID_ARGUMENT; }, 1},
        {"unsubscribe", [] { return kiv_client_unsubscribe(nullptr, "q") == KIV_INVALID_ARGUMENT; }, 1},
        {"register_method_ring",
         [] { return kiv_client_register_method_ring(nullptr, "q", "m") == KIV_INVALID_ARGUMENT; }, 1},
        {"unregister_method_ring",
         [] { return kiv_client_unregister_method_ring(nullptr, "q", "m") == KIV_INVALID_ARGUMENT; }, 1},
        {"fetch_bytes",
         [&] {
             return kiv_client_fetch_bytes(nullptr, "q", nullptr, 0, &data, &len) ==
                        KIV_INVALID_ARGUMENT &&
                    data == nullptr && len == 0;
         },
         1},
        {"get_stats",
         [&] { return kiv_client_get_stats(nullptr, &stats, sizeof stats) == KIV_INVALID_ARGUMENT; }, 1},
        {"ring_stats",
         [&] {
             return kiv_client_ring_stats(nullptr, "q", nullptr, &held, &evicted) ==
                        KIV_INVALID_ARGUMENT &&
                    held == 0 && evicted == 0;
         },
         1},
        {"is_connected", [] { return kiv_client_is_connected(nullptr) == 0; }, 0},
        {"is_host_connected", [] { return kiv_client_is_host_connected(nullptr) == 0; }, 0},
        {"status_str", [] { return std::string(kiv_client_status_str(nullptr)) == "unknown"; }, 0},
        {"event_fd", [] { return kiv_client_event_fd(nullptr) == -1; }, 0},
        // A call that answers no status leaves the caller's status word alone.
        {"fetch_string",
         [&] {
             return kiv_client_fetch_string(nullptr, "q", nullptr, 0, &status) ==
                        standin::nothing() &&
                    status == -7;
         },
         0},
        {"fetch_vector",
         [] {
             return reinterpret_cast<kiv_jl_value_t *>(kiv_client_fetch_vector(nullptr, "q", nullptr, 0)) ==
                    standin::nothing();
         },
         0},
        {"link_error",
         [&] { return kiv_client_link_error(nullptr, buf, sizeof buf) == 0 && buf[0] == '\0'; }, 0},
        {"link_error without a buffer", [] { return kiv_client_link_error(nullptr, nullptr, 0) == 0; }, 0},
        {"disconnect",
         [] {
             kiv_client_disconnect(nullptr);
             return true;
         },
         0},
    };
    const size_t values_before = standin::values_made();
    const kiv_stats_t process_before = kivtest::process_stats();
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        kivtest::StderrCapture err;
        EXPECT_TRUE(tc.empty_answer());
        std::vector<std::string> lines = err.lines();
        EXPECT_EQ(lines.size(), tc.lines);
        for (const std::string &line : lines) EXPECT_EQ(line.rfind("ERROR: ", 0), 0u) << line;
    }
    // Nothing reached the default client (no ring, no target, no link) nor the runtime.
    kiv_client_t *d = kiv_default_client();
    EXPECT_EQ(kiv_client_ring_stats(d, "q", nullptr, nullptr, nullptr), KIV_LIB_ERROR);
    EXPECT_EQ(kiv_client_ring_stats(d, "q", "m", nullptr, nullptr), KIV_LIB_ERROR);
    EXPECT_EQ(d->link.has_target.load(), 0);
    EXPECT_EQ(d->link.consumer_running.load(), 0);
    EXPECT_EQ(d->topics.count, 0);
    EXPECT_EQ(standin::values_made(), values_before);
    const kiv_stats_t process_after = kivtest::process_stats();
    EXPECT_EQ(memcmp(&process_before, &process_after, sizeof process_after), 0);
    EXPECT_EQ(peer.connections(), 0);
}

// A reading of the process's counters with those of the given clients, taken when nothing moved
// between two looks (a keep-alive may land between the reads otherwise).
struct Reading {
    kiv_stats_t total{};
    std::vector<kiv_stats_t> each;
};
Reading settled_reading(const std::vector<kiv_client_t *> &clients) {
    auto read = [&] {
        Reading r;
        r.total = kivtest::process_stats();
        for (kiv_client_t *c : clients) r.each.push_back(stats_of(c));
        return r;
    };
    auto same = [](const Reading &a, const Reading &b) {
        if (memcmp(&a.total, &b.total, sizeof a.total) != 0) return false;
        for (size_t i = 0; i < a.each.size(); i++)
            if (memcmp(&a.each[i], &b.each[i], sizeof a.each[i]) != 0) return false;
        return true;
    };
    Reading a = read();
    for (int i = 0; i < 100; i++) {
        Reading b = read();
        if (same(a, b)) break;
        a = b;
    }
    return a;
}

const uint64_t *fields(const kiv_stats_t &s) { return reinterpret_cast<const uint64_t *>(&s); }
constexpr size_t kFields = sizeof(kiv_stats_t) / sizeof(uint64_t);

TEST(ClientStats, ProcessSumCountsEveryClientFreedOnesIncluded) {
    const kiv_stats_t base = settled_reading({}).total;
    BrokerPeer pa, pb;
    ClientPtr a = kivtest::new_client(), b = kivtest::new_client();
    ASSERT_NO_FATAL_FAILURE(link_both_to_q(a.get(), pa, b.get(), pb));
    for (int i = 0; i < 3; i++) pa.send_frame(KIV_T_PUB, "q", "a");
    for (int i = 0; i < 5; i++) pb.send_frame(KIV_T_PUB, "q", "bb");
    ASSERT_TRUE(wait_for([&] { return stats_of(a.get()).messages_filed == 3; }, 10s));
    ASSERT_TRUE(wait_for([&] { return stats_of(b.get()).messages_filed == 5; }, 10s));
    for (int i = 0; i < 2; i++) {
        void *data = nullptr;
        size_t len = 0;
        ASSERT_EQ(kiv_client_fetch_bytes(a.get(), "q", nullptr, 0, &data, &len), KIV_OK);
        kiv_bytes_free(data);
    }

    Reading r = settled_reading({a.get(), b.get()});
    EXPECT_EQ(r.each[0].messages_filed, 3u);
    EXPECT_EQ(r.each[0].messages_fetched, 2u);
    EXPECT_EQ(r.each[0].links_established, 1u);
    EXPECT_EQ(r.each[1].messages_filed, 5u);
    EXPECT_EQ(r.each[1].messages_fetched, 0u);
    EXPECT_EQ(r.each[1].links_established, 1u);
    for (size_t k = 0; k < kFields; k++)
        EXPECT_EQ(fields(r.total)[k] - fields(base)[k], fields(r.each[0])[k] + fields(r.each[1])[k])
            << "field " << k;

    // Stopped first, so that no keep-alive moves a's counters between the reading and the free.
    ASSERT_EQ(kiv_client_stop_consumer(a.get()), KIV_OK);
    const kiv_stats_t a_last = stats_of(a.get());
    kiv_client_free(a.release());
    r = settled_reading({b.get()});
    for (size_t k = 0; k < kFields; k++)
        EXPECT_EQ(fields(r.total)[k] - fields(base)[k], fields(a_last)[k] + fields(r.each[0])[k])
            << "field " << k;
    EXPECT_EQ(r.total.messages_filed - base.messages_filed, 8u);
    EXPECT_EQ(r.total.messages_fetched - base.messages_fetched, 2u);
}

} // namespace

// SPDX-License-Identifier: MIT
// The ring registry and the routing of received replies and publications into rings.
// Messages a test leaves in rings are released by destroy_all_rings in TearDown; the leak
// checker of the ASan build shows any the registry forgets.
#include <gtest/gtest.h>

#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

namespace {
using kivtest::has_mark;
using kivtest::marks;
using kivtest::registry_keys;
using kivtest::registry_value;
using kivtest::ring_of;
using kivtest::route;
using kivtest::store_mark;
using kivtest::take_all;

uint64_t count_of(const std::string &queue, const std::string &method = "") {
    msg_ring_t *ring = ring_of(queue, method);
    return ring != nullptr ? ring->count : 0;
}

struct RegistryTest : ::testing::Test {
    void TearDown() override { destroy_all_rings(); }
};

} // namespace

// ---- Entries ----------------------------------------------------------------------------------

// Queue rings and method rings mixed, far past the first table: every ring stays found as the
// table grows, and the table stays at most half full.
TEST_F(RegistryTest, EveryRingIsFoundWhileTheTableGrows) {
    std::vector<msg_ring_t *> rings;
    for (int i = 0; i < 10000; i++) {
        std::string q = "q" + std::to_string(i / 2);
        rings.push_back(i % 2 ? get_or_create_ring(q.c_str(), "m") : get_or_create_ring(q.c_str()));
        ASSERT_NE(rings.back(), nullptr);
        if (i == 31) { EXPECT_EQ(g_registry_cap, 64u); }
        if (i == 32) { EXPECT_EQ(g_registry_cap, 128u) << "at most half full"; }
    }
    EXPECT_EQ(g_registry_count, 10000u);
    EXPECT_LE(g_registry_count * 2, g_registry_cap);
    for (int i = 0; i < 10000; i++) {
        std::string q = "q" + std::to_string(i / 2);
        EXPECT_EQ(ring_of(q, i % 2 ? "m" : ""), rings[i]) << q << " " << i % 2;
    }
    EXPECT_EQ(registry_value("q5000"), nullptr);
    EXPECT_EQ(registry_value("q1", "n"), nullptr);
}

// Removal moves later slots of a probe run back: with many keys, removing every third leaves all
// others found, the removed ones gone, and their keys free for new rings.
TEST_F(RegistryTest, RemovingFromTheMiddleKeepsEveryOtherRingFound) {
    const int n = 3000;
    std::vector<msg_ring_t *> rings;
    for (int i = 0; i < n; i++) rings.push_back(get_or_create_ring(("k" + std::to_string(i)).c_str()));
    uint64_t cap = g_registry_cap;
    for (int i = 0; i < n; i += 3) drop_ring(("k" + std::to_string(i)).c_str());
    EXPECT_EQ(g_registry_count, static_cast<uint64_t>(n - (n + 2) / 3));
    EXPECT_EQ(g_registry_cap, cap) << "an eighth full or more: the table keeps its size";
    for (int i = 0; i < n; i++) {
        msg_ring_t *r = ring_of("k" + std::to_string(i));
        EXPECT_EQ(r, i % 3 == 0 ? nullptr : rings[i]) << "k" << i;
    }
    for (int i = 0; i < n; i += 3) ASSERT_NE(get_or_create_ring(("k" + std::to_string(i)).c_str()), nullptr);
    EXPECT_EQ(g_registry_count, static_cast<uint64_t>(n));
    for (int i = 1; i < n; i += 3) EXPECT_EQ(ring_of("k" + std::to_string(i)), rings[i]);
}

TEST_F(RegistryTest, RemovingTheMiddleOfThreeKeepsTheOthers) {
    msg_ring_t *a = get_or_create_ring("a");
    get_or_create_ring("b");
    msg_ring_t *c = get_or_create_ring("c");
    drop_ring("b");
    EXPECT_EQ(registry_keys(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(ring_of("a"), a);
    EXPECT_EQ(ring_of("c"), c);
    EXPECT_EQ(registry_value("b"), nullptr);
}

TEST_F(RegistryTest, KeysAreComparedWholeNotByPrefix) {
    get_or_create_ring("Queue");
    EXPECT_EQ(registry_value("Que"), nullptr);
    EXPECT_EQ(registry_value("Queue2"), nullptr);
    EXPECT_EQ(registry_value("Queue", "x"), nullptr);
    EXPECT_NE(get_or_create_ring("Queue2"), ring_of("Queue"));
    EXPECT_EQ(g_registry_count, 2u);
}

TEST_F(RegistryTest, DestroyAllRingsEmptiesTheRegistryAndGivesTheTablesBack) {
    for (int i = 0; i < 70; i++) get_or_create_ring(("k" + std::to_string(i)).c_str());
    route("k3", "", "m1");
    route("k3", "", "m2");
    store_mark("k5");
    destroy_all_rings(); // the messages of k3 and the mark go with it
    EXPECT_EQ(g_registry_count, 0u);
    EXPECT_EQ(g_registry_cap, 0u);
    EXPECT_EQ(g_registry, nullptr);
    EXPECT_EQ(registry_value("k3"), nullptr);
    EXPECT_TRUE(marks().empty());
    EXPECT_EQ(g_mark_count.load(), 0u);

    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    EXPECT_EQ(g_registry_cap, REGISTRY_MIN_SLOTS);
    EXPECT_EQ(registry_keys(), (std::vector<std::string>{"Q:M"}));
    route("Q", "M", "after");
    EXPECT_EQ(take_all("Q", "M"), (std::vector<std::string>{"after"}));
    store_mark("k5");
    EXPECT_EQ(marks(), (std::vector<std::string>{"k5"})) << "marks work again after the teardown";
}

// Removals that leave the table less than an eighth full shrink it, never below its first size,
// and every ring left is still found; a count that moves around one size does not rebuild it
// each time.
TEST_F(RegistryTest, TableShrinksAsRingsAreRemovedAndKeepsEveryRingFound) {
    const int n = 20000;
    for (int i = 0; i < n; i++) ASSERT_NE(get_or_create_ring("q", ("m" + std::to_string(i)).c_str()), nullptr);
    uint64_t full = g_registry_cap;
    EXPECT_EQ(full, 65536u);
    for (int i = 0; i < n - 100; i++) drop_ring("q", ("m" + std::to_string(i)).c_str());
    EXPECT_EQ(g_registry_count, 100u);
    EXPECT_GE(g_registry_count * 8, g_registry_cap) << "rebuilt to an eighth full or more";
    EXPECT_LE(g_registry_count * 4, g_registry_cap) << "and no fuller than a quarter";
    for (int i = n - 100; i < n; i++) EXPECT_NE(ring_of("q", "m" + std::to_string(i)), nullptr) << i;
    for (int i = n - 100; i < n; i++) drop_ring("q", ("m" + std::to_string(i)).c_str());
    EXPECT_EQ(g_registry_count, 0u);
    EXPECT_EQ(g_registry_cap, REGISTRY_MIN_SLOTS);
    // Just past a shrink, one ring out and in again, many times: the table stays as it is.
    for (int i = 0; i < 300; i++) get_or_create_ring(("k" + std::to_string(i)).c_str());
    EXPECT_EQ(g_registry_cap, 1024u);
    for (int i = 127; i < 300; i++) drop_ring(("k" + std::to_string(i)).c_str());
    uint64_t cap = g_registry_cap;
    EXPECT_LT(cap, 1024u);
    for (int i = 0; i < 100; i++) {
        drop_ring("k0");
        get_or_create_ring("k0");
    }
    EXPECT_EQ(g_registry_cap, cap);
}

TEST_F(RegistryTest, DroppingARingWithFiveMessagesReleasesThem) {
    get_or_create_ring("Q");
    for (int i = 0; i < 5; i++) route("Q", "", "m" + std::to_string(i));
    EXPECT_EQ(count_of("Q"), 5u);
    drop_ring("Q"); // the leak checker shows any of the five left behind
    EXPECT_EQ(registry_value("Q"), nullptr);
    EXPECT_EQ(g_registry_count, 0u);
    // A new ring under the same key starts empty.
    get_or_create_ring("Q");
    EXPECT_EQ(count_of("Q"), 0u);
}

TEST_F(RegistryTest, RingsMadeThroughTheRegistryHave1024Slots) {
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    get_or_create_ring("Q");
    EXPECT_EQ(ring_of("Q", "M")->size, 1024u);
    EXPECT_EQ(ring_of("Q")->size, 1024u);
}

TEST_F(RegistryTest, FailedAllocationAddsNoEntry) {
    static std::atomic<int> fail{0};
    g_alloc_fail_hook = [](size_t) { return fail.load(); };
    fail = 1;
    EXPECT_EQ(kiv_register_method_ring("Q", "M"), KIV_LIB_ERROR);
    fail = 0;
    g_alloc_fail_hook = nullptr;
    EXPECT_EQ(g_registry_count, 0u);
    EXPECT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    EXPECT_EQ(g_registry_count, 1u);
}

// The table's cost must not depend on how the rings share queues: many method rings of one
// queue are registered, fetched (timeout 0, each empty) and unregistered about as fast as as many
// rings of as many queues. A hash that leaves the method out puts all of the first kind in one
// probe run, which makes each of those calls walk the whole run.
TEST_F(RegistryTest, MethodRingsOfOneQueueCostAboutWhatRingsOfManyQueuesCost) {
    constexpr int kRings = 20000;
    std::vector<std::string> methods, queues;
    for (int i = 0; i < kRings; i++) {
        methods.push_back("m" + std::to_string(i));
        queues.push_back("q" + std::to_string(i));
    }
    auto seconds = [&](bool one_queue) {
        auto queue = [&](int i) {
            return one_queue ? "q" : queues[static_cast<size_t>(i)].c_str();
        };
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRings; i++)
            EXPECT_EQ(kiv_register_method_ring(queue(i), methods[static_cast<size_t>(i)].c_str()),
                      KIV_OK);
        for (int i = 0; i < kRings; i++) {
            void *data = nullptr;
            size_t len = 0;
            EXPECT_EQ(kiv_fetch_bytes(queue(i), methods[static_cast<size_t>(i)].c_str(), 0, &data,
                                      &len),
                      KIV_NO_DATA);
        }
        for (int i = 0; i < kRings; i++)
            EXPECT_EQ(kiv_unregister_method_ring(queue(i), methods[static_cast<size_t>(i)].c_str()),
                      KIV_OK);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    seconds(false); // grows the table once, so that neither timed round pays for it alone
    const double many_queues = seconds(false);
    const double one_queue = seconds(true);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(registry_keys().empty());
    // Generous: a loaded machine may stall either round; a shared probe run costs a hundredfold.
    EXPECT_LE(one_queue, 5 * many_queues + 0.5)
        << "one queue: " << one_queue << " s, many queues: " << many_queues << " s";
}

// ---- Names that contain ':' -------------------------------------------------------------------

// Each pair of names below once shared one ring: each now gets its own messages, and dropping
// one leaves the other with its messages.
TEST_F(RegistryTest, NamesWithColonsNeverShareARing) {
    struct Side {
        std::string queue, method; // method empty: the queue's own ring
    };
    struct Pair {
        Side a, b;
    } pairs[] = {
        {{"a:b", ""}, {"a", "b"}},
        {{"x:y", "z"}, {"x", "y:z"}},
        {{"p", ":q"}, {"p:", "q"}},
        {{"::", ""}, {":", ":"}},
    };
    auto make = [](const Side &s) {
        if (s.method.empty()) return kiv_subscribe(s.queue.c_str());
        return kiv_register_method_ring(s.queue.c_str(), s.method.c_str());
    };
    auto drop = [](const Side &s) {
        if (s.method.empty()) return kiv_unsubscribe(s.queue.c_str());
        return kiv_unregister_method_ring(s.queue.c_str(), s.method.c_str());
    };
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.a.queue + "|" + p.a.method + " vs " + p.b.queue + "|" + p.b.method);
        ASSERT_EQ(make(p.a), KIV_OK);
        ASSERT_EQ(make(p.b), KIV_OK);
        ASSERT_NE(ring_of(p.a.queue, p.a.method), ring_of(p.b.queue, p.b.method));
        route(p.a.queue, p.a.method, "for a");
        route(p.b.queue, p.b.method, "for b");
        route(p.b.queue, p.b.method, "for b again");
        EXPECT_EQ(count_of(p.a.queue, p.a.method), 1u);
        EXPECT_EQ(count_of(p.b.queue, p.b.method), 2u);
        EXPECT_EQ(drop(p.a), KIV_OK);
        EXPECT_EQ(registry_value(p.a.queue, p.a.method), nullptr);
        EXPECT_EQ(take_all(p.b.queue, p.b.method), (std::vector<std::string>{"for b", "for b again"}));
        EXPECT_EQ(drop(p.b), KIV_OK);
        EXPECT_EQ(g_registry_count, 0u);
    }
}

// With marks kept apart from rings, no queue name is set aside: names that look like the old
// mark keys are ordinary queues, and a mark touches none of their rings.
TEST_F(RegistryTest, NoQueueNameIsReserved) {
    const char *names[] = {"__basic_return__", "__basic_return__:", "__basic_return__:Q"};
    kivtest::StderrCapture err;
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kiv_register_method_ring(name, "Q"), KIV_OK);
        EXPECT_NE(get_or_create_ring(name), nullptr);
    }
    store_mark("Q");
    for (const char *name : names) {
        EXPECT_NE(ring_of(name, "Q"), nullptr);
        EXPECT_NE(ring_of(name), nullptr);
    }
    EXPECT_EQ(marks(), (std::vector<std::string>{"Q"}));
    EXPECT_EQ(g_registry_count, 6u);
    EXPECT_EQ(err.text(), "");
}

// ---- Marks ------------------------------------------------------------------------------------

TEST_F(RegistryTest, RepeatedNotRoutableErrorsLeaveOneMark) {
    store_mark("Q");
    store_mark("Q");
    EXPECT_EQ(marks(), (std::vector<std::string>{"Q"}));
    EXPECT_EQ(g_mark_count.load(), 1u);
    EXPECT_TRUE(mark_take("Q", 1));
    EXPECT_FALSE(mark_take("Q", 1)) << "consumed once";
    EXPECT_TRUE(marks().empty());
}

TEST_F(RegistryTest, MarksAndRingsNeverMeet) {
    get_or_create_ring("Q");
    route("Q", "", "kept");
    store_mark("Q");
    EXPECT_NE(ring_of("Q"), nullptr);
    drop_ring("Q");
    EXPECT_TRUE(has_mark("Q")) << "dropping the ring leaves the queue's mark";
    EXPECT_EQ(g_registry_count, 0u);
    EXPECT_NE(get_or_create_ring("Q"), nullptr) << "a mark never stands in for a ring";
    EXPECT_TRUE(has_mark("Q"));
}

TEST_F(RegistryTest, The4097thMarkForgetsTheOldest) {
    for (uint32_t i = 0; i <= KIV_MAX_MARKS; i++) store_mark("q" + std::to_string(i));
    std::vector<std::string> held = marks();
    ASSERT_EQ(held.size(), 4096u);
    EXPECT_EQ(g_mark_count.load(), 4096u);
    EXPECT_EQ(held.front(), "q1");
    EXPECT_EQ(held.back(), "q4096");
    EXPECT_FALSE(has_mark("q0"));
    EXPECT_FALSE(mark_take("q0", 2));
    EXPECT_TRUE(mark_take("q1", 2));
    EXPECT_TRUE(mark_take("q4096", 5));
    EXPECT_EQ(g_mark_count.load(), 4094u);
}

// A mark survives 4,095 others; a report again makes it the newest, so it then survives 4,095
// more.
TEST_F(RegistryTest, AMarkSurvives4095OthersAndARepeatRenewsIt) {
    store_mark("A");
    for (int i = 0; i < 4095; i++) store_mark("o" + std::to_string(i));
    EXPECT_TRUE(has_mark("A"));
    store_mark("A"); // renewed: o0 is now the oldest
    store_mark("n0");
    EXPECT_TRUE(has_mark("A"));
    EXPECT_FALSE(has_mark("o0"));
    for (int i = 1; i < 4095; i++) store_mark("n" + std::to_string(i));
    EXPECT_TRUE(has_mark("A")) << "4095 marks stored after the renewal";
    store_mark("last");
    EXPECT_FALSE(has_mark("A"));
    EXPECT_TRUE(mark_take("last", 4));
}

// Consuming marks in the middle of the age chain and of the index keeps every other mark found.
TEST_F(RegistryTest, ConsumingMarksInAnyOrderKeepsTheOthers) {
    for (int i = 0; i < 3000; i++) store_mark("m" + std::to_string(i));
    for (int i = 0; i < 3000; i += 2) {
        std::string q = "m" + std::to_string(i);
        ASSERT_TRUE(mark_take(q.c_str(), q.size())) << q;
    }
    std::vector<std::string> held = marks();
    ASSERT_EQ(held.size(), 1500u);
    for (int i = 1; i < 3000; i += 2) EXPECT_EQ(held[i / 2], "m" + std::to_string(i));
    for (int i = 0; i < 5000; i++) store_mark("x" + std::to_string(i)); // wraps the pool
    held = marks();
    ASSERT_EQ(held.size(), 4096u);
    EXPECT_EQ(held.back(), "x4999");
    EXPECT_EQ(held.front(), "x904");
}

// ---- Method-ring calls ------------------------------------------------------------------------

TEST_F(RegistryTest, RegisteringTwiceKeepsOneRingAndItsMessages) {
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    msg_ring_t *ring = ring_of("Q", "M");
    ASSERT_NE(ring, nullptr);
    route("Q", "M", "kept");
    EXPECT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    EXPECT_EQ(ring_of("Q", "M"), ring);
    EXPECT_EQ(g_registry_count, 1u);
    EXPECT_EQ(take_all("Q", "M"), (std::vector<std::string>{"kept"}));
}

// Routing evicts by the ring's size: a full ring of the registry keeps exactly the newest 1024.
TEST_F(RegistryTest, MethodRingHolds1024AndTheNextReplyEvictsTheOldest) {
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    msg_ring_t *ring = ring_of("Q", "M");
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->size, 1024u);
    for (int i = 0; i < 1025; i++) route("Q", "M", std::to_string(i));
    std::vector<std::string> held = take_all("Q", "M");
    ASSERT_EQ(held.size(), 1024u);
    EXPECT_EQ(held.front(), "1") << "reply 0 is the one evicted";
    EXPECT_EQ(held.back(), "1024");
}

TEST_F(RegistryTest, MissingNamesAreRefused) {
    struct Case {
        const char *queue, *method;
    } cases[] = {{nullptr, "M"}, {"", "M"}, {"Q", nullptr}, {"Q", ""}, {nullptr, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.queue ? c.queue : "(null)") + "/" + (c.method ? c.method : "(null)"));
        {
            kivtest::StderrCapture err;
            EXPECT_EQ(kiv_register_method_ring(c.queue, c.method), KIV_INVALID_ARGUMENT);
            EXPECT_EQ(err.text(), "ERROR: Queue name and method name are required.\n");
        }
        {
            kivtest::StderrCapture err;
            EXPECT_EQ(kiv_unregister_method_ring(c.queue, c.method), KIV_INVALID_ARGUMENT);
            EXPECT_EQ(err.text(), "");
        }
    }
    EXPECT_EQ(g_registry_count, 0u);
}

TEST_F(RegistryTest, UnregisterRemovesTheRingAndIsOkForAnUnknownPair) {
    kivtest::StderrCapture err;
    EXPECT_EQ(kiv_unregister_method_ring("Q", "never"), KIV_OK);
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    ASSERT_EQ(kiv_register_method_ring("Q", "N"), KIV_OK);
    route("Q", "M", "dropped with the ring");
    EXPECT_EQ(kiv_unregister_method_ring("Q", "M"), KIV_OK);
    EXPECT_EQ(registry_keys(), (std::vector<std::string>{"Q:N"}));
    EXPECT_EQ(kiv_unregister_method_ring("Q", "M"), KIV_OK);
    EXPECT_EQ(err.text(), "");
}

// Keys are formed at their full length: a key past any fixed buffer size still names exactly
// one ring.
TEST_F(RegistryTest, LongMethodKeysWorkAtFullLength) {
    const std::string queue(1500, 'q');
    const std::string method(1000, 'm');
    ASSERT_EQ(kiv_register_method_ring(queue.c_str(), method.c_str()), KIV_OK);
    EXPECT_EQ(registry_keys(), (std::vector<std::string>{queue + ":" + method}));
    route(queue, method, "long");
    route(queue, method.substr(0, 548), "the key cut to 2049 bytes"); // no ring: dropped
    EXPECT_EQ(take_all(queue, method), (std::vector<std::string>{"long"}));
    EXPECT_EQ(kiv_unregister_method_ring(queue.c_str(), (method + "y").c_str()), KIV_OK);
    EXPECT_EQ(g_registry_count, 1u) << "a longer name is a different key";
    EXPECT_EQ(kiv_unregister_method_ring(queue.c_str(), method.c_str()), KIV_OK);
    EXPECT_EQ(g_registry_count, 0u);
}

// A reply names its ring with a frame's texts, 16-bit lengths: every name a frame can carry makes
// a ring that its reply reaches, and a longer one, which no reply could reach, is refused with
// one line (quoting no name). Unregistering such a name is refused too, silently as its other
// refusals are.
TEST_F(RegistryTest, NamesUpTo65535BytesMakeRingsAndLongerOnesAreRefused) {
    struct Case {
        size_t qlen, mlen;
        bool accepted;
    } cases[] = {
        {65535, 1, true},     {1, 65535, true},  {65535, 65535, true},
        {65536, 1, false},    {1, 65536, false}, {65536, 65536, false},
        {size_t{1} << 20, size_t{1} << 20, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.qlen) + "/" + std::to_string(c.mlen));
        const std::string queue(c.qlen, 'q'), method(c.mlen, 'm');
        {
            kivtest::StderrCapture err;
            EXPECT_EQ(kiv_register_method_ring(queue.c_str(), method.c_str()),
                      c.accepted ? KIV_OK : KIV_INVALID_ARGUMENT);
            EXPECT_EQ(err.text(), c.accepted
                                      ? ""
                                      : "ERROR: Queue or method name too long (at most 65535 bytes).\n");
        }
        EXPECT_EQ(g_registry_count, c.accepted ? 1u : 0u);
        if (c.accepted) {
            route(queue, method, "reply");
            EXPECT_EQ(take_all(queue, method), (std::vector<std::string>{"reply"}));
        }
        kivtest::StderrCapture err;
        EXPECT_EQ(kiv_unregister_method_ring(queue.c_str(), method.c_str()),
                  c.accepted ? KIV_OK : KIV_INVALID_ARGUMENT);
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(g_registry_count, 0u);
    }
}

// However long the names a fetch is given, its line quotes each part's first 255 bytes.
TEST_F(RegistryTest, NoRingLineQuotesAtMost255BytesOfQueueAndOfMethod) {
    const std::string queue(size_t{1} << 20, 'q'), method(size_t{1} << 20, 'm');
    const std::string q255(255, 'q'), m255(255, 'm');
    struct Case {
        std::string queue, method, line;
    } cases[] = {
        {queue, method, q255 + ":" + m255},
        {queue, "", q255},
        {"Q", method, "Q:" + m255},
        {q255 + "x", "m", q255 + ":m"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.queue.size()) + "/" + std::to_string(c.method.size()));
        kivtest::StderrCapture err;
        void *data = nullptr;
        size_t len = 0;
        EXPECT_EQ(kiv_fetch_bytes(c.queue.c_str(), c.method.c_str(), 0, &data, &len), KIV_LIB_ERROR);
        EXPECT_EQ(err.text(), "ERROR: No ring registered for " + c.line + "\n");
    }
}

// ---- Routing ----------------------------------------------------------------------------------

TEST_F(RegistryTest, FramesAreFiledByTopicAndCorrelationId) {
    get_or_create_ring("Q");
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    store_mark("R");
    struct Case {
        uint8_t type;
        std::string topic, corr, payload;
        const char *filed_in; // "Q", "Q:M", or null: dropped
    } cases[] = {
        {KIV_T_RES, "Q", "M", "res Q:M", "Q:M"},
        {KIV_T_PUB, "Q", "", "pub Q", "Q"},
        {KIV_T_RES, "Q", "", "res Q", "Q"},
        {KIV_T_PUB, "Q", "M", "pub Q:M", "Q:M"},
        {KIV_T_RES, "Q", "N", "no ring Q:N", nullptr},
        {KIV_T_PUB, "P", "", "no ring P", nullptr},
        {KIV_T_PUB, "Q:M", "", "the queue named Q:M", nullptr},
        {KIV_T_PUB, "R", "", "a queue with a mark and no ring", nullptr},
    };
    kivtest::StderrCapture err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        uint64_t q = count_of("Q"), qm = count_of("Q", "M");
        route(c.topic, c.corr, c.payload, c.type);
        std::string in = c.filed_in ? c.filed_in : "";
        EXPECT_EQ(count_of("Q"), q + (in == "Q" ? 1 : 0));
        EXPECT_EQ(count_of("Q", "M"), qm + (in == "Q:M" ? 1 : 0));
        if (!in.empty()) {
            std::vector<std::string> got = take_all("Q", in == "Q:M" ? "M" : "");
            EXPECT_EQ(got, (std::vector<std::string>{c.payload}));
        }
    }
    EXPECT_EQ(err.text(), "") << "dropped frames leave no trace";
    EXPECT_EQ(marks(), (std::vector<std::string>{"R"}));
    EXPECT_EQ(registry_keys(), (std::vector<std::string>{"Q", "Q:M"}));
}

TEST_F(RegistryTest, EmptyPayloadIsFiledWithLengthZero) {
    get_or_create_ring("Q");
    route("Q", "", "");
    msg_ring_t *ring = ring_of("Q");
    void *vals[1];
    ASSERT_EQ(msg_ring_pop(ring, 1, vals), 1u);
    kiv_msg_t *m = static_cast<kiv_msg_t *>(vals[0]);
    EXPECT_EQ(m->len, 0u);
    EXPECT_NE(m->data, nullptr);
    free_msg(m);
}

TEST_F(RegistryTest, BinaryPayloadIsCopiedExactly) {
    get_or_create_ring("Q");
    std::string payload("\x00\x01\xff\x00z", 5);
    route("Q", "", payload);
    EXPECT_EQ(take_all("Q"), (std::vector<std::string>{payload}));
}

// A topic longer than any fixed key buffer is never cut to the length of a registered key.
TEST_F(RegistryTest, LongTopicIsNotCutToARegisteredPrefix) {
    const std::string key513(513, 't');
    const std::string topic600 = key513 + std::string(87, 'u');
    ASSERT_NE(get_or_create_ring(key513.c_str()), nullptr);
    route(topic600, "", "too long");
    EXPECT_EQ(count_of(key513), 0u);
    route(key513, "", "exact");
    EXPECT_EQ(take_all(key513), (std::vector<std::string>{"exact"}));
    // The same with a correlation id that runs past the method's length.
    const std::string q(300, 'q'), m(212, 'c');
    ASSERT_NE(get_or_create_ring(q.c_str(), m.c_str()), nullptr);
    route(q, std::string(299, 'c'), "too long");
    EXPECT_EQ(count_of(q, m), 0u);
    route(q, m, "exact");
    EXPECT_EQ(take_all(q, m), (std::vector<std::string>{"exact"}));
}

// A NUL byte inside a topic or correlation id would make the frame look like a shorter key.
TEST_F(RegistryTest, FramesWithANulInTopicOrCorrelationIdAreDropped) {
    get_or_create_ring("Q");
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    route(std::string("Q\0x", 3), "", "nul in topic");
    route(std::string("Q\0", 2), "", "nul at the end of the topic");
    route(std::string("Q\0", 2), "M", "nul in topic, with corr");
    route("Q", std::string("M\0", 2), "nul in corr");
    route("Q", std::string("\0M", 2), "nul first in corr");
    EXPECT_EQ(count_of("Q"), 0u);
    EXPECT_EQ(count_of("Q", "M"), 0u);
}

TEST_F(RegistryTest, FramesAreDroppedOnlyAfterDisconnectWithNoLink) {
    get_or_create_ring("Q");
    struct Case {
        int no_reconnect, connected;
        bool filed;
    } cases[] = {{0, 0, true}, {0, 1, true}, {1, 1, true}, {1, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "no_reconnect " << c.no_reconnect << " connected "
                                        << c.connected);
        g_client.link.no_reconnect = c.no_reconnect;
        g_client.link.connected = c.connected;
        route("Q", "", "m");
        g_client.link.no_reconnect = 0;
        g_client.link.connected = 0;
        EXPECT_EQ(take_all("Q").size(), c.filed ? 1u : 0u);
    }
}

// ---- Per-ring counts ---------------------------------------------------------------------------

TEST_F(RegistryTest, RingStatsCountHeldAndEvictedMessages) {
    get_or_create_ring("Q");
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    for (int i = 0; i < 1030; i++) route("Q", "", "m" + std::to_string(i));
    route("Q", "M", "r");
    uint64_t held = 7, evicted = 7;
    EXPECT_EQ(kiv_ring_stats("Q", nullptr, &held, &evicted), KIV_OK);
    EXPECT_EQ(held, 1024u);
    EXPECT_EQ(evicted, 6u) << "the 1025th message evicted the first";
    take_all("Q");
    // The same ring by an empty correlation id or the queue's own name; pops are no evictions.
    EXPECT_EQ(kiv_ring_stats("Q", "Q", &held, &evicted), KIV_OK);
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(evicted, 6u);
    EXPECT_EQ(kiv_ring_stats("Q", "", &held, nullptr), KIV_OK);
    EXPECT_EQ(kiv_ring_stats("Q", "M", &held, &evicted), KIV_OK);
    EXPECT_EQ(held, 1u);
    EXPECT_EQ(evicted, 0u);
    EXPECT_EQ(kiv_ring_stats("Q", "M", nullptr, nullptr), KIV_OK);
    // A new ring under the same name starts from nothing.
    drop_ring("Q");
    get_or_create_ring("Q");
    EXPECT_EQ(kiv_ring_stats("Q", nullptr, &held, &evicted), KIV_OK);
    EXPECT_EQ(evicted, 0u);
}

// Without such a ring the answer is KIV_LIB_ERROR, as a fetch's, but the question prints nothing:
// it reads no message. An empty queue name is an invalid argument.
TEST_F(RegistryTest, RingStatsOfNoRingOrNoNameFailWithoutALine) {
    get_or_create_ring("Q");
    store_mark("P");
    struct Case {
        const char *queue, *corr;
        kiv_status_t status;
    } cases[] = {{"P", nullptr, KIV_LIB_ERROR},
                 {"Q", "M", KIV_LIB_ERROR},
                 {"Q:M", nullptr, KIV_LIB_ERROR},
                 {"", "M", KIV_INVALID_ARGUMENT},
                 {nullptr, nullptr, KIV_INVALID_ARGUMENT}};
    kivtest::StderrCapture err;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.queue ? c.queue : "(null)") + "/" + (c.corr ? c.corr : "(null)"));
        uint64_t held = 7, evicted = 7;
        EXPECT_EQ(kiv_ring_stats(c.queue, c.corr, &held, &evicted), c.status);
        EXPECT_EQ(held, 0u);
        EXPECT_EQ(evicted, 0u);
        EXPECT_EQ(kiv_ring_stats(c.queue, c.corr, nullptr, nullptr), c.status);
    }
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(has_mark("P")) << "a question consumes no mark";
}

// ---- Readiness descriptor ----------------------------------------------------------------------

namespace {
bool readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}
void clear(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
}
} // namespace

// A filed message and a stored mark are noted and written once the consumer flushes after its
// read; a removed ring is written at once. What changes nothing writes nothing.
TEST_F(RegistryTest, FilingMarkingAndRemovingMakeTheEventDescriptorReadable) {
    const int fd = kiv_event_fd();
    ASSERT_GE(fd, 0);
    struct Case {
        const char *name;
        void (*setup)();
        void (*act)();
        bool flush, ready;
    } cases[] = {
        {"filed", [] { get_or_create_ring("Q"); }, [] { route("Q", "", "m"); }, true, true},
        {"filed into a method ring", [] { get_or_create_ring("Q", "M"); },
         [] { route("Q", "M", "m"); }, true, true},
        {"mark", nullptr, [] { store_mark("Q"); }, true, true},
        {"unsubscribe", [] { kiv_subscribe("Q"); }, [] { kiv_unsubscribe("Q"); }, false, true},
        {"unregister", [] { get_or_create_ring("Q", "M"); },
         [] { kiv_unregister_method_ring("Q", "M"); }, false, true},
        {"teardown", [] { get_or_create_ring("Q"); }, [] { destroy_all_rings(); }, false, true},
        {"no ring for the frame", nullptr, [] { route("nobody", "", "m"); }, true, false},
        {"mark with a NUL in its topic", nullptr, [] { store_mark(std::string("Q\0", 2)); }, true,
         false},
        {"dropping no ring", nullptr, [] { drop_ring("nobody"); }, false, false},
        {"teardown of nothing", [] { destroy_all_rings(); }, [] { destroy_all_rings(); }, false,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup != nullptr) c.setup();
        event_flush();
        clear(fd);
        ASSERT_FALSE(readable(fd));
        c.act();
        if (c.flush) {
            EXPECT_FALSE(readable(fd)) << "written only by the flush after the read";
            event_flush();
        }
        EXPECT_EQ(readable(fd), c.ready);
        destroy_all_rings();
    }
    clear(fd);
}

// ---- Ring lifetime ----------------------------------------------------------------------------

// The consumer looks the ring up, lets go of the registry lock, allocates the message and only
// then pushes: a drop in that window must not free the ring under it. The allocation hook runs
// the drop exactly there.
TEST_F(RegistryTest, RingDroppedBetweenLookupAndPushStaysAliveForThePush) {
    static std::atomic<int> armed{0};
    static void (*teardown)() = nullptr;
    for (void (*t)() : {+[] { drop_ring("Q"); }, +[] { destroy_all_rings(); }}) {
        get_or_create_ring("Q");
        route("Q", "", "before");
        teardown = t;
        armed = 1;
        g_alloc_fail_hook = [](size_t) {
            if (armed.exchange(0) == 1) teardown();
            return 0;
        };
        route("Q", "", "pushed into a removed ring");
        g_alloc_fail_hook = nullptr;
        EXPECT_EQ(armed.load(), 0) << "the hook ran";
        EXPECT_EQ(registry_value("Q"), nullptr);
        // Both messages went with the ring when the push released it (leak checker), and the
        // next ring under the key is a new, empty one.
        get_or_create_ring("Q");
        EXPECT_EQ(count_of("Q"), 0u);
    }
}

// The consumer keeps filing while caller threads drop and re-create the same rings.
TEST_F(RegistryTest, PushesRaceDropsAndTeardownsSafely) {
    get_or_create_ring("Q");
    kiv_register_method_ring("Q", "M");
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        int i = 0;
        while (!stop.load()) {
            route("Q", "", "p" + std::to_string(i));
            route("Q", "M", "r" + std::to_string(i));
            i++;
        }
    });
    for (int round = 0; round < 300; round++) {
        if (round % 50 == 49) {
            destroy_all_rings();
        } else {
            drop_ring("Q");
            kiv_unregister_method_ring("Q", "M");
        }
        get_or_create_ring("Q");
        kiv_register_method_ring("Q", "M");
        std::this_thread::yield();
    }
    stop = true;
    consumer.join();
    EXPECT_EQ(registry_keys(), (std::vector<std::string>{"Q", "Q:M"}));
}

// The ring registry and the routing of received replies and publications into rings.
// Messages a test leaves in rings are released by destroy_all_rings in TearDown; the leak
// checker of the ASan build shows any the registry forgets.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "internal.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

namespace {
using kivtest::registry_keys;
using kivtest::registry_value;
using kivtest::ring_of;
using kivtest::route;
using kivtest::store_mark;
using kivtest::take_all;

uint64_t count_of(const std::string &key) {
    msg_ring_t *ring = ring_of(key);
    return ring != nullptr ? ring->count : 0;
}

std::string mark_key(const std::string &queue) { return std::string(KIV_RETURN_PREFIX) + queue; }

struct RegistryTest : ::testing::Test {
    void TearDown() override { destroy_all_rings(); }
};

} // namespace

// ---- Entries ----------------------------------------------------------------------------------

TEST_F(RegistryTest, SixtyFifthEntryDoublesCapacityAndKeepsEveryKey) {
    std::vector<msg_ring_t *> rings;
    for (int i = 0; i < 64; i++) rings.push_back(get_or_create_ring(("k" + std::to_string(i)).c_str()));
    EXPECT_EQ(g_registry_cap, 64u);
    EXPECT_EQ(g_registry_count, 64u);
    rings.push_back(get_or_create_ring("k64"));
    EXPECT_EQ(g_registry_cap, 128u);
    EXPECT_EQ(g_registry_count, 65u);
    for (int i = 0; i < 65; i++) {
        ASSERT_NE(rings[i], nullptr);
        EXPECT_EQ(ring_of("k" + std::to_string(i)), rings[i]) << "key k" << i;
    }
}

TEST_F(RegistryTest, RemovingTheMiddleOfThreeKeepsTheOthersInOrder) {
    msg_ring_t *a = get_or_create_ring("a");
    get_or_create_ring("b");
    msg_ring_t *c = get_or_create_ring("c");
    drop_ring("b");
    EXPECT_EQ(registry_keys(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(ring_of("a"), a);
    EXPECT_EQ(ring_of("c"), c);
    EXPECT_EQ(registry_value("b"), nullptr);
}

TEST_F(RegistryTest, RemovingTheLastOf64LeavesTheOther63) {
    for (int i = 0; i < 64; i++) get_or_create_ring(("k" + std::to_string(i)).c_str());
    uint64_t cap = g_registry_cap;
    drop_ring("k63");
    EXPECT_EQ(g_registry_count, 63u);
    EXPECT_EQ(g_registry_cap, cap) << "the array never shrinks";
    std::vector<std::string> expect;
    for (int i = 0; i < 63; i++) expect.push_back("k" + std::to_string(i));
    EXPECT_EQ(registry_keys(), expect);
    for (int i = 0; i < 63; i++) EXPECT_NE(ring_of("k" + std::to_string(i)), nullptr);
    EXPECT_EQ(registry_value("k63"), nullptr);
}

TEST_F(RegistryTest, KeysAreComparedWholeNotByPrefix) {
    get_or_create_ring("Queue");
    EXPECT_EQ(registry_value("Que"), nullptr);
    EXPECT_EQ(registry_value("Queue2"), nullptr);
    EXPECT_NE(get_or_create_ring("Queue2"), ring_of("Queue"));
    EXPECT_EQ(g_registry_count, 2u);
}

TEST_F(RegistryTest, DestroyAllRingsEmptiesTheRegistryAndKeepsTheArray) {
    for (int i = 0; i < 70; i++) get_or_create_ring(("k" + std::to_string(i)).c_str());
    route("k3", "", "m1");
    route("k3", "", "m2");
    store_mark("k5");
    reg_entry_t *array = g_registry;
    destroy_all_rings(); // the messages of k3 and the mark go with it
    EXPECT_EQ(g_registry_count, 0u);
    EXPECT_EQ(g_registry_cap, 128u);
    EXPECT_EQ(g_registry, array);
    EXPECT_EQ(registry_value("k3"), nullptr);
    EXPECT_EQ(registry_value(mark_key("k5")), nullptr);

    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    EXPECT_EQ(g_registry, array);
    EXPECT_EQ(g_registry_cap, 128u);
    EXPECT_EQ(registry_keys(), (std::vector<std::string>{"Q:M"}));
    route("Q", "M", "after");
    EXPECT_EQ(take_all("Q:M"), (std::vector<std::string>{"after"}));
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

// ---- Method-ring calls ------------------------------------------------------------------------

TEST_F(RegistryTest, RegisteringTwiceKeepsOneRingAndItsMessages) {
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    msg_ring_t *ring = ring_of("Q:M");
    ASSERT_NE(ring, nullptr);
    route("Q", "M", "kept");
    EXPECT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    EXPECT_EQ(ring_of("Q:M"), ring);
    EXPECT_EQ(g_registry_count, 1u);
    EXPECT_EQ(take_all("Q:M"), (std::vector<std::string>{"kept"}));
}

// Routing evicts by the ring's size: a full ring of the registry keeps exactly the newest 1024.
TEST_F(RegistryTest, MethodRingHolds1024AndTheNextReplyEvictsTheOldest) {
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    msg_ring_t *ring = ring_of("Q:M");
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->size, 1024u);
    for (int i = 0; i < 1025; i++) route("Q", "M", std::to_string(i));
    std::vector<std::string> held = take_all("Q:M");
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
    EXPECT_EQ(take_all(queue + ":" + method), (std::vector<std::string>{"long"}));
    EXPECT_EQ(kiv_unregister_method_ring(queue.c_str(), (method + "y").c_str()), KIV_OK);
    EXPECT_EQ(g_registry_count, 1u) << "a longer name is a different key";
    EXPECT_EQ(kiv_unregister_method_ring(queue.c_str(), method.c_str()), KIV_OK);
    EXPECT_EQ(g_registry_count, 0u);
}

// Queue names that would make ring keys of the form of a mark key are refused, silently.
TEST_F(RegistryTest, ReservedQueueNamesAreRefused) {
    const char *reserved[] = {"__basic_return__", "__basic_return__:", "__basic_return__:Q",
                              "__basic_return__:Q:M"};
    for (const char *name : reserved) {
        SCOPED_TRACE(name);
        kivtest::StderrCapture err;
        EXPECT_EQ(kiv_register_method_ring(name, "M"), KIV_INVALID_ARGUMENT);
        EXPECT_EQ(kiv_subscribe(name), KIV_INVALID_ARGUMENT);
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(g_registry_count, 0u);
    // Names that merely resemble the prefix are ordinary queues.
    for (const char *name : {"__basic_return_", "__basic_return__x", "x__basic_return__:Q"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kiv_register_method_ring(name, "M"), KIV_OK);
    }
    EXPECT_EQ(g_registry_count, 3u);
}

TEST_F(RegistryTest, DropRingNeverRemovesAMark) {
    store_mark("Q");
    ASSERT_EQ(registry_value(mark_key("Q")), KIV_NOT_ROUTABLE_MARK);
    drop_ring(mark_key("Q").c_str());
    // The method ring "M" of a queue named "__basic_return__" would have the mark's key.
    EXPECT_EQ(kiv_unregister_method_ring("__basic_return__", "Q"), KIV_OK);
    EXPECT_EQ(registry_value(mark_key("Q")), KIV_NOT_ROUTABLE_MARK);
    // Nor is a mark handed out as a ring.
    EXPECT_EQ(get_or_create_ring(mark_key("Q").c_str()), nullptr);
    EXPECT_EQ(registry_value(mark_key("Q")), KIV_NOT_ROUTABLE_MARK);
    EXPECT_EQ(g_registry_count, 1u);
}

TEST_F(RegistryTest, AMarkNeverReplacesARing) {
    // Only reachable from inside: the calls refuse to make this ring.
    msg_ring_t *ring = get_or_create_ring(mark_key("Q").c_str());
    ASSERT_NE(ring, nullptr);
    store_mark("Q");
    EXPECT_EQ(registry_value(mark_key("Q")), ring);
    EXPECT_EQ(g_registry_count, 1u);
}

TEST_F(RegistryTest, RepeatedNotRoutableErrorsLeaveOneMark) {
    store_mark("Q");
    store_mark("Q");
    EXPECT_EQ(registry_keys(), (std::vector<std::string>{mark_key("Q")}));
}

// ---- Routing ----------------------------------------------------------------------------------

TEST_F(RegistryTest, FramesAreFiledByTopicAndCorrelationId) {
    get_or_create_ring("Q");
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    store_mark("R"); // the mark key of queue R
    struct Case {
        uint8_t type;
        std::string topic, corr, payload, filed_in; // filed_in empty: dropped
    } cases[] = {
        {KIV_T_RES, "Q", "M", "res Q:M", "Q:M"},
        {KIV_T_PUB, "Q", "", "pub Q", "Q"},
        {KIV_T_RES, "Q", "", "res Q", "Q"},
        {KIV_T_PUB, "Q", "M", "pub Q:M", "Q:M"},
        {KIV_T_RES, "Q", "N", "no ring Q:N", ""},
        {KIV_T_PUB, "P", "", "no ring P", ""},
        {KIV_T_RES, "__basic_return__", "R", "a mark's key", ""},
        {KIV_T_PUB, "__basic_return__:R", "", "a mark's key", ""},
    };
    kivtest::StderrCapture err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        uint64_t q = count_of("Q"), qm = count_of("Q:M");
        route(c.topic, c.corr, c.payload, c.type);
        EXPECT_EQ(count_of("Q"), q + (c.filed_in == "Q" ? 1 : 0));
        EXPECT_EQ(count_of("Q:M"), qm + (c.filed_in == "Q:M" ? 1 : 0));
        if (!c.filed_in.empty()) {
            std::vector<std::string> got = take_all(c.filed_in);
            EXPECT_EQ(got, (std::vector<std::string>{c.payload}));
        }
    }
    EXPECT_EQ(err.text(), "") << "dropped frames leave no trace";
    EXPECT_EQ(registry_value(mark_key("R")), KIV_NOT_ROUTABLE_MARK);
    EXPECT_EQ(registry_keys(), (std::vector<std::string>{"Q", "Q:M", mark_key("R")}));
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
    // The same with a correlation id that runs past the buffer.
    const std::string mkey = std::string(300, 'q') + ":" + std::string(212, 'c'); // 513 bytes
    ASSERT_NE(get_or_create_ring(mkey.c_str()), nullptr);
    route(std::string(300, 'q'), std::string(299, 'c'), "too long");
    EXPECT_EQ(count_of(mkey), 0u);
    route(std::string(300, 'q'), std::string(212, 'c'), "exact");
    EXPECT_EQ(take_all(mkey), (std::vector<std::string>{"exact"}));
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
    EXPECT_EQ(count_of("Q:M"), 0u);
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
        g_client.no_reconnect = c.no_reconnect;
        g_client.connected = c.connected;
        route("Q", "", "m");
        g_client.no_reconnect = 0;
        g_client.connected = 0;
        EXPECT_EQ(take_all("Q").size(), c.filed ? 1u : 0u);
    }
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

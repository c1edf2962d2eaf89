// SPDX-License-Identifier: MIT
// The consumer thread's stack use. The library gives the thread an explicit stack and keeps its
// large buffers (the receive buffer, the copy of the subscription table it re-sends) on the heap;
// here the thread's own code runs on a stack a quarter of that size, so that a large buffer put
// back on the stack anywhere along its deepest paths overflows the guard page and ends the test
// program, instead of passing unseen within the real stack.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <string>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "sanitizers.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

using namespace std::chrono_literals;
using kivtest::BrokerPeer;

namespace {

using kivtest::kAddressSanitizer;

// The address sanitizer's frames carry red zones around every local, so its build gets twice the
// room; either size is well below what one 256 KiB table on the stack needs.
constexpr size_t kSmallStack = (kAddressSanitizer ? 256 : 128) * 1024;
static_assert(kSmallStack < CONSUMER_STACK_BYTES);

uint64_t filed() {
    kiv_stats_t s = {};
    EXPECT_EQ(kiv_get_stats(&s, sizeof s), KIV_OK);
    return s.messages_filed;
}

// kiv_connect's reset and thread start, with the consumer thread on a stack of `stack` bytes.
// The thread is the record's consumer thread from then on, so kiv_disconnect stops and joins it.
bool start_consumer_with_stack(const std::string &host, int port, size_t stack) {
    pthread_mutex_lock(&g_control_lock);
    reset_for_connect(host.c_str(), port);
    g_client.link.stop_requested = 0;
    pthread_attr_t attr;
    bool ok = pthread_attr_init(&attr) == 0;
    ok = ok && pthread_attr_setstacksize(&attr, stack) == 0 &&
         pthread_create(&g_client.link.tid, &attr, consumer_main, &g_client) == 0;
    pthread_attr_destroy(&attr);
    if (ok) g_client.link.consumer_running = 1;
    pthread_mutex_unlock(&g_control_lock);
    return ok;
}

// The longest names a SUB carries, each a row of the full table.
std::string topic_name(int i) {
    std::string n = "t" + std::to_string(1000 + i) + "-";
    n.resize(KIV_MAX_TEXT, 'x');
    return n;
}

TEST(ConsumerStack, FullTableIsResentAndFramesReceivedOnAQuarterOfTheStack) {
    kivtest::StderrCapture err;
    for (int i = 0; i < KIV_MAX_TOPICS; i++)
        ASSERT_EQ(kiv_subscribe(topic_name(i).c_str()), KIV_OK);

    BrokerPeer peer;
    // Frames in the handshake's own segment take the path of the bytes behind the SUBACK.
    std::vector<uint8_t> behind;
    for (int i = 0; i < 8; i++) {
        std::vector<uint8_t> f = kivtest::encode(KIV_T_PUB, topic_name(i), "early");
        behind.insert(behind.end(), f.begin(), f.end());
    }
    peer.send_after_hello_answer(behind);
    const uint64_t filed_before = filed();
    ASSERT_TRUE(start_consumer_with_stack("127.0.0.1", peer.port(), kSmallStack));
    ASSERT_EQ(wait_for_connect(g_client.link.target_gen, 20000), 0);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, KIV_MAX_TOPICS, 20s));

    // A stream over every ring and a PING, through the receive path.
    std::vector<uint8_t> stream;
    const int frames = 4 * KIV_MAX_TOPICS;
    for (int i = 0; i < frames; i++) {
        std::vector<uint8_t> f = kivtest::encode(KIV_T_PUB, topic_name(i % KIV_MAX_TOPICS), "m");
        stream.insert(stream.end(), f.begin(), f.end());
    }
    std::vector<uint8_t> ping = kivtest::encode(KIV_T_PING);
    stream.insert(stream.end(), ping.begin(), ping.end());
    ASSERT_TRUE(peer.send_raw(stream));
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_PONG, 1, 20s));
    EXPECT_TRUE(kivtest::wait_for([&] { return filed() - filed_before == 8u + frames; }, 20s))
        << filed() - filed_before;

    // A lost link and the next handshake: the whole table again, from the same small stack.
    peer.close_client();
    ASSERT_TRUE(peer.wait_for_connections(2, 20s));
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 2 * KIV_MAX_TOPICS, 20s));
    EXPECT_TRUE(kivtest::wait_for([] { return kiv_is_connected() == 1; }, 20s));
    kiv_disconnect();
    EXPECT_EQ(g_client.link.consumer_running.load(), 0);
    std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 1u) << err.text();
    EXPECT_EQ(lines[0].rfind("ERROR: Link lost: ", 0), 0u) << lines[0];
}

} // namespace

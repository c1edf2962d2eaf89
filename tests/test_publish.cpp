// SPDX-License-Identifier: MIT
// Publishing: the REQ frame, the order of the argument checks, the refusal of what cannot be
// encoded, frames of concurrent publishers on the wire, and the end of a link whose write failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using kivtest::Frame;
using kivtest::PairLink;
using kivtest::StderrCapture;

namespace {

class PublishOnLink : public ::testing::Test {
protected:
    BrokerPeer peer;
    void SetUp() override { ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK); }
    void TearDown() override { kiv_disconnect(); }

    // Publishes a marker and waits for it: whatever this thread sent before is on the wire by
    // then. Returns the REQ frames before the marker.
    std::vector<Frame> requests_before_marker() {
        EXPECT_EQ(kiv_send_message("marker", nullptr, "m", 1, nullptr), KIV_OK);
        EXPECT_TRUE(peer.wait_until(
            [](const std::vector<Frame> &fs) {
                for (const Frame &f : fs)
                    if (f.type == KIV_T_REQ && f.topic == "marker") return true;
                return false;
            },
            10s));
        std::vector<Frame> out;
        for (const Frame &f : peer.frames_of(KIV_T_REQ)) {
            if (f.topic == "marker") break;
            out.push_back(f);
        }
        return out;
    }
};

// ---- The frame ------------------------------------------------------------------------------------

TEST_F(PublishOnLink, RequestFrameMatchesWireExample) {
    StderrCapture err;
    ASSERT_EQ(kiv_send_message("q", nullptr, "hi", 2, nullptr), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_REQ, 1, 10s));
    std::vector<uint8_t> expected = {0x01, 0x01, 0x00, 0x01, 'q', 0x00, 0x00, 0x00, 0x10};
    for (char c : std::string("application/json")) expected.push_back(static_cast<uint8_t>(c));
    for (int b : {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, int{'h'}, int{'i'}})
        expected.push_back(static_cast<uint8_t>(b));
    ASSERT_EQ(expected.size(), 33u);
    EXPECT_EQ(peer.frames_of(KIV_T_REQ)[0].wire, expected);
    EXPECT_EQ(err.text(), "");
}

TEST_F(PublishOnLink, MissingOptionalTextsTakeTheirDefaults) {
    struct Case {
        const char *reply_to;
        const char *content_type;
        std::string sent_reply_to, sent_content_type;
    } cases[] = {
        {nullptr, nullptr, "", "application/json"},
        {"", nullptr, "", "application/json"},
        {nullptr, "", "", ""},
        {"replies", "text/plain", "replies", "text/plain"},
    };
    for (const Case &c : cases)
        ASSERT_EQ(kiv_send_message("t", c.reply_to, "payload", 7, c.content_type), KIV_OK);
    std::vector<Frame> reqs = requests_before_marker();
    ASSERT_EQ(reqs.size(), std::size(cases));
    for (size_t i = 0; i < reqs.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reqs[i].wire, kivtest::encode(KIV_T_REQ, "t", "payload", "",
                                                cases[i].sent_reply_to, cases[i].sent_content_type));
    }
}

// ---- Limits -------------------------------------------------------------------------------------

TEST_F(PublishOnLink, TextsOf256BytesAreRefusedAndTheLinkStaysUp) {
    const std::string t255(255, 't'), t256(256, 'T');
    struct Case {
        const char *what;
        std::string topic;
        const char *reply_to;
        const char *content_type;
        bool sent;
    } cases[] = {
        {"255-byte topic", t255, nullptr, nullptr, true},
        {"255-byte reply-to", "q", t255.c_str(), nullptr, true},
        {"255-byte content type", "q", nullptr, t255.c_str(), true},
        {"256-byte topic", t256, nullptr, nullptr, false},
        {"256-byte reply-to", "q", t256.c_str(), nullptr, false},
        {"256-byte content type", "q", nullptr, t256.c_str(), false},
    };
    std::vector<std::vector<uint8_t>> expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StderrCapture err;
        kiv_status_t rc = kiv_send_message(c.topic.c_str(), c.reply_to, "x", 1, c.content_type);
        if (c.sent) {
            EXPECT_EQ(rc, KIV_OK);
            EXPECT_EQ(err.text(), "");
            expected.push_back(kivtest::encode(KIV_T_REQ, c.topic, "x", "",
                                               c.reply_to ? c.reply_to : "",
                                               c.content_type ? c.content_type : "application/json"));
        } else {
            EXPECT_EQ(rc, KIV_INVALID_ARGUMENT);
            EXPECT_EQ(err.text(), "ERROR: Topic/reply_to/ctype too long.\n");
        }
        EXPECT_EQ(kiv_is_connected(), 1);
    }
    std::vector<Frame> reqs = requests_before_marker();
    ASSERT_EQ(reqs.size(), expected.size());
    for (size_t i = 0; i < reqs.size(); i++) EXPECT_EQ(reqs[i].wire, expected[i]);
    EXPECT_EQ(peer.connections(), 1);
}

// A payload longer than a frame may carry is refused before anything is written: the link is
// shared, and a frame that cannot be encoded would end it for every caller. The buffer is
// small on purpose: reading it to its announced length would be caught by the address checker,
// and a length cut to 32 bits (2^32 + 5 -> 5) would send a frame of its first bytes.
TEST_F(PublishOnLink, OversizedPayloadIsRefusedWithoutReadingItAndTheLinkStaysUp) {
    const char small[4] = {'a', 'b', 'c', 'd'};
    const size_t lengths[] = {size_t{KIV_MAX_PAYLOAD} + 1, (size_t{1} << 32) + 5, SIZE_MAX};
    for (size_t len : lengths) {
        SCOPED_TRACE(len);
        StderrCapture err;
        EXPECT_EQ(kiv_send_message("q", nullptr, small, len, nullptr), KIV_INVALID_ARGUMENT);
        EXPECT_EQ(err.text(), "ERROR: Message content too large.\n");
        EXPECT_EQ(kiv_is_connected(), 1);
        EXPECT_STREQ(kiv_status_str(), "connected (host up)");
    }
    EXPECT_TRUE(requests_before_marker().empty());
    EXPECT_EQ(peer.connections(), 1);
}

// The largest payload there is goes out as one frame. A socketpair stands in for the link, and
// its reader keeps only the frame's head and counts the rest, so the payload lives twice at most
// (here and in the encoded frame).
TEST(PublishLargest, PayloadOfExactly2To28BytesIsSentWhole) {
    const size_t len = KIV_MAX_PAYLOAD;
    ASSERT_EQ(len, size_t{1} << 28);
    std::vector<uint8_t> payload(len);
    for (size_t i = 0; i < len; i += 4096) payload[i] = static_cast<uint8_t>(i >> 12);
    payload[len - 1] = 0xA5;

    PairLink link;
    const std::string head_want = std::string("\x01\x01\x00\x01q\x00\x00\x00\x10", 9) +
                                  "application/json" + std::string("\x00\x00\x10\x00\x00\x00", 6);
    const size_t frame_len = head_want.size() + len;
    std::string head;
    size_t total = 0;
    uint8_t last = 0;
    std::thread reader([&] {
        std::vector<uint8_t> buf(1 << 16);
        while (total < frame_len) {
            ssize_t n = recv(link.far, buf.data(), buf.size(), 0);
            if (n <= 0) return; // the near end closed: the write failed
            size_t got = static_cast<size_t>(n);
            if (head.size() < head_want.size())
                head.append(reinterpret_cast<const char *>(buf.data()),
                            std::min(got, head_want.size() - head.size()));
            total += got;
            last = buf[got - 1];
        }
    });
    StderrCapture err;
    kiv_status_t rc = kiv_send_message("q", nullptr, payload.data(), len, nullptr);
    if (rc != KIV_OK) shutdown(link.far, SHUT_RDWR); // ends the reader's wait
    reader.join();
    EXPECT_EQ(rc, KIV_OK);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(head, head_want) << "the length field reads 2^28";
    EXPECT_EQ(total, frame_len);
    EXPECT_EQ(last, 0xA5);
    EXPECT_EQ(kiv_is_connected(), 1);
}

// ---- Order of the checks --------------------------------------------------------------------------

struct OrderCase {
    const char *what;
    const char *topic;
    const void *payload;
    size_t len;
    const char *reply_to;
    kiv_status_t rc;
    const char *line;
};

void run_order_cases(const OrderCase *cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const OrderCase &c = cases[i];
        SCOPED_TRACE(c.what);
        StderrCapture err;
        EXPECT_EQ(kiv_send_message(c.topic, c.reply_to, c.payload, c.len, nullptr), c.rc);
        EXPECT_EQ(err.text(), c.line);
    }
}

const std::string k300(300, 'p');
const std::string k256(256, 'r');
const char kSmall[4] = {1, 2, 3, 4};

TEST(PublishChecks, WithoutLinkRunInOrderTopicPayloadLink) {
    const OrderCase cases[] = {
        {"null topic and payload", nullptr, nullptr, 0, nullptr, KIV_INVALID_ARGUMENT,
         "ERROR: Topic is empty.\n"},
        {"empty topic", "", "x", 1, nullptr, KIV_INVALID_ARGUMENT, "ERROR: Topic is empty.\n"},
        {"null payload", "q", nullptr, 5, nullptr, KIV_INVALID_ARGUMENT,
         "ERROR: Message content is empty. Nothing to send.\n"},
        {"zero length, 300-byte topic", k300.c_str(), "x", 0, nullptr, KIV_INVALID_ARGUMENT,
         "ERROR: Message content is empty. Nothing to send.\n"},
        {"300-byte topic", k300.c_str(), "x", 1, nullptr, KIV_LIB_ERROR,
         "ERROR: Not connected to broker; cannot send.\n"},
        {"oversized payload", "q", kSmall, size_t{KIV_MAX_PAYLOAD} + 1, nullptr, KIV_LIB_ERROR,
         "ERROR: Not connected to broker; cannot send.\n"},
        {"well formed", "q", "x", 1, nullptr, KIV_LIB_ERROR,
         "ERROR: Not connected to broker; cannot send.\n"},
    };
    run_order_cases(cases, std::size(cases));
    EXPECT_STREQ(kiv_status_str(), "idle");
}

TEST_F(PublishOnLink, WithLinkTextLengthsAreCheckedBeforePayloadSize) {
    const OrderCase cases[] = {
        {"256-byte reply-to, oversized payload", "q", kSmall, (size_t{1} << 32) + 5, k256.c_str(),
         KIV_INVALID_ARGUMENT, "ERROR: Topic/reply_to/ctype too long.\n"},
        {"empty topic, oversized payload", "", kSmall, size_t{KIV_MAX_PAYLOAD} + 1, nullptr,
         KIV_INVALID_ARGUMENT, "ERROR: Topic is empty.\n"},
        {"oversized payload", "q", kSmall, size_t{KIV_MAX_PAYLOAD} + 1, nullptr,
         KIV_INVALID_ARGUMENT, "ERROR: Message content too large.\n"},
    };
    run_order_cases(cases, std::size(cases));
    EXPECT_TRUE(requests_before_marker().empty());
    EXPECT_EQ(kiv_is_connected(), 1);
}

// ---- Concurrent publishers ------------------------------------------------------------------------

// One frame in eight carries up to 64 kB and the socket's send buffer is small, so writes stall
// and go out in pieces: frames of different threads written without the link lock would interleave, and the
// peer would see frames that do not decode or payloads that do not match.
TEST_F(PublishOnLink, ConcurrentPublishersNeverInterleaveFrames) {
    constexpr int kThreads = 8, kEach = 500;
    auto payload_of = [](int t, int i) {
        std::string p = "t" + std::to_string(t) + "-" + std::to_string(i) + ":";
        size_t extra = (i % 8 == t % 8) ? static_cast<size_t>((t * 7919 + i * 104729) % 65536)
                                        : static_cast<size_t>(i % 200);
        p.resize(p.size() + extra, static_cast<char>('a' + t));
        return p;
    };
    // A small send buffer on the link's socket makes the large frames go out in many pieces.
    pthread_mutex_lock(&g_client.link.lock);
    int sndbuf = 16384;
    int set = setsockopt(g_client.link.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    pthread_mutex_unlock(&g_client.link.lock);
    ASSERT_EQ(set, 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::string topic = "topic-" + std::to_string(t);
            for (int i = 0; i < kEach; i++) {
                std::string p = payload_of(t, i);
                if (kiv_send_message(topic.c_str(), "reply", p.data(), p.size(), nullptr) != KIV_OK)
                    failures++;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    size_t req_bytes = 0;
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kEach; i++)
            req_bytes += 14 + std::string("topic-").size() + 1 + 5 + 16 + payload_of(t, i).size();
    // Garbage on the wire makes the peer drop the connection: stop waiting then.
    ASSERT_TRUE(kivtest::wait_for(
        [&] { return peer.invalid_input() > 0 || peer.bytes_received() >= req_bytes; }, 120s));
    ASSERT_EQ(peer.invalid_input(), 0);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_REQ, kThreads * kEach, 30s));
    EXPECT_EQ(peer.connections(), 1);
    std::map<std::string, int> next; // per topic: the index expected next
    for (const Frame &f : peer.frames_of(KIV_T_REQ)) {
        ASSERT_EQ(f.topic.rfind("topic-", 0), 0u) << f.topic;
        int t = std::stoi(f.topic.substr(6));
        int &i = next[f.topic];
        ASSERT_EQ(f.payload, payload_of(t, i)) << f.topic << " #" << i;
        ASSERT_EQ(f.reply_to, "reply");
        ASSERT_EQ(f.content_type, "application/json");
        i++;
    }
    EXPECT_EQ(next.size(), static_cast<size_t>(kThreads));
    for (const auto &[topic, n] : next) EXPECT_EQ(n, kEach) << topic;
}

// ---- The record ----------------------------------------------------------------------------------

struct RecordView {
    int fd, port, topic_count, retired_fd;
    std::string host;
    int32_t state, connected, host_connected, no_reconnect, backoff_idx, consumer_running,
        stop_requested;
    uint64_t outage_start_ms, max_reconnect_ms, last_attempt_ms, last_ping_ms, last_pong_ms,
        target_gen;
    bool operator==(const RecordView &) const = default;
};

RecordView view() {
    pthread_mutex_lock(&g_client.link.lock);
    RecordView v{g_client.link.fd,
                 target_locked().port,
                 g_client.topics.count,
                 g_client.link.retired_fd,
                 target_locked().host,
                 g_client.link.state,
                 g_client.link.connected,
                 g_client.link.host_connected,
                 g_client.link.no_reconnect,
                 g_client.link.backoff_idx,
                 g_client.link.consumer_running,
                 g_client.link.stop_requested,
                 g_client.link.outage_start_ms,
                 g_client.link.max_reconnect_ms,
                 g_client.link.last_attempt_ms,
                 g_client.link.last_ping_ms,
                 g_client.link.last_pong_ms,
                 g_client.link.target_gen};
    pthread_mutex_unlock(&g_client.link.lock);
    return v;
}

TEST(PublishRecord, SuccessfulPublishLeavesRecordUnchanged) {
    PairLink link;
    pthread_mutex_lock(&g_client.link.lock);
    set_target_locked("127.0.0.1", 4000);
    g_client.link.host_connected = 1;
    g_client.link.last_ping_ms = 11;
    g_client.link.last_pong_ms = 12;
    g_client.link.last_attempt_ms = 13;
    pthread_mutex_unlock(&g_client.link.lock);
    RecordView before = view();
    ASSERT_EQ(kiv_send_message("q", "r", "hello", 5, "text/plain"), KIV_OK);
    EXPECT_TRUE(view() == before);

    uint8_t buf[128];
    ssize_t n = recv(link.far, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n),
              kivtest::encode(KIV_T_REQ, "q", "hello", "", "r", "text/plain"));
}

// ---- A failed write ------------------------------------------------------------------------------

// The two kinds of writer: kiv_send_message writes under the lock it takes itself, the others
// (here kiv_subscribe) through send_frame_nolock.
struct Writer {
    const char *what;
    kiv_status_t (*write)();
};
const Writer kWriters[] = {
    {"publish", [] { return kiv_send_message("q", nullptr, "payload", 7, nullptr); }},
    {"subscribe", [] { return kiv_subscribe("S"); }},
};

TEST(WriteFailure, FailedWriteEndsTheLinkOnce) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.what);
        StderrCapture err;
        {
            PairLink link;
            close(link.far); // the broker has gone: the write fails with EPIPE, not a signal
            link.far = -1;
            EXPECT_EQ(w.write(), KIV_LIB_ERROR);
            EXPECT_EQ(kiv_is_connected(), 0);
            EXPECT_STREQ(kiv_status_str(), "reconnecting");
            EXPECT_NE(g_client.link.outage_start_ms.load(), 0u);
            pthread_mutex_lock(&g_client.link.lock);
            EXPECT_EQ(g_client.link.fd, -1);
            pthread_mutex_unlock(&g_client.link.lock);
            // Without a link the next one is refused at the link test; nothing more is printed.
            EXPECT_EQ(kiv_send_message("q", nullptr, "x", 1, nullptr), KIV_LIB_ERROR);
        }
        EXPECT_EQ(err.text(), "ERROR: Link lost: send failed\n"
                              "ERROR: Not connected to broker; cannot send.\n");
        g_client.link.outage_start_ms = 0;
    }
    // The subscription whose SUB could not be written stays, for the next link's re-send.
    pthread_mutex_lock(&g_client.topics.lock);
    EXPECT_EQ(topic_is_listed("S"), 1);
    pthread_mutex_unlock(&g_client.topics.lock);
    EXPECT_NE(kivtest::ring_of("S"), nullptr);
}

// The link is ended in the same hold of the link lock as the failed write: a thread that takes
// the lock after the write failed never finds the link still up (released in between, a reset
// and a new link could come in before the teardown, which would then end the new link).
// The failure is made by refusing the frame's buffer (a subscription's), which counts as a failed
// write, or at the write itself (a publication's); a second thread takes the lock whenever it
// can and looks.
std::atomic<int> g_fail_frames{0};
std::atomic<int> g_failed{0};

int refuse_frame(size_t) {
    if (!g_fail_frames.load()) return 0;
    g_failed = 1; // set while the writer holds the link lock
    return 1;
}
// A publication's write allocates nothing: its failure is made at the write itself, which may
// take none of its bytes.
size_t refuse_write(size_t total) { return refuse_frame(0) != 0 ? 0 : total; }

TEST(WriteFailure, LinkEndsInTheSameHoldOfTheLockAsTheFailedWrite) {
    ASSERT_EQ(kiv_subscribe("S"), KIV_OK); // its ring exists: the next call allocates only the SUB
    constexpr int kRounds = 3000;
    std::atomic<bool> stop{false};
    std::atomic<int> seen_up_after_failure{0}, looks{0};
    std::thread watcher([&] {
        while (!stop.load()) {
            if (pthread_mutex_trylock(&g_client.link.lock) == 0) {
                if (g_failed.load() && g_client.link.connected.load()) seen_up_after_failure++;
                looks++;
                pthread_mutex_unlock(&g_client.link.lock);
            }
        }
    });
    g_alloc_fail_hook = refuse_frame;
    g_client.hooks.send_limit = refuse_write;
    StderrCapture err;
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.what);
        for (int i = 0; i < kRounds; i++) {
            g_failed = 0;
            PairLink link;
            g_fail_frames = 1;
            EXPECT_EQ(w.write(), KIV_LIB_ERROR);
            g_fail_frames = 0;
            EXPECT_EQ(kiv_is_connected(), 0);
        }
    }
    g_alloc_fail_hook = nullptr;
    g_client.hooks.send_limit = nullptr;
    stop = true;
    watcher.join();
    EXPECT_GT(looks.load(), 0);
    EXPECT_EQ(seen_up_after_failure.load(), 0);
    EXPECT_EQ(err.lines().size(), static_cast<size_t>(2 * kRounds));
}

} // namespace

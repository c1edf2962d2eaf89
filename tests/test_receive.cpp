// SPDX-License-Identifier: MIT
// The receive path over a non-blocking socketpair: read_frames drains the socket into the
// consumer's buffer and dispatch_frame acts on every frame. No consumer thread runs here; where
// dispatch answers on the link (PONG), the test publishes one end of the pair as the link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

using namespace std::chrono_literals;
using kivtest::encode;
using Bytes = std::vector<uint8_t>;

namespace {
using kivtest::registry_keys;
using kivtest::take_all;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void publish_link(int fd) {
    pthread_mutex_lock(&g_client.link.lock);
    g_client.link.fd = fd;
    g_client.link.connected = 1;
    pthread_mutex_unlock(&g_client.link.lock);
}

// The consumer's receive buffer and a socketpair: `ours` is read by read_frames, `theirs` plays
// the broker.
class ReceiveTest : public ::testing::Test {
protected:
    int ours = -1, theirs = -1;
    uint8_t *rx = nullptr;
    size_t cap = KIV_RX_INITIAL;
    size_t rxlen = 0;
    kivtest::StderrCapture err;

    void SetUp() override {
        once();
        fresh_pair();
        rx = static_cast<uint8_t *>(kiv_malloc(cap));
        ASSERT_NE(rx, nullptr);
    }

    // A new connection: the old one (if any) is closed and the buffer emptied.
    void fresh_pair() {
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ours = sv[0];
        theirs = sv[1];
        ASSERT_EQ(fcntl(ours, F_SETFL, O_NONBLOCK), 0);
        rxlen = 0;
    }

    void TearDown() override {
        g_alloc_fail_hook = nullptr;
        pthread_mutex_lock(&g_client.link.lock);
        g_client.link.fd = -1;
        g_client.link.connected = 0;
        close_retired_fd_locked();
        pthread_mutex_unlock(&g_client.link.lock);
        g_client.link.no_reconnect = 0;
        kiv_free(rx);
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
        destroy_all_rings();
    }

    void put(const Bytes &b) {
        ASSERT_EQ(write(theirs, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }

    int read_now() { return read_frames(ours, &rx, &cap, &rxlen); }

    // Writes the bytes and lets read_frames take them; the socket then has no more data.
    void deliver(const Bytes &b) {
        put(b);
        ASSERT_EQ(read_now(), 0);
    }

    // What the broker side has received, without waiting.
    Bytes received_by_broker() {
        Bytes out;
        uint8_t buf[256];
        ssize_t n;
        while ((n = recv(theirs, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }
};

// ---- Cutting frames ---------------------------------------------------------------------------

TEST_F(ReceiveTest, TwoFramesInOneReadAreBothDispatchedInOrder) {
    get_or_create_ring("Q");
    deliver(cat({encode(KIV_T_PUB, "Q", "one"), encode(KIV_T_PUB, "Q", "two")}));
    EXPECT_EQ(take_all("Q"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(rxlen, 0u);
    EXPECT_EQ(err.text(), "");
}

// Frames for one ring are filed in runs; runs longer than a batch, and runs broken by frames for
// other rings and by other frame types, keep every ring's order and lose nothing.
TEST_F(ReceiveTest, RunsOfFramesKeepEachRingsOrderAcrossBatchesAndOtherFrames) {
    get_or_create_ring("Q");
    get_or_create_ring("Q", "m");
    get_or_create_ring("R");
    Bytes stream;
    std::vector<std::string> want_q, want_qm, want_r;
    auto add = [&](const Bytes &f) { stream.insert(stream.end(), f.begin(), f.end()); };
    auto pub = [&](const char *topic, std::vector<std::string> &want) {
        std::string p = std::string(topic) + std::to_string(want.size());
        add(encode(KIV_T_PUB, topic, p));
        want.push_back(p);
    };
    for (int i = 0; i < 3 * static_cast<int>(FILE_BATCH_MAX) + 5; i++) pub("Q", want_q);
    for (int i = 0; i < 3; i++) {
        std::string p = "m" + std::to_string(i);
        add(encode(KIV_T_RES, "Q", p, "m"));
        want_qm.push_back(p);
    }
    pub("Q", want_q);
    add(encode(KIV_T_PONG, "", ""));
    pub("Q", want_q);
    add(encode(KIV_T_PUB, "nobody", "dropped"));
    for (int i = 0; i < static_cast<int>(FILE_BATCH_MAX); i++)
        pub(i % 2 ? "Q" : "R", i % 2 ? want_q : want_r);
    ASSERT_LT(stream.size(), KIV_RX_INITIAL) << "one read takes the whole stream";
    uint64_t filed = g_stats.messages_filed.load();
    deliver(stream);
    EXPECT_EQ(take_all("Q"), want_q);
    EXPECT_EQ(take_all("Q", "m"), want_qm);
    EXPECT_EQ(take_all("R"), want_r);
    EXPECT_EQ(g_stats.messages_filed.load() - filed,
              want_q.size() + want_qm.size() + want_r.size());
    EXPECT_EQ(err.text(), "");
}

// A run holds on to its ring; a ring removed and made again under the same key meanwhile gets
// the frames that come after.
TEST_F(ReceiveTest, RingMadeAgainDuringARunGetsTheFramesThatFollow) {
    get_or_create_ring("Q");
    Bytes first = encode(KIV_T_PUB, "Q", "to the old ring");
    Bytes second = encode(KIV_T_PUB, "Q", "to the new ring");
    kiv_frame_t f1, f2;
    ASSERT_EQ(kiv_frame_parse(first.data(), first.size(), &f1), first.size());
    ASSERT_EQ(kiv_frame_parse(second.data(), second.size(), &f2), second.size());
    file_batch_t batch;
    file_frame(&batch, &f1);
    msg_ring_t *old_ring = batch.runs[batch.last].ring;
    ASSERT_NE(old_ring, nullptr);
    drop_ring("Q");
    get_or_create_ring("Q");
    file_frame(&batch, &f2);
    EXPECT_NE(batch.runs[batch.last].ring, old_ring);
    file_end(&batch);
    EXPECT_EQ(take_all("Q"), std::vector<std::string>{"to the new ring"});
}

// Messages batched for a ring that is removed before the batch is pushed reach nobody: they are
// counted dropped, not filed, and freed (the leak checker of the ASan build sees any that is not).
TEST_F(ReceiveTest, MessagesBatchedForARingRemovedBeforeTheirPushAreDropped) {
    get_or_create_ring("Q");
    Bytes frame = encode(KIV_T_PUB, "Q", "late");
    kiv_frame_t f;
    ASSERT_EQ(kiv_frame_parse(frame.data(), frame.size(), &f), frame.size());
    uint64_t filed = g_stats.messages_filed.load(), dropped = g_stats.messages_dropped.load();
    file_batch_t batch;
    file_frame(&batch, &f);
    file_frame(&batch, &f);
    drop_ring("Q");
    file_end(&batch);
    EXPECT_EQ(g_stats.messages_filed.load() - filed, 0u);
    EXPECT_EQ(g_stats.messages_dropped.load() - dropped, 2u);
}

// Frames of one read interleaved across more rings than a batch keeps open: each ring's order
// holds, and every frame is filed.
TEST_F(ReceiveTest, FramesInterleavedAcrossManyRingsKeepEachRingsOrder) {
    const int kRings = static_cast<int>(FILE_RUNS) + 3;
    for (int r = 0; r < kRings; r++) get_or_create_ring(("Q" + std::to_string(r)).c_str());
    Bytes stream;
    std::vector<std::vector<std::string>> want(kRings);
    for (int i = 0; i < 600; i++) {
        int r = i % 5 == 0 ? i % kRings : i % 3; // mostly three rings, now and then the others
        std::string q = "Q" + std::to_string(r), p = q + "/" + std::to_string(i);
        Bytes f = encode(KIV_T_PUB, q, p);
        stream.insert(stream.end(), f.begin(), f.end());
        want[r].push_back(p);
    }
    ASSERT_LT(stream.size(), KIV_RX_INITIAL) << "one read takes the whole stream";
    uint64_t filed = g_stats.messages_filed.load();
    deliver(stream);
    for (int r = 0; r < kRings; r++) EXPECT_EQ(take_all("Q" + std::to_string(r)), want[r]) << r;
    EXPECT_EQ(g_stats.messages_filed.load() - filed, 600u);
    EXPECT_EQ(err.text(), "");
}

TEST_F(ReceiveTest, FrameInPiecesIsDispatchedOnceItsLastByteArrives) {
    get_or_create_ring("Q");
    Bytes frame = encode(KIV_T_PUB, "Q", "payload");
    // A single byte, then everything but the last byte: nothing is dispatched.
    deliver(Bytes(frame.begin(), frame.begin() + 1));
    EXPECT_EQ(rxlen, 1u);
    deliver(Bytes(frame.begin() + 1, frame.end() - 1));
    EXPECT_EQ(rxlen, frame.size() - 1);
    EXPECT_TRUE(take_all("Q").empty());
    // The last byte, with the first byte of the next frame behind it: that byte waits.
    deliver({frame.back(), 0x01});
    EXPECT_EQ(take_all("Q"), std::vector<std::string>{"payload"});
    ASSERT_EQ(rxlen, 1u);
    EXPECT_EQ(rx[0], 0x01);
}

TEST_F(ReceiveTest, MegabytePayloadArrivesWholeAndGrowsBufferToTwoMebibytes) {
    get_or_create_ring("Q");
    std::string payload(1048576, '\0');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 131 + 7);
    Bytes frame = encode(KIV_T_PUB, "Q", payload);
    std::thread writer([&] {
        size_t off = 0;
        while (off < frame.size()) {
            ssize_t n = write(theirs, frame.data() + off, frame.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    });
    std::vector<std::string> got;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (got.empty() && std::chrono::steady_clock::now() < end) {
        struct pollfd pfd = {ours, POLLIN, 0};
        poll(&pfd, 1, 100);
        ASSERT_EQ(read_now(), 0);
        got = take_all("Q");
    }
    writer.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == payload);
    EXPECT_EQ(cap, 2097152u);
    EXPECT_EQ(rxlen, 0u);

    // A small frame right afterwards: the buffer is kept (it is given back only after a quiet
    // while, see rx_trim).
    deliver(encode(KIV_T_PUB, "Q", "small"));
    EXPECT_EQ(take_all("Q"), std::vector<std::string>{"small"});
    EXPECT_EQ(cap, 2097152u);
}

// The size each enlargement asks for, seen by the allocation hook, which refuses it: read_frames
// then fails with the old buffer and capacity kept. The buffer is never touched before the
// enlargement, so a small real block can stand in for a full one of any size.
std::atomic<size_t> g_asked{0};
int refuse_and_record(size_t n) {
    g_asked = n;
    return 1;
}

TEST_F(ReceiveTest, FullBufferDoublesUpToTwoPow28ThenTakesMaxFrameSize) {
    struct Case {
        size_t cap, asked;
    } cases[] = {
        {65536, 131072},
        {1048576, 2097152},
        {134217728, 268435456},
        {268435456, 268436494}, // 2^28 doubled would pass the maximum frame size
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cap);
        uint8_t *before = rx;
        size_t fake_cap = c.cap, fake_len = c.cap;
        g_asked = 0;
        g_alloc_fail_hook = refuse_and_record;
        int rc = read_frames(ours, &rx, &fake_cap, &fake_len);
        g_alloc_fail_hook = nullptr;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(g_asked.load(), c.asked);
        EXPECT_EQ(rx, before);
        EXPECT_EQ(fake_cap, c.cap);
        EXPECT_EQ(fake_len, c.cap);
    }
    // At the maximum frame size there is nothing to grow to; a full buffer of that size cannot
    // arise, and read_frames refuses it without asking for memory.
    size_t fake_cap = KIV_MAX_FRAME, fake_len = KIV_MAX_FRAME;
    g_asked = 0;
    g_alloc_fail_hook = refuse_and_record;
    EXPECT_EQ(read_frames(ours, &rx, &fake_cap, &fake_len), -1);
    g_alloc_fail_hook = nullptr;
    EXPECT_EQ(g_asked.load(), 0u);
    EXPECT_EQ(err.text(), "");
}

// While frames are dispatched the front of the buffer is left alone: frames are cut at a moving
// offset and what is left is moved to the front once, after the last complete frame. The hook
// runs inside dispatch (the ring's message copy allocates) and looks at the buffer's front.
const uint8_t *g_rx_front = nullptr;
size_t g_front_len = 0;
std::vector<Bytes> *g_fronts = nullptr;
int snapshot_front(size_t) {
    g_fronts->emplace_back(g_rx_front, g_rx_front + g_front_len);
    return 0;
}

TEST_F(ReceiveTest, FramesAreCutInPlaceAndTheTailMovesOncePerRead) {
    get_or_create_ring("Q");
    Bytes first = encode(KIV_T_PUB, "Q", "first");
    Bytes partial = encode(KIV_T_PUB, "Q", "fourth");
    partial.resize(9);
    std::vector<Bytes> fronts;
    g_fronts = &fronts;
    g_rx_front = rx;
    g_front_len = first.size();
    put(cat({first, encode(KIV_T_PUB, "Q", "second"), encode(KIV_T_PUB, "Q", "third"), partial}));
    g_alloc_fail_hook = snapshot_front;
    int rc = read_now();
    g_alloc_fail_hook = nullptr;
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(rx, g_rx_front); // no enlargement: the hook looked at the buffer in use
    ASSERT_GE(fronts.size(), 3u); // at least one allocation per filed frame
    for (const Bytes &f : fronts) EXPECT_EQ(f, first);
    EXPECT_EQ(take_all("Q"), (std::vector<std::string>{"first", "second", "third"}));
    ASSERT_EQ(rxlen, partial.size());
    EXPECT_EQ(Bytes(rx, rx + rxlen), partial);
}

// A stop ends the drain after the read that saw it: the consumer must get back to its stop
// check however much the broker has queued, not after the drain's byte or time bound.
TEST_F(ReceiveTest, StopAskedWithTheSocketFullReturnsAfterTheFirstRead) {
    get_or_create_ring("Q");
    int big = 4 << 20;
    setsockopt(theirs, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ASSERT_EQ(fcntl(theirs, F_SETFL, O_NONBLOCK), 0);
    // Small frames until the pair takes no more: many reads' worth of whole frames.
    const Bytes frame = encode(KIV_T_PUB, "Q", "0123456789");
    Bytes block;
    for (int i = 0; i < 256; i++) block.insert(block.end(), frame.begin(), frame.end());
    size_t queued = 0;
    for (;;) {
        ssize_t n = write(theirs, block.data(), block.size());
        if (n <= 0) break;
        queued += static_cast<size_t>(n);
    }
    ASSERT_GE(queued, 4 * cap) << "the socketpair holds too little to tell one read from several";

    kiv_stats_t before = {};
    ASSERT_EQ(kiv_get_stats(&before, sizeof before), KIV_OK);
    const size_t cap_before = cap;
    g_client.link.stop_requested = 1;
    EXPECT_EQ(read_now(), 0);
    g_client.link.stop_requested = 0;
    kiv_stats_t after = {};
    ASSERT_EQ(kiv_get_stats(&after, sizeof after), KIV_OK);

    const uint64_t taken = after.bytes_received - before.bytes_received;
    EXPECT_GT(taken, 0u);
    EXPECT_LE(taken, cap_before) << "read more than one buffer's worth with a stop asked";
    EXPECT_EQ(cap, cap_before);
    int left = -1;
    ASSERT_EQ(ioctl(ours, FIONREAD, &left), 0);
    EXPECT_EQ(static_cast<uint64_t>(left), queued - taken);
    // What was read is dispatched whole; a frame cut by the read's end waits in the buffer.
    const uint64_t whole = taken / frame.size();
    EXPECT_EQ(after.frames_received - before.frames_received, whole);
    EXPECT_EQ(rxlen, taken - whole * frame.size());
    EXPECT_EQ(err.text(), "");
}

// ---- Failures ------------------------------------------------------------------------------------

TEST_F(ReceiveTest, InvalidFrameStartPrintsMalformedLineAndFailsAfterEarlierFrames) {
    Bytes bad_version = {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Payload length 2^28 + 1: refused as soon as its four bytes are held.
    Bytes over_payload = {0x01, KIV_T_PUB, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0x01};
    // Texts over 1,024 bytes with the largest payload exceed the maximum frame size.
    Bytes over_frame = encode(KIV_T_PUB, std::string(2000, 't'));
    over_frame.resize(over_frame.size() - 4);
    over_frame.insert(over_frame.end(), {0x10, 0, 0, 0});
    for (const Bytes &bad : {bad_version, over_payload, over_frame}) {
        SCOPED_TRACE(bad.size());
        kivtest::StderrCapture case_err;
        fresh_pair();
        get_or_create_ring("Q");
        put(cat({encode(KIV_T_PUB, "Q", "before"), bad}));
        EXPECT_EQ(read_now(), -1);
        EXPECT_EQ(take_all("Q"), std::vector<std::string>{"before"});
        EXPECT_EQ(case_err.lines(), std::vector<std::string>{
                                        "ERROR: Malformed frame (version mismatch); dropping connection."});
    }
}

TEST_F(ReceiveTest, EndOfStreamFailsSilently) {
    get_or_create_ring("Q");
    put(encode(KIV_T_PUB, "Q", "last words"));
    close(theirs);
    theirs = -1;
    EXPECT_EQ(read_now(), -1);
    EXPECT_EQ(take_all("Q"), std::vector<std::string>{"last words"});
    EXPECT_EQ(err.text(), "");
}

// ---- Dispatch ------------------------------------------------------------------------------------

TEST_F(ReceiveTest, NotRoutableErrMarksTheQueueOnceAndPrintsNothing) {
    std::string code(1, static_cast<char>(KIV_ERR_NOT_ROUTABLE));
    deliver(encode(KIV_T_ERR, "Q", code));
    deliver(encode(KIV_T_ERR, "Q", code));
    EXPECT_EQ(kivtest::marks(), std::vector<std::string>{"Q"});
    EXPECT_TRUE(registry_keys().empty()) << "a mark is no ring";
    EXPECT_EQ(err.text(), "");
}

// A topic holding a NUL byte names no queue a host could fetch from: such a report marks
// nobody (not the queue named by the bytes before the NUL) and, like a RES or PUB on such a
// topic, is dropped without a line.
TEST_F(ReceiveTest, NotRoutableErrWithANulInTheTopicMarksNoQueue) {
    std::string code(1, static_cast<char>(KIV_ERR_NOT_ROUTABLE));
    get_or_create_ring("Q");
    deliver(cat({encode(KIV_T_ERR, std::string("Q\0x", 3), code),
                 encode(KIV_T_ERR, std::string("Q\0", 2), code),
                 encode(KIV_T_ERR, std::string("\0Q", 2), code)}));
    EXPECT_TRUE(kivtest::marks().empty());
    int st = -1;
    kiv_msg_t *m = fetch_from_ring("Q", nullptr, 0, &st);
    EXPECT_EQ(st, KIV_NO_DATA) << "no report for Q";
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(err.text(), "");
}

TEST_F(ReceiveTest, OtherBrokerErrorsArePrintedWithCodeAndTopic) {
    struct Case {
        std::string topic, payload, line;
    } cases[] = {
        {"", std::string(1, '\x05'), "ERROR: Broker ERR 5 (topic '')"},
        {"T", "", "ERROR: Broker ERR -1 (topic 'T')"},
        {"T", "\xc8rest", "ERROR: Broker ERR 200 (topic 'T')"},
        {"orders", std::string(1, '\x09'), "ERROR: Broker ERR 9 (topic 'orders')"},
        {"Q", std::string(1, '\x00'), "ERROR: Broker ERR 0 (topic 'Q')"},
    };
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        deliver(encode(KIV_T_ERR, c.topic, c.payload));
        expected.push_back(c.line);
    }
    EXPECT_EQ(err.lines(), expected);
    EXPECT_TRUE(kivtest::marks().empty()); // no mark for any of them
}

// This client never sends to a topic longer than 255 bytes, so a report naming a longer one
// concerns none of its requests: it stores nothing (the broker would otherwise choose how much
// memory the marks hold) and, like one naming a topic with a NUL byte, says nothing.
TEST_F(ReceiveTest, NotRoutableErrNamingATopicLongerThanAnySentStoresNoMark) {
    const std::string code(1, static_cast<char>(KIV_ERR_NOT_ROUTABLE));
    struct Case {
        size_t len;
        bool marked;
    } cases[] = {{1, true}, {255, true}, {256, false}, {4096, false}, {65535, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        const std::string topic(c.len, 'q');
        uint64_t stored = g_stats.marks_stored.load();
        deliver(encode(KIV_T_ERR, topic, code));
        EXPECT_EQ(kivtest::has_mark(topic), c.marked);
        EXPECT_EQ(g_stats.marks_stored.load() - stored, c.marked ? 1u : 0u);
        if (c.marked) {
            EXPECT_TRUE(mark_take(topic.data(), topic.size()));
        }
    }
    EXPECT_TRUE(kivtest::marks().empty());
    EXPECT_EQ(err.text(), "");
}

// The topic of an error line is the broker's to choose: the line quotes its first 255 bytes.
TEST_F(ReceiveTest, BrokerErrLineQuotesAtMostTheTopicsFirst255Bytes) {
    const std::string head(255, 'h');
    struct Case {
        std::string topic, quoted;
    } cases[] = {
        {head, head},
        {head + "T", head},
        {head + std::string(65535 - 255, 't'), head},
    };
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        deliver(encode(KIV_T_ERR, c.topic, std::string(1, '\x02')));
        expected.push_back("ERROR: Broker ERR 2 (topic '" + c.quoted + "')");
    }
    EXPECT_EQ(err.lines(), expected);
}

// Ten error lines fit in a second; the rest of that second's are left out, counted, and summed
// in one line before the next error's once the second is over. Without a consumer thread no link
// pass ticks, so here the next error is what brings the summary out.
TEST_F(ReceiveTest, ErrorLinesBeyondTenASecondAreLeftOutAndSummedBeforeTheNextError) {
    Bytes flood;
    for (int i = 0; i < 15; i++)
        flood = cat({flood, encode(KIV_T_ERR, "T" + std::to_string(i), std::string(1, '\x02'))});
    deliver(flood); // one read: the fifteen fall in one window
    uint64_t opened_by = now_ms();
    std::vector<std::string> expected;
    for (int i = 0; i < 10; i++)
        expected.push_back("ERROR: Broker ERR 2 (topic 'T" + std::to_string(i) + "')");
    EXPECT_EQ(err.lines(), expected);
    EXPECT_EQ(g_stats.broker_errors_left_out.load(), 5u);

    // The window lasts one second from its first line; let it pass.
    ASSERT_TRUE(kivtest::wait_for([&] { return now_ms() >= opened_by + 1000; }, 5s));
    deliver(encode(KIV_T_ERR, "late", std::string(1, '\x07')));
    expected.push_back("ERROR: 5 more broker errors left out");
    expected.push_back("ERROR: Broker ERR 7 (topic 'late')");
    EXPECT_EQ(err.lines(), expected);
    EXPECT_EQ(g_stats.broker_errors_left_out.load(), 5u);

    // A not-routable report is no line: it neither counts against the bound nor is left out.
    const std::string nr(1, static_cast<char>(KIV_ERR_NOT_ROUTABLE));
    Bytes marks;
    for (int i = 0; i < 20; i++) marks = cat({marks, encode(KIV_T_ERR, "Q", nr)});
    deliver(marks);
    EXPECT_EQ(err.lines(), expected);
    EXPECT_EQ(g_stats.broker_errors_left_out.load(), 5u);
}

TEST_F(ReceiveTest, EvtMovesTheHostFlagOnlyOnTheQuotedWords) {
    struct Case {
        int before;
        std::string payload;
        int after;
    } cases[] = {
        {0, "{\"event\":\"host_connected\"}", 1},
        {1, "{\"event\":\"host_disconnected\"}", 0},
        {0, "\"host_disconnected\" then \"host_connected\"", 1},
        {1, "\"host_connected\" and \"host_disconnected\"", 1},
        {0, "{\"host_connected\":false}", 1}, // a member name counts: no JSON is parsed
        {1, "{\"event\":\"host_restarted\"}", 1},
        {0, "{\"event\":\"host_restarted\"}", 0},
        {1, "host_disconnected", 1}, // without its quotes the word does not count
        {1, "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        g_client.link.host_connected = c.before;
        deliver(encode(KIV_T_EVT, "", c.payload));
        EXPECT_EQ(kiv_is_host_connected(), c.after);
    }
    EXPECT_EQ(err.text(), "");
}

TEST_F(ReceiveTest, SubackOnTheLinkSetsHostFlagFromItsPayload) {
    struct Case {
        int before;
        std::string payload;
        int after;
    } cases[] = {
        {0, "{\"host_connected\":true}", 1},
        {1, "{\"host_connected\":false}", 0},
        {1, "{\"host_connected\": true}", 0},
        {1, "{}", 0},
        {1, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        g_client.link.host_connected = c.before;
        deliver(encode(KIV_T_SUBACK, "", c.payload));
        EXPECT_EQ(kiv_is_host_connected(), c.after);
    }
}

TEST_F(ReceiveTest, PingIsAnsweredByExactlyOneFourteenBytePong) {
    publish_link(ours);
    deliver(encode(KIV_T_PING));
    Bytes pong = {0x01, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(received_by_broker(), pong);
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(err.text(), "");
}

TEST_F(ReceiveTest, PingAfterTheLinkWasLostWritesAndPrintsNothing) {
    // The link was lost a moment ago (by a failed send, say): no link in the record.
    put(encode(KIV_T_PING));
    read_now();
    EXPECT_TRUE(received_by_broker().empty());
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(kiv_is_connected(), 0);
}

TEST_F(ReceiveTest, PongStampsTheKeepAlive) {
    g_client.link.last_pong_ms = 0;
    uint64_t before = now_ms();
    deliver(encode(KIV_T_PONG));
    EXPECT_GE(g_client.link.last_pong_ms.load(), before);
    EXPECT_LE(g_client.link.last_pong_ms.load(), now_ms());
}

TEST_F(ReceiveTest, IgnoredTypesAndUnroutedRepliesAreConsumedWithoutEffect) {
    get_or_create_ring("Q");
    g_client.link.host_connected = 1;
    g_client.link.last_pong_ms = 0;
    publish_link(ours);
    Bytes stream;
    for (int type : {0, 12, 255, int{KIV_T_REQ}, int{KIV_T_SUB}, int{KIV_T_UNSUB}, int{KIV_T_HELLO}}) {
        Bytes f = encode(static_cast<uint8_t>(type), "Q", "{\"host_connected\":false}");
        stream.insert(stream.end(), f.begin(), f.end());
    }
    stream = cat({stream, encode(KIV_T_RES, "Q", "no ring", "method"),
                  encode(KIV_T_PUB, "elsewhere", "no ring"), encode(KIV_T_PUB, "Q", "filed")});
    deliver(stream);
    EXPECT_EQ(rxlen, 0u);
    EXPECT_EQ(take_all("Q"), std::vector<std::string>{"filed"});
    EXPECT_EQ(registry_keys(), std::vector<std::string>{"Q"});
    EXPECT_EQ(kiv_is_host_connected(), 1);
    EXPECT_EQ(g_client.link.last_pong_ms.load(), 0u);
    EXPECT_TRUE(received_by_broker().empty());
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(err.text(), "");
}

TEST_F(ReceiveTest, RepliesAreDroppedOnlyWhileDisconnectedAndUnlinked) {
    struct Case {
        int no_reconnect, connected;
        bool filed;
    } cases[] = {
        {1, 0, false}, // after kiv_disconnect
        {0, 0, true},  // a link was lost a moment ago and will be sought again
        {0, 1, true},
        {1, 1, true},
    };
    get_or_create_ring("Q");
    get_or_create_ring("Q", "m");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.no_reconnect << c.connected);
        g_client.link.no_reconnect = c.no_reconnect;
        g_client.link.connected = c.connected;
        deliver(cat({encode(KIV_T_PUB, "Q", "pub"), encode(KIV_T_RES, "Q", "res", "m")}));
        EXPECT_EQ(take_all("Q").size(), c.filed ? 1u : 0u);
        EXPECT_EQ(take_all("Q", "m").size(), c.filed ? 1u : 0u);
    }
    g_client.link.connected = 0;
}

} // namespace

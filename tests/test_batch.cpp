// SPDX-License-Identifier: MIT
// Batches and combined writes: kiv_send_messages refuses a bad batch before writing anything,
// writes a good one whole and in order (crossing the writev window), counts exactly the frames a
// failed write got out whole; calls of many threads are combined without losing, tearing or
// reordering a frame, and a lone caller's frame is out when its call returns. The fetch spin's
// bounds and deadline.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fcntl.h>

#include <poll.h>

#include <linux/sockios.h>

#include <sys/ioctl.h>

#include <netinet/in.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "sanitizers.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kivtest::BrokerPeer;
using kivtest::Frame;
using kivtest::PairLink;
using kivtest::StderrCapture;

namespace {

using kivtest::kThreadSanitizer;

// A batch that owns its texts and payloads; msgs() points into them.
struct Batch {
    struct Item {
        std::string topic, reply_to, content_type, payload;
        bool null_reply_to = true, null_content_type = true;
    };
    std::vector<Item> items;

    void add(std::string topic, std::string payload) {
        Item it;
        it.topic = std::move(topic);
        it.payload = std::move(payload);
        items.push_back(std::move(it));
    }
    // With shared set, equal texts are given at one address, as a caller's batch mostly gives
    // them; else each message's texts are its own.
    std::vector<kiv_message_t> msgs(bool shared = false) const {
        std::map<std::string, const char *> first;
        auto text = [&](const std::string &t) {
            return shared ? first.emplace(t, t.c_str()).first->second : t.c_str();
        };
        std::vector<kiv_message_t> out;
        for (const Item &it : items)
            out.push_back({text(it.topic), it.null_reply_to ? nullptr : text(it.reply_to),
                           it.payload.data(), it.payload.size(),
                           it.null_content_type ? nullptr : text(it.content_type)});
        return out;
    }
    // The bytes each message's frame must have on the wire.
    std::vector<uint8_t> wire(size_t i) const {
        const Item &it = items[i];
        return kivtest::encode(KIV_T_REQ, it.topic, it.payload, "",
                               it.null_reply_to ? "" : it.reply_to,
                               it.null_content_type ? "application/json" : it.content_type);
    }
};

uint64_t frames_sent() { return g_stats.frames_sent.load(); }

// Bytes waiting at fd, read without blocking.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// ---- Refusals -----------------------------------------------------------------------------------

const std::string k256(256, 'x');
const char kSmall[4] = {1, 2, 3, 4};

// One bad message, placed at each index of an otherwise good batch in turn: nothing reaches the
// wire, the link stays up, and the one line names that index and kiv_send_message's reason.
TEST(BatchRefusal, BadMessageAtAnyIndexLeavesTheWireUntouched) {
    // The good messages' topic; the bad payloads come with it too, so that past index 0 they
    // follow a message with the same texts.
    static const char kGood[] = "good";
    struct Bad {
        const char *what;
        kiv_message_t m;
        const char *reason;
    } bads[] = {
        {"null topic", {nullptr, nullptr, "x", 1, nullptr}, "Topic is empty."},
        {"empty topic", {"", nullptr, "x", 1, nullptr}, "Topic is empty."},
        {"null payload", {kGood, nullptr, nullptr, 3, nullptr},
         "Message content is empty. Nothing to send."},
        {"empty payload", {kGood, nullptr, "x", 0, nullptr},
         "Message content is empty. Nothing to send."},
        {"256-byte topic", {k256.c_str(), nullptr, "x", 1, nullptr},
         "Topic/reply_to/ctype too long."},
        {"256-byte reply-to", {"q", k256.c_str(), "x", 1, nullptr},
         "Topic/reply_to/ctype too long."},
        {"256-byte content type", {"q", nullptr, "x", 1, k256.c_str()},
         "Topic/reply_to/ctype too long."},
        // The buffer is small: a call that read the payload before refusing it would show in the
        // address checker.
        {"oversized payload", {kGood, nullptr, kSmall, size_t{KIV_MAX_PAYLOAD} + 1, nullptr},
         "Message content too large."},
        {"payload length past 32 bits", {kGood, nullptr, kSmall, (size_t{1} << 32) + 5, nullptr},
         "Message content too large."},
    };
    PairLink link;
    const size_t kN = 5;
    const uint64_t before = frames_sent();
    for (const Bad &bad : bads) {
        for (size_t at = 0; at < kN; at++) {
            SCOPED_TRACE(std::string(bad.what) + " at " + std::to_string(at));
            std::vector<kiv_message_t> msgs(kN,
                                            kiv_message_t{kGood, nullptr, "payload", 7, nullptr});
            msgs[at] = bad.m;
            StderrCapture err;
            size_t sent = 99;
            EXPECT_EQ(kiv_send_messages(msgs.data(), kN, &sent), KIV_INVALID_ARGUMENT);
            EXPECT_EQ(sent, 0u);
            EXPECT_EQ(err.text(),
                      "ERROR: Message " + std::to_string(at) + ": " + bad.reason + "\n");
            EXPECT_TRUE(kivtest::same_bytes(drain(link.far), ""));
            EXPECT_EQ(kiv_is_connected(), 1);
        }
    }
    EXPECT_EQ(frames_sent(), before);
    // The link still carries a good batch afterwards.
    kiv_message_t good[2] = {{"a", nullptr, "1", 1, nullptr}, {"b", nullptr, "2", 1, nullptr}};
    ASSERT_EQ(kiv_send_messages(good, 2, nullptr), KIV_OK);
    std::vector<uint8_t> want = kivtest::encode(KIV_T_REQ, "a", "1", "", "", "application/json");
    std::vector<uint8_t> second = kivtest::encode(KIV_T_REQ, "b", "2", "", "", "application/json");
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_TRUE(kivtest::same_bytes(drain(link.far), std::string(want.begin(), want.end())));
}

TEST(BatchRefusal, EmptyNullAndLinklessBatches) {
    kiv_message_t one = {"q", nullptr, "x", 1, nullptr};
    {
        SCOPED_TRACE("without a link");
        StderrCapture err;
        size_t sent = 99;
        kiv_message_t two[2] = {one, one};
        EXPECT_EQ(kiv_send_messages(two, 2, &sent), KIV_LIB_ERROR);
        EXPECT_EQ(sent, 0u);
        EXPECT_EQ(kiv_send_messages(two, 2, nullptr), KIV_LIB_ERROR);
        EXPECT_EQ(err.text(), "ERROR: Not connected to broker; cannot send.\n"
                              "ERROR: Not connected to broker; cannot send.\n");
        EXPECT_STREQ(kiv_status_str(), "idle");
    }
    {
        SCOPED_TRACE("with a link");
        PairLink link;
        StderrCapture err;
        size_t sent = 99;
        EXPECT_EQ(kiv_send_messages(&one, 0, &sent), KIV_OK);
        EXPECT_EQ(sent, 0u);
        EXPECT_EQ(kiv_send_messages(nullptr, 0, &sent), KIV_OK);
        EXPECT_EQ(sent, 0u);
        EXPECT_EQ(err.text(), "");
        EXPECT_TRUE(kivtest::same_bytes(drain(link.far), "")) << "n 0 writes nothing";

        sent = 99;
        EXPECT_EQ(kiv_send_messages(nullptr, 3, &sent), KIV_INVALID_ARGUMENT);
        EXPECT_EQ(sent, 0u);
        std::vector<std::string> lines = err.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("ERROR: ", 0), 0u) << lines[0];
        EXPECT_TRUE(kivtest::same_bytes(drain(link.far), ""));
        EXPECT_EQ(kiv_is_connected(), 1);
    }
}

// ---- Whole and in order -------------------------------------------------------------------------

// Payload sizes mixed so that some writes stop inside a payload and others inside a head, and
// batches long enough to cross the window of iovecs one write hands to the kernel.
TEST(BatchOnTheWire, FramesArriveWholeAndInOrderAtAPeer) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    const size_t sizes[] = {1, 16, 1024, 65536, 16, 1};
    const size_t batches[] = {1, 16, 256, 1500};
    std::vector<Batch> sent_batches;
    int b = 0;
    for (size_t n : batches) {
        Batch batch;
        for (size_t i = 0; i < n; i++) {
            size_t len = i == n / 2 && n > 1 ? size_t{1} << 20 : sizes[i % std::size(sizes)];
            std::string p(len, static_cast<char>('a' + i % 26));
            std::string tag = std::to_string(b) + "/" + std::to_string(i);
            p.replace(0, std::min(p.size(), tag.size()), tag.substr(0, p.size()));
            batch.add("batch-" + std::to_string(b), std::move(p));
            Batch::Item &it = batch.items.back();
            // The optional texts, given and not, along the batch.
            if (i % 3 == 1) {
                it.null_reply_to = false;
                it.reply_to = "replies-" + std::to_string(i);
            }
            if (i % 4 == 2) {
                it.null_content_type = false;
                it.content_type = i % 8 == 2 ? "" : "text/plain";
            }
        }
        for (bool shared : {false, true}) {
            std::vector<kiv_message_t> msgs = batch.msgs(shared);
            size_t sent = 0;
            StderrCapture err;
            ASSERT_EQ(kiv_send_messages(msgs.data(), msgs.size(), &sent), KIV_OK)
                << "batch of " << n << (shared ? ", texts shared" : "");
            EXPECT_EQ(sent, n);
            EXPECT_EQ(err.text(), "");
            sent_batches.push_back(batch);
        }
        b++;
    }
    // Small frames only, many of them: the window is crossed with every write taking all of it.
    // One topic at one address, payloads of 1 to 4 bytes: every head after the first is its
    // predecessor's with another length.
    {
        Batch batch;
        for (size_t i = 0; i < 2100; i++) batch.add("tiny", std::to_string(i));
        std::vector<kiv_message_t> msgs = batch.msgs(true);
        size_t sent = 0;
        ASSERT_EQ(kiv_send_messages(msgs.data(), msgs.size(), &sent), KIV_OK);
        EXPECT_EQ(sent, msgs.size());
        sent_batches.push_back(std::move(batch));
    }
    size_t total = 0;
    for (const Batch &batch : sent_batches) total += batch.items.size();
    ASSERT_TRUE(kivtest::wait_for(
        [&] { return peer.invalid_input() > 0 || peer.frames_of(KIV_T_REQ).size() >= total; },
        60s));
    ASSERT_EQ(peer.invalid_input(), 0);
    std::vector<Frame> got = peer.frames_of(KIV_T_REQ);
    ASSERT_EQ(got.size(), total);
    size_t k = 0;
    for (size_t bi = 0; bi < sent_batches.size(); bi++)
        for (size_t i = 0; i < sent_batches[bi].items.size(); i++, k++)
            ASSERT_EQ(got[k].wire, sent_batches[bi].wire(i)) << "batch " << bi << ", frame " << i;
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(kiv_is_connected(), 1);
    kiv_disconnect();
}

// A host that changes its array while the call runs (here at the call's own allocation of its
// iovecs, between the checks and the write): the frames are those of the messages as they were
// read and checked, whole and consistent, and the link stays up.
kiv_message_t *g_changing = nullptr;
std::atomic<int> g_allocs{0};
const char kOther[] = "XXXXXXXXXXXXXXXXXXXXXXXX";
int change_array_at_second_alloc(size_t) {
    if (++g_allocs == 2) {
        g_changing[5].payload_len = 2;       // shorter than checked
        g_changing[6].payload = kOther;      // elsewhere
        g_changing[7].topic = "another-topic";
        g_changing[8].payload_len = size_t{KIV_MAX_PAYLOAD} + 1; // no longer valid at all
    }
    return 0;
}

TEST(BatchOnTheWire, AnArrayChangedDuringTheCallSendsTheMessagesAsChecked) {
    PairLink link;
    Batch batch;
    constexpr size_t kN = 600; // more than the stack holds: the call allocates twice
    for (size_t i = 0; i < kN; i++) batch.add("topic", "payload-" + std::to_string(i + 100));
    std::vector<kiv_message_t> msgs = batch.msgs(true);
    std::string want;
    for (size_t i = 0; i < kN; i++) {
        std::vector<uint8_t> w = batch.wire(i);
        want.append(w.begin(), w.end());
    }
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < want.size()) {
            ssize_t r = recv(link.far, buf, sizeof buf, 0);
            if (r <= 0) return;
            got.append(buf, static_cast<size_t>(r));
        }
    });
    StderrCapture err;
    g_changing = msgs.data();
    g_allocs = 0;
    g_alloc_fail_hook = change_array_at_second_alloc;
    size_t sent = 0;
    kiv_status_t rc = kiv_send_messages(msgs.data(), kN, &sent);
    g_alloc_fail_hook = nullptr;
    EXPECT_GE(g_allocs.load(), 2) << "the call no longer allocates where the test changes the array";
    EXPECT_EQ(rc, KIV_OK);
    EXPECT_EQ(sent, kN);
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(err.text(), "");
    shutdown(link.near, SHUT_WR);
    reader.join();
    EXPECT_TRUE(kivtest::same_bytes(got, want));
}

// A socket of records shows each write as one record: a batch goes out in one write when the
// window holds it (two iovecs a frame), and in one write per window otherwise.
TEST(BatchOnTheWire, BatchTakesOneWritePerWindowOfFrames) {
    PairLink link(SOCK_SEQPACKET);
    for (size_t n : {1u, 16u, 256u, 512u, 513u, 1100u}) {
        SCOPED_TRACE(n);
        Batch batch;
        for (size_t i = 0; i < n; i++) batch.add("t", "m" + std::to_string(i));
        std::vector<kiv_message_t> msgs = batch.msgs();
        const uint64_t before = frames_sent();
        ASSERT_EQ(kiv_send_messages(msgs.data(), n, nullptr), KIV_OK);
        EXPECT_EQ(frames_sent() - before, n);
        std::string want;
        for (size_t i = 0; i < n; i++) {
            std::vector<uint8_t> w = batch.wire(i);
            want.append(w.begin(), w.end());
        }
        std::string got;
        size_t records = 0;
        char buf[1 << 17];
        for (;;) {
            ssize_t r = recv(link.far, buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
            records++;
        }
        EXPECT_TRUE(kivtest::same_bytes(got, want));
        EXPECT_EQ(records, (2 * n + 1023) / 1024);
    }
}

// ---- A failed write -----------------------------------------------------------------------------

// The far end reads N bytes and then stops taking more; whatever the kernel had taken by then is
// drained, so the test knows exactly how many bytes the library got out, and the frames whole
// within them are the count the call must give. Small socket buffers keep the write from
// finishing before the far end stops.
TEST(BatchFailure, PeerThatStopsAfterNBytesGivesTheExactCountSent) {
    const size_t kFrames = 64, kPayload = 16384;
    Batch batch;
    for (size_t i = 0; i < kFrames; i++)
        batch.add("q" + std::to_string(i % 7),
                  std::string(kPayload + i, static_cast<char>('A' + i % 26)));
    std::vector<kiv_message_t> msgs = batch.msgs();
    std::vector<size_t> ends; // where each frame ends in the stream
    size_t at = 0;
    for (size_t i = 0; i < kFrames; i++) ends.push_back(at += batch.wire(i).size());
    const size_t stops[] = {0, 1, ends[0] - 1, ends[0], ends[0] + 1, ends[2] + 20, ends[9],
                            ends[20] - 3};
    for (size_t stop : stops) {
        SCOPED_TRACE("stops after " + std::to_string(stop) + " bytes");
        StderrCapture err;
        PairLink link;
        int small = 4096;
        ASSERT_EQ(setsockopt(link.near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ASSERT_EQ(setsockopt(link.far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        std::string got;
        std::thread reader([&] {
            char buf[4096];
            while (got.size() < stop) {
                ssize_t r = recv(link.far, buf, std::min(sizeof buf, stop - got.size()), 0);
                if (r <= 0) return;
                got.append(buf, static_cast<size_t>(r));
            }
            // The writer's next write fails from here on; what the kernel took stays readable.
            shutdown(link.far, SHUT_RD);
            got += drain(link.far);
        });
        size_t sent = 99;
        kiv_status_t rc = kiv_send_messages(msgs.data(), kFrames, &sent);
        reader.join();
        ASSERT_EQ(rc, KIV_LIB_ERROR);
        ASSERT_GE(got.size(), stop);
        ASSERT_LT(got.size(), at) << "the far end stopped before the batch was out";
        size_t whole = 0;
        while (whole < kFrames && ends[whole] <= got.size()) whole++;
        EXPECT_EQ(sent, whole) << got.size() << " bytes got out";
        // What got out is the batch's own stream, cut short.
        std::string want;
        for (size_t i = 0; i < kFrames && want.size() < got.size(); i++) {
            std::vector<uint8_t> w = batch.wire(i);
            want.append(w.begin(), w.end());
        }
        EXPECT_TRUE(got == want.substr(0, got.size()));
        EXPECT_EQ(kiv_is_connected(), 0);
        EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: Link lost: send failed"});
        g_client.link.outage_start_ms = 0;
    }
}

// A write cut short exactly where a frame ends counts that frame sent, and one byte before it
// does not: the write is cut by the writer's test hook, so the boundary is met exactly.
std::atomic<size_t> g_write_limit{0};
size_t limit_write(size_t total) { return std::min(total, g_write_limit.load()); }

TEST(BatchFailure, AWriteCutAtAFrameBoundaryCountsTheFramesBeforeIt) {
    Batch batch;
    for (size_t i = 0; i < 10; i++) batch.add("q", std::string(10 + 7 * i, 'p'));
    std::vector<kiv_message_t> msgs = batch.msgs(true);
    std::vector<size_t> ends;
    size_t at = 0;
    for (size_t i = 0; i < msgs.size(); i++) ends.push_back(at += batch.wire(i).size());
    struct Cut {
        size_t bytes, sent;
    } cuts[] = {{0, 0},           {ends[0] - 1, 0}, {ends[0], 1},     {ends[0] + 1, 1},
                {ends[4] - 1, 4}, {ends[4], 5},     {ends[8], 9},     {ends[9] - 1, 9}};
    for (const Cut &cut : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(cut.bytes) + " bytes");
        StderrCapture err;
        PairLink link;
        g_write_limit = cut.bytes;
        g_client.hooks.send_limit = limit_write;
        size_t sent = 99;
        EXPECT_EQ(kiv_send_messages(msgs.data(), msgs.size(), &sent), KIV_LIB_ERROR);
        g_client.hooks.send_limit = nullptr;
        EXPECT_EQ(sent, cut.sent);
        EXPECT_EQ(drain(link.far).size(), cut.bytes);
        EXPECT_EQ(frames_sent(), 0u + cut.sent) << "frames_sent counts the whole frames";
        EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: Link lost: send failed"});
        g_client.counters.frames_sent = 0;
        g_client.link.outage_start_ms = 0;
    }
}

// ---- Threads ------------------------------------------------------------------------------------

// Sixteen threads publish at once, mostly one message a call and now and then a batch, each
// message carrying its thread and a sequence number; payloads of a few sizes, so that writes
// stop inside frames. The peer parses every frame: none may be missing, torn or out of its
// thread's order.
TEST(BatchThreads, SixteenThreadsCombinedLoseTearAndReorderNothing) {
    constexpr int kThreads = 16;
    const int kEach = kThreadSanitizer ? 1500 : 10000;
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    auto payload_of = [](int t, int seq) {
        std::string p = std::to_string(t) + ":" + std::to_string(seq) + ":";
        size_t pad = seq % 97 == 0 ? 8000 : static_cast<size_t>((seq * 31 + t) % 64);
        p.append(pad, static_cast<char>('a' + t));
        return p;
    };
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            const std::string topic = "thread-" + std::to_string(t);
            for (int seq = 0; seq < kEach;) {
                if (seq % 50 == 7 && seq + 8 <= kEach) {
                    std::vector<std::string> ps;
                    for (int k = 0; k < 8; k++) ps.push_back(payload_of(t, seq + k));
                    std::vector<kiv_message_t> msgs;
                    for (const std::string &p : ps)
                        msgs.push_back({topic.c_str(), nullptr, p.data(), p.size(), nullptr});
                    size_t sent = 0;
                    if (kiv_send_messages(msgs.data(), msgs.size(), &sent) != KIV_OK || sent != 8)
                        failures++;
                    seq += 8;
                    continue;
                }
                std::string p = payload_of(t, seq);
                if (kiv_send_message(topic.c_str(), nullptr, p.data(), p.size(), nullptr) != KIV_OK)
                    failures++;
                seq++;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const size_t total = static_cast<size_t>(kThreads) * kEach;
    ASSERT_TRUE(kivtest::wait_for(
        [&] { return peer.invalid_input() > 0 || peer.frames_of(KIV_T_REQ).size() >= total; },
        120s));
    ASSERT_EQ(peer.invalid_input(), 0) << "a torn frame";
    std::vector<Frame> got = peer.frames_of(KIV_T_REQ);
    ASSERT_EQ(got.size(), total);
    std::map<std::string, int> next;
    for (const Frame &f : got) {
        ASSERT_EQ(f.topic.rfind("thread-", 0), 0u) << f.topic;
        int t = std::stoi(f.topic.substr(7));
        int &seq = next[f.topic];
        ASSERT_EQ(f.payload, payload_of(t, seq)) << f.topic << " #" << seq;
        ASSERT_EQ(f.content_type, "application/json");
        seq++;
    }
    EXPECT_EQ(next.size(), static_cast<size_t>(kThreads));
    for (const auto &[topic, n] : next) EXPECT_EQ(n, kEach) << topic;
    EXPECT_EQ(peer.connections(), 1);
    kiv_disconnect();
}

// A TCP connection over loopback installed as the link (no consumer thread): near is the
// client's end, with the options a link has, and a thread reads the far end dry as a broker would.
struct TcpLink {
    int near = -1, far = -1;
    std::atomic<bool> stop{false};
    std::atomic<size_t> received{0};
    std::thread reader;
    TcpLink() {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            abort();
        near = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(near, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) abort();
        far = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        tcp_set_options(near);
        fcntl(near, F_SETFL, O_NONBLOCK);
        reader = std::thread([this] {
            char buf[65536];
            while (!stop) {
                struct pollfd p = {far, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                ssize_t n = recv(far, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) received += static_cast<size_t>(n);
            }
        });
        pthread_mutex_lock(&g_client.link.lock);
        g_client.link.fd = near;
        g_client.link.connected = 1;
        g_client.link.state = KIV_CL_CONNECTED;
        pthread_mutex_unlock(&g_client.link.lock);
    }
    // Bytes the kernel holds in near's send queue without having sent them (a corked write's,
    // or any while the far end's window is closed).
    int unsent() const {
        int n = -1;
        ioctl(near, SIOCOUTQNSD, &n);
        return n;
    }
    // Bytes that arrived at the far end and wait for the reader.
    int unread() const {
        int n = -1;
        ioctl(far, SIOCINQ, &n);
        return n;
    }
    ~TcpLink() {
        pthread_mutex_lock(&g_client.link.lock);
        g_client.link.fd = -1;
        g_client.link.connected = 0;
        pthread_mutex_unlock(&g_client.link.lock);
        stop = true;
        reader.join();
        close(near);
        close(far);
    }
};

// While threads publish at once, their writes are corked so that several leave as one segment;
// once they have all returned, nothing is left corked in the socket: the writer pushed before it
// let go of its role, so the last frames leave now, not at the kernel's cork timeout (200 ms).
TEST(BatchThreads, NothingStaysCorkedOnceConcurrentPublishersHaveReturned) {
    TcpLink link;
    constexpr int kThreads = 8, kEach = 4, kRounds = 1500;
    int left_corked = 0;
    for (int round = 0; round < kRounds; round++) {
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; t++)
            ts.emplace_back([] {
                for (int i = 0; i < kEach; i++)
                    EXPECT_EQ(kiv_send_message("q", nullptr, "0123456789abcdef", 16, nullptr),
                              KIV_OK);
            });
        for (std::thread &t : ts) t.join();
        // The kernel sends pushed bytes within the call that pushes them, unless the far end's
        // window is closed: bytes left unsent while the reader has taken everything that arrived
        // are corked. (A reader that the machine starves hides a round, never fails one.)
        if (!kivtest::wait_for([&] { return link.unsent() == 0; }, 40ms) && link.unread() == 0)
            left_corked++;
    }
    EXPECT_EQ(left_corked, 0) << "rounds that left bytes corked after every call returned";
    EXPECT_EQ(kiv_is_connected(), 1);
}

// A lone caller is never held back for company: each call's frame is at the far end when the
// call returns, in a write of its own (a socket of records counts the writes).
TEST(BatchThreads, LoneCallerWritesEachFrameBeforeItsCallReturns) {
    for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
        SCOPED_TRACE(type == SOCK_STREAM ? "stream" : "records");
        PairLink link(type);
        const uint64_t before = frames_sent();
        for (int i = 0; i < 1000; i++) {
            std::string p = "message " + std::to_string(i);
            kiv_message_t m = {"q", nullptr, p.data(), p.size(), nullptr};
            // Both calls, in turn.
            ASSERT_EQ(i % 2 == 0 ? kiv_send_message("q", nullptr, p.data(), p.size(), nullptr)
                                 : kiv_send_messages(&m, 1, nullptr),
                      KIV_OK);
            std::vector<uint8_t> want =
                kivtest::encode(KIV_T_REQ, "q", p, "", "", "application/json");
            std::vector<uint8_t> buf(want.size() + 64);
            ssize_t r = recv(link.far, buf.data(), buf.size(), MSG_DONTWAIT);
            ASSERT_EQ(r, static_cast<ssize_t>(want.size())) << "call " << i;
            buf.resize(static_cast<size_t>(r));
            ASSERT_EQ(buf, want) << "call " << i;
        }
        EXPECT_EQ(frames_sent() - before, 1000u);
    }
}

// ---- Fetch spin ---------------------------------------------------------------------------------

// The spin is a setting of the client, which the reset before each test leaves alone.
struct FetchSpin : ::testing::Test {
    void TearDown() override {
        destroy_all_rings();
        kiv_set_fetch_spin(0);
    }
};

TEST_F(FetchSpin, AcceptsZeroToOneSecond) {
    struct Case {
        int us;
        kiv_status_t rc;
    } cases[] = {{-1, KIV_INVALID_ARGUMENT}, {1000001, KIV_INVALID_ARGUMENT},
                 {INT32_MIN, KIV_INVALID_ARGUMENT}, {0, KIV_OK}, {1000000, KIV_OK}, {200, KIV_OK}};
    kiv_client_t *other = kiv_client_new();
    ASSERT_NE(other, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.us);
        for (bool handle : {false, true}) {
            StderrCapture err;
            EXPECT_EQ(handle ? kiv_client_set_fetch_spin(other, c.us) : kiv_set_fetch_spin(c.us),
                      c.rc);
            std::vector<std::string> lines = err.lines();
            if (c.rc == KIV_OK) {
                EXPECT_TRUE(lines.empty());
            } else {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0].rfind("ERROR: ", 0), 0u) << lines[0];
            }
        }
    }
    // A refused value leaves the setting as it was.
    EXPECT_EQ(g_client.store.fetch_spin_us.load(), 200);
    {
        StderrCapture err;
        EXPECT_EQ(kiv_set_fetch_spin(-5), KIV_INVALID_ARGUMENT);
    }
    EXPECT_EQ(g_client.store.fetch_spin_us.load(), 200);
    kiv_client_free(other);
}

// A spin of a whole second against a short timeout: the fetch ends at its deadline, not at the
// spin's end; and whatever ends a sleeping fetch ends a spinning one as promptly.
TEST_F(FetchSpin, SpinLongerThanTheTimeoutEndsAtTheDeadline) {
    ASSERT_EQ(kiv_set_fetch_spin(1000000), KIV_OK);
    ASSERT_NE(get_or_create_ring("Q"), nullptr);
    for (int tmo_ms : {0, 30}) {
        SCOPED_TRACE(tmo_ms);
        auto t0 = Clock::now();
        int st = -1;
        free_msg(fetch_from_ring("Q", nullptr, tmo_ms * 1000, &st));
        int64_t took = kivtest::ms_since(t0);
        EXPECT_EQ(st, KIV_NO_DATA);
        EXPECT_GE(took, tmo_ms);
        EXPECT_LT(took, tmo_ms + kivtest::kLateMs);
    }
}

TEST_F(FetchSpin, PushMarkAndRemovalEndASpinningFetchAtOnce) {
    ASSERT_EQ(kiv_set_fetch_spin(1000000), KIV_OK);
    struct Case {
        const char *what;
        void (*act)();
        int status;
    } cases[] = {
        {"push", [] { kivtest::route("Q", "", "m"); }, KIV_OK},
        {"mark", [] { kivtest::store_mark("Q"); }, KIV_NOT_ROUTABLE},
        {"removal", [] { drop_ring("Q"); }, KIV_LIB_ERROR},
    };
    StderrCapture err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(get_or_create_ring("Q"), nullptr);
        msg_ring_t *ring = kivtest::ring_of("Q");
        std::atomic<int> status{-1};
        // Timed from before the fetch begins, so that a spin run to its end (a second) always
        // shows, whenever the act comes.
        auto t0 = Clock::now();
        std::thread fetcher([&] {
            int st = -1;
            free_msg(fetch_from_ring("Q", nullptr, 20000000, &st));
            status = st;
        });
        // Watched, so in its spin or about to be: the act lands during the spin.
        ASSERT_TRUE(kivtest::wait_for(
            [&] {
                pthread_mutex_lock(&g_registry_lock);
                bool watched = ring->watchers > 0;
                pthread_mutex_unlock(&g_registry_lock);
                return watched;
            },
            10s));
        c.act();
        fetcher.join();
        EXPECT_EQ(status.load(), c.status);
        EXPECT_LT(kivtest::ms_since(t0), kivtest::kLateMs) << "ended by the act, not the spin";
        destroy_all_rings();
    }
    EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: No ring registered for Q"});
}

} // namespace

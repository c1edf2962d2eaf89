// SPDX-License-Identifier: MIT
// Fault injection against real TCP peers - the built kivbroker as a child process, and the
// scripted broker peer where a fault needs finer control - with messages flowing. Each case
// checks the lines on standard error, the link states on the way, the recovery, and that what
// arrives is whole and in order:
// - the broker killed (SIGKILL) and restarted in the middle of a stream;
// - a broker that stops reading: a publish fails after the 1000 ms write limit;
// - a broker that stops answering PINGs but keeps the connection: the keep-alive drops it;
// - a frame trickled byte by byte;
// - a header announcing a 2^28-byte payload followed by a slow trickle: the receive buffer grows
//   only with what has arrived;
// - connects refused, and connects whose SYN is never answered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "julia_standin.h"
#include "test_util.h"

#ifndef KIVBROKER_PATH
#define KIVBROKER_PATH "" // no kivbroker target: the cases that need it are skipped
#endif
#include "reliability_support.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using kivtest::KivbrokerChild;
using kivtest::wait_for;
using Clock = std::chrono::steady_clock;

namespace {
using kivtest::kLateMs;
using kivtest::ms_since;

// Fetches one message as text; "" with the status when there is none.
std::string fetch(const char *queue, const char *corr, int tmo_us, int *status) {
    kiv_jl_value_t *v = kiv_fetch_string(queue, corr, tmo_us, status);
    return *status == KIV_OK ? standin::bytes_of(v) : std::string();
}

// The flags are read without the lock, so the state may trail `connected` by a moment.
bool status_becomes(const char *text) {
    return wait_for([&] { return std::string(kiv_status_str()) == text; }, 5s);
}

bool is_link_lost(const std::string &l) { return l.rfind("ERROR: Link lost: ", 0) == 0; }

class Faults : public ::testing::Test {
protected:
    kivtest::StderrCapture err;
    void SetUp() override {
        if (std::string(KIVBROKER_PATH).empty()) GTEST_SKIP() << "kivbroker is not built";
    }
    void TearDown() override {
        kiv_disconnect();
        g_alloc_fail_hook = nullptr;
    }
};

// ---- The broker killed mid-stream -------------------------------------------------------------

TEST_F(Faults, BrokerKilledMidStreamIsReconnectedAndTheStreamResumesInOrder) {
    KivbrokerChild broker({"--echo", "Q"});
    ASSERT_NE(broker.port(), 0);
    ASSERT_EQ(kiv_connect(broker.url().c_str()), KIV_OK);
    ASSERT_EQ(kiv_register_method_ring("Q", "m"), KIV_OK);
    ASSERT_EQ(kiv_subscribe("S"), KIV_OK);

    // A publisher sends numbered requests to the echo queue, about one a millisecond, while the
    // link is up; the replies come back on the method ring Q:m.
    struct Sent {
        uint64_t seq;
        Clock::time_point at;
    };
    std::mutex m;
    std::vector<Sent> sent;
    std::atomic<bool> stop{false};
    std::thread publisher;
    struct Joiner {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Joiner() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } joiner{stop, publisher};
    publisher = std::thread([&] {
        for (uint64_t seq = 0; !stop; seq++) {
            if (!kiv_is_connected()) {
                std::this_thread::sleep_for(1ms);
                seq--;
                continue;
            }
            std::string p = kivtest::make_payload(seq);
            if (kiv_send_message("Q", "replies", p.data(), p.size(), nullptr) == KIV_OK) {
                std::lock_guard<std::mutex> g(m);
                sent.push_back({seq, Clock::now()});
            } else {
                seq--; // the same number again once the link is back
            }
            std::this_thread::sleep_for(1ms);
        }
    });

    std::vector<uint64_t> got;
    auto receive_until = [&](size_t count, std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (got.size() < count && Clock::now() < end) {
            int st = -1;
            std::string p = fetch("Q", "m", 100000, &st);
            if (st != KIV_OK) continue;
            uint64_t seq = 0;
            ASSERT_TRUE(kivtest::check_payload(p, &seq)) << "corrupted: " << p;
            ASSERT_TRUE(got.empty() || seq > got.back()) << "duplicated or reordered: " << seq;
            got.push_back(seq);
        }
    };
    receive_until(200, 20s);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(got.size(), 200u);

    broker.kill_now();
    const Clock::time_point killed = Clock::now();
    ASSERT_TRUE(status_becomes("reconnecting")) << kiv_status_str();
    EXPECT_EQ(kiv_is_connected(), 0);
    const uint64_t last_before = got.back();
    // Whatever was still in the ring is fetched; nothing new can come while the broker is down.
    receive_until(got.size() + 2000, 300ms);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(broker.restart());
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 10s));
    const Clock::time_point up = Clock::now();
    EXPECT_TRUE(status_becomes("connected (host up)")) << kiv_status_str();
    EXPECT_LT(ms_since(killed), 5000); // the first attempts come 1 and 2 s after the loss

    RecordProperty("outage_ms", static_cast<int>(ms_since(killed)));
    const size_t before_up = got.size();
    receive_until(before_up + 200, 20s);
    ASSERT_FALSE(HasFatalFailure());
    stop = true;
    publisher.join();
    ASSERT_GE(got.size(), before_up + 200);

    // Every request sent after the link came back was answered; a gap is allowed only for
    // requests in flight when the broker died.
    std::vector<uint64_t> missing;
    {
        std::lock_guard<std::mutex> g(m);
        for (const Sent &s : sent) {
            if (s.seq > got.back()) break;
            if (!std::binary_search(got.begin(), got.end(), s.seq)) {
                missing.push_back(s.seq);
                EXPECT_GT(s.seq, last_before) << "lost before the fault";
                EXPECT_LT(s.at, up) << "request " << s.seq << " sent on the new link was lost";
            }
        }
    }

    // The subscription was sent again on the new link: the broker delivers to it.
    std::string note = kivtest::make_payload(7, "note");
    ASSERT_EQ(kiv_send_message("S", nullptr, note.data(), note.size(), nullptr), KIV_OK);
    int st = -1;
    EXPECT_EQ(fetch("S", nullptr, 5000000, &st), note);

    // One loss, reported once; refused attempts are silent; a publish that raced the loss may
    // have found no link.
    int lost = 0;
    for (const std::string &l : err.lines()) {
        if (is_link_lost(l)) {
            lost++;
            EXPECT_TRUE(l == "ERROR: Link lost: read error" || l == "ERROR: Link lost: peer closed" ||
                        l == "ERROR: Link lost: send failed")
                << l;
        } else {
            EXPECT_EQ(l, "ERROR: Not connected to broker; cannot send.");
        }
    }
    EXPECT_EQ(lost, 1);
}

// ---- A broker that stops reading ---------------------------------------------------------------

TEST_F(Faults, BrokerThatStopsReadingFailsAPublishAfterTheWriteLimitAndTheLinkRecovers) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    peer.stop_reading(true);
    // Refused reconnects until the broker has read what the old connection holds (a new
    // connection would make the peer close the old one unread).
    peer.stop_listening();

    // 1 MiB requests until the socket buffers are full and one write stalls past 1000 ms.
    const size_t big = 1 << 20;
    std::string payload(big, 'x');
    int ok = 0, rc = KIV_OK;
    // Measured in microseconds: the library's write wait counts whole milliseconds from a
    // truncated clock reading, so its 1000 ms may end a fraction of a millisecond short of 1000 as
    // a finer clock sees it (more often on a busy machine, where fewer of the wait's slices
    // overrun), and a result cut to whole milliseconds would read 999.
    int64_t failed_after_us = 0;
    std::atomic<int64_t> slowest_status{0};
    std::atomic<bool> writing{true};
    std::thread watcher([&] {
        // The status calls take no lock: they answer at once while the writer holds the link.
        while (writing) {
            auto t = Clock::now();
            kiv_status_str();
            kiv_is_connected();
            slowest_status = std::max<int64_t>(slowest_status, ms_since(t));
            std::this_thread::sleep_for(5ms);
        }
    });
    for (int i = 0; i < 200 && rc == KIV_OK; i++) {
        payload.replace(0, 8, std::to_string(10000000 + i));
        auto t = Clock::now();
        rc = kiv_send_message("Q", nullptr, payload.data(), payload.size(), "application/octet-stream");
        if (rc == KIV_OK) ok++;
        failed_after_us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
    }
    writing = false;
    watcher.join();
    ASSERT_EQ(rc, KIV_LIB_ERROR);
    EXPECT_GT(failed_after_us, 999000); // the limit, less the clock's last millisecond
    EXPECT_LT(failed_after_us, 4000000);
    EXPECT_LT(slowest_status.load(), 800); // a call that waited for the writer takes a second
    RecordProperty("failed_write_ms", static_cast<int>(failed_after_us / 1000));
    RecordProperty("publishes_before_the_stall", ok);
    EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: Link lost: send failed"});
    EXPECT_EQ(kiv_is_connected(), 0);

    // The broker reads again: everything written whole arrives intact, the partial frame of the
    // failed write ends with the old connection, and the client is back on a new one.
    peer.stop_reading(false);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_REQ, static_cast<size_t>(ok), 10s));
    ASSERT_TRUE(peer.wait_for_client_close(5s));
    ASSERT_TRUE(peer.resume_listening());
    ASSERT_TRUE(peer.wait_for_connections(2, 10s));
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 10s));
    EXPECT_TRUE(status_becomes("connected (host up)")) << kiv_status_str();
    std::vector<kivtest::Frame> reqs = peer.frames_of(KIV_T_REQ);
    ASSERT_EQ(reqs.size(), static_cast<size_t>(ok));
    for (int i = 0; i < ok; i++) {
        EXPECT_EQ(reqs[i].conn, 1);
        ASSERT_EQ(reqs[i].payload.size(), big);
        EXPECT_EQ(reqs[i].payload.substr(0, 8), std::to_string(10000000 + i));
        EXPECT_EQ(reqs[i].payload.find_first_not_of('x', 8), std::string::npos);
    }
    EXPECT_EQ(peer.invalid_input(), 0);
    ASSERT_EQ(kiv_send_message("Q", nullptr, "after", 5, nullptr), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_REQ, static_cast<size_t>(ok) + 1, 5s));
    EXPECT_EQ(peer.frames_of(KIV_T_REQ).back().payload, "after");
    EXPECT_EQ(peer.frames_of(KIV_T_REQ).back().conn, 2);
}

// ---- A broker that stops answering ---------------------------------------------------------------

TEST_F(Faults, BrokerThatStopsAnsweringIsDroppedByTheKeepAliveAndReconnected) {
    // The real broker, with its PONGs switched off; requests are still answered.
    KivbrokerChild broker({"--echo", "Q", "--drop-pong"});
    ASSERT_NE(broker.port(), 0);
    ASSERT_EQ(kiv_connect(broker.url().c_str()), KIV_OK);
    const Clock::time_point linked = Clock::now();
    ASSERT_EQ(kiv_register_method_ring("Q", "m"), KIV_OK);
    std::string p = kivtest::make_payload(1);
    ASSERT_EQ(kiv_send_message("Q", nullptr, p.data(), p.size(), nullptr), KIV_OK);
    int st = -1;
    EXPECT_EQ(fetch("Q", "m", 5000000, &st), p);

    ASSERT_TRUE(wait_for([&] { return err.lines().size() >= 2; }, 25s));
    const int64_t lived = ms_since(linked);
    EXPECT_GE(lived, 14950);
    EXPECT_LE(lived, 17000);
    RecordProperty("link_lived_ms", static_cast<int>(lived));
    EXPECT_EQ(err.lines(), (std::vector<std::string>{"ERROR: No PONG for 15s; dropping connection.",
                                                     "ERROR: Link lost: keep-alive timeout"}));
    // The link lived for more than a second, so the next attempt begins at once.
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 5s));
    EXPECT_TRUE(status_becomes("connected (host up)")) << kiv_status_str();
    p = kivtest::make_payload(2);
    ASSERT_EQ(kiv_send_message("Q", nullptr, p.data(), p.size(), nullptr), KIV_OK);
    EXPECT_EQ(fetch("Q", "m", 5000000, &st), p);
}

// ---- A frame trickled byte by byte ---------------------------------------------------------------

TEST_F(Faults, FrameTrickledByteByByteIsFiledOnceWholeAndTheLinkStaysUp) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_subscribe("T"), KIV_OK);
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    const std::string payload = kivtest::make_payload(42);
    std::vector<uint8_t> wire = kivtest::encode(KIV_T_PUB, "T", payload);
    for (size_t i = 0; i + 1 < wire.size(); i++) {
        ASSERT_TRUE(peer.send_raw({wire[i]}));
        std::this_thread::sleep_for(2ms);
    }
    // Everything but the last byte: nothing is filed yet.
    std::this_thread::sleep_for(100ms);
    int st = -1;
    fetch("T", nullptr, 0, &st);
    EXPECT_EQ(st, KIV_NO_DATA);
    ASSERT_TRUE(peer.send_raw({wire.back()}));
    EXPECT_EQ(fetch("T", nullptr, 5000000, &st), payload);
    fetch("T", nullptr, 100000, &st);
    EXPECT_EQ(st, KIV_NO_DATA); // filed once
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(err.text(), "");
}

// ---- A huge announced frame trickled slowly --------------------------------------------------------

std::atomic<size_t> g_largest_alloc{0};
int record_largest(size_t n) {
    size_t cur = g_largest_alloc;
    while (n > cur && !g_largest_alloc.compare_exchange_weak(cur, n)) {
    }
    return 0;
}

TEST_F(Faults, HeaderAnnouncingTwoPow28GrowsTheBufferOnlyWithWhatArrived) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_subscribe("T"), KIV_OK);
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    // The client's PINGs go unanswered so that no PONG lands inside the trickled frame; the
    // trickle ends well before the 15 s keep-alive limit.
    peer.answer_pings(false);
    g_largest_alloc = 0;
    g_alloc_fail_hook = record_largest; // sees every allocation's size, fails none

    // A PUB announcing the largest payload there is, then 1 MiB of it, 16 KiB every 10 ms.
    std::vector<uint8_t> header = kivtest::encode(KIV_T_PUB, "T");
    header.resize(header.size() - 4);
    for (int shift : {24, 16, 8, 0}) header.push_back(static_cast<uint8_t>(268435456u >> shift));
    ASSERT_TRUE(peer.send_raw(header));
    size_t sent = header.size();
    const std::vector<uint8_t> piece(16384, 0xAB);
    for (int i = 0; i < 64; i++) {
        ASSERT_TRUE(peer.send_raw(piece));
        sent += piece.size();
        std::this_thread::sleep_for(10ms);
        // The buffer only doubles when what has arrived fills it.
        ASSERT_LE(g_largest_alloc.load(), std::max<size_t>(KIV_RX_INITIAL, 2 * sent));
    }
    // 1 MiB and the header held: the buffer reaches 2 MiB, and no more.
    EXPECT_TRUE(wait_for([] { return g_largest_alloc.load() == 2u << 20; }, 5s))
        << g_largest_alloc.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(g_largest_alloc.load(), 2u << 20);
    g_alloc_fail_hook = nullptr;
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(err.text(), "");

    // The broker gives up on the frame: the link ends as a read error and comes back.
    peer.answer_pings(true);
    peer.close_client();
    // The link lived for seconds, so the next attempt begins at once and the flag may be down
    // for less time than a look takes: wait for the new connection instead.
    ASSERT_TRUE(peer.wait_for_connections(2, 5s));
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 5s));
    EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: Link lost: read error"});
    int st = -1;
    fetch("T", nullptr, 0, &st);
    EXPECT_EQ(st, KIV_NO_DATA); // the partial frame was never filed
}

// ---- Connects refused, connects never answered ----------------------------------------------------

// A listener on port whose accept queue is full and never served: the kernel drops further SYNs,
// so a connect to it is never answered.
struct Unanswering {
    int listener = -1;
    std::vector<int> fillers;
    explicit Unanswering(int port) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 0) != 0) {
            close(listener);
            listener = -1;
            return;
        }
        for (int i = 0; i < 3; i++) {
            int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(f);
        }
        std::this_thread::sleep_for(100ms); // let the queue fill
    }
    ~Unanswering() {
        for (int f : fillers) close(f);
        if (listener >= 0) close(listener);
    }
};

// Waits for the next attempt to begin after the one that began at prev; 0 when none did.
uint64_t next_attempt(uint64_t prev, std::chrono::milliseconds timeout) {
    uint64_t seen = 0;
    wait_for(
        [&] {
            uint64_t t = g_client.link.last_attempt_ms;
            if (t != prev) seen = t;
            return seen != 0;
        },
        timeout);
    return seen;
}

enum class Outage { Refused, Unanswered };

class ConnectOutage : public Faults, public ::testing::WithParamInterface<Outage> {};

TEST_P(ConnectOutage, AttemptsFailSilentlyUntilTheBrokerIsBackAndTheLinkResumes) {
    BrokerPeer peer;
    ASSERT_EQ(kiv_subscribe("S"), KIV_OK);
    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_SUB, 1, 2s));

    peer.stop_listening();
    std::unique_ptr<Unanswering> blackhole;
    if (GetParam() == Outage::Unanswered) {
        blackhole = std::make_unique<Unanswering>(peer.port());
        ASSERT_GE(blackhole->listener, 0);
    }
    uint64_t prev = g_client.link.last_attempt_ms;
    peer.close_client();
    // The line is printed just after the flag drops: wait for both.
    ASSERT_TRUE(wait_for([&] { return kiv_is_connected() == 0 && !err.lines().empty(); }, 5s));
    EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: Link lost: read error"});

    // The link lived for more than a second: the first attempt begins at once.
    uint64_t first = next_attempt(prev, 2s);
    ASSERT_NE(first, 0u);
    EXPECT_STREQ(kiv_status_str(), "reconnecting");
    uint64_t second = next_attempt(first, 8s);
    ASSERT_NE(second, 0u);
    if (GetParam() == Outage::Refused) {
        // Refused at once: the next attempt waits for the 2 s backoff step.
        EXPECT_GE(second - first, 2000u);
        EXPECT_LE(second - first, 2000u + kLateMs);
    } else {
        // The connect waits 5 s for an answer; the 2 s step has passed by then.
        EXPECT_GE(second - first, 4990u);
        EXPECT_LE(second - first, 5000u + kLateMs);
    }
    EXPECT_STREQ(kiv_status_str(), "reconnecting");
    EXPECT_EQ(kiv_is_connected(), 0);
    RecordProperty("attempt_gap_ms", static_cast<int>(second - first));

    // The broker is back: the next attempt (3 s after the second) makes the link, with the
    // subscription sent again.
    blackhole.reset();
    ASSERT_TRUE(peer.resume_listening());
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 10s));
    EXPECT_TRUE(status_becomes("connected (host up)")) << kiv_status_str();
    ASSERT_TRUE(peer.wait_until(
        [](const std::vector<kivtest::Frame> &fs) {
            return std::any_of(fs.begin(), fs.end(), [](const kivtest::Frame &f) {
                return f.type == KIV_T_SUB && f.topic == "S" && f.conn >= 2;
            });
        },
        5s));
    EXPECT_EQ(err.lines().size(), 1u) << err.text(); // the attempts failed without a word
}

INSTANTIATE_TEST_SUITE_P(Faults, ConnectOutage, ::testing::Values(Outage::Refused, Outage::Unanswered),
                         [](const ::testing::TestParamInfo<Outage> &i) {
                             return i.param == Outage::Refused ? "Refused" : "Unanswered";
                         });

} // namespace

// SPDX-License-Identifier: MIT
// A connect to a list of brokers: what parses and what is refused whole, which lists name the same
// target, the rounds of attempts (a dead entry costs no wait, the backoff comes between rounds),
// the move to the next entry after a loss, kiv_link_url, and a broker killed under load with
// publishers and fetchers running. Scripted peers where the timing matters, the built kivbroker
// for the load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "clients.h"
#include "test_util.h"

#ifndef KIVBROKER_PATH
#define KIVBROKER_PATH "" // no kivbroker target: the case that needs it is skipped
#endif
#include "reliability_support.h"

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using kivtest::ClientPtr;
using kivtest::kLateMs;
using kivtest::link_url_of;
using kivtest::ms_since;
using kivtest::new_client;
using kivtest::stats_of;
using kivtest::wait_for;
using Clock = std::chrono::steady_clock;

namespace {

std::string join(const std::vector<std::string> &urls) {
    std::string out;
    for (const std::string &u : urls) out += (out.empty() ? "" : ",") + u;
    return out;
}

// n entries a0:1, a1:2, ...
std::string entries(int n) {
    std::vector<std::string> urls;
    for (int i = 0; i < n; i++) urls.push_back("tcp://a" + std::to_string(i) + ":" + std::to_string(i + 1));
    return join(urls);
}

uint64_t target_gen_of(kiv_client_t *c) {
    pthread_mutex_lock(&c->link.lock);
    uint64_t gen = c->link.target_gen;
    pthread_mutex_unlock(&c->link.lock);
    return gen;
}

// A peer that refuses connections: its port stays bound, so nobody else can take it.
struct DeadPeer {
    BrokerPeer peer;
    DeadPeer() { peer.stop_listening(); }
    std::string url() const { return peer.url(); }
};

// ---- What parses ---------------------------------------------------------------------------------

TEST(UrlList, EntriesParseInOrderAndASingleUrlAsBefore) {
    struct Entry {
        std::string host;
        int port;
        std::string given;
    };
    struct Case {
        std::string url;
        std::vector<Entry> want;
    } cases[] = {
        {"tcp://a:1,tcp://b:2", {{"a", 1, "tcp://a:1"}, {"b", 2, "tcp://b:2"}}},
        {"a:1,[::1]:2,tcp://c:3/path,broker+tls://d:4",
         {{"a", 1, "a:1"}, {"::1", 2, "[::1]:2"}, {"c", 3, "tcp://c:3/path"},
          {"d", 4, "broker+tls://d:4"}}},
        // Without a comma the URL reads as it always did: white space before the port, a path.
        {"tcp://h: 80/a b", {{"h", 80, "tcp://h: 80/a b"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        url_list_t list;
        UrlRefusal why;
        ASSERT_EQ(parse_url_list(c.url.c_str(), &list, &why), 0);
        ASSERT_EQ(list.count, static_cast<int>(c.want.size()));
        for (int i = 0; i < list.count; i++) {
            EXPECT_EQ(list.entry[i].host, c.want[i].host);
            EXPECT_EQ(list.entry[i].port, c.want[i].port);
            EXPECT_EQ(list.entry[i].given, c.want[i].given);
            EXPECT_EQ(list.entry[i].tls, 0);
        }
    }
    url_list_t list;
    UrlRefusal why;
    ASSERT_EQ(parse_url_list(entries(16).c_str(), &list, &why), 0);
    EXPECT_EQ(list.count, 16);
    EXPECT_STREQ(list.entry[15].host, "a15");
    // The text kiv_link_url gives back is kept cut; the host and port are whole.
    std::string long_path = "tcp://h:9/" + std::string(400, 'p');
    ASSERT_EQ(parse_url_list((long_path + ",b:1").c_str(), &list, &why), 0);
    EXPECT_EQ(std::string(list.entry[0].given), long_path.substr(0, KIV_URL_TEXT_CAP - 1));
    EXPECT_EQ(list.entry[0].port, 9);
}

TEST(UrlList, ABadEntryOrSeventeenRefuseTheWholeListWithItsLine) {
    const std::string bad[] = {"tcp://a:1,",        ",tcp://a:1",      "tcp://a:1,,tcp://b:2",
                               "tcp://a:1, tcp://b:2", "tcp://a:1,tcp://b", "tcp://a:1,b:0",
                               "tcp://a:1,tcp://:2", "a:1 ,b:2",          entries(17)};
    ClientPtr c = new_client();
    kivtest::StderrCapture err;
    for (const std::string &url : bad) {
        SCOPED_TRACE(url);
        url_list_t list;
        UrlRefusal why;
        EXPECT_EQ(parse_url_list(url.c_str(), &list, &why), -1);
        EXPECT_EQ(why, UrlRefusal::Unparsable);
        EXPECT_EQ(kiv_client_connect_timeout(c.get(), url.c_str(), 0), KIV_INVALID_ARGUMENT);
        std::vector<std::string> lines = err.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "ERROR: Cannot parse URL '" + url + "' (expected tcp://host:port)");
    }
    EXPECT_STREQ(kiv_client_status_str(c.get()), "idle"); // nothing was aimed at
    EXPECT_EQ(err.lines().size(), std::size(bad));
}

TEST(UrlList, ATlsEntryIsTlsOrRefusedByALibraryWithoutTls) {
    if (tls_built()) {
        url_list_t list;
        UrlRefusal why;
        ASSERT_EQ(parse_url_list("tcp://a:1,tls://b:2,broker+tls://c:3", &list, &why), 0);
        EXPECT_EQ(list.entry[0].tls, 0);
        EXPECT_EQ(list.entry[1].tls, 1);
        EXPECT_EQ(list.entry[2].tls, 0); // only tls:// itself
        return;
    }
    ClientPtr c = new_client();
    kivtest::StderrCapture err;
    for (const std::string url : {"tls://127.0.0.1:7", "tcp://a:1,tls://b:2"}) {
        SCOPED_TRACE(url);
        url_list_t list;
        UrlRefusal why;
        EXPECT_EQ(parse_url_list(url.c_str(), &list, &why), -1);
        EXPECT_EQ(why, UrlRefusal::NoTls);
        EXPECT_EQ(kiv_client_connect_timeout(c.get(), url.c_str(), 0), KIV_INVALID_ARGUMENT);
        ASSERT_FALSE(err.lines().empty());
        EXPECT_EQ(err.lines().back(),
                  "ERROR: Cannot use URL '" + url + "': this library was built without TLS");
    }
    EXPECT_STREQ(kiv_client_status_str(c.get()), "idle");
}

TEST(UrlList, TheSameEntriesInTheSameOrderAreTheSameTarget) {
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"tcp://a:1,tcp://b:2", "a:1,other://b:2/x", true}, // schemes and paths are not looked at
        {"tcp://a:1,tcp://b:2", "tcp://b:2,tcp://a:1", false},
        {"tcp://a:1", "tcp://a:1,tcp://a:1", false},
        {"tcp://a:1,tcp://b:2", "tcp://a:1,tcp://b:3", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        url_list_t x, y;
        UrlRefusal why;
        ASSERT_EQ(parse_url_list(c.a.c_str(), &x, &why), 0);
        ASSERT_EQ(parse_url_list(c.b.c_str(), &y, &why), 0);
        EXPECT_EQ(same_targets(x, y), c.same ? 1 : 0);
    }
    // A repeated connect to the same list joins the attempts under way; another order starts over.
    ClientPtr c = new_client();
    DeadPeer a, b;
    const std::string list = join({a.url(), b.url()});
    ASSERT_EQ(kiv_client_connect_timeout(c.get(), list.c_str(), 0), KIV_OK);
    const uint64_t gen = target_gen_of(c.get());
    ASSERT_EQ(kiv_client_connect_timeout(c.get(), list.c_str(), 0), KIV_OK);
    EXPECT_EQ(target_gen_of(c.get()), gen);
    ASSERT_EQ(kiv_client_connect_timeout(c.get(), join({b.url(), a.url()}).c_str(), 0), KIV_OK);
    EXPECT_EQ(target_gen_of(c.get()), gen + 1);
}

// ---- Rounds of attempts --------------------------------------------------------------------------

TEST(UrlList, ADeadFirstEntryLeavesTheSecondLinkedInTheFirstRound) {
    DeadPeer dead;
    BrokerPeer live;
    ClientPtr c = new_client();
    EXPECT_EQ(link_url_of(c.get()), "");
    const std::string second = "tcp://127.0.0.1:" + std::to_string(live.port()) + "/x";
    const Clock::time_point t0 = Clock::now();
    ASSERT_EQ(kiv_client_connect(c.get(), join({dead.url(), second}).c_str()), KIV_OK);
    // The round begins a second after the call; the refused entry costs no second of its own.
    EXPECT_LT(ms_since(t0), 1000 + kLateMs);
    EXPECT_EQ(link_url_of(c.get()), second); // as given
    EXPECT_EQ(live.connections(), 1);
    kiv_stats_t s = stats_of(c.get());
    EXPECT_EQ(s.connect_attempts, 2u);
    EXPECT_EQ(s.connect_failures, 1u);

    // Cut to fit, the full length returned; nothing once the link is gone.
    char small[8];
    EXPECT_EQ(kiv_client_link_url(c.get(), small, sizeof small), second.size());
    EXPECT_STREQ(small, second.substr(0, 7).c_str());
    EXPECT_EQ(kiv_client_link_url(nullptr, small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
    kiv_client_disconnect(c.get());
    EXPECT_EQ(link_url_of(c.get()), "");
}

TEST(UrlList, ARoundTriesEveryDeadEntryAtOnceAndTheBackoffComesBetweenRounds) {
    DeadPeer a, b;
    ClientPtr c = new_client();
    const Clock::time_point t0 = Clock::now();
    ASSERT_EQ(kiv_client_connect_timeout(c.get(), join({a.url(), b.url()}).c_str(), 0), KIV_OK);
    // Round one, a second after the call: both entries, one after the other.
    ASSERT_TRUE(wait_for([&] { return stats_of(c.get()).connect_failures == 2; }, 1000ms + 1000ms));
    const int64_t round_one = ms_since(t0);
    EXPECT_LT(round_one, 1000 + kLateMs);
    // The cause is that of the round's last attempt, the second entry.
    EXPECT_EQ(kivtest::link_error_of(c.get()),
              "connect to 127.0.0.1:" + std::to_string(b.peer.port()) +
                  " failed: Connection refused");
    EXPECT_STREQ(kiv_client_status_str(c.get()), "reconnecting");
    // Round two comes two seconds after round one began, with both entries again.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, 2900 - ms_since(t0))));
    const uint64_t attempts = stats_of(c.get()).connect_attempts;
    if (ms_since(t0) < 2990) {
        EXPECT_EQ(attempts, 2u);
    }
    ASSERT_TRUE(wait_for([&] { return stats_of(c.get()).connect_failures == 4; }, 3000ms));
    EXPECT_GE(ms_since(t0), 3000);
}

TEST(UrlList, ALossMovesTheLinkToTheNextEntryAndTheSubscriptionsFollow) {
    BrokerPeer peers[3];
    ClientPtr c = new_client();
    ASSERT_EQ(kiv_client_subscribe(c.get(), "q"), KIV_OK);
    std::vector<std::string> urls;
    for (BrokerPeer &p : peers) urls.push_back(p.url());
    ASSERT_EQ(kiv_client_connect(c.get(), join(urls).c_str()), KIV_OK);
    EXPECT_EQ(link_url_of(c.get()), urls[0]);
    // Lost on each in turn: the next entry links, the last wraps to the first. Every peer still
    // listens, so only the rule moves the link on.
    for (int step = 1; step <= 3; step++) {
        SCOPED_TRACE(step);
        BrokerPeer &was = peers[(step - 1) % 3];
        BrokerPeer &next = peers[step % 3];
        next.clear();
        was.close_client();
        ASSERT_TRUE(wait_for([&] { return link_url_of(c.get()) == urls[step % 3]; }, 5s))
            << link_url_of(c.get());
        ASSERT_TRUE(next.wait_for_frames(KIV_T_SUB, 1, 5s));
        EXPECT_EQ(next.frames_of(KIV_T_SUB)[0].topic, "q");
    }
    EXPECT_EQ(peers[0].connections(), 2);
    EXPECT_EQ(peers[1].connections(), 1);
    EXPECT_EQ(peers[2].connections(), 1);
}

// ---- Under load, through kivbroker ----------------------------------------------------------------

TEST(UrlList, ABrokerKilledUnderLoadMovesTheLinkAndNothingArrivesCorruptOrTwice) {
    if (std::string(KIVBROKER_PATH).empty()) GTEST_SKIP() << "no kivbroker target";
    kivtest::KivbrokerChild first({}), second({});
    ASSERT_NE(first.port(), 0);
    ASSERT_NE(second.port(), 0);
    ClientPtr c = new_client();
    constexpr int kQueues = 2;
    const char *queues[kQueues] = {"load.0", "load.1"};
    for (const char *q : queues) ASSERT_EQ(kiv_client_subscribe(c.get(), q), KIV_OK);
    ASSERT_EQ(kiv_client_connect(c.get(), join({first.url(), second.url()}).c_str()), KIV_OK);
    ASSERT_EQ(link_url_of(c.get()), first.url());

    // One publisher and one fetcher per queue. A publisher numbers its messages and sends the
    // same number again after a refusal; a fetcher checks each message whole and its number
    // above the last one (a gap only where the link was lost).
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received[kQueues] = {};
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int q = 0; q < kQueues; q++) {
        threads.emplace_back([&, q] {
            for (uint64_t seq = 0; !stop;) {
                std::string p = kivtest::make_payload(seq, queues[q]);
                if (kiv_client_send_message(c.get(), queues[q], nullptr, p.data(), p.size(),
                                            nullptr) == KIV_OK)
                    seq++;
                else
                    std::this_thread::sleep_for(1ms);
                if (seq % 16 == 0) std::this_thread::sleep_for(100us);
            }
        });
        threads.emplace_back([&, q] {
            uint64_t last = 0;
            bool any = false;
            while (!stop) {
                void *data = nullptr;
                size_t len = 0;
                if (kiv_client_fetch_bytes(c.get(), queues[q], nullptr, 20000, &data, &len) != KIV_OK)
                    continue;
                std::string p(static_cast<const char *>(data), len);
                kiv_bytes_free(data);
                uint64_t seq = 0;
                if (!kivtest::check_payload(p, &seq) || (any && seq <= last)) faults++;
                any = true;
                last = seq;
                received[q]++;
            }
        });
    }
    struct Joiner {
        std::atomic<bool> &stop;
        std::vector<std::thread> &threads;
        ~Joiner() {
            stop = true;
            for (std::thread &t : threads) t.join();
        }
    } joiner{stop, threads};
    auto all_past = [&](uint64_t n) {
        return wait_for([&] { return received[0] >= n && received[1] >= n; }, 20s);
    };
    ASSERT_TRUE(all_past(2000));
    first.kill_now();
    ASSERT_TRUE(wait_for([&] { return link_url_of(c.get()) == second.url(); }, 10s))
        << kivtest::link_error_of(c.get());
    const uint64_t at_move = std::min(received[0].load(), received[1].load());
    // The subscriptions followed the link: the second broker delivers both queues.
    ASSERT_TRUE(all_past(at_move + 2000));
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(stats_of(c.get()).links_lost, 1u);
}

} // namespace

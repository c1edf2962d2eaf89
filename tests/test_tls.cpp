// SPDX-License-Identifier: MIT
// tls:// links: against kivbroker with its TLS listener, a verified link that carries
// publications and replies of every size; handshakes refused for a wrong CA, a wrong name, a
// plain broker, a missing client certificate; verify 0 with its line; the settings call's
// refusals; and hostile peers: frames cut at every byte inside TLS records, garbage instead of
// a handshake, a peer that never answers one (every call bounded, the client freed at once).
// The certificates are made when the tests run.
#include <gtest/gtest.h>

#if KIV_WITH_TLS

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "clients.h"
#include "test_util.h"
#include "tls_support.h"

#ifndef KIVBROKER_PATH
#define KIVBROKER_PATH "" // no kivbroker target: the cases that need it are skipped
#endif
#include "reliability_support.h"

using namespace std::chrono_literals;
using kivtest::ClientPtr;
using kivtest::KivbrokerChild;
using kivtest::link_error_of;
using kivtest::ms_since;
using kivtest::new_client;
using kivtest::tls_files;
using Clock = std::chrono::steady_clock;

namespace {

// The broker check comes first, so a build without kivbroker skips before tls_files() is asked for
// certificates. Both the skip and the failed assertion return from the enclosing function, so the
// macro works only directly in a test body; inside a helper it would leave the helper and let the
// test run on.
#define NEED_KIVBROKER_AND_CERTS()                                                                 \
    do {                                                                                           \
        if (std::string(KIVBROKER_PATH).empty()) GTEST_SKIP() << "no kivbroker target";            \
        ASSERT_TRUE(tls_files().ok) << "the openssl tool could not make the certificates";        \
    } while (0)

std::vector<std::string> tls_broker(std::vector<std::string> more = {}) {
    const kivtest::TlsFiles &f = tls_files();
    std::vector<std::string> o = {"--tls-cert", f.server_cert, "--tls-key", f.server_key,
                                  "--echo", "Q"};
    o.insert(o.end(), more.begin(), more.end());
    return o;
}

std::string tls_url(const KivbrokerChild &b, const char *host = "127.0.0.1") {
    return std::string("tls://") + host + ":" + std::to_string(b.port());
}

// An aggregate filled by position: ca, cert, key, name, verify. {ca} alone means a verified link
// without a client certificate. The pointers are borrowed, so the strings behind them must outlive
// the set_tls call.
struct Settings {
    const char *ca = nullptr, *cert = nullptr, *key = nullptr, *name = nullptr;
    int verify = 1;
};

// The kiv_tls_t is a local that ends with this call, while the connect comes later, so the tests
// rely on the client not needing the struct itself after kiv_client_set_tls has returned.
kiv_status_t set_tls(kiv_client_t *c, const Settings &s) {
    kiv_tls_t t = {s.ca, s.cert, s.key, s.name, s.verify};
    return kiv_client_set_tls(c, &t);
}

// The timeout is in microseconds, so 5000000 is five seconds. Any status other than KIV_OK gives
// "(none)", which stays distinct from an empty message, returned as "". The bytes are copied
// before kiv_bytes_free, so the result owns its text.
std::string fetch_text(kiv_client_t *c, const char *queue, const char *method, int timeout_us) {
    void *data = nullptr;
    size_t len = 0;
    if (kiv_client_fetch_bytes(c, queue, method, timeout_us, &data, &len) != KIV_OK) return "(none)";
    std::string out(static_cast<const char *>(data), len);
    kiv_bytes_free(data);
    return out;
}

// ---- A verified link ------------------------------------------------------------------------------

TEST(Tls, AVerifiedLinkCarriesPublicationsAndRepliesOfEverySize) {
    NEED_KIVBROKER_AND_CERTS();
    KivbrokerChild broker(tls_broker());
    ASSERT_NE(broker.port(), 0);
    for (const char *host : {"127.0.0.1", "localhost"}) { // an address, then a name
        SCOPED_TRACE(host);
        ClientPtr c = new_client();
        ASSERT_EQ(set_tls(c.get(), {tls_files().ca.c_str()}), KIV_OK);
        // The capture starts before the connect and is read after the last reply, so a line
        // written at any point of the link's life fails the check for empty text below.
        kivtest::StderrCapture err;
        ASSERT_EQ(kiv_client_connect(c.get(), tls_url(broker, host).c_str()), KIV_OK)
            << link_error_of(c.get());
        EXPECT_EQ(kivtest::link_url_of(c.get()), tls_url(broker, host));
        ASSERT_EQ(kiv_client_subscribe(c.get(), "S"), KIV_OK);
        // Sizes around a TLS record (16 KiB) and the library's staging buffer (64 KiB).
        std::vector<size_t> sizes = {0, 1, 100, 16383, 16384, 16385, 65535, 65536, 65537, 300000};
        // One message is under way at a time: each is sent and fetched before the next size, so a
        // mismatch belongs to exactly one size.
        for (size_t n : sizes) {
            std::string p = kivtest::make_payload(n);
            // The resize only ever pads: max keeps a payload that is already longer than n as it
            // is, and a shorter one is filled with 'x' up to n. What is sent is p.size(), at least
            // n.
            p.resize(std::max(p.size(), n), 'x');
            ASSERT_EQ(kiv_client_send_message(c.get(), "S", nullptr, p.data(), p.size(), nullptr),
                      KIV_OK);
            EXPECT_TRUE(kivtest::same_bytes(fetch_text(c.get(), "S", nullptr, 5000000), p));
        }
        // The ring for "add" is made before the request goes out, so the answer has a place to
        // land. The broker was started with --echo Q, which is why the text expected back is the
        // request itself.
        ASSERT_EQ(kiv_client_register_method_ring(c.get(), "Q", "add"), KIV_OK);
        const std::string req = "{\"method\":\"add\",\"args\":[1,2]}";
        ASSERT_EQ(kiv_client_send_message(c.get(), "Q", "Q", req.data(), req.size(), nullptr),
                  KIV_OK);
        EXPECT_EQ(fetch_text(c.get(), "Q", "add", 5000000), req);
        EXPECT_EQ(err.text(), "");
        // The stop stays prompt with a TLS close in it.
        const Clock::time_point t0 = Clock::now();
        kiv_client_disconnect(c.get());
        EXPECT_LT(ms_since(t0), 500);
    }
}

TEST(Tls, PublishersAndTheConsumerShareOneSessionWithoutLosingAByte) {
    NEED_KIVBROKER_AND_CERTS();
    KivbrokerChild broker(tls_broker());
    ASSERT_NE(broker.port(), 0);
    ClientPtr c = new_client();
    ASSERT_EQ(set_tls(c.get(), {tls_files().ca.c_str()}), KIV_OK);
    // Four queues with one publisher and one fetcher each make eight threads on one client.
    // Payload numbers run from 0 to 2999 * 13 = 38987.
    constexpr int kQueues = 4;
    constexpr uint64_t kEach = 3000;
    const std::string queues[kQueues] = {"s.0", "s.1", "s.2", "s.3"};
    // Subscribing comes before the connect and before any thread starts, so no fetcher can miss
    // the beginning of its queue for want of a subscription.
    for (const std::string &q : queues) ASSERT_EQ(kiv_client_subscribe(c.get(), q.c_str()), KIV_OK);
    ASSERT_EQ(kiv_client_connect(c.get(), tls_url(broker).c_str()), KIV_OK) << link_error_of(c.get());
    // Half the publishers' calls go through the send buffer, written by the consumer thread,
    // whose reads of the same session go on meanwhile.
    ASSERT_EQ(kiv_client_set_send_buffer(c.get(), 64 << 10, 0), KIV_OK);
    // Every thread may add to faults, so it is atomic. prev[q] and received[q] are written only by
    // the fetcher of queue q and read by the test after the joins, so they need no lock.
    std::atomic<int> faults{0};
    uint64_t prev[kQueues] = {}, received[kQueues] = {};
    std::vector<std::thread> threads;
    for (int q = 0; q < kQueues; q++) {
        threads.emplace_back([&, q] {
            for (uint64_t seq = 0; seq < kEach; seq++) {
                // The number given to make_payload comes back out of check_payload, so each
                // message carries its own place in the sequence: message 2 is built with 26 and
                // read back as 26.
                std::string p = kivtest::make_payload(seq * 13, queues[q]);
                // Failures are counted instead of asserted, because a fatal assertion in a thread
                // would only leave the lambda and the other threads would go on.
                if (kiv_client_send_message(c.get(), queues[q].c_str(), nullptr, p.data(), p.size(),
                                            nullptr) != KIV_OK)
                    faults++;
            }
        });
        threads.emplace_back([&, q] {
            // Each message whole and after the one before; a fetcher that falls behind may see
            // the ring evict some, which it counts. The last one is never evicted.
            uint64_t got = 0;
            // The flag any exempts the first message from the order check: prev starts at 0 and
            // the first number is 0 too, so seq <= prev would reject it.
            for (bool any = false, last = false; !last;) {
                std::string p = fetch_text(c.get(), queues[q].c_str(), nullptr, 10000000);
                uint64_t seq = 0;
                // Gaps are allowed, repeats and steps back are not: after 26, a 52 passes but 26
                // or 13 is a fault. An early return leaves received[q] at 0, so the thread ends
                // instead of waiting for a last message it may never get.
                if (!kivtest::check_payload(p, &seq) || seq % 13 != 0 || (any && seq <= prev[q])) {
                    faults++;
                    return;
                }
                any = true;
                prev[q] = seq;
                last = seq == (kEach - 1) * 13;
                got++;
            }
            received[q] = got;
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(faults.load(), 0);
    // Every publication was either fetched or evicted by its ring: 2990 fetched needs exactly 10
    // evicted to make 3000. A message lost anywhere else breaks the sum. The counts are final here
    // because all threads have been joined.
    for (int q = 0; q < kQueues; q++)
        EXPECT_EQ(received[q] + kivtest::ring_counts(c.get(), queues[q].c_str()).evicted, kEach);
    EXPECT_EQ(kivtest::stats_of(c.get()).links_lost, 0u);
}

// ---- Refused handshakes ------------------------------------------------------------------------------

TEST(Tls, HandshakesThatMustFailFailAsAttemptsWithTheReason) {
    NEED_KIVBROKER_AND_CERTS();
    const kivtest::TlsFiles &f = tls_files();
    KivbrokerChild broker(tls_broker()), asking(tls_broker({"--tls-client-ca", f.ca})),
        plain({"--echo", "Q"});
    ASSERT_NE(broker.port(), 0);
    ASSERT_NE(asking.port(), 0);
    ASSERT_NE(plain.port(), 0);
    // The port is kept beside the url because the expected text names it. An empty reason means
    // that only the prefix is checked.
    struct Case {
        const char *name;
        Settings settings;
        std::string url, reason; // the reason follows "TLS handshake with 127.0.0.1:P failed: "
        int port;
    } cases[] = {
        {"a CA that signed nothing of the broker's", {f.wrong_ca.c_str()}, tls_url(broker),
         "certificate verify failed (unable to get local issuer certificate)", broker.port()},
        {"a name the certificate does not carry", {f.ca.c_str(), nullptr, nullptr, "other.example"},
         tls_url(broker), "certificate verify failed (hostname mismatch)", broker.port()},
        {"a broker that asks for a client certificate", {f.ca.c_str()}, tls_url(asking),
         "tlsv13 alert certificate required", asking.port()},
        {"a broker without TLS", {f.ca.c_str()}, tls_url(plain), "", plain.port()},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ClientPtr c = new_client();
        ASSERT_EQ(set_tls(c.get(), k.settings), KIV_OK);
        // The call gives up after 3000 ms at most, but the client does not: it stays in
        // "reconnecting" and goes on trying until it is freed.
        EXPECT_EQ(kiv_client_connect_timeout(c.get(), k.url.c_str(), 3000), KIV_LIB_ERROR);
        const std::string prefix =
            "TLS handshake with 127.0.0.1:" + std::to_string(k.port) + " failed: ";
        const std::string why = link_error_of(c.get());
        // rfind with position 0 can match only at the very start, so this asks whether the text
        // begins with the prefix. The same form is used for the other prefix checks.
        EXPECT_EQ(why.rfind(prefix, 0), 0u) << why;
        if (!k.reason.empty()) {
            // Under TLS 1.3 a client can finish its side before the broker has judged its
            // certificate, so the alert for the missing one may arrive only with a later read. It
            // must still be reported as a failed handshake, not as a lost link.
            EXPECT_EQ(why, prefix + k.reason);
        }
        // At least one, not exactly one: the client may have made several attempts within the 3000
        // ms.
        EXPECT_GE(kivtest::stats_of(c.get()).connect_failures, 1u);
        EXPECT_STREQ(kiv_client_status_str(c.get()), "reconnecting");
    }
}

TEST(Tls, AClientCertificateIsShownToABrokerThatAsks) {
    NEED_KIVBROKER_AND_CERTS();
    const kivtest::TlsFiles &f = tls_files();
    KivbrokerChild asking(tls_broker({"--tls-client-ca", f.ca}));
    ASSERT_NE(asking.port(), 0);
    // The key apart, and the key in the certificate's file.
    const std::string both = f.dir + "/client-both.pem";
    // Certificate first, then key, in one PEM file. The second form below passes this file as cert
    // and leaves key null, so the key has to be found in the certificate's file.
    ASSERT_EQ(system(("cat " + f.client_cert + " " + f.client_key + " > " + both).c_str()), 0);
    const Settings forms[] = {{f.ca.c_str(), f.client_cert.c_str(), f.client_key.c_str()},
                              {f.ca.c_str(), both.c_str()}};
    for (const Settings &s : forms) {
        ClientPtr c = new_client();
        ASSERT_EQ(set_tls(c.get(), s), KIV_OK);
        ASSERT_EQ(kiv_client_connect(c.get(), tls_url(asking).c_str()), KIV_OK)
            << link_error_of(c.get());
        // The round trip goes beyond the connect: a reply can come back only over a link that the
        // broker kept after seeing the certificate.
        ASSERT_EQ(kiv_client_register_method_ring(c.get(), "Q", "m"), KIV_OK);
        const std::string req = "{\"method\":\"m\"}";
        ASSERT_EQ(kiv_client_send_message(c.get(), "Q", "Q", req.data(), req.size(), nullptr),
                  KIV_OK);
        EXPECT_EQ(fetch_text(c.get(), "Q", "m", 5000000), req);
    }
}

TEST(Tls, VerifyZeroLinksToAnyCertificateAndSaysSoAtEachConnect) {
    NEED_KIVBROKER_AND_CERTS();
    KivbrokerChild broker(tls_broker());
    ASSERT_NE(broker.port(), 0);
    ClientPtr c = new_client();
    // The wrong CA stays in the settings on purpose: if verification still ran, the handshake
    // would fail as it does for this CA in the refused cases.
    Settings s{tls_files().wrong_ca.c_str()};
    s.verify = 0;
    ASSERT_EQ(set_tls(c.get(), s), KIV_OK);
    kivtest::StderrCapture err;
    // A mixed list: nothing is expected to answer on the first entry, so the link comes up on the
    // second. The message quotes the whole list and appears once per connect, not once per broker.
    const std::string url = "tcp://127.0.0.1:1," + tls_url(broker);
    ASSERT_EQ(kiv_client_connect(c.get(), url.c_str()), KIV_OK) << link_error_of(c.get());
    EXPECT_EQ(err.lines(), std::vector<std::string>{"ERROR: TLS brokers of '" + url +
                                                    "' are not verified (verify is 0)."});
    // Nothing for a list without tls:// entries.
    kiv_client_disconnect(c.get());
    // A timeout of 0 returns KIV_OK without waiting for a link, so this passes although no broker
    // is there. The capture is cumulative, so a count still at 1 means that this connect added no
    // line.
    EXPECT_EQ(kiv_client_connect_timeout(c.get(), "tcp://127.0.0.1:1", 0), KIV_OK);
    EXPECT_EQ(err.lines().size(), 1u);
}

TEST(Tls, TheSettingsCallRefusesWhatCannotWork) {
    ClientPtr c = new_client();
    kivtest::StderrCapture err;
    EXPECT_EQ(kiv_client_set_tls(c.get(), nullptr), KIV_INVALID_ARGUMENT);
    kiv_tls_t key_only = {nullptr, nullptr, "/some/key.pem", nullptr, 1};
    EXPECT_EQ(kiv_client_set_tls(c.get(), &key_only), KIV_INVALID_ARGUMENT);
    kiv_tls_t fine = {"/some/ca.pem", nullptr, nullptr, nullptr, 1};
    EXPECT_EQ(kiv_client_set_tls(nullptr, &fine), KIV_INVALID_ARGUMENT);
    // Accepted although the file does not exist: the settings call does not report a path it
    // cannot open. That shows only at the attempt, further down.
    EXPECT_EQ(kiv_client_set_tls(c.get(), &fine), KIV_OK);
    std::vector<std::string> lines = err.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ERROR: TLS settings missing (cfg is null).");
    EXPECT_EQ(lines[1], "ERROR: TLS key file given without a certificate file.");
    // A CA file that is not there fails each attempt, saying which file.
    ASSERT_TRUE(tls_files().ok);
    // The peer sends nothing, and a handshake waiting on such a peer ends only with a timeout, as
    // the last test shows. An error that names the CA file therefore comes from loading it and not
    // from the peer.
    kivtest::RawPeer silent("");
    EXPECT_EQ(kiv_client_connect_timeout(c.get(), silent.url().c_str(), 1500), KIV_LIB_ERROR);
    EXPECT_EQ(link_error_of(c.get()).rfind("TLS handshake with 127.0.0.1:" +
                                               std::to_string(silent.port()) +
                                               " failed: cannot load the CA file '/some/ca.pem'",
                                           0),
              0u)
        << link_error_of(c.get());
}

// ---- Hostile peers ---------------------------------------------------------------------------------

TEST(Tls, FramesCutAtEveryByteInsideTlsRecordsAreFiledWhole) {
    ASSERT_TRUE(tls_files().ok);
    // The SUBACK leads the script because the link comes up on it; the publications follow in the
    // same stream.
    std::vector<uint8_t> script = kivtest::encode(KIV_T_SUBACK, "", "{\"host_connected\":true}");
    std::vector<std::string> sent;
    for (int i = 0; i < 40; i++) {
        // The payload numbers step by 7, from 0 to 39 * 7 = 273, so the frames differ and a
        // swapped or merged one does not compare equal.
        sent.push_back(kivtest::make_payload(static_cast<uint64_t>(i) * 7));
        std::vector<uint8_t> f = kivtest::encode(KIV_T_PUB, "S", sent.back());
        script.insert(script.end(), f.begin(), f.end());
    }
    kivtest::TlsScriptPeer peer(script);
    ASSERT_NE(peer.port(), 0);
    ClientPtr c = new_client();
    ASSERT_EQ(set_tls(c.get(), {tls_files().ca.c_str()}), KIV_OK);
    // The script's publications follow the SUBACK without waiting for anything more from the
    // client, so the ring for S has to exist before the connect.
    ASSERT_EQ(kiv_client_subscribe(c.get(), "S"), KIV_OK);
    ASSERT_EQ(kiv_client_connect(c.get(), peer.url().c_str()), KIV_OK) << link_error_of(c.get());
    for (const std::string &want : sent)
        ASSERT_TRUE(kivtest::same_bytes(fetch_text(c.get(), "S", nullptr, 10000000), want));
    EXPECT_EQ(kiv_client_is_connected(c.get()), 1);
}

TEST(Tls, AMalformedFrameOrABrokenRecordEndsTheLinkWithItsReason) {
    ASSERT_TRUE(tls_files().ok);
    const std::vector<uint8_t> suback = kivtest::encode(KIV_T_SUBACK, "", "{\"host_connected\":true}");
    std::vector<uint8_t> malformed = suback;
    // Fourteen bytes are a whole frame with an empty name and no payload; the SUB of a one-letter
    // name is fifteen. Only the first byte is wrong, 0x7f where a valid frame has 0x01, so the
    // refusal cannot come from a length.
    const uint8_t bad_version[] = {0x7f, KIV_T_PUB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    malformed.insert(malformed.end(), std::begin(bad_version), std::end(bad_version));
    struct Case {
        const char *name;
        std::vector<uint8_t> script;
        // The raw string is given its length, 9, because it contains a zero byte that would
        // otherwise end it: five header bytes, which announce 4 more, and the four of "junk".
        std::string raw, why; // why: kiv_link_error's text once the link is lost, its start
    } cases[] = {
        {"a frame that breaks the format, inside TLS", malformed, "", "broker sent a malformed frame"},
        // A record header of a type TLS does not have, then bytes: the record layer fails.
        {"bytes that are no TLS record", suback, std::string("\x63\x03\x03\x00\x04junk", 9),
         "link lost: TLS: "},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kivtest::TlsScriptPeer peer(k.script, k.raw);
        ClientPtr c = new_client();
        ASSERT_EQ(set_tls(c.get(), {tls_files().ca.c_str()}), KIV_OK);
        kivtest::StderrCapture err;
        // The link comes up on the SUBACK; what follows it ends the link.
        ASSERT_EQ(kiv_client_connect_timeout(c.get(), peer.url().c_str(), 0), KIV_OK);
        // The wait is on the counter, not on the connected state: the link may come and go between
        // two looks, but the count stays.
        ASSERT_TRUE(kivtest::wait_for([&] { return kivtest::stats_of(c.get()).links_lost == 1; },
                                      5s))
            << link_error_of(c.get());
        EXPECT_EQ(link_error_of(c.get()).rfind(k.why, 0), 0u) << link_error_of(c.get());
        // One established link shows that the failure came after the handshake and the SUBACK, and
        // that no second link has replaced the lost one.
        EXPECT_EQ(kivtest::stats_of(c.get()).links_established, 1u);
        std::vector<std::string> lines = err.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("ERROR: Link lost: ", 0), 0u) << lines.back();
        const Clock::time_point f0 = Clock::now();
        c.reset();
        EXPECT_LT(ms_since(f0), 500);
    }
}

TEST(Tls, GarbageOrSilenceInsteadOfAHandshakeFailsTheAttemptInTime) {
    ASSERT_TRUE(tls_files().ok);
    struct Case {
        const char *name;
        // The greeting cut short is given its length, 7, because it contains zero bytes. Its
        // header announces 0x7a = 122 bytes and two arrive, so the client has to go on waiting for
        // the other 120.
        std::string greeting;
        std::string reason_start; // after "TLS handshake with 127.0.0.1:P "
        // Only the two cases that leave the client waiting include the extra 5000 ms. Garbage has
        // to fail on what was read, without sitting out that wait.
        int64_t within_ms;
    } cases[] = {
        {"garbage", std::string(4096, '\x17'), "failed: ", 1000 + kivtest::kLateMs},
        {"a peer that never answers", "", "timed out", 1000 + 5000 + kivtest::kLateMs},
        // A record header announcing a server hello, and two bytes of it.
        {"a handshake cut short", std::string("\x16\x03\x03\x00\x7a\x02\x00", 7), "timed out",
         1000 + 5000 + kivtest::kLateMs},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kivtest::RawPeer peer(k.greeting);
        ClientPtr c = new_client();
        ASSERT_EQ(set_tls(c.get(), {tls_files().ca.c_str()}), KIV_OK);
        const Clock::time_point t0 = Clock::now();
        ASSERT_EQ(kiv_client_connect_timeout(c.get(), peer.url().c_str(), 0), KIV_OK);
        // The wait runs 1000 ms past the limit, so an attempt that fails slightly late is still
        // seen and reported with its measured time by the check after it.
        ASSERT_TRUE(kivtest::wait_for([&] { return kivtest::stats_of(c.get()).connect_failures >= 1; },
                                      std::chrono::milliseconds(k.within_ms + 1000)));
        EXPECT_LT(ms_since(t0), k.within_ms);
        const std::string why = link_error_of(c.get());
        EXPECT_EQ(why.rfind("TLS handshake with 127.0.0.1:" + std::to_string(peer.port()) + " " +
                                k.reason_start,
                            0),
                  0u)
            << why;
        // A free while the next handshake waits on the silent peer returns at once.
        std::this_thread::sleep_for(1100ms);
        // The 500 ms limit is far below the time a silent handshake takes to run out, so a free
        // that waited for the handshake to end would fail here.
        const Clock::time_point f0 = Clock::now();
        c.reset();
        EXPECT_LT(ms_since(f0), 500);
    }
}

} // namespace

#endif // KIV_WITH_TLS

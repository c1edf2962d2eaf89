// SPDX-License-Identifier: MIT
// Links over TLS against the same over plain TCP, through two kivbrokers started side by side,
// one with a TLS listener (tls): messages a second published one call at a time and filed by a
// subscribing client, at 1 KiB and 64 KiB; request/reply round trips; and the time a connect
// attempt takes from its start to the accepted HELLO. The certificates are made at the start
// with the openssl tool.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "kiv_client.h"
#include "util.h"

namespace kb {

namespace {

// A CA and a server certificate for 127.0.0.1 in a new directory; its path.
std::string make_certificates() {
    char tmpl[] = "/tmp/kiv-bench-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    const std::string d = tmpl;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cmds[] = {
        "openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 " +
            "-subj /CN=kiv-bench-ca",
        "openssl req " + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr " +
            "-subj /CN=localhost",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -set_serial 2 -days 2 -out " + d + "/server.pem -extfile " + d +
            "/server.ext",
    };
    FILE *ext = fopen((d + "/server.ext").c_str(), "w");
    if (ext == nullptr || fputs("subjectAltName=IP:127.0.0.1\n", ext) < 0 || fclose(ext) != 0)
        die("server.ext");
    for (const std::string &c : cmds)
        if (system((c + " >/dev/null 2>&1").c_str()) != 0) fail("the openssl tool failed");
    return d;
}

kiv_client_t *linked_client(const std::string &url, const std::string &ca) {
    kiv_client_t *c = kiv_client_new();
    kiv_tls_t tls = {ca.c_str(), nullptr, nullptr, nullptr, 1};
    if (c == nullptr || kiv_client_set_tls(c, &tls) != KIV_OK ||
        kiv_client_connect_timeout(c, url.c_str(), 10000) != KIV_OK) {
        char why[256] = "";
        if (c != nullptr) kiv_client_link_error(c, why, sizeof why);
        fprintf(stderr, "kiv_bench: no link to %s: %s\n", url.c_str(), why);
        exit(1);
    }
    return c;
}

uint64_t filed(kiv_client_t *c) {
    kiv_stats_t s{};
    kiv_client_get_stats(c, &s, sizeof s);
    return s.messages_filed;
}

// Messages a second that one publisher's one-call publishes bring to a subscriber's rings.
double filed_rate(const std::string &url, const std::string &ca, size_t size) {
    kiv_client_t *sub = linked_client(url, ca);
    kiv_client_t *pub = linked_client(url, ca);
    kiv_client_subscribe(sub, "tls.t");
    // The subscription is in place once a publication of the subscriber's own comes back.
    kiv_client_send_message(sub, "tls.t", nullptr, "x", 1, nullptr);
    void *d = nullptr;
    size_t len = 0;
    if (kiv_client_fetch_bytes(sub, "tls.t", nullptr, 5000000, &d, &len) != KIV_OK)
        fail("the subscription did not come into place");
    kiv_bytes_free(d);
    const std::string payload = json_payload(size);
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        while (!stop.load(std::memory_order_relaxed))
            kiv_client_send_message(pub, "tls.t", nullptr, payload.data(), payload.size(), nullptr);
    });
    sleep_s(g_cfg.window / 5);
    const uint64_t n0 = filed(sub);
    const double t0 = now_s();
    sleep_s(g_cfg.window);
    const double rate = static_cast<double>(filed(sub) - n0) / (now_s() - t0);
    stop = true;
    publisher.join();
    kiv_client_free(pub);
    kiv_client_free(sub);
    return rate;
}

// Milliseconds from the start of a connect attempt to its accepted HELLO: the connect call's
// time less the second before its first attempt. The median of five.
double connect_ms(const std::string &url, const std::string &ca) {
    std::vector<double> ms;
    for (int i = 0; i < (g_cfg.smoke ? 1 : 5); i++) {
        const double t0 = now_s();
        kiv_client_free(linked_client(url, ca));
        ms.push_back((now_s() - t0) * 1000.0 - 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

void fig_tls() {
    const std::string dir = make_certificates();
    const std::string ca = dir + "/ca.pem";
    const std::vector<std::string> common = {"--ping-interval", "0", "--idle-timeout", "0",
                                             "--echo", "tls.q"};
    std::vector<std::string> secure_args = common;
    secure_args.insert(secure_args.end(), {"--tls-cert", dir + "/server.pem", "--tls-key",
                                           dir + "/server.key"});
    BrokerProcess plain(g_cfg.broker, common), secure(g_cfg.broker, secure_args);
    const std::string urls[2] = {plain.url(), "tls://127.0.0.1:" + std::to_string(secure.port())};
    const char *sides[2] = {"lib_tcp", "lib_tls"};
    for (size_t size : kSizes.size() == 1 ? kSizes : std::vector<size_t>{1024, 65536})
        for (int s = 0; s < 2; s++)
            emit("tls", sides[s], size, "msgs_per_s", filed_rate(urls[s], ca, size));
    // Round trips, the two links in turns.
    kiv_client_t *clients[2] = {linked_client(urls[0], ca), linked_client(urls[1], ca)};
    const std::string request = "{\"method\":\"m\"}";
    std::vector<RttSide> rtt;
    for (int s = 0; s < 2; s++) {
        kiv_client_register_method_ring(clients[s], "tls.q", "m");
        kiv_client_t *c = clients[s];
        rtt.push_back({sides[s], [c, &request] {
                           void *d = nullptr;
                           size_t len = 0;
                           kiv_client_send_message(c, "tls.q", "tls.q", request.data(),
                                                   request.size(), nullptr);
                           if (kiv_client_fetch_bytes(c, "tls.q", "m", 5000000, &d, &len) != KIV_OK)
                               fail("no reply");
                           kiv_bytes_free(d);
                       },
                       {}});
    }
    interleaved_round_trips(rtt, g_cfg.rtt_window);
    for (RttSide &r : rtt) emit_rtt("tls_reqrep", r.name, request.size(), r.us);
    for (kiv_client_t *c : clients) kiv_client_free(c);
    for (int s = 0; s < 2; s++) emit("tls_connect", sides[s], 0, "ms", connect_ms(urls[s], ca));
    if (system(("rm -rf " + dir).c_str()) != 0) fail("rm");
}

} // namespace kb

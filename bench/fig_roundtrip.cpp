// SPDX-License-Identifier: MIT
// Round trips through kivbroker --echo: request/reply (reqrep), with many rings registered
// (rings) and with the fetch spin (spin).
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_runtime.h"
#include "kiv_client.h"
#include "figures.h"
#include "util.h"

namespace kb {

namespace {

// ---- reqrep ----------------------------------------------------------------------------------
// Round trips through kivbroker --echo: kiv_send_message followed by kiv_fetch_string (and by
// kiv_fetch_bytes) on a method ring, against a plain client that sends the same REQ frames
// through the same broker and blocks in read() for the RES. The sides take turns in short
// blocks over the whole window, so that a change of the machine's state (another process
// starting, the scheduler moving a thread to another CPU) falls on all of them alike: measured
// one after the other, the same plain client moved between 25 and 50 us from one second to the
// next. Also, for reading the figure: the same plain client with itself and the broker bound to
// one CPU (no wake-up crosses CPUs), and a ping-pong with an echo thread in this process (no
// broker).
// Sends req on fd and reads frames until one of type `want` arrives.
void raw_exchange(int fd, kb::FrameReader &reader, const std::vector<uint8_t> &req, uint8_t want) {
    if (!kb::send_all(fd, req.data(), req.size())) kb::die("send");
    const uint8_t *fr;
    size_t n;
    while (reader.next(&fr, &n))
        if (fr[1] == want) return;
    fail("the echo peer went away");
}

// One library round trip: the request, then its reply fetched from the method ring.
void lib_exchange(const char *queue, const std::string &payload, bool bytes) {
    if (kiv_send_message(queue, queue, payload.data(), payload.size(), nullptr) != KIV_OK)
        fail("kiv_send_message failed");
    if (bytes) {
        void *data = nullptr;
        size_t len = 0;
        if (kiv_fetch_bytes(queue, kb::kMethod, 1000000, &data, &len) != KIV_OK ||
            len != payload.size())
            fail("no echo within 1 s");
        kiv_bytes_free(data);
    } else {
        int st = KIV_NO_DATA;
        kiv_jl_value_t *v = kiv_fetch_string(queue, kb::kMethod, 1000000, &st);
        if (st != KIV_OK || bench_host_len(v) != payload.size()) fail("no echo within 1 s");
        bench_host_release(v);
    }
}

} // namespace

void fig_reqrep() {
    const char *queue = "bench_echo";
    kb::BrokerProcess broker(g_cfg.broker, {"--echo", queue});
    connect_for_round_trips(broker, queue);

    // The echo thread for the direct ping-pong: answers each REQ with the RES kivbroker would
    // send.
    int port;
    int lfd = kb::listen_loopback(&port);
    if (lfd < 0) kb::die("listen");
    std::thread echo([&] {
        int fd = kb::accept_one(lfd);
        if (fd < 0) return;
        kb::FrameReader reader(fd);
        const uint8_t *fr;
        size_t n;
        std::vector<uint8_t> out;
        while (reader.next(&fr, &n)) {
            kiv_frame_t f{};
            if (kiv_frame_parse(fr, n, &f) != n) break;
            f.type = KIV_T_RES;
            f.reply_to = nullptr;
            f.reply_len = 0;
            f.correlation_id = kb::kMethod;
            f.corr_len = static_cast<uint16_t>(strlen(kb::kMethod));
            out.resize(kiv_frame_encode(&f, nullptr, 0));
            kiv_frame_encode(&f, out.data(), out.size());
            if (!kb::send_all(fd, out.data(), out.size())) break;
        }
        close(fd);
    });
    int direct = kb::connect_loopback(port);
    if (direct < 0) kb::die("connect");
    kb::FrameReader direct_reader(direct);
    // The plain client: a blocking socket, one send() per REQ, read() until the RES.
    int plain = kb::broker_client(broker.port());
    kb::FrameReader plain_reader(plain);

    for (size_t size : kSizes) {
        std::string payload = kb::json_payload(size);
        std::vector<uint8_t> req =
            kb::encode(KIV_T_REQ, queue, queue, "application/json", "", payload);
        auto via_broker = [&] { raw_exchange(plain, plain_reader, req, KIV_T_RES); };
        std::vector<RttSide> sides;
        if (!g_cfg.lib_only) sides.push_back({"raw", via_broker, {}});
        sides.push_back({"lib", [&] { lib_exchange(queue, payload, false); }, {}});
        sides.push_back({"lib_bytes", [&] { lib_exchange(queue, payload, true); }, {}});
        if (!g_cfg.lib_only)
            sides.push_back({"raw_direct",
                             [&] { raw_exchange(direct, direct_reader, req, KIV_T_RES); }, {}});
        interleaved_round_trips(sides, g_cfg.rtt_window * static_cast<double>(sides.size()) / 2);
        for (const RttSide &s : sides) emit_rtt("reqrep", s.name, size, s.us);
        if (g_cfg.lib_only) continue;
        // Both ends of the plain client's round trip on the CPU this thread runs on now.
        int cpu = kb::current_cpu();
        kb::Pinned self(0, cpu), other(broker.pid(), cpu);
        if (self.ok() && other.ok())
            emit_rtt("reqrep", "raw_pinned", size, round_trips(via_broker, g_cfg.rtt_window / 4));
    }
    close(direct);
    echo.join();
    close(lfd);
    close(plain);
    kiv_disconnect();
}

// ---- rings -----------------------------------------------------------------------------------
// The registry at scale: request/reply (16 B, kiv_fetch_bytes) with one method ring against the
// same with 100,000 more method rings registered on the same queue, and the time to register
// them all (two loops of half of them, timed together) and to unregister them all. The one-ring figure pools the windows before the rings
// are made and after they are gone, so that a drift of the machine falls on both figures alike.
void fig_rings() {
    const char *queue = "bench_echo";
    kb::BrokerProcess broker(g_cfg.broker, {"--echo", queue});
    connect_for_round_trips(broker, queue);
    const size_t rings = g_cfg.rings;
    std::vector<std::string> methods;
    methods.reserve(rings);
    for (size_t i = 0; i < rings; i++) {
        char m[32];
        snprintf(m, sizeof m, "r%07zu", i);
        methods.push_back(m);
    }
    std::string payload = kb::json_payload(16);
    auto one = [&] { lib_exchange(queue, payload, true); };

    std::vector<double> alone = round_trips(one, g_cfg.rtt_window / 2);
    // The echo's ring is made again halfway through the others, so that it is neither the
    // first nor the last of them in whatever order the registry keeps.
    if (kiv_unregister_method_ring(queue, kb::kMethod) != KIV_OK) fail("unregister failed");
    // A registry that takes more than kGiveUp seconds is cut short (the line says how many rings
    // it took), so that it cannot stretch a run by minutes.
    constexpr double kGiveUp = 20;
    double reg_s = 0;
    size_t made = 0;
    for (size_t half = 0; half < 2; half++) {
        double t0 = now_s();
        size_t to = half == 0 ? rings / 2 : rings;
        for (size_t i = half * rings / 2; i < to && reg_s + now_s() - t0 < kGiveUp; i++, made++)
            if (kiv_register_method_ring(queue, methods[i].c_str()) != KIV_OK)
                fail("register failed");
        reg_s += now_s() - t0;
        if (half == 0 && kiv_register_method_ring(queue, kb::kMethod) != KIV_OK)
            fail("register failed");
    }
    std::vector<double> crowded = round_trips(one, g_cfg.rtt_window);
    double t0 = now_s();
    for (size_t i = 0; i < rings; i++)
        if (kiv_unregister_method_ring(queue, methods[i].c_str()) != KIV_OK)
            fail("unregister failed");
    double unreg_s = now_s() - t0;
    std::vector<double> after = round_trips(one, g_cfg.rtt_window / 2);
    alone.insert(alone.end(), after.begin(), after.end());

    char extra[96];
    snprintf(extra, sizeof extra, "\"rings\":%zu,\"complete\":%s", made,
             made == rings ? "true" : "false");
    emit_rtt("rings_rtt", "lib_one", 16, alone);
    emit_rtt("rings_rtt", "lib_many", 16, crowded);
    emit("rings_register", "lib", 0, "s", reg_s, extra);
    emit("rings_unregister", "lib", 0, "s", unreg_s, extra);
    kiv_disconnect();
}

// ---- spin ------------------------------------------------------------------------------------
// Request/reply through kivbroker --echo as in the reqrep figure (kiv_send_message, then
// kiv_fetch_string on the method ring), with a fetch spin of 200 us and with none, against the
// plain client through the same broker; the three take turns in blocks.
void fig_spin() {
    const char *queue = "bench_echo";
    kb::BrokerProcess broker(g_cfg.broker, {"--echo", queue});
    connect_for_round_trips(broker, queue);
    int plain = kb::broker_client(broker.port());
    kb::FrameReader plain_reader(plain);
    for (size_t size : {size_t{16}, size_t{1024}}) {
        std::string payload = kb::json_payload(size);
        std::vector<uint8_t> req =
            kb::encode(KIV_T_REQ, queue, queue, "application/json", "", payload);
        auto with_spin = [&](int us) {
            return [&, us] {
                if (kiv_set_fetch_spin(us) != KIV_OK) fail("kiv_set_fetch_spin failed");
                lib_exchange(queue, payload, false);
            };
        };
        std::vector<RttSide> sides;
        if (!g_cfg.lib_only)
            sides.push_back({"raw", [&] { raw_exchange(plain, plain_reader, req, KIV_T_RES); }, {}});
        sides.push_back({"lib_spin200", with_spin(200), {}});
        sides.push_back({"lib_spin0", with_spin(0), {}});
        interleaved_round_trips(sides, g_cfg.rtt_window * static_cast<double>(sides.size()) / 2);
        for (const RttSide &s : sides) emit_rtt("spin", s.name, size, s.us);
    }
    kiv_set_fetch_spin(0);
    close(plain);
    kiv_disconnect();
}

} // namespace kb

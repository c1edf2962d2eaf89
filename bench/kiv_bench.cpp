// SPDX-License-Identifier: MIT
// kiv_bench: one figure per run, each measured through the library and against the loopback
// limit in the same process, one result line (JSON) per measurement on standard output.
//
//   kiv_bench FIGURE [--smoke] [--broker PATH]
//
// Figures: publish, receive, reqrep, rings, idle, wake, errflood, memory, forward, fanout,
// markstorm, ringhash, ringmem; batch, pubthreads, spin; and the figures of many clients in
// one process: clients_idle, clients_reqrep, clients_parallel, clients_churn. run.sh starts
// a fresh process for every figure and every repetition, so that none inherits another's
// threads, arenas or counters. --smoke makes every window tiny (and the rings, errflood and
// clients_churn figures small): it shows that each figure runs, and its numbers mean nothing.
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
#include "util.h"

#ifndef KIV_BENCH_BROKER
#define KIV_BENCH_BROKER "kivbroker"
#endif

namespace {

using kb::emit;
using kb::now_s;

std::vector<size_t> kSizes = {16, 1024, 65536};
constexpr uint64_t kRingBound = 1024; // messages a ring holds before it evicts the oldest

struct Config {
    bool smoke = false;
    std::string broker = KIV_BENCH_BROKER;
    double window = 0.5;      // one throughput measurement, seconds
    double rtt_window = 1.0;  // round trips per size, seconds
    double idle_window = 5.0; // the idle figures
    bool lib_only = false;    // skip the raw halves (for profiling the library)
    size_t rings = 100000;    // method rings of the rings figure
    size_t flood_frames = 1000000; // ERR frames of the errflood figure
    double flood_limit = 30;  // seconds after which the errflood figure gives up
    size_t churn_clients = 10000; // clients made and freed by the clients_churn figure
    int threads = 0;          // pubthreads: one thread count only (0: all), for profiling
};
Config g_cfg;

void fail(const char *what) {
    fprintf(stderr, "kiv_bench: %s\n", what);
    exit(1);
}

// Frames of one batch: as many as make about 256 KiB, at least one and at most 256.
std::vector<uint8_t> batch_of(const std::vector<uint8_t> &frame, size_t *frames) {
    size_t k = std::max<size_t>(1, std::min<size_t>(256, (256u << 10) / frame.size()));
    std::vector<uint8_t> b;
    b.reserve(k * frame.size());
    for (size_t i = 0; i < k; i++) b.insert(b.end(), frame.begin(), frame.end());
    *frames = k;
    return b;
}

void connect_library(const std::string &url) {
    if (kiv_connect(url.c_str()) != KIV_OK) fail("kiv_connect failed");
}

// Links the default client to an echo broker for round trips on queue: the method ring the
// replies come back on first, so that none is dropped.
void connect_for_round_trips(const kb::BrokerProcess &broker, const char *queue) {
    if (kiv_register_method_ring(queue, kb::kMethod) != KIV_OK) fail("register failed");
    connect_library(broker.url());
}

// Messages sent and the seconds they took.
struct Sends {
    double n = 0, secs = 0;
    Sends &operator+=(const Sends &o) {
        n += o.n;
        secs += o.secs;
        return *this;
    }
};

// Calls send_one() for `window` seconds after a warm-up of a fifth of that, then waits until
// the peer has read every byte; the messages timed, and the seconds from the first timed send to
// the last byte read.
Sends timed_sends(const std::function<void()> &send_one, const kb::ByteCount &got,
                      uint64_t frame_len, double window) {
    uint64_t base = got.get();
    uint64_t n = 0;
    double t = now_s(), end = t + window / 5;
    while (now_s() < end) {
        for (int i = 0; i < 16; i++) send_one();
        n += 16;
    }
    if (!got.wait(base + n * frame_len)) fail("the peer did not read the warm-up");
    base = got.get();
    n = 0;
    double t0 = now_s();
    end = t0 + window;
    while (now_s() < end) {
        for (int i = 0; i < 16; i++) send_one();
        n += 16;
    }
    if (!got.wait(base + n * frame_len)) fail("the peer did not read everything");
    return {static_cast<double>(n), now_s() - t0};
}

// ---- publish ---------------------------------------------------------------------------------
// kiv_send_message from one caller thread to a peer that reads and discards, against one raw
// send() per frame of the same encoded bytes on a TCP_NODELAY loopback socket. The two sides
// take turns, kSendRounds each, so that what the machine does meanwhile falls on both alike.
constexpr int kSendRounds = 4;

// The raw side of a send figure: a loopback connection to a reader of its own, open for the
// figure's turns (none with --lib-only).
struct RawLink {
    int cfd = -1, sfd = -1;
    std::optional<kb::Sink> sink;
    RawLink() {
        if (g_cfg.lib_only) return;
        kb::loopback_pair(&cfd, &sfd);
        sink.emplace(sfd);
    }
    ~RawLink() {
        if (!sink) return;
        close(cfd); // ends the reader
        sink.reset();
        close(sfd);
    }
};

// The raw and the library's sides of a send figure in kSendRounds turns each, each turn a
// share of the window: raw_one(fd) writes one call's bytes to the raw link, lib_one makes one
// library call to the peer counted by lib_got; call_len bytes a call on both sides. Calls per
// second, the raw side's 0 with --lib-only.
struct TurnRates {
    double raw = 0, lib = 0;
};

TurnRates sends_in_turns(const std::function<void(int fd)> &raw_one,
                         const std::function<void()> &lib_one, const kb::ByteCount &lib_got,
                         uint64_t call_len) {
    const double window = g_cfg.window / kSendRounds;
    RawLink raw_link;
    Sends raw, lib;
    for (int round = 0; round < kSendRounds; round++) {
        if (raw_link.sink)
            raw += timed_sends([&] { raw_one(raw_link.cfd); }, raw_link.sink->count, call_len,
                               window);
        lib += timed_sends(lib_one, lib_got, call_len, window);
    }
    return {raw_link.sink ? raw.n / raw.secs : 0, lib.n / lib.secs};
}

void fig_publish() {
    kb::ByteCount lib_got;
    kb::LinkPeer peer([&](int fd, kb::FrameReader &) { kb::drain(fd, lib_got); });
    connect_library(peer.url());

    for (size_t size : kSizes) {
        std::string payload = kb::json_payload(size);
        std::vector<uint8_t> frame =
            kb::encode(KIV_T_REQ, "bench", "", "application/json", "", payload);
        TurnRates r = sends_in_turns(
            [&](int fd) {
                if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(frame.size()))
                    kb::die("send");
            },
            [&] {
                if (kiv_send_message("bench", nullptr, payload.data(), payload.size(), nullptr) !=
                    KIV_OK)
                    fail("kiv_send_message failed");
            },
            lib_got, frame.size());
        if (!g_cfg.lib_only) emit("publish", "raw", size, "msgs_per_s", r.raw);
        emit("publish", "lib", size, "msgs_per_s", r.lib);
    }
    kiv_disconnect();
}

// ---- receive ---------------------------------------------------------------------------------
// A peer floods PUB frames to a subscribed queue; the consumer thread files them and one caller
// thread fetches them with kiv_fetch_string (and, paced, with kiv_fetch_bytes, which needs no
// host runtime: the library's own rate). Paced: the peer never runs more than the ring's
// bound ahead of the fetches, so every frame must arrive (the rate of a fetcher that keeps up).
// Flood: no pacing; frames the ring evicts are counted as lost. Against a raw reader of the same
// byte stream in reads of 256 KiB.
struct FloodJob {
    std::atomic<int> seq{0}; // bumped to start a job
    std::atomic<bool> quit{false};
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> fetched{0};
    std::vector<uint8_t> batch;
    size_t frames = 0;
    bool paced = false;
};

void flood_role(int fd, FloodJob &job) {
    int seen = 0;
    for (;;) {
        int s;
        while ((s = job.seq.load(std::memory_order_acquire)) == seen) {
            if (job.quit) return;
            kb::sleep_s(0.0002);
        }
        seen = s;
        uint64_t sent = 0;
        while (!job.stop.load(std::memory_order_acquire)) {
            if (job.paced) {
                while (sent + job.frames > job.fetched.load(std::memory_order_acquire) + kRingBound &&
                       !job.stop.load(std::memory_order_acquire))
                    std::this_thread::yield();
                if (job.stop) break;
            }
            if (!kb::send_all(fd, job.batch.data(), job.batch.size())) return;
            sent += job.frames;
            job.sent.store(sent, std::memory_order_release);
        }
        job.done.store(seen, std::memory_order_release);
    }
}

void lib_receive(FloodJob &job, size_t size, const std::vector<uint8_t> &frame, bool paced,
                 bool bytes) {
    job.batch = batch_of(frame, &job.frames);
    job.paced = paced;
    job.stop = false;
    job.sent = 0;
    job.fetched = 0;
    int seq = job.seq.load() + 1;
    job.seq.store(seq, std::memory_order_release);

    uint64_t fetched = 0;
    auto fetch_one = [&](int tmo_us) {
        if (bytes) {
            void *data = nullptr;
            size_t len = 0;
            if (kiv_fetch_bytes("bq", nullptr, tmo_us, &data, &len) != KIV_OK) return false;
            if (len != size) fail("fetched a message of the wrong size");
            kiv_bytes_free(data);
        } else {
            int st = KIV_NO_DATA;
            kiv_jl_value_t *v = kiv_fetch_string("bq", nullptr, tmo_us, &st);
            if (st != KIV_OK) return false;
            if (bench_host_len(v) != size) fail("fetched a message of the wrong size");
            bench_host_release(v);
        }
        job.fetched.store(++fetched, std::memory_order_release);
        return true;
    };
    double end = now_s() + g_cfg.window / 5;
    while (now_s() < end)
        if (!fetch_one(1000000)) fail("no message within 1 s");
    uint64_t f0 = fetched;
    double t0 = now_s();
    end = t0 + g_cfg.window;
    while (now_s() < end)
        if (!fetch_one(1000000)) fail("no message within 1 s");
    double rate = static_cast<double>(fetched - f0) / (now_s() - t0);
    job.stop.store(true, std::memory_order_release);
    while (job.done.load(std::memory_order_acquire) != seq) kb::sleep_s(0.0002);
    while (fetch_one(300000)) {
    }
    uint64_t sent = job.sent.load();
    uint64_t lost = sent > fetched ? sent - fetched : 0;
    char extra[128];
    snprintf(extra, sizeof extra, "\"lost\":%llu,\"sent\":%llu", static_cast<unsigned long long>(lost),
             static_cast<unsigned long long>(sent));
    emit(paced ? "receive" : "receive_flood", bytes ? "lib_bytes" : "lib", size, "frames_per_s", rate,
         extra);
}

double raw_receive(const std::vector<uint8_t> &frame) {
    size_t frames;
    std::vector<uint8_t> batch = batch_of(frame, &frames);
    int port;
    int lfd = kb::listen_loopback(&port);
    if (lfd < 0) kb::die("listen");
    std::thread flooder([&] {
        int fd = kb::accept_one(lfd);
        if (fd < 0) return;
        while (kb::send_all(fd, batch.data(), batch.size())) {
        }
        close(fd);
    });
    int fd = kb::connect_loopback(port);
    if (fd < 0) kb::die("connect");
    std::vector<uint8_t> buf(256 << 10);
    uint64_t bytes = 0, b0 = 0;
    double t = now_s(), t0 = t + g_cfg.window / 5, end = t0 + g_cfg.window;
    bool timing = false;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) kb::die("read");
        bytes += static_cast<uint64_t>(n);
        double now = now_s();
        if (!timing && now >= t0) {
            timing = true;
            b0 = bytes;
            t0 = now;
        } else if (timing && now >= end) {
            double rate = static_cast<double>(bytes - b0) / static_cast<double>(frame.size()) /
                          (now - t0);
            close(fd);
            flooder.join();
            close(lfd);
            return rate;
        }
    }
}

void fig_receive() {
    FloodJob job;
    kb::LinkPeer peer([&](int fd, kb::FrameReader &) { flood_role(fd, job); });
    if (kiv_subscribe("bq") != KIV_OK) fail("kiv_subscribe failed");
    connect_library(peer.url());
    for (size_t size : kSizes) {
        // The PUB a broker forwards: the REQ's fields with the type changed.
        std::vector<uint8_t> frame =
            kb::encode(KIV_T_PUB, "bq", "", "application/json", "", kb::json_payload(size));
        if (!g_cfg.lib_only) emit("receive", "raw", size, "frames_per_s", raw_receive(frame));
        lib_receive(job, size, frame, true, false);
        lib_receive(job, size, frame, true, true);
        lib_receive(job, size, frame, false, false);
    }
    kiv_disconnect();
    job.quit = true;
}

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
struct Percentiles {
    double p50, p99;
    size_t n;
};

Percentiles percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(us.size() - 1) + 0.5);
        return us[std::min(i, us.size() - 1)];
    };
    return {at(0.50), at(0.99), us.size()};
}

struct RttSide {
    const char *name;
    std::function<void()> one;
    std::vector<double> us;
};

// Warms every side up, then times round trips in turns of kBlock per side until the window has
// passed and every side has at least 20.
void interleaved_round_trips(std::vector<RttSide> &sides, double window) {
    constexpr int kBlock = 25;
    double end = now_s() + std::min(0.1, window / 5);
    while (now_s() < end)
        for (RttSide &s : sides) s.one();
    end = now_s() + window;
    for (;;) {
        for (RttSide &s : sides)
            for (int i = 0; i < kBlock; i++) {
                double t = now_s();
                s.one();
                s.us.push_back((now_s() - t) * 1e6);
            }
        if (now_s() >= end && sides.back().us.size() >= 20) break;
    }
}

std::vector<double> round_trips(const std::function<void()> &one, double window) {
    std::vector<RttSide> sides = {{"", one, {}}};
    interleaved_round_trips(sides, window);
    return sides[0].us;
}

void emit_rtt(const char *figure, const char *side, size_t size, const std::vector<double> &us) {
    Percentiles p = percentiles(us);
    char extra[64];
    snprintf(extra, sizeof extra, "\"samples\":%zu", p.n);
    emit(figure, side, size, "p50_us", p.p50, extra);
    emit(figure, side, size, "p99_us", p.p99, extra);
}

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

// ---- idle ----------------------------------------------------------------------------------
// CPU, as a share of one core, of fetches waiting on empty rings and of the consumer thread on a
// quiet link to kivbroker, all over the same window: one kiv_fetch_string on its own ring, and 64
// kiv_fetch_bytes, each on a ring of its own, in 64 threads (their CPU summed). Against the floor
// of a sleeping wait: bare threads in a timed condition wait over the same window, and a bare
// thread that polls a quiet socket every 100 ms (the consumer thread's loop).
constexpr int kIdleWaiters = 64;

// CPU share of `threads` bare threads, each in one timed condition wait of `window` seconds.
double bare_waits(int threads, double window) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c;
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&c, &a);
    std::vector<double> cpu(static_cast<size_t>(threads));
    std::vector<std::thread> ts;
    double w0 = now_s();
    for (int i = 0; i < threads; i++)
        ts.emplace_back([&, i] {
            double c0 = kb::thread_cpu_s();
            timespec end;
            clock_gettime(CLOCK_MONOTONIC, &end);
            end.tv_sec += static_cast<time_t>(window);
            end.tv_nsec += static_cast<long>((window - static_cast<double>(static_cast<time_t>(window))) * 1e9);
            if (end.tv_nsec >= 1000000000) {
                end.tv_sec++;
                end.tv_nsec -= 1000000000;
            }
            pthread_mutex_lock(&m);
            while (pthread_cond_timedwait(&c, &m, &end) == 0) {
            }
            pthread_mutex_unlock(&m);
            cpu[static_cast<size_t>(i)] = kb::thread_cpu_s() - c0;
        });
    for (auto &t : ts) t.join();
    double wall = now_s() - w0;
    pthread_cond_destroy(&c);
    double sum = 0;
    for (double x : cpu) sum += x;
    return 100 * sum / wall;
}

void fig_idle() {
    kb::BrokerProcess broker(g_cfg.broker, {});
    std::vector<pid_t> before = kb::task_ids();
    if (kiv_subscribe("idle_q") != KIV_OK) fail("kiv_subscribe failed");
    for (int i = 0; i < kIdleWaiters; i++)
        if (kiv_subscribe(("idle_q" + std::to_string(i)).c_str()) != KIV_OK)
            fail("kiv_subscribe failed");
    connect_library(broker.url());
    pid_t consumer = -1;
    for (pid_t t : kb::task_ids())
        if (std::find(before.begin(), before.end(), t) == before.end()) consumer = t;
    if (consumer < 0) fail("consumer thread not found");
    kb::sleep_s(0.1);

    int tmo_us = static_cast<int>(g_cfg.idle_window * 1e6);
    std::vector<double> cpu(kIdleWaiters);
    std::atomic<int> bad{0};
    std::vector<std::thread> waiters;
    double w0 = now_s();
    for (int i = 0; i < kIdleWaiters; i++)
        waiters.emplace_back([&, i] {
            double c0 = kb::thread_cpu_s();
            void *data = nullptr;
            size_t len = 0;
            std::string q = "idle_q" + std::to_string(i);
            if (kiv_fetch_bytes(q.c_str(), nullptr, tmo_us, &data, &len) != KIV_NO_DATA) bad++;
            cpu[static_cast<size_t>(i)] = kb::thread_cpu_s() - c0;
        });
    double c0 = kb::task_cpu_s(consumer), f0 = kb::thread_cpu_s(), s0 = now_s();
    int st = KIV_OK;
    kiv_jl_value_t *v = kiv_fetch_string("idle_q", nullptr, tmo_us, &st);
    double c1 = kb::task_cpu_s(consumer), f1 = kb::thread_cpu_s(), s1 = now_s();
    for (auto &t : waiters) t.join();
    double w1 = now_s();
    if (st != KIV_NO_DATA || bad != 0) fail("an idle fetch did not time out");
    bench_host_release(v);
    double sum = 0;
    for (double x : cpu) sum += x;
    emit("idle_fetch", "lib", 0, "cpu_pct", 100 * (f1 - f0) / (s1 - s0));
    emit("idle_fetch64", "lib", 0, "cpu_pct", 100 * sum / (w1 - w0));
    emit("idle_consumer", "lib", 0, "cpu_pct", 100 * (c1 - c0) / (s1 - s0));
    kiv_disconnect();
    if (g_cfg.lib_only) return;

    double one_share = 0, many_share = 0, poll_share = 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) kb::die("socketpair");
    std::thread one([&] { one_share = bare_waits(1, g_cfg.idle_window); });
    std::thread many([&] { many_share = bare_waits(kIdleWaiters, g_cfg.idle_window); });
    std::thread poller([&] {
        double c = kb::thread_cpu_s(), w = now_s(), end = w + g_cfg.idle_window;
        pollfd p = {sv[0], POLLIN, 0};
        while (now_s() < end) poll(&p, 1, 100);
        poll_share = 100 * (kb::thread_cpu_s() - c) / (now_s() - w);
    });
    one.join();
    many.join();
    poller.join();
    close(sv[0]);
    close(sv[1]);
    emit("idle_fetch", "raw", 0, "cpu_pct", one_share);
    emit("idle_fetch64", "raw", 0, "cpu_pct", many_share);
    emit("idle_consumer", "raw", 0, "cpu_pct", poll_share);
}

// ---- wake ------------------------------------------------------------------------------------
// How soon a waiting fetch returns a message. An in-process peer sends one PUB at a time, with
// its send time (CLOCK_MONOTONIC) inside the payload, when asked: once the previous one has been
// fetched and a pause has let every thread fall asleep. Two hosts wait for it in turn:
//   fetch: kiv_fetch_bytes waiting with a timeout of 1 s;
//   event: poll(2) on kiv_event_fd(), then read the descriptor to clear it, then
//          kiv_fetch_bytes with timeout 0 until it has nothing (the pattern an event loop uses).
// Each is timed from the moment the consumer thread filed the message (FiledClock, which spins
// on the library's messages_filed counter), and from the peer's send. Against the send-to-return
// time of a bare reader blocked in read() on a loopback socket of its own: the floor of any
// receiver that sleeps.
// The peer and the bare sender wait in poll() for a request byte ('s': send one, 'q': end) on a
// pipe, so that nothing spins or ticks while the receiver sleeps, and take the stamp after they
// have woken.
struct Requests {
    int fd[2] = {-1, -1};
    Requests() {
        if (pipe2(fd, O_CLOEXEC) != 0) kb::die("pipe");
    }
    ~Requests() {
        close(fd[0]);
        close(fd[1]);
    }
    void ask(char c) const {
        if (write(fd[1], &c, 1) != 1) kb::die("write to the request pipe");
    }
};

void stamp_pub(std::vector<uint8_t> &out) {
    char p[64];
    int n = snprintf(p, sizeof p, "{\"t\":%llu}", static_cast<unsigned long long>(kb::now_ns()));
    // The stamp is taken before the frame is built: well under a microsecond early.
    out = kb::encode(KIV_T_PUB, "wq", "", "application/json", "", std::string(p, static_cast<size_t>(n)));
}

// Sends a stamped PUB on every 's', and answers the library's PINGs as a broker does.
void wake_role(int fd, kb::FrameReader &reader, const Requests &req) {
    std::vector<uint8_t> pong = kb::encode(KIV_T_PONG, "", "", "", "", "");
    std::vector<uint8_t> pub;
    for (;;) {
        pollfd p[2] = {{req.fd[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents & POLLIN) {
            char c;
            if (read(req.fd[0], &c, 1) != 1 || c == 'q') return;
            stamp_pub(pub);
            if (!kb::send_all(fd, pub.data(), pub.size())) return;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const uint8_t *fr;
            size_t n;
            if (!reader.next(&fr, &n)) return;
            if (fr[1] == KIV_T_PING && !kb::send_all(fd, pong.data(), pong.size())) return;
        }
    }
}

double stamp_of(const void *data, size_t len) {
    std::string s(static_cast<const char *>(data), len);
    size_t c = s.find(':');
    if (c == std::string::npos) fail("a PUB without its stamp");
    return static_cast<double>(strtoull(s.c_str() + c + 1, nullptr, 10)) * 1e-9;
}

// A pause between messages, 1 to 2 ms, so that the consumer thread and the host are asleep
// when the next one comes.
void wake_pause(size_t i) { kb::sleep_s(0.001 + 0.001 * static_cast<double>(i % 7) / 7); }

std::vector<double> wake_floor(size_t n); // the floor of one wake-up, below

void fig_wake() {
    Requests req;
    kb::LinkPeer peer([&](int fd, kb::FrameReader &reader) { wake_role(fd, reader, req); });
    if (kiv_subscribe("wq") != KIV_OK) fail("kiv_subscribe failed");
    connect_library(peer.url());
    int efd = kiv_event_fd();
    if (efd < 0) fail("kiv_event_fd failed");
    const size_t n = g_cfg.smoke ? 20 : 1000;
    kb::FiledClock filed(2 * n + 4);
    uint64_t k = 0; // messages filed so far, as the FiledClock counts them

    // Clears the descriptor of what the connect and the subscription left.
    auto clear_event = [&] {
        uint64_t v;
        while (read(efd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
        }
    };
    auto record = [&](std::vector<double> &from_filed, std::vector<double> &from_send, double stamp,
                      double ret) {
        from_send.push_back((ret - stamp) * 1e6);
        double f = filed.wait_filed(k, 0.01);
        if (f > 0 && f <= ret) from_filed.push_back((ret - f) * 1e6);
    };

    std::vector<double> fetch_filed, fetch_send, event_filed, event_send;
    uint64_t missed = 0; // event waits that ended by their timeout, not by readiness
    for (size_t i = 0; i < n; i++) {
        wake_pause(i);
        req.ask('s');
        void *data = nullptr;
        size_t len = 0;
        if (kiv_fetch_bytes("wq", nullptr, 1000000, &data, &len) != KIV_OK)
            fail("no PUB within 1 s");
        double ret = now_s();
        k++;
        record(fetch_filed, fetch_send, stamp_of(data, len), ret);
        kiv_bytes_free(data);
    }
    clear_event();
    for (size_t i = 0; i < n; i++) {
        wake_pause(i);
        req.ask('s');
        bool got = false;
        while (!got) {
            pollfd p = {efd, POLLIN, 0};
            if (poll(&p, 1, 5) == 0) missed++;
            clear_event();
            void *data = nullptr;
            size_t len = 0;
            while (kiv_fetch_bytes("wq", nullptr, 0, &data, &len) == KIV_OK) {
                double ret = now_s();
                k++;
                record(event_filed, event_send, stamp_of(data, len), ret);
                kiv_bytes_free(data);
                got = true;
            }
        }
    }
    kiv_disconnect();
    req.ask('q');

    char extra[64];
    snprintf(extra, sizeof extra, "\"missed\":%llu", static_cast<unsigned long long>(missed));
    if (!fetch_filed.empty()) emit_rtt("wake_fetch", "lib", 0, fetch_filed);
    emit_rtt("wake_fetch_send", "lib", 0, fetch_send);
    if (!event_filed.empty()) emit_rtt("wake_event", "lib", 0, event_filed);
    emit_rtt("wake_event_send", "lib", 0, event_send);
    if (missed > 0) emit("wake_event_send", "lib", 0, "missed", static_cast<double>(missed), extra);
    if (g_cfg.lib_only) return;

    // The floor of one thread wake-up, after the same pauses: what the two filed-to-returned
    // rows are judged against, measured on this machine in this run.
    emit_rtt("wake_floor", "bare", 0, wake_floor(n));

    // The bare reader: the same pauses, a stamp in the bytes, one read() per message.
    int cfd, sfd;
    kb::loopback_pair(&cfd, &sfd);
    Requests raw_req;
    std::thread sender([&] {
        for (;;) {
            pollfd p = {raw_req.fd[0], POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno == EINTR) continue;
            char c;
            if (read(raw_req.fd[0], &c, 1) != 1 || c == 'q') return;
            uint64_t t = kb::now_ns();
            if (!kb::send_all(cfd, &t, sizeof t)) return;
        }
    });
    std::vector<double> raw;
    for (size_t i = 0; i < n; i++) {
        wake_pause(i);
        raw_req.ask('s');
        uint64_t t = 0;
        size_t got = 0;
        while (got < sizeof t) {
            ssize_t r = read(sfd, reinterpret_cast<char *>(&t) + got, sizeof t - got);
            if (r <= 0) kb::die("read");
            got += static_cast<size_t>(r);
        }
        raw.push_back((now_s() - static_cast<double>(t) * 1e-9) * 1e6);
    }
    raw_req.ask('q');
    sender.join();
    close(cfd);
    close(sfd);
    emit_rtt("wake_fetch_send", "raw", 0, raw);
    emit_rtt("wake_event_send", "raw", 0, raw);
}

// ---- errflood --------------------------------------------------------------------------------
// A peer sends 1,000,000 not-routable ERR frames, each for a topic of its own, then one PUB to a
// subscribed queue, and answers the library's PINGs as a broker does. The flood is paced by the
// library itself: after every batch of kBatch ERR frames the peer sends a PING and keeps at most
// two PINGs unanswered, so no more than two batches wait in the sockets when the PUB goes out,
// and the PUB's time from its send to its fetch is the time the library takes to file it behind
// them, not the time to work off a backlog of the kernel's buffers. Measured: that time, whether
// the link stayed up (kiv_is_connected sampled every millisecond, and the peer's one connection
// never closed), and the resident memory added from before the flood until the PUB is fetched.
// A library that cannot keep up is cut off after flood_limit seconds (the figure then says how
// many frames it took).
constexpr size_t kBatch = 4096;

struct FloodErrJob {
    std::atomic<bool> go{false};
    std::atomic<bool> quit{false};
    std::atomic<bool> cut{false};   // stop the flood early (time limit)
    std::atomic<bool> closed{false}; // the library closed the link
    std::atomic<uint64_t> sent{0};   // ERR frames sent
    std::atomic<double> pub_sent{0};
    std::vector<uint8_t> errs;       // every ERR frame, built before the measurement
    std::vector<size_t> batch_end;   // offsets in errs where each batch ends
};

void errflood_role(int fd, kb::FrameReader &reader, FloodErrJob &job) {
    std::vector<uint8_t> ping = kb::encode(KIV_T_PING, "", "", "", "", "");
    std::vector<uint8_t> pong = kb::encode(KIV_T_PONG, "", "", "", "", "");
    std::atomic<uint64_t> pongs{0};
    std::atomic<bool> done_reading{false};
    std::mutex wlock; // the reader answers PINGs while this thread floods
    std::thread rd([&] {
        const uint8_t *fr;
        size_t n;
        while (reader.next(&fr, &n)) {
            if (fr[1] == KIV_T_PONG) pongs.fetch_add(1, std::memory_order_release);
            if (fr[1] == KIV_T_PING) {
                std::lock_guard<std::mutex> g(wlock);
                kb::send_all(fd, pong.data(), pong.size());
            }
        }
        if (!job.quit) job.closed = true;
        done_reading = true;
    });
    while (!job.go && !job.quit) kb::sleep_s(0.001);
    size_t off = 0;
    uint64_t pings = 0;
    for (size_t b = 0; b < job.batch_end.size() && !job.quit && !job.cut; b++) {
        while (pings > pongs.load(std::memory_order_acquire) + 1 && !job.quit && !job.cut &&
               !done_reading)
            std::this_thread::yield();
        if (job.cut || done_reading) break;
        std::lock_guard<std::mutex> g(wlock);
        if (!kb::send_all(fd, job.errs.data() + off, job.batch_end[b] - off) ||
            !kb::send_all(fd, ping.data(), ping.size()))
            break;
        off = job.batch_end[b];
        pings++;
        job.sent.store(std::min<uint64_t>((b + 1) * kBatch, g_cfg.flood_frames),
                       std::memory_order_release);
    }
    if (!done_reading) {
        std::vector<uint8_t> pub = kb::encode(KIV_T_PUB, "fq", "", "application/json", "", "{}");
        std::lock_guard<std::mutex> g(wlock);
        job.pub_sent = now_s();
        kb::send_all(fd, pub.data(), pub.size());
    }
    while (!job.quit && !done_reading) kb::sleep_s(0.001);
    shutdown(fd, SHUT_RDWR);
    rd.join();
}

void fig_errflood() {
    FloodErrJob job;
    const size_t total = g_cfg.flood_frames;
    job.errs.reserve(total * 24);
    for (size_t i = 0; i < total; i++) {
        char topic[32];
        snprintf(topic, sizeof topic, "t%07zu", i);
        std::string code(1, static_cast<char>(KIV_ERR_NOT_ROUTABLE));
        std::vector<uint8_t> f = kb::encode(KIV_T_ERR, topic, "", "", "", code);
        job.errs.insert(job.errs.end(), f.begin(), f.end());
        if ((i + 1) % kBatch == 0 || i + 1 == total) job.batch_end.push_back(job.errs.size());
    }
    kb::LinkPeer peer([&](int fd, kb::FrameReader &reader) { errflood_role(fd, reader, job); });
    if (kiv_subscribe("fq") != KIV_OK) fail("kiv_subscribe failed");
    connect_library(peer.url());
    void *data = nullptr;
    size_t len = 0;
    kiv_fetch_bytes("fq", nullptr, 0, &data, &len); // every path warmed once
    kiv_bytes_free(data);
    kb::sleep_s(0.05);

    std::atomic<bool> watching{true};
    std::atomic<uint64_t> down{0};
    std::thread watch([&] {
        while (watching) {
            if (!kiv_is_connected()) down++;
            kb::sleep_s(0.001);
        }
    });
    long base = kb::rss_bytes();
    double t0 = now_s();
    job.go = true;
    double limit = g_cfg.flood_limit;
    kiv_status_t st = KIV_NO_DATA;
    data = nullptr;
    while (now_s() < t0 + limit + 5) {
        if (now_s() > t0 + limit) job.cut = true;
        st = kiv_fetch_bytes("fq", nullptr, 100000, &data, &len);
        if (st == KIV_OK || job.closed) break;
    }
    double got = now_s();
    long full = kb::rss_bytes();
    watching = false;
    watch.join();
    if (st == KIV_OK) kiv_bytes_free(data);
    bool up = kiv_is_connected() && !job.closed && down == 0;
    uint64_t sent = job.sent.load();
    char extra[160];
    snprintf(extra, sizeof extra, "\"link_up\":%s,\"frames\":%llu,\"complete\":%s,\"flood_s\":%.3f",
             up ? "true" : "false", static_cast<unsigned long long>(sent),
             sent >= total && st == KIV_OK ? "true" : "false", got - t0);
    double pub_ms = st == KIV_OK && job.pub_sent > 0 ? (got - job.pub_sent) * 1e3 : -1;
    emit("errflood_pub", "lib", 0, "ms", pub_ms, extra);
    emit("errflood_rss", "lib", 0, "bytes", static_cast<double>(full - base), extra);
    emit("errflood_rate", "lib", 0, "frames_per_s", static_cast<double>(sent) / (got - t0), extra);
    kiv_disconnect();
    job.quit = true;
}

// ---- memory ----------------------------------------------------------------------------------
// Resident memory added by 16 rings holding 1,024 queued messages of 1 KiB each, against the
// payload bytes they hold.
void fig_memory() {
    constexpr int kRings = 16;
    constexpr size_t kSize = 1024;
    std::vector<std::string> queues;
    for (int i = 0; i < kRings; i++) queues.push_back("mq" + std::to_string(i));
    // Every byte the peer sends is built and touched before the first reading.
    std::vector<std::vector<uint8_t>> batches;
    std::string payload = kb::json_payload(kSize);
    for (const std::string &q : queues) {
        size_t frames;
        std::vector<uint8_t> one = kb::encode(KIV_T_PUB, q, "", "application/json", "", payload);
        std::vector<uint8_t> b = batch_of(one, &frames);
        std::vector<uint8_t> all;
        for (uint64_t n = 0; n < kRingBound; n += frames) all.insert(all.end(), b.begin(), b.end());
        all.resize(kRingBound * one.size());
        batches.push_back(std::move(all));
    }
    std::vector<uint8_t> done = kb::encode(KIV_T_PUB, "mq_done", "", "", "", "x");

    std::atomic<int> subs{0}, go{0};
    kb::LinkPeer peer([&](int fd, kb::FrameReader &reader) {
        const uint8_t *fr;
        size_t n;
        while (subs < kRings + 1 && reader.next(&fr, &n))
            if (fr[1] == KIV_T_SUB) subs++;
        while (!go) kb::sleep_s(0.001);
        for (auto &b : batches)
            if (!kb::send_all(fd, b.data(), b.size())) return;
        if (!kb::send_all(fd, done.data(), done.size())) return;
        while (reader.next(&fr, &n)) {
        }
    });
    for (const std::string &q : queues)
        if (kiv_subscribe(q.c_str()) != KIV_OK) fail("kiv_subscribe failed");
    if (kiv_subscribe("mq_done") != KIV_OK) fail("kiv_subscribe failed");
    connect_library(peer.url());
    int st = KIV_OK;
    bench_host_release(kiv_fetch_string("mq_done", nullptr, 0, &st)); // every path warmed once
    while (subs < kRings + 1) kb::sleep_s(0.001);
    kb::sleep_s(0.05);

    long base = kb::rss_bytes();
    go = 1;
    kiv_jl_value_t *v = kiv_fetch_string("mq_done", nullptr, 30000000, &st);
    if (st != KIV_OK) fail("the rings were not filled within 30 s");
    long full = kb::rss_bytes();
    bench_host_release(v);
    double payload_bytes = static_cast<double>(kRings) * kRingBound * kSize;
    emit("memory", "lib", kSize, "bytes", static_cast<double>(full - base));
    emit("memory", "raw", kSize, "bytes", payload_bytes);
    // Every ring must be full: the count shows that nothing was lost or doubled.
    uint64_t held = 0;
    for (const std::string &q : queues)
        while (true) {
            kiv_jl_value_t *m = kiv_fetch_string(q.c_str(), nullptr, 0, &st);
            if (st != KIV_OK) break;
            bench_host_release(m);
            held++;
        }
    if (held != kRings * kRingBound) fail("the rings do not hold every message");
    kiv_disconnect();
}

// ---- forward ---------------------------------------------------------------------------------
// kivbroker's forwarding rate: a raw publisher's REQ frames to a raw subscriber as PUB frames,
// against the same stream sent directly; the publisher stays at most 4 MiB ahead of the reader.
double windowed_stream(int out_fd, int in_fd, const std::vector<uint8_t> &frame) {
    size_t frames;
    std::vector<uint8_t> batch = batch_of(frame, &frames);
    constexpr uint64_t kWindow = 4u << 20;
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        uint64_t sent = 0;
        while (!stop.load(std::memory_order_acquire)) {
            while (sent > received.load(std::memory_order_acquire) + kWindow &&
                   !stop.load(std::memory_order_acquire))
                std::this_thread::yield();
            if (!kb::send_all(out_fd, batch.data(), batch.size())) return;
            sent += batch.size();
        }
    });
    std::vector<uint8_t> buf(256 << 10);
    uint64_t bytes = 0, b0 = 0;
    double t0 = now_s() + g_cfg.window / 5, end = t0 + g_cfg.window, rate = 0;
    bool timing = false;
    for (;;) {
        ssize_t n = read(in_fd, buf.data(), buf.size());
        if (n <= 0) kb::die("read");
        bytes += static_cast<uint64_t>(n);
        received.store(bytes, std::memory_order_release);
        double now = now_s();
        if (!timing && now >= t0) {
            timing = true;
            b0 = bytes;
            t0 = now;
        } else if (timing && now >= end) {
            rate = static_cast<double>(bytes - b0) / static_cast<double>(frame.size()) / (now - t0);
            break;
        }
    }
    stop = true;
    shutdown(in_fd, SHUT_RDWR);
    sender.join();
    return rate;
}

void fig_forward() {
    kb::BrokerProcess broker(g_cfg.broker, {"--ping-interval", "0", "--idle-timeout", "0"});
    for (size_t size : kSizes) {
        std::vector<uint8_t> frame =
            kb::encode(KIV_T_REQ, "fwd", "", "application/json", "", kb::json_payload(size));
        {
            int out, in;
            kb::loopback_pair(&out, &in);
            emit("forward", "raw", size, "frames_per_s", windowed_stream(out, in, frame));
            close(out);
            close(in);
        }
        int sub = kb::broker_client(broker.port());
        kb::FrameReader reader(sub);
        kb::broker_subscribe(sub, reader, "fwd");
        int pub = kb::broker_client(broker.port());
        emit("forward", "broker", size, "frames_per_s", windowed_stream(pub, sub, frame));
        close(pub);
        close(sub);
    }
}

// ---- A paced stream with the keep-alive answered ------------------------------------------------
// The peer of the fanout, markstorm and ringmem figures: it answers the library's PINGs from a
// reader thread of its own while it sends a job's chunks, each once job.ready(i) allows it; the
// time each chunk went out is kept for the latency figures. A job starts when seq is bumped and
// is over when done equals it.
struct StreamJob {
    std::atomic<int> seq{0};
    std::atomic<int> done{0};
    std::atomic<bool> quit{false};
    std::vector<std::vector<uint8_t>> chunks;
    std::function<bool(size_t)> ready = [](size_t) { return true; };
    std::vector<std::atomic<double>> sent_at; // per chunk, stored before the chunk's send
};

void stream_role(int fd, kb::FrameReader &reader, StreamJob &job) {
    std::vector<uint8_t> pong = kb::encode(KIV_T_PONG, "", "", "", "", "");
    std::mutex wlock; // the reader answers PINGs while this thread sends
    std::atomic<bool> closed{false};
    std::thread rd([&] {
        const uint8_t *fr;
        size_t n;
        while (reader.next(&fr, &n)) {
            if (fr[1] != KIV_T_PING) continue;
            std::lock_guard<std::mutex> g(wlock);
            kb::send_all(fd, pong.data(), pong.size());
        }
        closed = true;
    });
    int seen = 0;
    while (!job.quit && !closed) {
        int s = job.seq.load(std::memory_order_acquire);
        if (s == seen) {
            kb::sleep_s(0.0002);
            continue;
        }
        seen = s;
        for (size_t i = 0; i < job.chunks.size() && !job.quit && !closed; i++) {
            while (!job.ready(i) && !job.quit && !closed) std::this_thread::yield();
            std::lock_guard<std::mutex> g(wlock);
            job.sent_at[i] = now_s();
            if (!kb::send_all(fd, job.chunks[i].data(), job.chunks[i].size())) break;
        }
        job.done.store(seen, std::memory_order_release);
    }
    while (!job.quit && !closed) kb::sleep_s(0.001);
    shutdown(fd, SHUT_RDWR);
    rd.join();
}

void run_job(StreamJob &job) {
    job.sent_at = std::vector<std::atomic<double>>(job.chunks.size());
    int seq = job.seq.load() + 1;
    job.seq.store(seq, std::memory_order_release);
    while (job.done.load(std::memory_order_acquire) != seq) kb::sleep_s(0.0002);
}

uint64_t stat_of(uint64_t kiv_stats_t::*field) {
    kiv_stats_t s = {};
    if (kiv_get_stats(&s, sizeof s) != KIV_OK) return 0;
    return s.*field;
}

// ---- fanout ----------------------------------------------------------------------------------
// Several fetching threads per ring: 16 B PUB frames round-robin over three subscribed queues,
// so that every run of frames for one ring is one frame long, fetched with kiv_fetch_bytes by 1,
// 2 and 4 threads on each ring. Paced like the receive figure, per ring: no ring is ever sent
// more than its 1,024 slots ahead of what its fetchers took, so a lost message is a fault. The
// rate is of the whole count, from the first chunk sent to the last message fetched; the 2 and 4
// thread rows are judged against the 1-thread row of the same run.
constexpr size_t kFanQueues = 3;
const char *const kFanQueue[kFanQueues] = {"fan0", "fan1", "fan2"};
constexpr size_t kFanChunk = 255; // frames per chunk, 85 per ring

std::vector<std::vector<uint8_t>> fan_chunks(size_t count) {
    std::vector<std::vector<uint8_t>> frames;
    for (const char *q : kFanQueue)
        frames.push_back(
            kb::encode(KIV_T_PUB, q, "", "application/json", "", kb::json_payload(16)));
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t i = 0; i < count; i += kFanChunk) {
        std::vector<uint8_t> c;
        for (size_t k = i; k < std::min(count, i + kFanChunk); k++)
            c.insert(c.end(), frames[k % kFanQueues].begin(), frames[k % kFanQueues].end());
        chunks.push_back(std::move(c));
    }
    return chunks;
}

// One stream of `count` (a multiple of kFanChunk) with per_ring fetchers on each ring. Messages
// per second; *lost is what did not arrive within the deadline.
double fan_run(StreamJob &job, size_t count, int per_ring, uint64_t *lost) {
    // Counted per ring only, as the pacing needs: a count that all fetchers of all rings shared
    // would add a contended word per fetch that grows with the thread count.
    std::atomic<uint64_t> fetched_of[kFanQueues] = {};
    std::atomic<double> last_of[kFanQueues] = {};
    job.chunks = fan_chunks(count);
    const uint64_t per_chunk = kFanChunk / kFanQueues;
    const uint64_t ring_count = count / kFanQueues;
    job.ready = [&](size_t i) {
        for (size_t q = 0; q < kFanQueues; q++)
            if ((i + 1) * per_chunk > fetched_of[q].load(std::memory_order_acquire) + kRingBound)
                return false;
        return true;
    };
    const double deadline = now_s() + 60;
    std::vector<std::thread> threads;
    for (size_t q = 0; q < kFanQueues; q++)
        for (int t = 0; t < per_ring; t++)
            threads.emplace_back([&, q] {
                while (fetched_of[q].load(std::memory_order_acquire) < ring_count &&
                       now_s() < deadline) {
                    void *data = nullptr;
                    size_t len = 0;
                    if (kiv_fetch_bytes(kFanQueue[q], nullptr, 100000, &data, &len) != KIV_OK)
                        continue;
                    if (len != 16) fail("fetched a message of the wrong size");
                    kiv_bytes_free(data);
                    if (fetched_of[q].fetch_add(1, std::memory_order_acq_rel) + 1 == ring_count)
                        last_of[q] = now_s();
                }
            });
    const double t0 = now_s();
    run_job(job);
    for (std::thread &t : threads) t.join();
    uint64_t got = 0;
    double last = t0;
    for (size_t q = 0; q < kFanQueues; q++) {
        got += std::min<uint64_t>(fetched_of[q].load(), ring_count);
        last = std::max(last, last_of[q].load());
    }
    *lost = count - got;
    return got >= count ? static_cast<double>(count) / (last - t0) : 0;
}

void fig_fanout() {
    StreamJob job;
    kb::LinkPeer peer([&](int fd, kb::FrameReader &reader) { stream_role(fd, reader, job); });
    for (const char *q : kFanQueue)
        if (kiv_subscribe(q) != KIV_OK) fail("kiv_subscribe failed");
    connect_library(peer.url());
    const size_t count = g_cfg.smoke ? 10 * kFanChunk : 1177 * kFanChunk; // 300,135 or 2,550
    uint64_t lost = 0;
    fan_run(job, 20 * kFanChunk, 1, &lost); // warms the link, the rings and the allocator
    for (int per_ring : {1, 2, 4}) {
        double rate = fan_run(job, count, per_ring, &lost);
        char extra[96];
        snprintf(extra, sizeof extra, "\"lost\":%llu,\"sent\":%zu",
                 static_cast<unsigned long long>(lost), count);
        emit("fanout", "lib_" + std::to_string(per_ring), 16, "msgs_per_s", rate, extra);
    }
    kiv_disconnect();
    job.quit = true;
}

// ---- markstorm -------------------------------------------------------------------------------
// Not-routable marks among a stream: 12 threads fetch (kiv_fetch_bytes, timeout 1 s) one
// subscribed queue while the peer sends 16 B PUB frames to it, and after every 7th a
// not-routable ERR for the queue. The peer sends as fast as the fetches allow, never more than
// the ring's bound ahead of them, so a library that wakes its fetchers for nothing holds the
// stream back (the time grows) rather than lose it; an eviction would be a fault. The time for
// the whole count (from the first chunk sent until every message was fetched or evicted), the
// worst latency (a chunk's send to the fetch of one of its messages) and the evictions, against
// the same stream without the ERR frames.
constexpr int kStormFetchers = 12;
constexpr size_t kStormEvery = 7;  // PUB frames between two marks
constexpr size_t kStormChunk = 36; // groups of 7 PUB (and their ERR) per chunk

struct StormResult {
    double s = 0;        // time for the count; 0 when it did not complete
    double worst_ms = 0; // worst send-to-fetch latency
    uint64_t evicted = 0, marks = 0;
};

StormResult storm_run(StreamJob &job, size_t groups, bool marks) {
    const std::string q = "storm";
    const std::string code(1, static_cast<char>(KIV_ERR_NOT_ROUTABLE));
    std::vector<uint8_t> err = kb::encode(KIV_T_ERR, q, "", "", "", code);
    job.chunks.clear();
    for (size_t g = 0; g < groups; g += kStormChunk) {
        std::vector<uint8_t> c;
        // The payload names its chunk, so a fetch can tell when that chunk was sent.
        char p[32];
        snprintf(p, sizeof p, "{\"c\":%09zu}", job.chunks.size());
        std::vector<uint8_t> pub = kb::encode(KIV_T_PUB, q, "", "application/json", "", p);
        for (size_t k = g; k < std::min(groups, g + kStormChunk); k++) {
            for (size_t i = 0; i < kStormEvery; i++) c.insert(c.end(), pub.begin(), pub.end());
            if (marks) c.insert(c.end(), err.begin(), err.end());
        }
        job.chunks.push_back(std::move(c));
    }
    const uint64_t count = groups * kStormEvery;
    const uint64_t chunk_pubs = kStormChunk * kStormEvery;
    std::atomic<double> start{0};
    std::atomic<uint64_t> fetched{0}, reported{0};
    job.ready = [&](size_t i) {
        if (i == 0) start = now_s();
        return (i + 1) * chunk_pubs <= fetched.load(std::memory_order_acquire) + kRingBound;
    };
    const uint64_t evicted0 = stat_of(&kiv_stats_t::messages_evicted);
    std::atomic<bool> over{false};
    std::mutex worst_lock;
    double worst = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kStormFetchers; t++)
        threads.emplace_back([&] {
            double mine = 0;
            while (!over.load(std::memory_order_acquire)) {
                void *data = nullptr;
                size_t len = 0;
                kiv_status_t st = kiv_fetch_bytes(q.c_str(), nullptr, 1000000, &data, &len);
                if (st == KIV_NOT_ROUTABLE) reported.fetch_add(1, std::memory_order_relaxed);
                if (st != KIV_OK) continue;
                const double now = now_s();
                size_t c = strtoul(static_cast<const char *>(data) + 5, nullptr, 10);
                kiv_bytes_free(data);
                if (c < job.sent_at.size() && job.sent_at[c] > 0)
                    mine = std::max(mine, now - job.sent_at[c]);
                fetched.fetch_add(1, std::memory_order_release);
            }
            std::lock_guard<std::mutex> g(worst_lock);
            worst = std::max(worst, mine);
        });
    run_job(job);
    const double deadline = now_s() + 60;
    uint64_t evicted = 0;
    while (now_s() < deadline) {
        evicted = stat_of(&kiv_stats_t::messages_evicted) - evicted0;
        if (fetched.load(std::memory_order_acquire) + evicted >= count) break;
        kb::sleep_s(0.0005);
    }
    StormResult r;
    if (fetched.load() + evicted >= count) r.s = now_s() - start;
    over = true;
    for (std::thread &t : threads) t.join();
    r.worst_ms = worst * 1e3;
    r.evicted = evicted;
    r.marks = reported.load();
    return r;
}

void fig_markstorm() {
    StreamJob job;
    kb::LinkPeer peer([&](int fd, kb::FrameReader &reader) { stream_role(fd, reader, job); });
    if (kiv_subscribe("storm") != KIV_OK) fail("kiv_subscribe failed");
    connect_library(peer.url());
    // 900,144 PUB frames, or 7,056 in a smoke run.
    const size_t groups = g_cfg.smoke ? 28 * kStormChunk : 3572 * kStormChunk;
    storm_run(job, 28 * kStormChunk, true); // warms every path
    for (bool marks : {false, true}) {
        StormResult r = storm_run(job, groups, marks);
        char extra[160];
        snprintf(extra, sizeof extra,
                 "\"evicted\":%llu,\"marks\":%llu,\"frames\":%zu,\"complete\":%s,\"worst_ms\":%.1f",
                 static_cast<unsigned long long>(r.evicted),
                 static_cast<unsigned long long>(r.marks),
                 groups * kStormEvery, r.s > 0 ? "true" : "false", r.worst_ms);
        const char *side = marks ? "lib" : "lib_nomarks";
        emit("markstorm", side, 16, "s", r.s, extra);
        emit("markstorm_latency", side, 16, "max_ms", r.worst_ms, extra);
    }
    kiv_disconnect();
    job.quit = true;
}

// ---- ringhash --------------------------------------------------------------------------------
// The registry with many method rings of ONE queue: the cost of registering 10,000 of them and
// of a fetch with timeout 0 (an empty ring: the lookup and nothing else) on each, in a fixed
// shuffled order, against the same for 10,000 rings that each have a queue of their own (the
// same memory to walk, so only the hash differs), and the fetch against one ring alone (shown:
// there every look hits the cache, which 10,000 rings do not fit). A ring hash that leaves the
// method out puts every ring of the queue in one probe run, and both costs grow with the count.
void fig_ringhash() {
    const size_t rings = g_cfg.smoke ? 1000 : 10000;
    const size_t fetches = g_cfg.smoke ? 20000 : 500000;
    std::vector<std::string> methods, queues;
    for (size_t i = 0; i < rings; i++) {
        char m[32];
        snprintf(m, sizeof m, "m%06zu", i);
        methods.push_back(m);
        snprintf(m, sizeof m, "hq%06zu", i);
        queues.push_back(m);
    }
    std::vector<size_t> order(rings);
    for (size_t i = 0; i < rings; i++) order[i] = i;
    uint64_t x = 88172645463325252ull; // a fixed shuffle (xorshift), the same in every run
    for (size_t i = rings - 1; i > 0; i--) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::swap(order[i], order[x % (i + 1)]);
    }
    auto fetch_ns = [&](const std::function<const char *(size_t)> &queue_of,
                        const std::function<const char *(size_t)> &method_of) {
        // Cut short after 3 s, so that a registry that has gone linear cannot stretch the run.
        double t0 = now_s();
        size_t k = 0;
        for (; k < fetches && (k % 1024 != 0 || now_s() < t0 + 3); k++) {
            void *data = nullptr;
            size_t len = 0;
            size_t i = order[k % rings];
            if (kiv_fetch_bytes(queue_of(i), method_of(i), 0, &data, &len) != KIV_NO_DATA)
                fail("a fetch on an empty ring did not give KIV_NO_DATA");
        }
        return (now_s() - t0) * 1e9 / static_cast<double>(k);
    };
    auto reg_ns = [&](const std::function<const char *(size_t)> &queue_of) {
        double t0 = now_s();
        for (size_t i = 0; i < rings; i++)
            if (kiv_register_method_ring(queue_of(i), methods[i].c_str()) != KIV_OK)
                fail("register failed");
        double ns = (now_s() - t0) * 1e9 / static_cast<double>(rings);
        for (size_t i = 0; i < rings; i++)
            if (kiv_unregister_method_ring(queue_of(i), methods[i].c_str()) != KIV_OK)
                fail("unregister failed");
        return ns;
    };
    auto one_queue = [](size_t) { return "hq"; };
    auto own_queue = [&](size_t i) { return queues[i].c_str(); };
    auto own_method = [&](size_t i) { return methods[i].c_str(); };

    // As many rings, each of a queue of its own: the same memory to walk, one ring per queue.
    for (size_t i = 0; i < rings; i++)
        if (kiv_register_method_ring(queues[i].c_str(), methods[i].c_str()) != KIV_OK)
            fail("register failed");
    fetch_ns(own_queue, own_method); // warm-up
    double spread = fetch_ns(own_queue, own_method);
    for (size_t i = 0; i < rings; i++)
        if (kiv_unregister_method_ring(queues[i].c_str(), methods[i].c_str()) != KIV_OK)
            fail("unregister failed");

    // One ring: the same fetch, the one ring's name every time.
    if (kiv_register_method_ring("hq", "m000000") != KIV_OK) fail("register failed");
    auto first_method = [](size_t) { return "m000000"; };
    fetch_ns(one_queue, first_method); // warm-up
    double one = fetch_ns(one_queue, first_method);
    if (kiv_unregister_method_ring("hq", "m000000") != KIV_OK) fail("unregister failed");

    // A first round grows the table, so that neither timed round pays for its growth alone.
    reg_ns(own_queue);
    double spread_reg = reg_ns(own_queue);
    double many_reg = reg_ns(one_queue);
    for (size_t i = 0; i < rings; i++)
        if (kiv_register_method_ring("hq", methods[i].c_str()) != KIV_OK) fail("register failed");
    fetch_ns(one_queue, own_method); // warm-up
    double many = fetch_ns(one_queue, own_method);
    for (size_t i = 0; i < rings; i++)
        if (kiv_unregister_method_ring("hq", methods[i].c_str()) != KIV_OK)
            fail("unregister failed");

    char extra[64];
    snprintf(extra, sizeof extra, "\"rings\":%zu", rings);
    emit("ringhash_fetch", "lib_one", 0, "ns", one, extra);
    emit("ringhash_fetch", "lib_many", 0, "ns", many, extra);
    emit("ringhash_fetch", "lib_spread", 0, "ns", spread, extra);
    emit("ringhash_register", "lib_spread", 0, "ns", spread_reg, extra);
    emit("ringhash_register", "lib_many", 0, "ns", many_reg, extra);
}

// ---- ringmem ---------------------------------------------------------------------------------
// Memory given back: 20,000 method rings of one queue are registered, each receives one reply
// (a 16 B RES from the peer, fetched with kiv_fetch_bytes), and all are unregistered; the
// resident memory then added since before the rings were made, and at the peak.
void fig_ringmem() {
    const size_t rings = g_cfg.smoke ? 2000 : 20000;
    const std::string q = "memq";
    std::vector<std::string> methods;
    std::vector<uint8_t> replies;
    for (size_t i = 0; i < rings; i++) {
        char m[32];
        snprintf(m, sizeof m, "r%07zu", i);
        methods.push_back(m);
        std::vector<uint8_t> f =
            kb::encode(KIV_T_RES, q, "", "application/json", m, kb::json_payload(16));
        replies.insert(replies.end(), f.begin(), f.end());
    }
    StreamJob job;
    kb::LinkPeer peer([&](int fd, kb::FrameReader &reader) { stream_role(fd, reader, job); });
    connect_library(peer.url());
    // Every path warmed once: one ring, one reply.
    if (kiv_register_method_ring(q.c_str(), "warm") != KIV_OK) fail("register failed");
    job.chunks = {kb::encode(KIV_T_RES, q, "", "application/json", "warm", kb::json_payload(16))};
    run_job(job);
    void *data = nullptr;
    size_t len = 0;
    if (kiv_fetch_bytes(q.c_str(), "warm", 5000000, &data, &len) != KIV_OK) fail("no reply");
    kiv_bytes_free(data);
    if (kiv_unregister_method_ring(q.c_str(), "warm") != KIV_OK) fail("unregister failed");
    kb::sleep_s(0.05);

    const long base = kb::rss_bytes();
    for (const std::string &m : methods)
        if (kiv_register_method_ring(q.c_str(), m.c_str()) != KIV_OK) fail("register failed");
    job.chunks = {replies};
    run_job(job);
    for (const std::string &m : methods) {
        if (kiv_fetch_bytes(q.c_str(), m.c_str(), 5000000, &data, &len) != KIV_OK)
            fail("a reply did not arrive within 5 s");
        kiv_bytes_free(data);
    }
    const long peak = kb::rss_bytes();
    for (const std::string &m : methods)
        if (kiv_unregister_method_ring(q.c_str(), m.c_str()) != KIV_OK) fail("unregister failed");
    // Whatever the library gives back, it gives back by the time the calls return; a moment
    // more lets a fetch's hand-back reach the consumer thread.
    kb::sleep_s(0.2);
    const long after = kb::rss_bytes();
    char extra[96];
    snprintf(extra, sizeof extra, "\"rings\":%zu,\"peak_bytes\":%ld", rings, peak - base);
    emit("ringmem", "lib", 0, "bytes", static_cast<double>(after - base), extra);
    emit("ringmem_peak", "lib", 0, "bytes", static_cast<double>(peak - base), extra);
    kiv_disconnect();
    job.quit = true;
}

// ---- clients ---------------------------------------------------------------------------------
// Many clients in one process (kiv_client_new), each with a link of its own to kivbroker.
constexpr int kClients = 64;

std::vector<kiv_client_t *> new_clients(size_t n) {
    std::vector<kiv_client_t *> cs;
    for (size_t i = 0; i < n; i++) {
        kiv_client_t *c = kiv_client_new();
        if (c == nullptr) fail("kiv_client_new failed");
        cs.push_back(c);
    }
    return cs;
}

// Links every client to url. A first attempt begins 1 s after its connect, so the connects are
// all started at once (timeout 0) and only then waited for, one by one: a connect for the
// target a client is already trying to reach waits for that same attempt, so the whole takes
// about 1 s rather than 1 s per client. The wait ends once the link is announced, after the
// client's subscriptions went out again.
void link_clients(const std::vector<kiv_client_t *> &cs, const std::string &url) {
    for (kiv_client_t *c : cs)
        if (kiv_client_connect_timeout(c, url.c_str(), 0) != KIV_OK)
            fail("kiv_client_connect_timeout failed");
    for (kiv_client_t *c : cs)
        if (kiv_client_connect_timeout(c, url.c_str(), 10000) != KIV_OK)
            fail("a client did not link within 10 s");
}

// Frees clients from threads of their own: each free waits for its consumer thread, which
// looks for a stop between polls of up to 100 ms, so one after the other 63 frees would take
// seconds.
void free_clients(const std::vector<kiv_client_t *> &cs) {
    std::vector<std::thread> ts;
    for (kiv_client_t *c : cs) ts.emplace_back([c] { kiv_client_free(c); });
    for (std::thread &t : ts) t.join();
}

// One round trip of client c through kivbroker --echo: the request on queue, its reply fetched
// from the method ring (queue, kMethod).
void client_exchange(kiv_client_t *c, const char *queue, const std::string &payload) {
    if (kiv_client_send_message(c, queue, queue, payload.data(), payload.size(), nullptr) != KIV_OK)
        fail("kiv_client_send_message failed");
    void *data = nullptr;
    size_t len = 0;
    if (kiv_client_fetch_bytes(c, queue, kb::kMethod, 1000000, &data, &len) != KIV_OK ||
        len != payload.size())
        fail("no echo within 1 s");
    kiv_bytes_free(data);
}

// CPU share of `threads` bare threads, each polling a quiet socket every 100 ms (the consumer
// thread's loop on a quiet link) for `window` seconds, summed.
double bare_pollers(int threads, double window) {
    std::vector<double> share(static_cast<size_t>(threads));
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; i++)
        ts.emplace_back([&, i] {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) kb::die("socketpair");
            double c = kb::thread_cpu_s(), w = now_s(), end = w + window;
            pollfd p = {sv[0], POLLIN, 0};
            while (now_s() < end) poll(&p, 1, 100);
            share[static_cast<size_t>(i)] = 100 * (kb::thread_cpu_s() - c) / (now_s() - w);
            close(sv[0]);
            close(sv[1]);
        });
    for (std::thread &t : ts) t.join();
    double sum = 0;
    for (double s : share) sum += s;
    return sum;
}

// clients_idle: 64 clients, each linked to kivbroker with one subscription, idle for the idle
// window. The resident memory they added (from before the first was made to the end of the
// window), per client, and the CPU of their 64 consumer threads over the window, summed, as a
// share of one core; against 64 bare threads polling a quiet socket every 100 ms.
void fig_clients_idle() {
    kb::BrokerProcess broker(g_cfg.broker, {});
    kiv_default_client(); // the library's one-time set-up, before the baseline
    // A runtime that starts a helper thread along with the process's first (a sanitizer's) has
    // it before the baseline, so that the new threads are the consumers alone.
    std::thread([] {}).join();
    std::vector<pid_t> before = kb::task_ids();
    const long rss0 = kb::rss_bytes();
    std::vector<kiv_client_t *> cs = new_clients(kClients);
    for (size_t i = 0; i < cs.size(); i++)
        if (kiv_client_subscribe(cs[i], ("idle_q" + std::to_string(i)).c_str()) != KIV_OK)
            fail("kiv_client_subscribe failed");
    link_clients(cs, broker.url());
    // The consumer threads: every thread that came with the clients (nothing else in this
    // process makes one).
    std::vector<pid_t> consumers;
    for (pid_t t : kb::task_ids())
        if (std::find(before.begin(), before.end(), t) == before.end()) consumers.push_back(t);
    if (consumers.size() != kClients) fail("not one consumer thread per client");
    kb::sleep_s(0.1);

    auto cpu_sum = [&] {
        double s = 0;
        for (pid_t t : consumers) s += kb::task_cpu_s(t);
        return s;
    };
    double c0 = cpu_sum(), w0 = now_s();
    kb::sleep_s(g_cfg.idle_window);
    double c1 = cpu_sum(), w1 = now_s();
    const long rss1 = kb::rss_bytes();
    for (kiv_client_t *c : cs)
        if (!kiv_client_is_connected(c)) fail("a client lost its link while idle");
    char extra[64];
    snprintf(extra, sizeof extra, "\"clients\":%d", kClients);
    emit("clients_idle_rss", "lib", 0, "bytes",
         static_cast<double>(rss1 - rss0) / kClients, extra);
    emit("clients_idle_cpu", "lib", 0, "cpu_pct", 100 * (c1 - c0) / (w1 - w0), extra);
    free_clients(cs);
    if (g_cfg.lib_only) return;
    emit("clients_idle_cpu", "raw", 0, "cpu_pct", bare_pollers(kClients, g_cfg.idle_window), extra);
}

// clients_reqrep: request/reply p50 (16 B, kiv_client_fetch_bytes on a method ring, through
// kivbroker --echo) of one client while 63 more are linked and idle, against the same client
// alone: before the others are linked and after they are freed, pooled (as the rings figure
// pools its one-ring windows), so that a drift of the machine falls on both alike.
void fig_clients_reqrep() {
    const char *queue = "bench_echo";
    kb::BrokerProcess broker(g_cfg.broker, {"--echo", queue});
    std::vector<kiv_client_t *> cs = new_clients(kClients);
    kiv_client_t *one = cs[0];
    std::vector<kiv_client_t *> others(cs.begin() + 1, cs.end());
    if (kiv_client_register_method_ring(one, queue, kb::kMethod) != KIV_OK)
        fail("register failed");
    link_clients({one}, broker.url());
    std::string payload = kb::json_payload(16);
    auto rt = [&] { client_exchange(one, queue, payload); };

    std::vector<double> alone = round_trips(rt, g_cfg.rtt_window / 2);
    link_clients(others, broker.url());
    kb::sleep_s(0.1);
    std::vector<double> crowded = round_trips(rt, g_cfg.rtt_window);
    free_clients(others);
    std::vector<double> after = round_trips(rt, g_cfg.rtt_window / 2);
    alone.insert(alone.end(), after.begin(), after.end());
    emit_rtt("clients_rtt", "lib_one", 16, alone);
    emit_rtt("clients_rtt", "lib_crowded", 16, crowded);
    kiv_client_free(one);
}

// clients_parallel: 16 clients round-tripping at once (16 B through kivbroker --echo, as in
// clients_reqrep), each from a thread of its own: round trips per second of all of them
// together over the window, against one of them alone in one thread with the other 15 linked
// and idle, before and after (pooled).
constexpr int kParallel = 16;

void fig_clients_parallel() {
    const char *queue = "bench_echo";
    kb::BrokerProcess broker(g_cfg.broker, {"--echo", queue});
    std::vector<kiv_client_t *> cs = new_clients(kParallel);
    for (kiv_client_t *c : cs)
        if (kiv_client_register_method_ring(c, queue, kb::kMethod) != KIV_OK)
            fail("register failed");
    link_clients(cs, broker.url());
    std::string payload = kb::json_payload(16);

    uint64_t alone_n = 0;
    double alone_s = 0;
    auto alone = [&](double window) {
        double t0 = now_s(), end = t0 + window;
        uint64_t n = 0;
        while (now_s() < end) {
            client_exchange(cs[0], queue, payload);
            n++;
        }
        alone_n += n;
        alone_s += now_s() - t0;
    };
    for (kiv_client_t *c : cs)
        for (int i = 0; i < 50; i++) client_exchange(c, queue, payload); // warm-up
    alone(g_cfg.rtt_window / 2);

    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::atomic<double> end{0};
    std::vector<uint64_t> counts(kParallel);
    std::vector<double> finished(kParallel);
    std::vector<std::thread> ts;
    for (int i = 0; i < kParallel; i++)
        ts.emplace_back([&, i] {
            kiv_client_t *c = cs[static_cast<size_t>(i)];
            ready++;
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            const double e = end.load();
            uint64_t n = 0;
            while (now_s() < e) {
                client_exchange(c, queue, payload);
                n++;
            }
            counts[static_cast<size_t>(i)] = n;
            finished[static_cast<size_t>(i)] = now_s();
        });
    while (ready.load() < kParallel) std::this_thread::yield();
    const double t0 = now_s();
    end = t0 + g_cfg.rtt_window;
    go.store(true, std::memory_order_release);
    for (std::thread &t : ts) t.join();
    uint64_t total = 0;
    double last = t0;
    for (int i = 0; i < kParallel; i++) {
        total += counts[static_cast<size_t>(i)];
        last = std::max(last, finished[static_cast<size_t>(i)]);
    }
    alone(g_cfg.rtt_window / 2);

    char extra[64];
    snprintf(extra, sizeof extra, "\"clients\":%d", kParallel);
    emit("clients_parallel", "lib_many", 16, "rt_per_s", static_cast<double>(total) / (last - t0),
         extra);
    emit("clients_parallel", "lib_one", 16, "rt_per_s", static_cast<double>(alone_n) / alone_s,
         extra);
    free_clients(cs);
}

// clients_churn: 10,000 clients made and freed, each connecting to kivbroker, subscribing to a
// queue of its own, publishing one message to it and fetching it back through the broker; the
// open descriptors, threads and resident memory of the process after the loop against before
// it. A client's first attempt begins 1 s after its connect, so the clients overlap: 100 worker
// threads each make theirs in rounds of 4 whose connects start at once (timeout 0), which keeps
// about 400 in flight. Each worker first runs one round unmeasured, so that the baseline already
// holds what the first use of a thread costs once (its malloc arena, the stack cache); the
// workers are alive at both readings, and only the library's threads come and go between them.
constexpr size_t kChurnRound = 4;

// Where the churn's workers meet the main thread: each arrives, then waits to pass until the
// main thread, once all have arrived and it has read what it measures, releases them.
struct Gate {
    std::mutex m; // guards arrived and open; taken alone, never with a lock of the library
    std::condition_variable cv;
    int arrived = 0;
    bool open = false;
    void arrive() {
        std::lock_guard<std::mutex> g(m);
        arrived++;
        cv.notify_all();
    }
    void wait_arrived(int n) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return arrived >= n; });
    }
    void pass() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

void fig_clients_churn() {
    kb::BrokerProcess broker(g_cfg.broker, {});
    const std::string url = broker.url();
    const size_t total = g_cfg.smoke ? 64 : g_cfg.churn_clients;
    const int workers = g_cfg.smoke ? 8 : 100;
    const std::string payload = kb::json_payload(16);
    std::atomic<size_t> next{0};

    auto round = [&](size_t first, size_t n) {
        kiv_client_t *cs[kChurnRound];
        for (size_t k = 0; k < n; k++) {
            cs[k] = kiv_client_new();
            if (cs[k] == nullptr) fail("kiv_client_new failed");
            if (kiv_client_connect_timeout(cs[k], url.c_str(), 0) != KIV_OK)
                fail("kiv_client_connect_timeout failed");
        }
        for (size_t k = 0; k < n; k++) {
            if (kiv_client_connect_timeout(cs[k], url.c_str(), 10000) != KIV_OK)
                fail("a client did not link within 10 s");
            // Subscribed once linked, from this thread: the SUB is written before the REQ
            // that follows it on the same link, so the broker routes the REQ back as a PUB.
            char q[32];
            snprintf(q, sizeof q, "churn%07zu", first + k);
            if (kiv_client_subscribe(cs[k], q) != KIV_OK) fail("kiv_client_subscribe failed");
            if (kiv_client_send_message(cs[k], q, nullptr, payload.data(), payload.size(),
                                        nullptr) != KIV_OK)
                fail("kiv_client_send_message failed");
            void *data = nullptr;
            size_t len = 0;
            if (kiv_client_fetch_bytes(cs[k], q, nullptr, 5000000, &data, &len) != KIV_OK ||
                len != payload.size())
                fail("a client did not receive its message within 5 s");
            kiv_bytes_free(data);
        }
        for (size_t k = 0; k < n; k++) kiv_client_free(cs[k]);
    };

    Gate warmed, measured;
    const size_t own_threads = kb::task_ids().size();
    std::vector<std::thread> ts;
    for (int w = 0; w < workers; w++)
        ts.emplace_back([&, w] {
            round(total + static_cast<size_t>(w) * kChurnRound, kChurnRound); // unmeasured
            warmed.arrive();
            warmed.pass();
            for (;;) {
                size_t first = next.fetch_add(kChurnRound);
                if (first >= total) break;
                round(first, std::min(kChurnRound, total - first));
            }
            measured.arrive();
            measured.pass();
        });
    warmed.wait_arrived(workers);
    // A joined thread may linger in /proc for a moment after its join returned.
    auto threads_settled = [](size_t want) {
        double deadline = now_s() + 2;
        size_t n;
        while ((n = kb::task_ids().size()) > want && now_s() < deadline) kb::sleep_s(0.001);
        return n;
    };
    // The warm-up's clients are all freed now: the threads this process had and the workers
    // are what stays.
    const size_t threads0 = threads_settled(own_threads + static_cast<size_t>(workers));
    const int fds0 = kb::fd_count();
    const long rss0 = kb::rss_bytes();
    // What malloc holds, in use and free, tells a block still live from memory that was freed
    // but stays resident in malloc's heaps.
    const struct mallinfo2 heap0 = mallinfo2();
    const double t0 = now_s();
    warmed.release();
    long peak = rss0;
    {
        std::unique_lock<std::mutex> g(measured.m);
        while (!measured.cv.wait_for(g, std::chrono::milliseconds(100),
                                     [&] { return measured.arrived >= workers; }))
            peak = std::max(peak, kb::rss_bytes());
    }
    const double secs = now_s() - t0;
    const size_t threads1 = threads_settled(threads0);
    const int fds1 = kb::fd_count();
    const long rss1 = kb::rss_bytes();
    const struct mallinfo2 heap1 = mallinfo2();
    // Shown beside the figure, not in it: how much of what stayed resident malloc gives back
    // when asked to (free pages in its heaps), against memory still in use.
    malloc_trim(0);
    const long trimmed = kb::rss_bytes();
    peak = std::max(peak, rss1);
    measured.release();
    for (std::thread &t : ts) t.join();

    char extra[256];
    snprintf(extra, sizeof extra,
             "\"clients\":%zu,\"peak_bytes\":%ld,\"malloc_used_added\":%lld,"
             "\"malloc_free_added\":%lld,\"trimmed_bytes\":%ld",
             total, peak - rss0,
             static_cast<long long>(heap1.uordblks + heap1.hblkhd) -
                 static_cast<long long>(heap0.uordblks + heap0.hblkhd),
             static_cast<long long>(heap1.fordblks) - static_cast<long long>(heap0.fordblks),
             trimmed - rss0);
    emit("clients_churn_fds", "lib", 0, "added", static_cast<double>(fds1 - fds0), extra);
    emit("clients_churn_threads", "lib", 0, "added",
         static_cast<double>(threads1) - static_cast<double>(threads0), extra);
    emit("clients_churn_rss", "lib", 0, "bytes", static_cast<double>(rss1 - rss0), extra);
    emit("clients_churn_time", "lib", 0, "s", secs, extra);
}
// ==== Batches, publishing threads and the fetch spin =========================================

// ---- batch -----------------------------------------------------------------------------------
// kiv_send_messages with batches of 1, 16 and 256 of the same message to a peer that reads and
// discards, against the same encoded frames written with one writev per batch (one iovec a
// frame) on a TCP_NODELAY loopback socket to the same kind of reader. Messages per second. The
// sides take turns as in the publish figure: a batch of 256 x 64 KiB is 16 MiB, and a window
// holds only some hundred calls.
const size_t kBatchSizes[] = {1, 16, 256};

void fig_batch() {
    kb::ByteCount lib_got;
    kb::LinkPeer peer([&](int fd, kb::FrameReader &) { kb::drain(fd, lib_got); });
    connect_library(peer.url());

    for (size_t size : kSizes) {
        std::string payload = kb::json_payload(size);
        std::vector<uint8_t> frame =
            kb::encode(KIV_T_REQ, "bench", "", "application/json", "", payload);
        for (size_t k : kBatchSizes) {
            const std::string side = std::to_string(k);
            std::vector<struct iovec> iov;
            std::vector<kiv_message_t> msgs(
                k, kiv_message_t{"bench", nullptr, payload.data(), payload.size(), nullptr});
            TurnRates r = sends_in_turns(
                [&](int fd) {
                    iov.assign(k, {frame.data(), frame.size()});
                    if (!kb::writev_all(fd, iov)) kb::die("writev");
                },
                [&] {
                    size_t sent = 0;
                    if (kiv_send_messages(msgs.data(), k, &sent) != KIV_OK || sent != k)
                        fail("kiv_send_messages failed");
                },
                lib_got, k * frame.size());
            const double per_call = static_cast<double>(k);
            if (!g_cfg.lib_only)
                emit("batch", "raw_" + side, size, "msgs_per_s", r.raw * per_call);
            emit("batch", "lib_" + side, size, "msgs_per_s", r.lib * per_call);
        }
    }
    kiv_disconnect();
}

// ---- pubthreads ------------------------------------------------------------------------------
// kiv_send_message at 16 B from 1, 2, 4 and 8 threads at once to a peer that reads and
// discards: messages per second in total, from the start of the timed window until the peer
// has read the last byte. As in timed_sends, the threads first send for a fifth of the window,
// then stop until the peer has read all of it, so that the timed window starts with empty
// sockets.
void fig_pubthreads() {
    kb::ByteCount got;
    kb::LinkPeer peer([&](int fd, kb::FrameReader &) { kb::drain(fd, got); });
    connect_library(peer.url());
    const size_t size = 16;
    std::string payload = kb::json_payload(size);
    const uint64_t frame_len =
        kb::encode(KIV_T_REQ, "bench", "", "application/json", "", payload).size();
    std::vector<int> counts = {1, 2, 4, 8};
    if (g_cfg.threads > 0) counts = {g_cfg.threads};
    enum : int { WARM, HOLD, TIMED, STOP };
    for (int nthreads : counts) {
        std::atomic<int> phase{WARM};
        std::atomic<int> started{0}, held{0};
        std::atomic<uint64_t> warm{0}, timed{0};
        auto send_burst = [&] {
            for (int i = 0; i < 16; i++)
                if (kiv_send_message("bench", nullptr, payload.data(), payload.size(), nullptr) !=
                    KIV_OK)
                    fail("kiv_send_message failed");
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < nthreads; t++)
            threads.emplace_back([&] {
                started++;
                while (started.load() < nthreads) kb::sleep_s(0.0001);
                uint64_t n = 0;
                while (phase.load(std::memory_order_relaxed) == WARM) {
                    send_burst();
                    n += 16;
                }
                warm += n;
                held++;
                while (phase.load() == HOLD) kb::sleep_s(0.0001);
                n = 0;
                while (phase.load(std::memory_order_relaxed) == TIMED) {
                    send_burst();
                    n += 16;
                }
                timed += n;
            });
        uint64_t base = got.get();
        while (started.load() < nthreads) kb::sleep_s(0.0001);
        kb::sleep_s(g_cfg.window / 5);
        phase = HOLD;
        while (held.load() < nthreads) kb::sleep_s(0.0001);
        if (!got.wait(base + warm.load() * frame_len)) fail("the peer did not read the warm-up");
        base = got.get();
        double t0 = now_s();
        phase = TIMED;
        kb::sleep_s(g_cfg.window);
        phase = STOP;
        for (std::thread &th : threads) th.join();
        if (!got.wait(base + timed.load() * frame_len)) fail("the peer did not read everything");
        double rate = static_cast<double>(timed.load()) / (now_s() - t0);
        emit("pubthreads", "lib_" + std::to_string(nthreads), size, "msgs_per_s", rate);
    }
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

// ---- the floor of one wake-up (wake figure) ----------------------------------------------------
// A bare condition-variable hand-off between two threads, paced as the wake figure's messages:
// the waiter pauses, asks the signaller (asleep in poll on a pipe, as the wake figure's peer)
// for a signal and sleeps on the condition variable; the signaller wakes, takes the time, sets
// the flag under the mutex and signals after letting go of it, as a ring push does. Microseconds
// from the signaller's stamp to the waiter's return from the wait.
std::vector<double> wake_floor(size_t n) {
    Requests req;
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    bool ready = false;
    double stamp = 0;
    std::thread signaller([&] {
        for (;;) {
            pollfd p = {req.fd[0], POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno == EINTR) continue;
            char c;
            if (read(req.fd[0], &c, 1) != 1 || c == 'q') return;
            double t = now_s();
            pthread_mutex_lock(&mu);
            stamp = t;
            ready = true;
            pthread_mutex_unlock(&mu);
            pthread_cond_signal(&cv);
        }
    });
    std::vector<double> us;
    for (size_t i = 0; i < n; i++) {
        wake_pause(i);
        req.ask('s');
        pthread_mutex_lock(&mu);
        while (!ready) pthread_cond_wait(&cv, &mu);
        double woke = now_s();
        ready = false;
        us.push_back((woke - stamp) * 1e6);
        pthread_mutex_unlock(&mu);
    }
    req.ask('q');
    signaller.join();
    pthread_cond_destroy(&cv);
    pthread_mutex_destroy(&mu);
    return us;
}

// ==== end of batches, publishing threads and the fetch spin ===================================

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr,
                "usage: kiv_bench publish|receive|reqrep|rings|idle|wake|errflood|memory|forward|\n"
                "                 fanout|markstorm|ringhash|ringmem|batch|pubthreads|spin|\n"
                "                 clients_idle|clients_reqrep|clients_parallel|clients_churn\n"
                "                 [--smoke] [--size N] [--lib-only] [--rings N] [--flood-frames N]\n"
                "                 [--threads N] [--clients N] [--broker PATH]\n");
        return 2;
    }
    std::string fig = argv[1];
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--smoke") {
            g_cfg.smoke = true;
            g_cfg.window = 0.02;
            g_cfg.rtt_window = 0.05;
            g_cfg.idle_window = 0.2;
            g_cfg.rings = 2000;
            g_cfg.flood_frames = 20000;
            g_cfg.flood_limit = 10;
        } else if (a == "--size" && i + 1 < argc) { // one payload size only, for profiling
            kSizes = {static_cast<size_t>(atol(argv[++i]))};
        } else if (a == "--lib-only") { // the library's halves only, for profiling
            g_cfg.lib_only = true;
        } else if (a == "--rings" && i + 1 < argc) {
            g_cfg.rings = static_cast<size_t>(atol(argv[++i]));
        } else if (a == "--flood-frames" && i + 1 < argc) {
            g_cfg.flood_frames = static_cast<size_t>(atol(argv[++i]));
        } else if (a == "--clients" && i + 1 < argc) {
            g_cfg.churn_clients = static_cast<size_t>(atol(argv[++i]));
        } else if (a == "--threads" && i + 1 < argc) { // pubthreads: one count, for profiling
            g_cfg.threads = atoi(argv[++i]);
        } else if (a == "--broker" && i + 1 < argc) {
            g_cfg.broker = argv[++i];
        } else {
            fprintf(stderr, "kiv_bench: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (fig == "publish") fig_publish();
    else if (fig == "receive") fig_receive();
    else if (fig == "reqrep") fig_reqrep();
    else if (fig == "idle") fig_idle();
    else if (fig == "memory") fig_memory();
    else if (fig == "forward") fig_forward();
    else if (fig == "rings") fig_rings();
    else if (fig == "wake") fig_wake();
    else if (fig == "errflood") fig_errflood();
    else if (fig == "fanout") fig_fanout();
    else if (fig == "markstorm") fig_markstorm();
    else if (fig == "ringhash") fig_ringhash();
    else if (fig == "ringmem") fig_ringmem();
    else if (fig == "clients_idle") fig_clients_idle();
    else if (fig == "clients_reqrep") fig_clients_reqrep();
    else if (fig == "clients_parallel") fig_clients_parallel();
    else if (fig == "clients_churn") fig_clients_churn();
    else if (fig == "batch") fig_batch();
    else if (fig == "pubthreads") fig_pubthreads();
    else if (fig == "spin") fig_spin();
    else {
        fprintf(stderr, "kiv_bench: unknown figure %s\n", fig.c_str());
        return 2;
    }
    return 0;
}

// kiv_bench: one figure per run, each measured through the library and against the loopback
// limit in the same process, one result line (JSON) per measurement on standard output.
//
//   kiv_bench FIGURE [--smoke] [--broker PATH]
//
// Figures: publish, receive, reqrep, idle, memory, forward. The library keeps one client per
// process, so run.sh starts a fresh process for every figure and every repetition. --smoke makes
// every window tiny: it shows that each figure runs, and its numbers mean nothing.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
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

// Calls send_one() for `window` seconds after a warm-up of a fifth of that, then waits until
// the peer has read every byte; messages per second from the first timed send to the last byte
// read.
double timed_sends(const std::function<void()> &send_one, const kb::ByteCount &got,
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
    return static_cast<double>(n) / (now_s() - t0);
}

// ---- publish ---------------------------------------------------------------------------------
// kiv_send_message from one caller thread to a peer that reads and discards, against one raw
// send() per frame of the same encoded bytes on a TCP_NODELAY loopback socket.
void fig_publish() {
    kb::ByteCount lib_got;
    kb::LinkPeer peer([&](int fd, kb::FrameReader &) { kb::drain(fd, lib_got); });
    connect_library(peer.url());

    for (size_t size : kSizes) {
        std::string payload = kb::json_payload(size);
        std::vector<uint8_t> frame =
            kb::encode(KIV_T_REQ, "bench", "", "application/json", "", payload);

        int lfd, port;
        lfd = kb::listen_loopback(&port);
        if (lfd < 0) kb::die("listen");
        int cfd = kb::connect_loopback(port);
        int sfd = kb::accept_one(lfd);
        if (cfd < 0 || sfd < 0) kb::die("loopback connection");
        double raw;
        {
            kb::Sink sink(sfd);
            raw = timed_sends(
                [&] {
                    if (send(cfd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(frame.size()))
                        kb::die("send");
                },
                sink.count, frame.size(), g_cfg.window);
            close(cfd);
        }
        close(sfd);
        close(lfd);
        emit("publish", "raw", size, "msgs_per_s", raw);

        double lib = timed_sends(
            [&] {
                if (kiv_send_message("bench", nullptr, payload.data(), payload.size(), nullptr) !=
                    KIV_OK)
                    fail("kiv_send_message failed");
            },
            lib_got, frame.size(), g_cfg.window);
        emit("publish", "lib", size, "msgs_per_s", lib);
    }
    kiv_disconnect();
}

// ---- receive ---------------------------------------------------------------------------------
// A peer floods PUB frames to a subscribed queue; the consumer thread files them and one caller
// thread fetches them with kiv_fetch_string. Paced: the peer never runs more than the ring's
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

void lib_receive(FloodJob &job, size_t size, const std::vector<uint8_t> &frame, bool paced) {
    job.batch = batch_of(frame, &job.frames);
    job.paced = paced;
    job.stop = false;
    job.sent = 0;
    job.fetched = 0;
    int seq = job.seq.load() + 1;
    job.seq.store(seq, std::memory_order_release);

    uint64_t fetched = 0;
    auto fetch_one = [&](int tmo_us) {
        int st = KIV_NO_DATA;
        kiv_jl_value_t *v = kiv_fetch_string("bq", nullptr, tmo_us, &st);
        if (st != KIV_OK) return false;
        if (bench_host_len(v) != size) fail("fetched a message of the wrong size");
        bench_host_release(v);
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
    emit(paced ? "receive" : "receive_flood", "lib", size, "frames_per_s", rate, extra);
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
        lib_receive(job, size, frame, true);
        lib_receive(job, size, frame, false);
    }
    kiv_disconnect();
    job.quit = true;
}

// ---- reqrep ----------------------------------------------------------------------------------
// Round trips of kiv_send_message followed by kiv_fetch_string on a method ring, answered by
// kivbroker --echo; against a raw TCP ping-pong of the same frames with an echo thread, and the
// same raw ping-pong through kivbroker (what the broker adds).
struct Percentiles {
    double p50, p99;
    size_t n;
};

Percentiles percentiles(std::vector<double> &us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(us.size() - 1) + 0.5);
        return us[std::min(i, us.size() - 1)];
    };
    return {at(0.50), at(0.99), us.size()};
}

Percentiles round_trips(const std::function<void()> &one) {
    double end = now_s() + std::min(0.1, g_cfg.rtt_window / 5);
    while (now_s() < end) one();
    std::vector<double> us;
    end = now_s() + g_cfg.rtt_window;
    while (now_s() < end || us.size() < 20) {
        double t = now_s();
        one();
        us.push_back((now_s() - t) * 1e6);
    }
    return percentiles(us);
}

void emit_rtt(const char *side, size_t size, const Percentiles &p) {
    char extra[64];
    snprintf(extra, sizeof extra, "\"samples\":%zu", p.n);
    emit("reqrep", side, size, "p50_us", p.p50, extra);
    emit("reqrep", side, size, "p99_us", p.p99, extra);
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

void fig_reqrep() {
    const char *queue = "bench_echo";
    kb::BrokerProcess broker(g_cfg.broker, {"--echo", queue});
    if (kiv_register_method_ring(queue, kb::kMethod) != KIV_OK) fail("register failed");
    connect_library(broker.url());

    // The raw echo peer: answers each REQ with the RES kivbroker would send.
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
    int via = kb::broker_client(broker.port());
    kb::FrameReader via_reader(via);

    for (size_t size : kSizes) {
        std::string payload = kb::json_payload(size);
        std::vector<uint8_t> req =
            kb::encode(KIV_T_REQ, queue, queue, "application/json", "", payload);
        emit_rtt("raw", size, round_trips([&] { raw_exchange(direct, direct_reader, req, KIV_T_RES); }));
        emit_rtt("raw_broker", size,
                 round_trips([&] { raw_exchange(via, via_reader, req, KIV_T_RES); }));
        emit_rtt("lib", size, round_trips([&] {
                     if (kiv_send_message(queue, queue, payload.data(), payload.size(), nullptr) !=
                         KIV_OK)
                         fail("kiv_send_message failed");
                     int st = KIV_NO_DATA;
                     kiv_jl_value_t *v = kiv_fetch_string(queue, kb::kMethod, 1000000, &st);
                     if (st != KIV_OK || bench_host_len(v) != size) fail("no echo within 1 s");
                     bench_host_release(v);
                 }));
    }
    close(direct);
    echo.join();
    close(lfd);
    close(via);
    kiv_disconnect();
}

// ---- idle ------------------------------------------------------------------------------------
// CPU, as a share of one core, of one kiv_fetch_string waiting on an empty ring and of the
// consumer thread on a quiet link to kivbroker, both over the same window; against a bare loop
// of the fetch's 100 us pauses (slept as the fetch sleeps them, with the least timer slack) and a
// bare thread that polls a quiet socket every 100 ms: the floor of the design's two waits.
void fig_idle() {
    kb::BrokerProcess broker(g_cfg.broker, {});
    std::vector<pid_t> before = kb::task_ids();
    if (kiv_subscribe("idle_q") != KIV_OK) fail("kiv_subscribe failed");
    connect_library(broker.url());
    pid_t consumer = -1;
    for (pid_t t : kb::task_ids())
        if (std::find(before.begin(), before.end(), t) == before.end()) consumer = t;
    if (consumer < 0) fail("consumer thread not found");
    kb::sleep_s(0.1);

    int tmo_us = static_cast<int>(g_cfg.idle_window * 1e6);
    double c0 = kb::task_cpu_s(consumer), f0 = kb::thread_cpu_s(), w0 = now_s();
    int st = KIV_OK;
    kiv_jl_value_t *v = kiv_fetch_string("idle_q", nullptr, tmo_us, &st);
    double c1 = kb::task_cpu_s(consumer), f1 = kb::thread_cpu_s(), w1 = now_s();
    if (st != KIV_NO_DATA) fail("the idle fetch did not time out");
    bench_host_release(v);
    emit("idle_fetch", "lib", 0, "cpu_pct", 100 * (f1 - f0) / (w1 - w0));
    emit("idle_consumer", "lib", 0, "cpu_pct", 100 * (c1 - c0) / (w1 - w0));
    kiv_disconnect();

    double sleep_share = 0, poll_share = 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) kb::die("socketpair");
    std::thread sleeper([&] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); // as the fetch sleeps its pauses
        double c = kb::thread_cpu_s(), w = now_s(), end = w + g_cfg.idle_window;
        timespec sl = {0, 100000};
        while (now_s() < end) clock_nanosleep(CLOCK_MONOTONIC, 0, &sl, nullptr);
        sleep_share = 100 * (kb::thread_cpu_s() - c) / (now_s() - w);
    });
    std::thread poller([&] {
        double c = kb::thread_cpu_s(), w = now_s(), end = w + g_cfg.idle_window;
        pollfd p = {sv[0], POLLIN, 0};
        while (now_s() < end) poll(&p, 1, 100);
        poll_share = 100 * (kb::thread_cpu_s() - c) / (now_s() - w);
    });
    sleeper.join();
    poller.join();
    close(sv[0]);
    close(sv[1]);
    emit("idle_fetch", "raw", 0, "cpu_pct", sleep_share);
    emit("idle_consumer", "raw", 0, "cpu_pct", poll_share);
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
            int port;
            int lfd = kb::listen_loopback(&port);
            int out = kb::connect_loopback(port);
            int in = kb::accept_one(lfd);
            if (lfd < 0 || out < 0 || in < 0) kb::die("loopback connection");
            emit("forward", "raw", size, "frames_per_s", windowed_stream(out, in, frame));
            close(out);
            close(in);
            close(lfd);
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

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr,
                "usage: kiv_bench publish|receive|reqrep|idle|memory|forward [--smoke] [--size N] [--lib-only] [--broker PATH]\n");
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
        } else if (a == "--size" && i + 1 < argc) { // one payload size only, for profiling
            kSizes = {static_cast<size_t>(atol(argv[++i]))};
        } else if (a == "--lib-only") { // the library's halves only, for profiling
            g_cfg.lib_only = true;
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
    else {
        fprintf(stderr, "kiv_bench: unknown figure %s\n", fig.c_str());
        return 2;
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// Receiving: a flood of publications filed and fetched (receive) and what queued messages
// cost in memory (memory).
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

// ---- receive ---------------------------------------------------------------------------------
// A peer floods PUB frames to a subscribed queue; the consumer thread files them and one caller
// thread fetches them with kiv_fetch_string (and, paced, with kiv_fetch_bytes, which needs no
// host runtime: the library's own rate, and with kiv_fetch_batch, up to 256 a call). Paced: the peer never runs more than the ring's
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

enum class Fetch { String, Bytes, Batch };

void lib_receive(FloodJob &job, size_t size, const std::vector<uint8_t> &frame, bool paced,
                 Fetch how, const char *side_as = nullptr) {
    job.batch = batch_of(frame, &job.frames);
    job.paced = paced;
    job.stop = false;
    job.sent = 0;
    job.fetched = 0;
    int seq = job.seq.load() + 1;
    job.seq.store(seq, std::memory_order_release);

    uint64_t fetched = 0;
    kiv_slice_t slices[256];
    auto fetch_one = [&](int tmo_us) {
        if (how == Fetch::Batch) {
            size_t n = 0;
            void *block = nullptr;
            if (kiv_fetch_batch("bq", nullptr, tmo_us, slices, 256, &n, &block) != KIV_OK)
                return false;
            for (size_t i = 0; i < n; i++)
                if (slices[i].len != size) fail("fetched a message of the wrong size");
            kiv_bytes_free(block);
            fetched += n;
            job.fetched.store(fetched, std::memory_order_release);
            return true;
        }
        if (how == Fetch::Bytes) {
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
    const char *side = how == Fetch::Batch ? "lib_batch" : how == Fetch::Bytes ? "lib_bytes" : "lib";
    emit(paced ? "receive" : "receive_flood", side_as ? side_as : side, size, "frames_per_s", rate,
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

} // namespace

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
        lib_receive(job, size, frame, true, Fetch::String);
        lib_receive(job, size, frame, true, Fetch::Bytes);
        lib_receive(job, size, frame, true, Fetch::Batch);
        lib_receive(job, size, frame, false, Fetch::String);
    }
    // The same 16 B stream with a host's watcher on the event descriptor, as the packages run
    // one: first with the ring unwatched, then watched, so that each filing may put its token
    // on the ready list, which the watcher takes. Last, since the descriptor, once made, stays.
    std::vector<uint8_t> small =
        kb::encode(KIV_T_PUB, "bq", "", "application/json", "", kb::json_payload(16));
    std::atomic<bool> watching{true};
    std::thread host([&] {
        struct pollfd p = {kiv_event_fd(), POLLIN, 0};
        uint64_t tokens[16], counter;
        while (watching.load(std::memory_order_relaxed)) {
            if (poll(&p, 1, 10) <= 0) continue;
            if (read(p.fd, &counter, sizeof counter) < 0 && errno != EAGAIN) fail("event read");
            while (kiv_take_ready(tokens, 16) == 16) {
            }
        }
    });
    lib_receive(job, 16, small, true, Fetch::Bytes, "lib_bytes_fd");
    if (kiv_watch_ring("bq", nullptr, 1) != KIV_OK) fail("kiv_watch_ring failed");
    lib_receive(job, 16, small, true, Fetch::Bytes, "lib_bytes_watched");
    kiv_unwatch_ring("bq", nullptr);
    watching = false;
    host.join();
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

} // namespace kb

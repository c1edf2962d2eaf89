// SPDX-License-Identifier: MIT
// Publishing: one call a message (publish), batches (batch) and publishing threads
// (pubthreads), each against the loopback limit.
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

} // namespace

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

namespace {

// ---- batch -----------------------------------------------------------------------------------
// kiv_send_messages with batches of 1, 16 and 256 of the same message to a peer that reads and
// discards, against the same encoded frames written with one writev per batch (one iovec a
// frame) on a TCP_NODELAY loopback socket to the same kind of reader. Messages per second. The
// sides take turns as in the publish figure: a batch of 256 x 64 KiB is 16 MiB, and a window
// holds only some hundred calls.
const size_t kBatchSizes[] = {1, 16, 256};

} // namespace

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

// ---- buffered --------------------------------------------------------------------------------
// kiv_send_message, one call a message, with a send buffer, to a peer that reads and discards,
// against the batch figure's limit: the same frames written with one writev per 256. The buffer
// holds 64 KiB at 16 B and 256 KiB at 1 KiB (room for 256 frames, as the limit's writev), with
// linger 0 (the consumer thread writes as soon as it can) and linger 1000 us (a stream fills the
// buffer first, and the publishing thread writes it). In turns as the publish figure, 256 calls a
// turn's step; messages per second.
void fig_buffered() {
    kb::ByteCount lib_got;
    kb::LinkPeer peer([&](int fd, kb::FrameReader &) { kb::drain(fd, lib_got); });
    connect_library(peer.url());
    constexpr size_t kPer = 256;
    for (size_t size : kSizes) {
        if (size > 1024) continue;
        std::string payload = kb::json_payload(size);
        std::vector<uint8_t> frame =
            kb::encode(KIV_T_REQ, "bench", "", "application/json", "", payload);
        std::vector<struct iovec> iov;
        for (int linger : {0, 1000}) {
            if (kiv_set_send_buffer(size == 16 ? 64 << 10 : 256 << 10, linger) != KIV_OK)
                fail("kiv_set_send_buffer failed");
            TurnRates r = sends_in_turns(
                [&](int fd) {
                    iov.assign(kPer, {frame.data(), frame.size()});
                    if (!kb::writev_all(fd, iov)) kb::die("writev");
                },
                [&] {
                    for (size_t i = 0; i < kPer; i++)
                        if (kiv_send_message("bench", nullptr, payload.data(), payload.size(),
                                             nullptr) != KIV_OK)
                            fail("kiv_send_message failed");
                },
                lib_got, kPer * frame.size());
            if (!g_cfg.lib_only)
                emit("buffered", "raw_256_" + std::to_string(linger), size, "msgs_per_s",
                     r.raw * kPer);
            emit("buffered", "lib_linger" + std::to_string(linger), size, "msgs_per_s",
                 r.lib * kPer);
        }
    }
    kiv_set_send_buffer(0, 0);
    kiv_disconnect();
}

// ---- buffered_latency ------------------------------------------------------------------------
// The time from a buffered kiv_send_message (16 B) to the peer's read of its frame, with the
// link idle (a message every 2 ms), with linger 0 and 500 us: percentiles in microseconds.
void fig_buffered_latency() {
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> read_ns{0};
    kb::LinkPeer peer([&](int, kb::FrameReader &reader) {
        const uint8_t *fr;
        size_t n;
        while (reader.next(&fr, &n)) {
            if (fr[1] != KIV_T_REQ) continue;
            read_ns.store(kb::now_ns(), std::memory_order_relaxed);
            reads.fetch_add(1, std::memory_order_release);
        }
    });
    connect_library(peer.url());
    std::string payload = kb::json_payload(16);
    // -1: no buffer, the frame written by the call itself (the floor: one wake-up of the peer).
    for (int linger : {-1, 0, 500}) {
        if (kiv_set_send_buffer(linger < 0 ? 0 : 64 << 10, linger < 0 ? 0 : linger) != KIV_OK)
            fail("kiv_set_send_buffer failed");
        std::vector<double> us;
        double end = now_s() + std::max(g_cfg.rtt_window, 0.05) * 2;
        while (now_s() < end || us.size() < 20) {
            uint64_t before = reads.load(std::memory_order_acquire);
            uint64_t t0 = kb::now_ns();
            if (kiv_send_message("bench", nullptr, payload.data(), payload.size(), nullptr) !=
                KIV_OK)
                fail("kiv_send_message failed");
            while (reads.load(std::memory_order_acquire) == before) std::this_thread::yield();
            us.push_back(static_cast<double>(read_ns.load(std::memory_order_relaxed) - t0) / 1e3);
            kb::sleep_s(0.002);
        }
        std::string side = linger < 0 ? "lib_direct" : "lib_linger" + std::to_string(linger);
        emit_rtt("buffered_latency", side.c_str(), 16, us);
    }
    kiv_set_send_buffer(0, 0);
    kiv_disconnect();
}

// ---- pubthreads ------------------------------------------------------------------------------
// kiv_send_message at 16 B from 1, 2, 4 and 8 threads at once to a peer that reads and
// discards: messages per second in total, from the start of the timed window until the peer
// has read the last byte. As in timed_sends, the threads first send for a fifth of the window,
// then stop until the peer has read all of it, so that the timed window starts with empty
// sockets. A smoke run still gives each count a quarter of a second: its 8-thread row against
// the 1-thread row is the one figure a smoke run judges (report.py), since a writer that stops
// combining the callers' frames drops it from about 5 times to below 1.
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
    const double window = g_cfg.smoke ? std::max(g_cfg.window, 0.25) : g_cfg.window;
    // Each count with the frames written by the calls (combined), sides "lib_N"; then 1 and 8
    // threads with a 64 KiB send buffer (copied side by side), linger 0 and 1000 us, sides
    // "lib_buffered<linger>_N".
    struct Mode {
        int linger; // -1: no buffer
        std::vector<int> counts;
    };
    std::vector<Mode> modes = {{-1, counts}};
    if (g_cfg.threads == 0) {
        modes.push_back({0, {1, 8}});
        modes.push_back({1000, {1, 8}});
    }
    for (const Mode &mode : modes)
    for (int nthreads : mode.counts) {
        const bool buffered = mode.linger >= 0;
        if (kiv_set_send_buffer(buffered ? 64 << 10 : 0, buffered ? mode.linger : 0) != KIV_OK)
            fail("kiv_set_send_buffer failed");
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
        kb::sleep_s(window / 5);
        phase = HOLD;
        while (held.load() < nthreads) kb::sleep_s(0.0001);
        if (!got.wait(base + warm.load() * frame_len)) fail("the peer did not read the warm-up");
        base = got.get();
        double t0 = now_s();
        phase = TIMED;
        kb::sleep_s(window);
        phase = STOP;
        for (std::thread &th : threads) th.join();
        if (!got.wait(base + timed.load() * frame_len)) fail("the peer did not read everything");
        double rate = static_cast<double>(timed.load()) / (now_s() - t0);
        std::string side = buffered ? "lib_buffered" + std::to_string(mode.linger) + "_" : "lib_";
        emit("pubthreads", side + std::to_string(nthreads), size, "msgs_per_s", rate);
    }
    kiv_set_send_buffer(0, 0);
    kiv_disconnect();
}

} // namespace kb

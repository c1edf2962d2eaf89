// SPDX-License-Identifier: MIT
// kivbroker itself: its forwarding rate and the plain client's round trip through it
// (forward).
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

// ---- forward ---------------------------------------------------------------------------------
// kivbroker's forwarding rate: a raw publisher's REQ frames to a raw subscriber as PUB frames,
// against the same stream sent directly; the publisher stays at most 4 MiB ahead of the reader.
double windowed_stream(int out_fd, int in_fd, const std::vector<uint8_t> &frame) {
    size_t frames;
    std::vector<uint8_t> batch = batch_of(frame, &frames);
    // Bytes sent and bytes received are compared one to one, so a forwarded frame has to be as
    // long as the one sent, both here and in the rate below.
    constexpr uint64_t kWindow = 4u << 20;
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        uint64_t sent = 0;
        while (!stop.load(std::memory_order_acquire)) {
            // Checked before a whole batch is written, so the sender can get ahead by kWindow plus
            // one batch. Once the reader has quit, received no longer grows, and without the
            // second look at stop this wait would not end.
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
        // The first fifth of the window is warm-up. With a window of 1 s, timing starts at the
        // first read from 0.2 s on, say at 0.21 s, whose own bytes go into b0 uncounted, and ends
        // at the first read from 1.2 s on; the rate divides by the time really elapsed, about 0.99
        // s.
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
    // A sender blocked in a write does not see stop, so the connection is shut down before the
    // join.
    shutdown(in_fd, SHUT_RDWR);
    sender.join();
    return rate;
}

} // namespace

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
        // Each size needs new connections, since windowed_stream shuts down the one it reads. The
        // subscription is made before the publisher starts, on the queue named in the frame.
        int sub = kb::broker_client(broker.port());
        kb::FrameReader reader(sub);
        kb::broker_subscribe(sub, reader, "fwd");
        int pub = kb::broker_client(broker.port());
        emit("forward", "broker", size, "frames_per_s", windowed_stream(pub, sub, frame));
        close(pub);
        close(sub);
    }
}

} // namespace kb

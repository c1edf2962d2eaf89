// SPDX-License-Identifier: MIT
// Micro-benchmark: is it worth handing fetched message blocks back to the thread that made them?
//
// One producer thread (as the consumer thread) makes one block per message (header and payload
// together) and pushes it into a mutex-guarded ring of 1024 slots; one fetching thread pops each
// block and releases it, either with free() on its own thread ("direct") or by pushing it onto a
// lock-free list that the producer empties and frees before it makes more ("hand-back"). Prints
// messages per second for each mode and payload size, best of several runs.
//
// Built with the benchmarks as kiv_handback_micro (Release through bench/run.sh).
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Msg {
    uint8_t *data;
    size_t len;
    Msg *next;
};

struct Ring {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    Msg *slots[1024] = {};
    uint64_t head = 0, tail = 0, count = 0;
};

std::atomic<Msg *> g_list{nullptr};

void reclaim() {
    if (g_list.load(std::memory_order_relaxed) == nullptr) return;
    Msg *m = g_list.exchange(nullptr, std::memory_order_acquire);
    while (m != nullptr) {
        Msg *n = m->next;
        free(m);
        m = n;
    }
}

double run(size_t len, bool handback, uint64_t total) {
    Ring ring;
    std::atomic<bool> done{false};
    uint8_t payload[1024];
    memset(payload, 7, sizeof payload);
    auto t0 = std::chrono::steady_clock::now();
    std::thread producer([&] {
        for (uint64_t i = 0; i < total;) {
            if (handback) reclaim();
            Msg *m = static_cast<Msg *>(malloc(sizeof(Msg) + len));
            m->data = reinterpret_cast<uint8_t *>(m + 1);
            m->len = len;
            memcpy(m->data, payload, len);
            pthread_mutex_lock(&ring.lock);
            if (ring.count == 1024) { // full: wait for the reader, so that nothing is evicted
                pthread_mutex_unlock(&ring.lock);
                free(m);
                std::this_thread::yield();
                continue;
            }
            ring.slots[ring.tail] = m;
            ring.tail = (ring.tail + 1) % 1024;
            ring.count++;
            pthread_mutex_unlock(&ring.lock);
            i++;
        }
        done = true;
    });
    uint64_t got = 0;
    while (got < total) {
        pthread_mutex_lock(&ring.lock);
        Msg *m = nullptr;
        if (ring.count > 0) {
            m = ring.slots[ring.head];
            ring.head = (ring.head + 1) % 1024;
            ring.count--;
        }
        pthread_mutex_unlock(&ring.lock);
        if (m == nullptr) continue;
        got++;
        if (handback) {
            Msg *h = g_list.load(std::memory_order_relaxed);
            do {
                m->next = h;
            } while (!g_list.compare_exchange_weak(h, m, std::memory_order_release,
                                                   std::memory_order_relaxed));
        } else {
            free(m);
        }
    }
    producer.join();
    reclaim();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(total) / s;
}

} // namespace

int main() {
    const uint64_t total = 2000000;
    for (size_t len : {size_t{16}, size_t{1024}}) {
        double best[2] = {0, 0};
        for (int rep = 0; rep < 5; rep++)
            for (int hb = 0; hb < 2; hb++) best[hb] = std::max(best[hb], run(len, hb != 0, total));
        printf("%5zu B  direct %.2f M msg/s   hand-back %.2f M msg/s   (hand-back/direct %.2f)\n",
               len, best[0] / 1e6, best[1] / 1e6, best[1] / best[0]);
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// Many clients in one process: idle (clients_idle), round trips beside idle ones
// (clients_reqrep), in parallel (clients_parallel), made and freed (clients_churn).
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

} // namespace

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

namespace {

// clients_parallel: 16 clients round-tripping at once (16 B through kivbroker --echo, as in
// clients_reqrep), each from a thread of its own: round trips per second of all of them
// together over the window, against one of them alone in one thread with the other 15 linked
// and idle, before and after (pooled).
constexpr int kParallel = 16;

} // namespace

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

namespace {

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

} // namespace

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

} // namespace kb

// SPDX-License-Identifier: MIT
// Waiting: what idle waits cost (idle) and how soon a filed message ends a wait (wake).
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

} // namespace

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

namespace {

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

} // namespace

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

namespace {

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

} // namespace

} // namespace kb

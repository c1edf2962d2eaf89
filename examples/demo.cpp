// SPDX-License-Identifier: MIT
// kiv_demo: what a Julia program does with the library, written in C++ so that it runs where
// Julia is not installed. It connects, subscribes, registers a method ring, publishes requests,
// fetches the replies with their round-trip times, reports a request nobody takes and, when
// asked, watches the status phrase while the broker restarts. At its end it prints the library's
// counters.
//
//   kiv_demo [--queue NAME] [--watch-restart SECS] [URL]
//
// URL is tcp://host:port; without it $KIV_URL, else tcp://127.0.0.1:7800. The queue NAME
// (default demo.calc) must be answered by the broker's echo host: a reply carries the request's
// JSON "method" member as its correlation id.
//
// The fetch calls hand back values of the host's Julia runtime. This program is the host: it
// provides the four items of the runtime the library looks up in the process (the executable
// exports them), and owns the values it is given.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kiv_client.h"
#include "example_support.h"

namespace {

// A value of the stand-in runtime: a String or a Vector{UInt8}, laid out like the runtime's
// arrays (the memory reference first).
struct HostValue {
    kiv_jl_memref_t ref;
    bool vector;
    std::vector<uint8_t> bytes;
};

HostValue g_nothing_value{{nullptr, nullptr}, false, {}};
HostValue g_uint8_vector_type{{nullptr, nullptr}, false, {}};

} // namespace

extern "C" {

__attribute__((visibility("default"))) kiv_jl_value_t *jl_nothing =
    reinterpret_cast<kiv_jl_value_t *>(&g_nothing_value);
__attribute__((visibility("default"))) kiv_jl_value_t *jl_array_uint8_type =
    reinterpret_cast<kiv_jl_value_t *>(&g_uint8_vector_type);

__attribute__((visibility("default"))) kiv_jl_value_t *jl_pchar_to_string(const char *str,
                                                                         size_t len) {
    auto *v = new HostValue{{nullptr, nullptr}, false, {}};
    v->bytes.assign(reinterpret_cast<const uint8_t *>(str), reinterpret_cast<const uint8_t *>(str) + len);
    return reinterpret_cast<kiv_jl_value_t *>(v);
}

__attribute__((visibility("default"))) kiv_jl_array_t *jl_alloc_array_1d(kiv_jl_value_t *atype,
                                                                        size_t nr) {
    if (atype != jl_array_uint8_type) return nullptr;
    auto *v = new HostValue{{nullptr, nullptr}, true, std::vector<uint8_t>(nr)};
    v->ref.ptr_or_offset = v->bytes.data();
    v->ref.mem = v;
    return reinterpret_cast<kiv_jl_array_t *>(v);
}

} // extern "C"

namespace {

using Clock = std::chrono::steady_clock;

// Takes a value the library returned; null for nothing.
std::unique_ptr<HostValue> take(void *value) {
    if (value == nullptr || value == static_cast<void *>(&g_nothing_value)) return nullptr;
    return std::unique_ptr<HostValue>(static_cast<HostValue *>(value));
}


double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double ms_since(Clock::time_point t0) { return us_since(t0) / 1000.0; }

struct Options {
    std::string url;
    std::string queue = "demo.calc";
    int watch_restart_s = 0;
};

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--queue" || a == "--watch-restart") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--queue") o.queue = v;
            else o.watch_restart_s = atoi(v.c_str());
        } else if (a == "-h" || a == "--help" || a.rfind("--", 0) == 0 || !o.url.empty()) {
            return false;
        } else {
            o.url = a;
        }
    }
    if (o.url.empty()) {
        const char *env = getenv("KIV_URL");
        o.url = env != nullptr && *env != '\0' ? env : "tcp://127.0.0.1:7800";
    }
    return !o.queue.empty() && o.watch_restart_s >= 0;
}

// One request to the echo queue and the fetch of its reply from the method ring. The round-trip
// time in microseconds, or a negative value with the status in *st.
double round_trip(const Options &o, const std::string &payload, int *st) {
    Clock::time_point t0 = Clock::now();
    *st = kiv_send_message(o.queue.c_str(), o.queue.c_str(), payload.data(), payload.size(), nullptr);
    if (*st != KIV_OK) return -1;
    auto reply = take(kiv_fetch_string(o.queue.c_str(), "add", 2000000, st));
    double us = us_since(t0);
    if (*st != KIV_OK || !reply) return -1;
    if (std::string(reply->bytes.begin(), reply->bytes.end()) != payload) {
        *st = KIV_LIB_ERROR;
        return -1;
    }
    return us;
}

// A publication on the subscribed queue, read back as a Vector{UInt8}.
bool publication(const std::string &news, const char *when) {
    std::string payload = "news " + std::string(when);
    for (int b = 0; b < 256; b++) payload.push_back(static_cast<char>(b)); // any byte, NUL too
    Clock::time_point t0 = Clock::now();
    if (kiv_send_message(news.c_str(), nullptr, payload.data(), payload.size(),
                         "application/octet-stream") != KIV_OK)
        return false;
    auto v = take(kiv_fetch_vector(news.c_str(), nullptr, 2000000));
    double us = us_since(t0);
    bool same = v && v->vector && std::string(v->bytes.begin(), v->bytes.end()) == payload;
    if (same) printf("publication on %s %s: %zu bytes as a Vector{UInt8} in %.0f us\n",
                     news.c_str(), when, v->bytes.size(), us);
    else printf("publication on %s %s: did not come back\n", news.c_str(), when);
    return same;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Prints every change of the status phrase until the link is back after having been lost, or
// the time is up. True when it came back.
bool watch_restart(int seconds) {
    printf("waiting up to %d s for the broker to restart (the library reports the lost link on\n"
           "standard error); the status phrase:\n", seconds);
    fflush(stdout);
    Clock::time_point t0 = Clock::now();
    std::string last;
    bool lost = false;
    while (ms_since(t0) < seconds * 1000.0) {
        std::string now = kiv_status_str();
        if (now != last) {
            printf("  %8.0f ms  %s\n", ms_since(t0), now.c_str());
            fflush(stdout);
            last = now;
        }
        if (!kiv_is_connected()) lost = true;
        else if (lost) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    printf("  the broker did not restart in time\n");
    return false;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr, "usage: %s [--queue NAME] [--watch-restart SECS] [tcp://host:port]\n", argv[0]);
        return 2;
    }
    const std::string news = o.queue + ".news";
    int failures = 0;

    printf("kiv_demo: broker %s, status \"%s\"\n", o.url.c_str(), kiv_status_str());
    Clock::time_point t0 = Clock::now();
    if (kiv_connect(o.url.c_str()) != KIV_OK) {
        printf("no link to %s after %.0f ms (status \"%s\")\n", o.url.c_str(), ms_since(t0), kiv_status_str());
        kiv_disconnect();
        return 1;
    }
    printf("connected in %.0f ms (the first attempt starts after 1 s): \"%s\"\n", ms_since(t0),
           kiv_status_str());

    if (kiv_subscribe(news.c_str()) != KIV_OK || kiv_register_method_ring(o.queue.c_str(), "add") != KIV_OK) {
        printf("could not subscribe or register the method ring\n");
        kiv_disconnect();
        return 1;
    }
    printf("subscribed to %s; method ring %s:add registered\n", news.c_str(), o.queue.c_str());

    // A few requests one by one, then many for the statistics.
    std::vector<double> rtts;
    for (int i = 1; i <= 200; i++) {
        std::string payload = "{\"method\":\"add\",\"args\":[" + std::to_string(i) + "," + std::to_string(i) + "]}";
        int st = KIV_OK;
        double us = round_trip(o, payload, &st);
        if (us < 0) {
            printf("request %d: %s\n", i, status_name(st));
            failures++;
            break;
        }
        if (i <= 3) printf("request %d %s -> reply in %.0f us\n", i, payload.c_str(), us);
        rtts.push_back(us);
    }
    if (!rtts.empty())
        printf("%zu round trips: min %.0f us, median %.0f us, p99 %.0f us, max %.0f us\n", rtts.size(),
               percentile(rtts, 0), percentile(rtts, 0.5), percentile(rtts, 0.99), percentile(rtts, 1));
    if (!publication(news, "before")) failures++;

    // A request to a queue nobody serves comes back as not routable on the next fetch.
    const std::string nowhere = o.queue + ".nowhere";
    kiv_register_method_ring(nowhere.c_str(), "add");
    const char req[] = "{\"method\":\"add\"}";
    kiv_send_message(nowhere.c_str(), nullptr, req, sizeof req - 1, nullptr);
    int st = KIV_OK;
    take(kiv_fetch_string(nowhere.c_str(), "add", 2000000, &st));
    printf("request to %s: %s\n", nowhere.c_str(), status_name(st));

    if (o.watch_restart_s > 0) {
        if (watch_restart(o.watch_restart_s)) {
            double us = round_trip(o, "{\"method\":\"add\",\"args\":[0,0]}", &st);
            if (us >= 0) {
                printf("after the restart: reply in %.0f us\n", us);
            } else {
                printf("after the restart: %s\n", status_name(st));
                failures++;
            }
            if (!publication(news, "after the restart")) failures++; // the subscription was sent again
        } else {
            failures++;
        }
    }

    kiv_disconnect();
    printf("disconnected: \"%s\"%s\n", kiv_status_str(), failures ? "; something went wrong above" : "");
    print_counters(stdout);
    return failures ? 1 : 0;
}

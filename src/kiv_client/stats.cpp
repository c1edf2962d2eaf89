// The process-wide counters and kiv_get_stats.
#include <string.h>

#include <new>

#include "internal.h"

kiv_counters_t g_stats{};

extern "C" {

KIV_API kiv_status_t kiv_get_stats(kiv_stats_t *out, size_t out_size) {
    if (out == nullptr) return KIV_INVALID_ARGUMENT;
    kiv_stats_t s;
    s.frames_received = g_stats.frames_received.load(std::memory_order_relaxed);
    s.bytes_received = g_stats.bytes_received.load(std::memory_order_relaxed);
    s.frames_sent = g_stats.frames_sent.load(std::memory_order_relaxed);
    s.bytes_sent = g_stats.bytes_sent.load(std::memory_order_relaxed);
    s.messages_filed = g_stats.messages_filed.load(std::memory_order_relaxed);
    s.messages_fetched = g_stats.messages_fetched.load(std::memory_order_relaxed);
    s.messages_evicted = g_stats.messages_evicted.load(std::memory_order_relaxed);
    s.messages_dropped = g_stats.messages_dropped.load(std::memory_order_relaxed);
    s.marks_stored = g_stats.marks_stored.load(std::memory_order_relaxed);
    s.links_established = g_stats.links_established.load(std::memory_order_relaxed);
    s.links_lost = g_stats.links_lost.load(std::memory_order_relaxed);
    s.connect_attempts = g_stats.connect_attempts.load(std::memory_order_relaxed);
    s.connect_failures = g_stats.connect_failures.load(std::memory_order_relaxed);
    s.pings_sent = g_stats.pings_sent.load(std::memory_order_relaxed);
    s.pongs_received = g_stats.pongs_received.load(std::memory_order_relaxed);
    s.broker_errors_left_out = g_stats.broker_errors_left_out.load(std::memory_order_relaxed);
    // Whole counters only: a size ending inside one would leave the caller half a value, which
    // it could not tell from a counter the library filled.
    size_t n = out_size < sizeof s ? out_size : sizeof s;
    memcpy(out, &s, n - n % sizeof(uint64_t));
    return KIV_OK;
}

} // extern "C"

void stats_forget_in_child() {
    // Every counter at once, whatever fields the record gains: a fresh client has counted nothing.
    new (&g_stats) kiv_counters_t{};
}

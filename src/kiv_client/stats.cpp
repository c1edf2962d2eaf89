// SPDX-License-Identifier: MIT
// The counters: one client's (kiv_client_get_stats) and the process's (kiv_get_stats, every
// client's summed, freed ones included).
#include <string.h>

#include <new>

#include "client.h"

void counters_read(const kiv_counters_t &k, uint64_t *v) {
    const std::atomic<uint64_t> *fields[] = {
        &k.frames_received,  &k.bytes_received,   &k.frames_sent,       &k.bytes_sent,
        &k.messages_filed,   &k.messages_fetched, &k.messages_evicted,  &k.messages_dropped,
        &k.marks_stored,     &k.links_established, &k.links_lost,       &k.connect_attempts,
        &k.connect_failures, &k.pings_sent,       &k.pongs_received,    &k.broker_errors_left_out,
        &k.messages_unsent};
    static_assert(sizeof fields / sizeof fields[0] == KIV_STATS_FIELDS,
                  "every field of kiv_stats_t has its counter");
    for (size_t i = 0; i < KIV_STATS_FIELDS; i++) v[i] = fields[i]->load(std::memory_order_relaxed);
}

void counters_add_into(const kiv_counters_t &k, uint64_t *sum) {
    uint64_t v[KIV_STATS_FIELDS];
    counters_read(k, v);
    for (size_t i = 0; i < KIV_STATS_FIELDS; i++) sum[i] += v[i];
}

void counters_zero(kiv_counters_t &k) { new (&k) kiv_counters_t{}; }

// Copies whole counters only: a size ending inside one would leave the caller half a value,
// which it could not tell from a counter the library filled.
static void stats_copy_out(const uint64_t *v, kiv_stats_t *out, size_t out_size) {
    kiv_stats_t s;
    static_assert(sizeof s == KIV_STATS_FIELDS * sizeof(uint64_t), "kiv_stats_t is counters only");
    memcpy(&s, v, sizeof s);
    size_t n = out_size < sizeof s ? out_size : sizeof s;
    memcpy(out, &s, n - n % sizeof(uint64_t));
}

extern "C" {

KIV_API kiv_status_t kiv_client_get_stats(kiv_client_t *c, kiv_stats_t *out, size_t out_size) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (out == nullptr) return KIV_INVALID_ARGUMENT;
    uint64_t v[KIV_STATS_FIELDS];
    counters_read(c->counters, v);
    stats_copy_out(v, out, out_size);
    return KIV_OK;
}

KIV_API kiv_status_t kiv_get_stats(kiv_stats_t *out, size_t out_size) {
    call_begin();
    if (out == nullptr) return KIV_INVALID_ARGUMENT;
    uint64_t sum[KIV_STATS_FIELDS] = {};
    process_sum_counters(sum);
    stats_copy_out(sum, out, out_size);
    return KIV_OK;
}

} // extern "C"

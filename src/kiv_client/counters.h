// SPDX-License-Identifier: MIT
// A client's counters (kiv_stats_t), one atomic word each, counted without a lock (stats.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kiv_client.h"

// What moves each counter is said on kiv_stats_t (kiv_client.h); in short: frames/bytes received
// count every frame cut from a broker socket (handshake included) and every byte read;
// frames/bytes sent every frame written whole (HELLO included); messages_filed every push into a
// ring; messages_dropped every RES or PUB that was not filed (no ring, a mark, a topic with a NUL
// byte, the disconnected guard, no memory, or it came before the handshake's SUBACK), so filed +
// dropped = RES + PUB received; messages_fetched every message a fetch handed to its caller with
// KIV_OK; messages_evicted every message a push into a full ring released; marks_stored every
// not-routable ERR recorded; links_established every published link; links_lost every loss that
// prints "Link lost"; connect_attempts / connect_failures every do_connect_attempt and every one
// that returned -1; pings_sent every PING written; pongs_received every PONG received;
// broker_errors_left_out every broker error line the rate bound left out; messages_unsent every
// frame the send buffer dropped unwritten.
//
// Counters written by the consumer thread alone sit apart from those that caller threads write,
// so the consumer's counting never shares a cache line with a fetching or publishing thread.
struct kiv_counters_t {
    // Consumer thread only: moved with stat_add_consumer.
    std::atomic<uint64_t> frames_received, bytes_received, messages_filed, messages_evicted,
        messages_dropped, marks_stored, links_established, connect_attempts, connect_failures,
        pings_sent, pongs_received, broker_errors_left_out;
    // Any thread: moved with stat_add.
    alignas(64) std::atomic<uint64_t> frames_sent, bytes_sent, links_lost, messages_unsent;
    alignas(64) std::atomic<uint64_t> messages_fetched;
};

// Adds n to a counter that any thread may move. Relaxed: a counter orders nothing, and a reader
// takes each on its own. Built with KIV_NO_STATS (only the bench's second copy of the library
// is), the counters count nothing, so that the bench can show what counting costs.
inline void stat_add(std::atomic<uint64_t> &c, uint64_t n = 1) {
#ifdef KIV_NO_STATS
    (void)c;
    (void)n;
#else
    c.fetch_add(n, std::memory_order_relaxed);
#endif
}
// Adds n to a counter that only the consumer thread moves (the first group of kiv_counters_t).
// With one writer a plain load and store cannot lose a count, and it spares the receive path a
// locked read-modify-write per frame; readers still see whole values, since the word is atomic.
inline void stat_add_consumer(std::atomic<uint64_t> &c, uint64_t n = 1) {
#ifdef KIV_NO_STATS
    (void)c;
    (void)n;
#else
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
#endif
}

constexpr size_t KIV_STATS_FIELDS = sizeof(kiv_stats_t) / sizeof(uint64_t);
// Reads the counters into v, one word per field of kiv_stats_t in its order.
void counters_read(const kiv_counters_t &k, uint64_t *v);
// Adds them into sum, likewise.
void counters_add_into(const kiv_counters_t &k, uint64_t *sum);
// Sets every counter to 0 (a new client, or a forked child's copy).
void counters_zero(kiv_counters_t &k);

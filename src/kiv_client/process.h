// SPDX-License-Identifier: MIT
// What belongs to the process rather than to any one client: the list of live clients and the
// counters of freed ones, the host's Julia runtime, the log function and the dealer of threads'
// shards. One record, in static storage and constant-initialised, so that it exists before the
// first call and making it cannot fail (process.cpp).
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "counters.h"
#include "log.h"

typedef struct kiv_client kiv_client;

// The host's runtime, as found (julia_runtime.cpp).
struct kiv_jl_api_t {
    kiv_jl_pchar_to_string_fn pchar_to_string;
    kiv_jl_alloc_array_1d_fn alloc_array_1d;
    kiv_jl_value_t **array_uint8_type; // address of the runtime's global
    kiv_jl_value_t **nothing;          // address of the runtime's global
};

// What every fetching thread writes once per fetch is kept in KIV_SHARDS copies, each on cache
// lines of its own, and a thread writes its own shard's: with many threads fetching at once, no
// one line passes between all their cores. Threads are dealt shards in turn at their first use,
// so up to KIV_SHARDS threads have one each. A thread's shard never changes, so what it took in
// one it gives back in the same.
constexpr unsigned KIV_SHARDS = 16;
unsigned thread_shard();

struct process_t {
    // Guards the list of clients and the counters of freed ones. Taken with no other lock held
    // (held across a fork, see fork.cpp).
    pthread_mutex_t clients_lock = PTHREAD_MUTEX_INITIALIZER;
    // [clients_lock] Every client but the default one, from kiv_client_new until its memory is
    // let go (after kiv_client_free, once the last holder is done: its counters still move until
    // then), linked through its lifetime part.
    kiv_client *clients = nullptr;
    uint64_t freed_stats[KIV_STATS_FIELDS] = {}; // [clients_lock] of clients let go, summed

    // The runtime of the process, looked up while missing (julia_runtime.cpp). jl_lock guards the
    // lookup and jl_found; jl is read without it.
    std::atomic<const kiv_jl_api_t *> jl{nullptr};
    kiv_jl_api_t jl_found = {};
    pthread_mutex_t jl_lock = PTHREAD_MUTEX_INITIALIZER;

    log_state_t log;

    std::atomic<unsigned> next_shard{0}; // the next shard dealt (thread_shard)
};

process_t &process();

// Adds a new client to the list, and takes one out whose memory is about to go, adding its
// counters into the freed ones in the same hold of the lock (so that a sum counts it once).
void process_add_client(kiv_client *c);
void process_remove_client(kiv_client *c);
// Every client's counters and the freed ones, summed into sum (KIV_STATS_FIELDS words).
void process_sum_counters(uint64_t *sum);

// The runtime of the process that loaded the library, looked up while missing; null when it
// lacks any of the four items (julia_runtime.cpp).
const kiv_jl_api_t *julia_api();

// Registers, once per process, the fork handler that gives every client in a forked child a
// fresh start (fork.cpp). Called by the one-time initialisation.
void fork_handler_register();

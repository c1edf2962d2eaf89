// SPDX-License-Identifier: MIT
// The process record: the list of clients, the freed clients' counters and the shard dealer.
#include "process.h"

#include "client.h"

// Constant-initialised: it exists, locks and all, before anything runs.
static process_t g_process;

process_t &process() { return g_process; }

unsigned thread_shard() {
    static thread_local unsigned shard =
        g_process.next_shard.fetch_add(1, std::memory_order_relaxed) % KIV_SHARDS;
    return shard;
}

void process_add_client(kiv_client *c) {
    pthread_mutex_lock(&g_process.clients_lock);
    c->life.list_prev = nullptr;
    c->life.list_next = g_process.clients;
    if (g_process.clients != nullptr) g_process.clients->life.list_prev = c;
    g_process.clients = c;
    pthread_mutex_unlock(&g_process.clients_lock);
}

void process_remove_client(kiv_client *c) {
    pthread_mutex_lock(&g_process.clients_lock);
    lifetime_t &l = c->life;
    if (l.list_prev != nullptr)
        l.list_prev->life.list_next = l.list_next;
    else
        g_process.clients = l.list_next;
    if (l.list_next != nullptr) l.list_next->life.list_prev = l.list_prev;
    counters_add_into(c->counters, g_process.freed_stats);
    pthread_mutex_unlock(&g_process.clients_lock);
}

void process_sum_counters(uint64_t *sum) {
    // One hold of the list's lock: a client let go meanwhile is counted once, live or freed.
    pthread_mutex_lock(&g_process.clients_lock);
    counters_add_into(default_client()->counters, sum);
    for (const kiv_client *c = g_process.clients; c != nullptr; c = c->life.list_next)
        counters_add_into(c->counters, sum);
    for (size_t i = 0; i < KIV_STATS_FIELDS; i++) sum[i] += g_process.freed_stats[i];
    pthread_mutex_unlock(&g_process.clients_lock);
}

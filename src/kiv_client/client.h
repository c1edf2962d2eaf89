// SPDX-License-Identifier: MIT
// A client: the composition of its parts, each declared beside the code that owns it, and the
// part that keeps the client's memory alive (client.cpp). What is process-wide lives in the
// process record (process.h), apart from every client.
//
// Locks of one client, outermost first; the comment beside each says what it guards and what may
// be held when it is taken:
//   link.control_lock (link/link.h), topics.order_lock (topics.h), then any one of
//   topics.lock (topics.h), the store's table lock and registry_lock (store/store.h), a ring's
//   lock (store/ring.h), link.lock (link/link.h), readiness.make_lock (event.h).
// No lock of one client is ever held with a lock of another, nor with the process record's
// clients_lock. No lock is held while sleeping or waiting on the network, except the link lock
// across a write to the link's socket (and the subscriptions' order lock around such a write);
// the consumer's sleeps and the connect wait sleep on the link's condition, which releases the
// link lock while they sleep, and a fetch sleeps in a condition wait on its ring, which gives the
// ring's lock back for the sleep. The host is never called with a lock held: lines produced
// under one are held back until it is let go (log.h, LogDefer), and a fetch calls the runtime
// holding nothing.
#pragma once

#include <stdint.h>

#include <atomic>

#include "alloc.h"
#include "counters.h"
#include "event.h"
#include "hooks.h"
#include "kiv_client.h"
#include "link/link.h"
#include "log.h"
#include "process.h"
#include "store/store.h"
#include "topics.h"
#include "util.h"
#include "writer.h"

// The holders of a client's memory. The handle holds it from kiv_client_new to kiv_client_free,
// every block that kiv_client_fetch_bytes handed out holds it until kiv_bytes_free gives it back
// (the hand-back reads the client), and every fetch holds it from its entry to its return
// (client_enter), so that a kiv_client_free of another thread that wakes it leaves the memory to
// the fetch's last steps. The lasting holds are counted in `refs`; a fetch's is counted in its
// thread's shard of `calls`, so that fetching threads never share a word for it. The memory goes
// once the free has begun (`closing`), refs is 0 and no call is inside; whoever makes that so
// last lets it go (client_let_go), and the counters are taken into the process's freed ones only
// then, after the last fetch has counted. The default client is never freed and counts nothing.
struct alignas(64) call_count_t {
    std::atomic<int64_t> n;
};
struct lifetime_t {
    std::atomic<int64_t> refs;
    std::atomic<bool> closing; // kiv_client_free has begun
    std::atomic<bool> gone;    // the memory's release is claimed: set once, by one thread
    call_count_t calls[KIV_SHARDS];
    // Links in the process's list of clients [the process record's clients_lock].
    kiv_client *list_prev, *list_next;
};

struct kiv_client {
    link_t link;
    writer_t writer;
    topic_table_t topics;
    store_t store;
    readiness_t readiness;
    kiv_counters_t counters;
    lifetime_t life;
    hooks_t hooks;
};

// The default client, made by the one-time initialisation (which every call runs first).
kiv_client *default_client();
// Runs the one-time initialisation: the default client and the fork handler.
void once();
// Makes a client's locks and sets every part to its default (the lifetime part with the one
// hold of a new handle). The memory is the caller's, zeroed or a client's whose locks were let
// go. Does not add it to the list of clients.
void client_init(kiv_client *c);
// The same for a forked child's copy of a client: every part but its lifetime and its hooks,
// which stay as they were (minus the fetches of other threads, which did not come along).
void client_init_in_child(kiv_client *c);
// Adds to and drops one lasting holder of the client's memory (see lifetime_t).
void client_hold(kiv_client *c);
void client_release(kiv_client *c);
// A fetch's hold, from its entry to its return: client_enter returns the shard to give back with
// client_leave.
unsigned client_enter(kiv_client *c);
void client_leave(kiv_client *c, unsigned shard);
// True for a usable handle; for null, prints the null handle's line when `say` is set.
bool client_ok(const kiv_client *c, bool say);

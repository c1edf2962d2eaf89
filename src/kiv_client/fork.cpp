// SPDX-License-Identifier: MIT
// A forked child and the clients it inherits. The child gets a copy of everything: each client's
// link socket and readiness descriptor (the very open files the parent still uses), the records'
// flags, the rings, the subscriptions, but none of the parent's other threads. Any use of the
// copies would act on the parent's links or take the parent's wake-ups, so every client in the
// child starts afresh instead, as if it had just been made.
#include <unistd.h>

#include "internal.h"

// Runs in the child, on the thread that called fork, the only thread there is. Any other thread
// of the parent may have held any of the client's locks at that moment, and may have been
// halfway through changing a table, a list or the record: the locks are made anew rather than
// taken, and what those threads may have been changing is dropped, never walked or freed (the
// child's copies of those blocks stay unused).
static void fresh_in_child(kiv_client *c) {
    // Closed, never shut down: a shutdown acts on the connection itself, which the parent still
    // uses, while close only lets go of the child's reference to it. The parent's eventfd is one
    // open file shared by both processes: a read here would take the parent's wake-up and a write
    // would wake the parent for nothing. The child's first kiv_event_fd makes its own.
    if (c->fd >= 0) close(c->fd);
    if (c->retired_fd >= 0) close(c->retired_fd);
    if (c->consumer_wake_fd >= 0) close(c->consumer_wake_fd);
    int efd = c->event_fd.load(std::memory_order_relaxed);
    if (efd >= 0) close(efd);
    // What the handle is to the caller stays: its holders, its place in the list, the tests'
    // hooks. Everything else is as kiv_client_new leaves it: no target, no thread (none came
    // along, so none is left to stop or join), no rings, marks or subscriptions, no counts.
    int64_t refs = c->refs.load(std::memory_order_relaxed);
    kiv_client *prev = c->list_prev, *next = c->list_next;
    void (*connect_hook)() = c->before_connect_wait_hook.load(std::memory_order_relaxed);
    void (*pause_hook)(const char *) = c->fetch_pause_hook.load(std::memory_order_relaxed);
    uint64_t gen = c->target_gen;
    client_init(c);
    // An attempt of the parent's cannot publish here (there is no thread to make one), but the
    // generation is the record's word on which target an attempt belongs to: a new one starts.
    c->target_gen = gen + 1;
    c->refs.store(refs, std::memory_order_relaxed);
    c->list_prev = prev;
    c->list_next = next;
    c->before_connect_wait_hook.store(connect_hook, std::memory_order_relaxed);
    c->fetch_pause_hook.store(pause_hook, std::memory_order_relaxed);
}

// The list of clients is walked in the child, so it must be whole there: the parent holds its
// lock across the fork (it is only ever held for a few steps), and each side lets go of it.
static void before_fork() { pthread_mutex_lock(&default_client()->clients_lock); }

static void after_fork_in_parent() { pthread_mutex_unlock(&default_client()->clients_lock); }

static void after_fork_in_child() {
    kiv_client *d = default_client();
    pthread_mutex_init(&d->clients_lock, nullptr);
    pthread_mutex_init(&d->jl_lock, nullptr); // what it guards, the runtime found, stays valid
    log_after_fork_in_child();
    for (kiv_client *c = d->clients; c != nullptr; c = c->list_next) fresh_in_child(c);
    fresh_in_child(d);
    memset(d->freed_stats, 0, sizeof d->freed_stats); // a fresh process has counted nothing
}

void fork_handler_register() {
    // ENOMEM is the only failure: a child would then inherit the parent's clients as they are,
    // which is all a caller could have had without the handler.
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// SPDX-License-Identifier: MIT
// A forked child and the clients it inherits. The child gets a copy of everything: each client's
// link socket and readiness descriptor (the very open files the parent still uses), the records'
// flags, the rings, the subscriptions, but none of the parent's other threads. Any use of the
// copies would act on the parent's links or take the parent's wake-ups, so every client in the
// child starts afresh instead, as if it had just been made.
#include <string.h>
#include <unistd.h>

#include "client.h"

// Runs in the child, on the thread that called fork, the only thread there is. Any other thread
// of the parent may have held any of the client's locks at that moment, and may have been
// halfway through changing a table, a list or the record: the locks are made anew rather than
// taken, and what those threads may have been changing is dropped, never walked or freed (the
// child's copies of those blocks stay unused).
static void fresh_in_child(kiv_client *c) {
    // The parent's eventfd is one open file shared by both processes: a read here would take the
    // parent's wake-up and a write would wake the parent for nothing. The child's first
    // kiv_event_fd makes its own.
    link_close_inherited(&c->link);
    event_close(c);
    sb_close_wake_fd(&c->writer.buffer);
    // What the handle is to the caller stays: its holders, its place in the list, the tests'
    // hooks. Everything else is as kiv_client_new leaves it: no target, no thread (none came
    // along, so none is left to stop or join), no rings, marks or subscriptions, no counts.
    uint64_t gen = c->link.target_gen;
    client_init_in_child(c);
    // An attempt of the parent's cannot publish here (there is no thread to make one), but the
    // generation is the record's word on which target an attempt belongs to: a new one starts.
    c->link.target_gen = gen + 1;
}

// The list of clients is walked in the child, so it must be whole there: the parent holds its
// lock across the fork (it is only ever held for a few steps), and each side lets go of it.
static void before_fork() { pthread_mutex_lock(&process().clients_lock); }

static void after_fork_in_parent() { pthread_mutex_unlock(&process().clients_lock); }

static void after_fork_in_child() {
    process_t &p = process();
    pthread_mutex_init(&p.clients_lock, nullptr);
    pthread_mutex_init(&p.jl_lock, nullptr); // what it guards, the runtime found, stays valid
    log_after_fork_in_child();
    for (kiv_client *c = p.clients; c != nullptr; c = c->life.list_next) fresh_in_child(c);
    fresh_in_child(default_client());
    memset(p.freed_stats, 0, sizeof p.freed_stats); // a fresh process has counted nothing
}

void fork_handler_register() {
    // ENOMEM is the only failure: a child would then inherit the parent's clients as they are,
    // which is all a caller could have had without the handler.
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

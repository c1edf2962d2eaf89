// A forked child and the client it inherits. The child gets a copy of everything: the link's
// socket and the readiness descriptor (the very open files the parent still uses), the record's
// flags, the rings, the subscriptions, but none of the parent's other threads. Any use of the
// copies would act on the parent's link or take the parent's wake-ups, so the child is given a
// fresh client instead, as if the library had just been loaded.
#include <unistd.h>

#include "internal.h"

// pthread_atfork handlers cannot be removed, and one registration serves the whole process and
// every child it forks. A forked child inherits the flag set, and with it the handler, so a
// one-time initialisation run again in a child (a fork during the parent's) adds no second one.
static std::atomic<bool> g_fork_handler_registered{false};

// Runs in the child, on the thread that called fork, the only thread there is. Any other thread
// of the parent may have held any of the library's locks at that moment, and may have been
// halfway through changing a table, a list or the record: the locks are made anew rather than
// taken, and what those threads may have been changing is dropped, never walked or freed (the
// child's copies of those blocks stay unused). Only plain stores, close and the lock
// constructors run here, which is what a child may do before it calls anything else.
static void fresh_client_in_child() {
    pthread_mutex_init(&g_control_lock, nullptr);
    pthread_mutex_init(&g_client.lock, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC); // as the one-time initialisation makes it
    pthread_cond_init(&g_client.link_cond, &ca);
    pthread_condattr_destroy(&ca);

    // Closed, never shut down: a shutdown acts on the connection itself, which the parent still
    // uses, while close only lets go of the child's reference to it.
    if (g_client.fd >= 0) close(g_client.fd);
    if (g_client.retired_fd >= 0) close(g_client.retired_fd);
    record_defaults_locked(); // fd and retired_fd -1, no target: the status reads "idle"
    // The consumer thread did not come along: nothing is left to stop or join.
    g_client.consumer_running = 0;
    g_client.stop_requested = 0;
    // An attempt of the parent's cannot publish here (there is no thread to make one), but the
    // generation is the record's word on which target an attempt belongs to: a new one starts.
    g_client.target_gen++;

    topics_forget_in_child();
    registry_forget_in_child();
    released_forget_in_child();
    event_forget_in_child();
    julia_forget_in_child();
    stats_forget_in_child();
}

void fork_handler_register() {
    if (g_fork_handler_registered.exchange(true)) return;
    // ENOMEM is the only failure: a child would then inherit the parent's client as it is,
    // which is all a caller could have had without the handler.
    pthread_atfork(nullptr, nullptr, fresh_client_in_child);
}

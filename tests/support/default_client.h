// SPDX-License-Identifier: MIT
// The default client as the tests of the process-wide calls see it: its record and tables under
// the names they had before clients had handles, and every internal call that now takes a
// client as a call on the default one. Tests of several clients use the handles instead.
#pragma once

#include <stdio.h>

#include "client.h"

// Binds one reference to the default client and builds the rest on it: further references reach
// into its link, store, counters and hooks, and overloads without a client argument pass its
// address to the calls in client.h. State is aliased, not copied, so a test works on what the
// library itself uses. Apart from RingTableReadLock the wrappers take no lock themselves; a caller
// of a _locked one must already hold it. This reference has to stay first, because the ones below
// are initialized through it.
inline kiv_client &g_client = *default_client();
// The live counters, which move while a test looks at them; process_stats() and stats_of() in
// clients.h return a copy instead.
inline kiv_counters_t &g_stats = g_client.counters;
inline pthread_mutex_t &g_control_lock = g_client.link.control_lock;
inline pthread_mutex_t &g_registry_lock = g_client.store.registry_lock;
// A reference to the table pointer rather than a copy of it, so the name still reaches the current
// table after the store points it at another one.
inline reg_slot_t *&g_registry = g_client.store.registry;
inline uint64_t &g_registry_count = g_client.store.registry_count;
inline uint64_t &g_registry_cap = g_client.store.registry_cap;
inline std::atomic<uint64_t> &g_mark_count = g_client.store.mark_count;
// Holds a plain function pointer, so only a function or a lambda without captures fits. A hook
// stays set for later tests in the same process until something else is stored.
inline std::atomic<void (*)(const char *)> &g_fetch_pause_hook = g_client.hooks.fetch_pause;
inline std::atomic<void (*)()> &g_before_connect_wait_hook = g_client.hooks.before_connect_wait;

inline const char *read_failure() { return g_client.link.rx.read_failure; }
// The ring table's lock for reading, held for the scope.
struct RingTableReadLock {
    // The lock is taken as the object is built, and the shard it returns is kept because the
    // unlock must name the same one. Give the object a name: an unnamed temporary would unlock at
    // the end of its own statement, and a copy would unlock a second time.
    unsigned shard = ring_table_rdlock(&g_client);
    ~RingTableReadLock() { ring_table_rdunlock(&g_client, shard); }
};
inline void marks_each_locked(void (*fn)(const char *queue, size_t qlen, void *arg), void *arg) {
    marks_each_locked(&g_client, fn, arg);
}
inline void record_defaults_locked() { link_defaults_locked(&g_client.link); }
inline void sleep_ms(uint64_t ms) { sleep_ms(&g_client, ms); }
inline void sleep_ms_locked(uint64_t ms) { sleep_ms_locked(&g_client, ms); }
inline void request_stop() { request_stop(&g_client); }
inline void mark_link_lost(const char *reason, const char *cause = nullptr) {
    mark_link_lost(&g_client, reason, cause);
}
inline void mark_link_lost_locked(const char *reason, const char *cause = nullptr) {
    mark_link_lost_locked(&g_client, reason, cause);
}
inline void end_link_for_stop_locked() { end_link_for_stop_locked(&g_client); }
inline void retire_link_fd_locked() { retire_link_fd_locked(&g_client); }
inline void close_retired_fd_locked() { close_retired_fd_locked(&g_client); }
inline int poll_until(int fd, short events, uint64_t deadline, short *revents, bool *stopped,
                      bool retry_eintr) {
    return poll_until(&g_client, fd, events, deadline, revents, stopped, retry_eintr);
}
// The argument after the client is fixed to null here and in send_frame_locked; a test that needs
// another value calls the client's overload.
inline int send_all_locked(int fd, const void *buf, size_t len) {
    return send_all_locked(&g_client, nullptr, fd, buf, len);
}
inline int send_frame_locked(int fd, const kiv_frame_t *f) {
    return send_frame_locked(&g_client, nullptr, fd, f);
}
inline int send_frame_nolock(const kiv_frame_t *f) { return send_frame_nolock(&g_client, f); }
inline int do_connect_attempt(uint8_t *rx, size_t *rxlen) {
    return do_connect_attempt(&g_client, rx, rxlen);
}
inline int start_consumer_if_needed() { return start_consumer_if_needed(&g_client); }
inline int stop_consumer_if_running() { return stop_consumer_if_running(&g_client); }
// The buffer goes in by address together with its capacity, so the call can replace both. Use *rx
// afterwards, not a pointer saved before the call; the same holds for rx_trim.
inline int read_frames(int fd, uint8_t **rx, size_t *cap, size_t *rxlen) {
    return read_frames(&g_client, fd, rx, cap, rxlen);
}
inline int dispatch_held(uint8_t *rx, size_t *rxlen) { return dispatch_held(&g_client, rx, rxlen); }
inline void rx_trim(uint8_t **rx, size_t *cap, size_t rxlen, bool force = false) {
    rx_trim(&g_client, rx, cap, rxlen, force);
}
inline void dispatch_frame(const kiv_frame_t *f) { dispatch_frame(&g_client, f); }
inline void broker_errors_tick(uint64_t now) { broker_errors_tick(&g_client, now); }
inline void broker_errors_end() { broker_errors_end(&g_client); }
inline void broker_errors_forget() { broker_errors_forget(&g_client); }
// A one-entry list of host:port.
inline url_list_t url_list_of(const char *host, int port) {
    url_list_t l = {};
    l.count = 1;
    snprintf(l.entry[0].host, sizeof l.entry[0].host, "%s", host);
    l.entry[0].port = port;
    snprintf(l.entry[0].given, sizeof l.entry[0].given, "tcp://%s:%d", host, port);
    return l;
}
// Points the default client's attempts at host:port alone, under the link lock held by the
// caller, and the entry they go to.
inline void set_target_locked(const char *host, int port) {
    g_client.link.targets = url_list_of(host, port);
    // The new list has only entry 0, so an index left from a longer list would select an entry
    // that was not filled in.
    g_client.link.current = 0;
}
// Returns a reference into the live list, so copy what is needed before the link lock is released.
inline const url_entry_t &target_locked() { return g_client.link.targets.entry[g_client.link.current]; }
inline void reset_for_connect(const char *host, int port) {
    reset_for_connect(&g_client, url_list_of(host, port));
}
inline int wait_for_connect(uint64_t gen, uint64_t timeout_ms) {
    return wait_for_connect(&g_client, gen, timeout_ms);
}
inline void trim_if_much_freed() { trim_if_much_freed(&g_client); }
inline kiv_msg_t *msg_make(const void *payload, size_t len) {
    return msg_make(&g_client, payload, len);
}
inline void reclaim_released_msgs() { reclaim_released_msgs(&g_client); }
inline uint32_t released_msgs_waiting() { return released_msgs_waiting(&g_client); }
// The key is built from text pointers and lengths, as sleepers_on does, so the strings behind it
// must live as long as the key is used.
inline msg_ring_t *registry_get_locked(const reg_key_t *key) {
    return registry_get_locked(&g_client, key);
}
inline msg_ring_t *registry_delete_locked(const reg_key_t *key) {
    return registry_delete_locked(&g_client, key);
}
inline msg_ring_t *get_or_create_ring(const char *queue, const char *method = nullptr) {
    return get_or_create_ring(&g_client, queue, method);
}
inline void drop_ring(const char *queue, const char *method = nullptr) {
    drop_ring(&g_client, queue, method);
}
inline void destroy_all_rings() { destroy_all_rings(&g_client); }
// Call it under the table's read lock, for example inside a RingTableReadLock scope. A ring that
// is returned may be used after that lock is gone and must be given back with ring_release; null
// means there is no such ring.
inline msg_ring_t *ring_acquire_locked(const reg_key_t *key) {
    return ring_acquire_locked(&g_client, key);
}
inline void ring_watch_locked(msg_ring_t *ring) { ring_watch_locked(&g_client, ring); }
inline void ring_unwatch_locked(msg_ring_t *ring) { ring_unwatch_locked(&g_client, ring); }
// After the last frame call file_end on the batch, then event_flush(), the order file_payloads
// keeps. file_end takes no client, so it needs no wrapper here.
inline void file_frame(file_batch_t *b, const kiv_frame_t *f) { file_frame(&g_client, b, f); }
inline void mark_store(const char *queue, size_t qlen) { mark_store(&g_client, queue, qlen); }
inline bool mark_take(const char *queue, size_t qlen) { return mark_take(&g_client, queue, qlen); }
inline kiv_msg_t *fetch_from_ring(const char *queue, const char *corr, int tmo_us, int *status) {
    return fetch_from_ring(&g_client, queue, corr, tmo_us, status);
}
inline msg_ring_t *fetch_ring_acquire(const char *queue, const char *corr, reg_key_t *key) {
    return fetch_ring_acquire(&g_client, queue, corr, key);
}
inline void event_note() { event_note(&g_client); }
inline void event_flush() { event_flush(&g_client); }
inline void event_signal() { event_signal(&g_client); }
inline int topic_is_listed(const char *topic) { return topic_is_listed(&g_client, topic); }
inline int topic_add(const char *topic) { return topic_add(&g_client, topic); }
inline int topic_remove(const char *topic) { return topic_remove(&g_client, topic); }
inline void resub_topics() { resub_topics(&g_client); }

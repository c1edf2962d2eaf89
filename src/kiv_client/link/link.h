// SPDX-License-Identifier: MIT
// The link: the socket to the broker, its target, states and times, the consumer thread that owns
// it and its wake descriptor, the receive path's own state, and why no link is up. The files of
// this folder own it: record.cpp (the states, the end of a broken link, the status calls),
// connection.cpp (the connect and disconnect calls), connect_attempt.cpp (one attempt and its
// handshake), consumer.cpp (the thread), transmit.cpp (every frame written but the writer's),
// receive.cpp (reading and dispatching frames) and tls.cpp (TLS settings and sessions, and the
// byte stream every read and write goes through). The other parts reach it through the
// functions below.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kiv_client.h"
#include "kivwire/protocol.h"
#include "link/tls.h"

typedef struct kiv_client kiv_client;

// ---- Link states (link_t::state) ---------------------------------------------------------------
enum {
    KIV_CL_DISCONNECTED = 0, // no link and none sought
    KIV_CL_CONNECTING = 1,   // kiv_connect reset the record; the first attempt has not begun
    KIV_CL_CONNECTED = 2,    // HELLO accepted; the link is up
    KIV_CL_RECONNECTING = 3, // an attempt has begun, or a lost link will be sought again
    KIV_CL_GAVE_UP = 4       // an outage outlasted max_reconnect_ms; attempts go on
};

constexpr size_t KIV_RX_INITIAL = 65536;

// The receive path's state: the consumer thread's alone (receive.cpp), or a test's standing in
// for it while no consumer runs. No lock, no atomics.
struct receive_state_t {
    tls_session_t *session;     // the session of the socket being read, null for plain TCP
    const char *read_failure;   // why the receive path last failed, for kiv_link_error
    char read_failure_text[96]; // its text when it names a system error
    uint64_t large_ms;          // when the receive buffer last held more than KIV_RX_INITIAL
    // The broker's error lines, bounded in rate.
    struct {
        bool open;         // a window is running
        uint64_t start_ms; // when it opened
        uint32_t printed;  // lines it printed
        uint64_t left_out; // lines it left out
    } err_window;
};

// ---- The target: a URL list ----------------------------------------------------------------------
// kiv_connect takes one URL or a list of them, separated by commas; the consumer tries the
// entries in turn (link/consumer.cpp).
constexpr int KIV_URL_MAX_ENTRIES = 16;
// An entry's text as given, kept for kiv_link_url; longer text (a path, say, which is not used)
// is kept cut to this size less one.
constexpr size_t KIV_URL_TEXT_CAP = 320;

struct url_entry_t {
    char host[256]; // NUL-terminated
    int port;       // 1..65535
    int tls;        // 1 for a tls:// entry
    char given[KIV_URL_TEXT_CAP];
};

struct url_list_t {
    int count; // 1..KIV_URL_MAX_ENTRIES once parsed
    url_entry_t entry[KIV_URL_MAX_ENTRIES];
};

// Fields marked [lock] are read and written only under `lock`. Atomic fields are the flags and
// time stamps that are read without a lock; they use sequentially consistent operations (they
// change rarely, and no reader pairs them into one transition) unless a comment says otherwise.
struct link_t {
    int fd;         // [lock] the link's socket, -1 when there is no link
    tls_session_t *session; // [lock] its TLS session, null for plain TCP
    // [lock] The entries kiv_connect accepted; count 0 until then.
    url_list_t targets;
    // [lock] The index in `targets` of the entry the link was made to, or that the next attempt
    // goes to.
    int current;
    // [lock] The round of attempts under way: how many of its entries are left to try, the next
    // of them being `current`. 0 between rounds; a new round waits for the backoff, counted from
    // the start of the previous round (last_attempt_ms).
    int round_left;
    // [lock] 1 while `current` is the entry of a link made since the last reset or round: the
    // next attempt goes to the entry after it.
    int current_linked;
    std::atomic<int32_t> state;          // KIV_CL_*; changes with `fd`/`connected` under lock
    std::atomic<int32_t> connected;      // 1 while a link exists (written under lock)
    // 1 once the consumer thread has written the subscriptions again on the link that is up
    // (written under lock, with `connected` 0 whenever it is): a connect call reports the link
    // only then, so that what its caller publishes next follows them on the wire.
    std::atomic<int32_t> ready;
    std::atomic<int32_t> host_connected; // the broker's word on its remote host
    std::atomic<int32_t> no_reconnect;   // 1 after kiv_disconnect (written under lock)
    std::atomic<uint64_t> outage_start_ms;  // loss of the last link; 0 while no outage is timed
    std::atomic<uint64_t> max_reconnect_ms; // how long an outage may last before the give-up
    std::atomic<uint64_t> last_attempt_ms;  // start of the latest round, or the last reset
    std::atomic<int32_t> backoff_idx;       // step of the reconnect backoff, 0..4, per round
    std::atomic<uint64_t> last_ping_ms;     // latest PING sent, or the handshake
    std::atomic<uint64_t> last_pong_ms;     // latest PONG received, or the handshake
    pthread_t tid;                          // the consumer thread [control_lock]
    std::atomic<int32_t> consumer_running;  // 1 from a successful start until a stop joined it
    std::atomic<int32_t> stop_requested;    // 1 asks the consumer thread to end (see request_stop)
    // Wakes the consumer thread's sleep on its link: made with the thread, written by
    // request_stop, closed once the thread is joined; -1 without a thread. [control_lock]
    int consumer_wake_fd;
    std::atomic<int32_t> has_target; // 1 once kiv_connect accepted a URL (written under lock)
    // The link lock: guards the [lock] fields and is held for the whole of every write to the
    // link's socket, so frames never interleave. Taken with no other lock of the client held but
    // control_lock or the subscriptions' order lock (topics.h); no other lock is taken under it
    // but the TLS I/O lock (tls.h), for the calls into the link's session.
    // The lines a thread produces while it holds it are held back until it lets go (LogDefer).
    pthread_mutex_t lock;
    // Broadcast under `lock` whenever `connected`, `ready`, `no_reconnect` or `stop_requested`
    // changes, at every reset and when a connect call joins the attempts under way, so that the
    // connect wait and the consumer's sleeps wake on the change instead of polling. Waited on with
    // `lock` (CLOCK_MONOTONIC).
    pthread_cond_t cond;
    // Bumped by every reset for a new target and by kiv_disconnect. A connect attempt copies it
    // with the target and publishes its socket only if it is unchanged, so an attempt for an
    // older target can never become the link; a connect wait ends once it moves on, so a link
    // made for a later target never ends an earlier call's wait as a success. [lock]
    uint64_t target_gen;
    // A link socket that another thread shut down (a failed send, a reset). Only the consumer
    // thread closes link sockets, so it never polls or reads a descriptor number that the
    // process may already have reused; it closes this one at the head of its next pass, when it
    // no longer holds the number. -1 when there is none. [lock]
    int retired_fd;
    tls_session_t *retired_session; // [lock] its TLS session, freed when it is closed
    // Why no link is up, for kiv_link_error: the last failed attempt's cause or the last loss's
    // reason; empty while a link is up. [lock]
    char error[192];
    // Outermost lock of the client: serialises connect's reset and thread start, disconnect, the
    // consumer's start and stop, and the client's free, so at most one consumer thread ever
    // exists and every started thread is joined. Taken before any other; not held during a
    // connect's wait.
    pthread_mutex_t control_lock;
    receive_state_t rx;
    // The TLS settings and the lock of every call into a session (link/tls.h).
    tls_t tls;
};

// ---- Quick looks for the other parts (no lock) --------------------------------------------------
inline bool link_is_up(const link_t &l) { return l.connected.load() != 0; }
inline bool link_stopping(const link_t &l) { return l.stop_requested.load() != 0; }
inline bool link_barred(const link_t &l) { return l.no_reconnect.load() != 0; }
inline bool link_consumer_runs(const link_t &l) { return l.consumer_running.load() != 0; }

// ---- The record (record.cpp) --------------------------------------------------------------------
// Makes the link's locks and condition variable and sets every field to its default; and lets
// them go, for the client's memory to be given back.
void link_init(link_t *l);
void link_destroy(link_t *l);
// Puts the link's fields (not its locks, condition variable or consumer thread) to the values
// link_init gives them. Under the link lock once other threads may look; descriptors it forgets
// must have been closed.
void link_defaults_locked(link_t *l);
// Closes every descriptor of the link without shutting it down, and forgets them: a forked
// child's copies, which the parent still uses.
void link_close_inherited(link_t *l);
// Sleeps ms on the link's condition, returning early once stop_requested is set: at once when it
// is set through request_stop, within a quarter second when it is stored directly. Expects the
// link lock not held.
void sleep_ms(kiv_client *c, uint64_t ms);
// The same with the link lock held by the caller (released while it sleeps, held again on
// return). Also returns early on any broadcast of the condition; the caller re-checks its own.
void sleep_ms_locked(kiv_client *c, uint64_t ms);
// Sets stop_requested and wakes every sleeper on the link's condition and the consumer's sleep on
// its link. Takes the link lock; under control_lock (which keeps the wake descriptor).
void request_stop(kiv_client *c);
// Records the text kiv_link_error returns (printf-style, cut to fit), under the link lock held
// by the caller. Prints nothing.
void set_link_error_locked(kiv_client *c, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Ends a broken link with a short reason: prints "Link lost: <reason>" once per link (after the
// lock is let go), starts timing the outage and steps the state. Takes the link lock.
// cause, when given, is the text kiv_link_error reports for this loss; by default it is
// "link lost: <reason>". While a stop is under way the link ends silently instead, as the stop
// ends it (a write cut short by the stop comes here).
void mark_link_lost(kiv_client *c, const char *reason, const char *cause = nullptr);
// The same, for a caller that already holds the link lock: its line is held back until the
// caller's LogDefer ends, which it must have made before it took the lock.
void mark_link_lost_locked(kiv_client *c, const char *reason, const char *cause = nullptr);
// Ends the link as a stop does, under the link lock held by the caller: no line, `connected` 0,
// a "connected" state left as "disconnected". The socket is retired (or closed by the consumer
// thread itself at its end).
void end_link_for_stop_locked(kiv_client *c);
// Takes the link socket out of the record under the link lock held by the caller: a thread other
// than the consumer shuts it down and hands it to the consumer to close (retired_fd); fd = -1.
void retire_link_fd_locked(kiv_client *c);
// Closes a retired link socket, if any, under the link lock held by the caller. Called only
// where no thread can still hold its number: by the consumer thread at the head of a pass and at
// its end, or while no consumer thread runs.
void close_retired_fd_locked(kiv_client *c);
// Points the attempts at entry i of `targets`, or at the entry after the current one (the first
// after the last), under the link lock held by the caller.
void aim_at_entry_locked(kiv_client *c, int i);
void aim_at_next_entry_locked(kiv_client *c);
// Marks the link that is up as ready (its subscriptions written again) and wakes the connect
// waits. Consumer thread, after the re-send.
void link_announce_ready(kiv_client *c);

// ---- Writing to the link (transmit.cpp) ---------------------------------------------------------
// For a part that writes to the link itself (the writer): the link's socket with the link lock
// taken (its session in *session), or -1 with the lock not taken when no link is up. Let go
// with link_unlock.
int link_lock_for_write(kiv_client *c, tls_session_t **session);
void link_unlock(kiv_client *c);
// Polls fd for events until deadline (now_ms), in slices of 50 ms so that a stop of c ends the
// wait promptly. The poll's result: > 0 ready (*revents set), 0 time-out or stop (*stopped tells
// which), < 0 a failure (EINTR too unless retry_eintr: the connect wait and a full send buffer
// count a signal as a failure, the handshake's answer wait polls again).
int poll_until(kiv_client *c, int fd, short events, uint64_t deadline, short *revents,
               bool *stopped, bool retry_eintr);
// Writes all len bytes to fd (through its TLS session, when it has one), waiting up to 1000 ms
// at a time for a full send buffer; gives up at once when stop_requested is set (the link is
// about to close). 0 or -1. The caller holds the link lock or owns fd privately.
int send_all_locked(kiv_client *c, tls_session_t *session, int fd, const void *buf, size_t len);
// Encodes f into a buffer of exactly its size and writes it whole. 0 or -1 (not encodable, no
// memory, failed write).
int send_frame_locked(kiv_client *c, tls_session_t *session, int fd, const kiv_frame_t *f);
// Closes a link socket and lets its session go (with the close alert when notify is set).
void close_link_socket(kiv_client *c, int fd, tls_session_t *session, bool notify);
// Writes f to the current link under the link lock: 0 when written; -1 when there is no link
// (nothing else happens) or the write failed (the link has been ended with "send failed").
int send_frame_nolock(kiv_client *c, const kiv_frame_t *f);

// ---- Connect attempt (connect_attempt.cpp) -----------------------------------------------------
// One attempt to connect to the record's target and complete the HELLO handshake. 0 with the
// link published in the record; -1 otherwise, with the attempt's socket closed. Consumer only.
// The handshake reads into rx, the consumer's receive buffer (at least KIV_RX_INITIAL bytes), and
// leaves in it whatever the broker sent behind its SUBACK, *rxlen bytes (0 on failure), for the
// receive path to dispatch. Gives up early, silently, once stop_requested is set.
int do_connect_attempt(kiv_client *c, uint8_t *rx, size_t *rxlen);
void tcp_set_options(int fd);
// 1 when the first "<key>": in payload is directly followed by the letter t, else 0.
int json_bool(const void *payload, size_t len, const char *key);

// ---- Consumer thread (consumer.cpp) ------------------------------------------------------------
// The consumer thread's stack: explicit, so that the host's stack limit (from which the default
// is derived) cannot make it too small. The thread keeps every large buffer on the heap; the
// deepest call it makes is the resolver's.
constexpr size_t CONSUMER_STACK_BYTES = 512 * 1024;
// The thread's body; arg is its client.
void *consumer_main(void *arg);
// Both expect control_lock held (connection.cpp serialises start, stop, connect, disconnect).
int start_consumer_if_needed(kiv_client *c);
int stop_consumer_if_running(kiv_client *c);

// ---- Receive path (receive.cpp) ----------------------------------------------------------------
// Sets the receive path's state to its defaults.
void receive_state_init(receive_state_t *rx);
// Drains fd into the receive buffer, dispatching every complete frame in arrival order, for at
// most RX_DRAIN_BYTES or RX_DRAIN_MS (so that a flood leaves room for the keep-alive and the
// stop check) and no further once stop_requested is set. 0 when the socket has no more data for
// now or the drain's bound was reached; -1 when the link must be dropped (rx.read_failure then
// says why). May replace *rx by a larger buffer (updating *cap); rx_trim gives it back.
int read_frames(kiv_client *c, int fd, uint8_t **rx, size_t *cap, size_t *rxlen);
constexpr size_t RX_DRAIN_BYTES = 4u << 20;
constexpr uint64_t RX_DRAIN_MS = 10;
// Cuts and dispatches the complete frames already held (the bytes behind a SUBACK). 0 or -1 as
// read_frames.
int dispatch_held(kiv_client *c, uint8_t *rx, size_t *rxlen);
// Gives an enlarged receive buffer back: shrinks it to KIV_RX_INITIAL once what it holds fits
// and it has held no more than that for RX_SHRINK_AFTER_MS (at once when force is set, as on a
// new link), so a stream of large frames keeps it while a single one does not.
void rx_trim(kiv_client *c, uint8_t **rx, size_t *cap, size_t rxlen, bool force = false);
constexpr uint64_t RX_SHRINK_AFTER_MS = 1000;
// Acts on one received frame on its own (a reply or publication is filed at once).
void dispatch_frame(kiv_client *c, const kiv_frame_t *f);
// The rate bound of the broker's error lines, consumer thread only. tick ends the window once
// its second is over, printing the summary of the lines it left out; the link pass calls it with
// the time of each pass, so the summary comes also when the errors stop. end does so at once,
// for a link that ended or a stop. forget drops the window without a line (tests).
void broker_errors_tick(kiv_client *c, uint64_t now);
void broker_errors_end(kiv_client *c);
void broker_errors_forget(kiv_client *c);
constexpr uint64_t BROKER_ERR_WINDOW_MS = 1000;

// ---- Connect and disconnect (connection.cpp) ----------------------------------------------------
// Parses "scheme://host:port..." into host (NUL-terminated, at most host_cap - 1 chars) and port.
// A bracketed IPv6 literal, "scheme://[addr%scope]:port", gives the text between the brackets.
int parse_url(const char *url, char *host, size_t host_cap, int *port);
// Why parse_url_list refused a text.
enum class UrlRefusal { None, Unparsable, NoTls };
// Parses a URL or a list of up to KIV_URL_MAX_ENTRIES of them separated by commas. Text without
// a comma is one URL, read as parse_url reads it; in a list no entry may be empty or hold white
// space. A tls:// entry is refused (NoTls) in a library built without TLS. 0 or -1.
int parse_url_list(const char *url, url_list_t *out, UrlRefusal *why);
// 1 when the two lists hold the same entries (TLS or not, host, port) in the same order.
int same_targets(const url_list_t &a, const url_list_t &b);
// Resets the record for a new target: no link, the first attempt (at the first entry) a second
// from now, a new target_gen. Takes the link lock.
void reset_for_connect(kiv_client *c, const url_list_t &targets);
// Sleeps on the link's condition until the link is up and ready (0), kiv_disconnect bars
// reconnection (-1), target_gen is no longer gen (-1) or timeout_ms have passed (then 0 if that
// link is ready, else -1). gen is the generation read under the link lock when the call set or
// joined its target. Expects the link lock not held.
int wait_for_connect(kiv_client *c, uint64_t gen, uint64_t timeout_ms);
// What kiv_disconnect does, and kiv_client_free before it lets the client go: under
// control_lock held by the caller.
void disconnect_locked(kiv_client *c);

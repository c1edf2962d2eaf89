/* SPDX-License-Identifier: MIT */
/*
 * kiv_client: a client library that links a Julia program (or any C caller) to a kivbroker
 * message broker over TCP.
 *
 * Conventions
 * - Clients. A client is one link to one broker with everything that goes with it: its consumer
 *   thread, target, subscriptions, rings, not-routable marks, readiness descriptor, counters,
 *   link error and status. A process may hold any number of clients (kiv_client_new); they never
 *   see each other, and calls on different clients never wait for each other. Every call below
 *   but kiv_bytes_free, kiv_version, kiv_set_log_handler, kiv_get_stats and kiv_last_error has a
 *   handle form named kiv_client_<call> taking the client first, with the same arguments,
 *   statuses, lines, blocking and threading rules; the call without the handle is exactly its
 *   handle form on the default client (kiv_default_client), which exists from the first use of
 *   the library and is never freed.
 *   A null handle makes a call that returns a status return KIV_INVALID_ARGUMENT with one line,
 *   and every other call return its empty answer, doing nothing else: 0 from the two flag
 *   queries, from kiv_client_link_error, kiv_client_link_url (with "" in a buffer given room)
 *   and kiv_client_take_ready, "unknown" from
 *   kiv_client_status_str, -1 from kiv_client_event_fd, the runtime's nothing from the two Julia
 *   fetches (null without a runtime), and nothing from kiv_client_disconnect.
 * - Every call may be made from any thread at any time, but kiv_client_free, which must not run
 *   at the same time as another call on the same client, fetches already under way excepted.
 * - A background consumer thread owns the link: it connects, handshakes, keeps the link alive,
 *   reconnects with a stepped backoff (1, 2, 3, 5, then every 10 s) and re-sends every
 *   subscription after each reconnect. Received replies and publications are filed into rings
 *   of 1024 messages per queue (or per queue and method); when a ring is full the oldest message
 *   is dropped. The thread is named "kiv-" followed by the low 44 bits of its client's handle
 *   in 11 hexadecimal digits (its name in /proc/self/task/TID/comm), so that a host can tell
 *   which client a thread serves.
 * - Blocking: kiv_connect waits up to 60 s for the link (kiv_connect_timeout as long as it is
 *   told), asleep until the link comes up or kiv_disconnect ends the wait; kiv_disconnect and
 *   kiv_stop_consumer wait for the consumer thread to end, within 250 ms in every case but one:
 *   a name lookup of the resolver in progress, which runs to its end (its time limit is the
 *   system's); kiv_send_message, kiv_subscribe and kiv_unsubscribe may wait up to 1 s at a time
 *   for a full socket buffer (so may the calls that write the send buffer first); the fetch
 *   calls and kiv_flush wait up to their timeout. Nothing else blocks.
 * - Ownership: texts passed in are only read during the call. kiv_status_str returns a static
 *   text. The fetch calls return a new value of the host's Julia runtime, which the library no
 *   longer references; the message it came from has been released.
 * - Failures are returned as kiv_status_t and described by one line on standard error, which
 *   always begins "ERROR: ". Nothing else is ever printed.
 * - kiv_fetch_string and kiv_fetch_vector need the Julia runtime in the calling process; without
 *   it they return a null pointer (and KIV_LIB_ERROR through the status pointer) and consume
 *   nothing. kiv_fetch_bytes needs no runtime.
 * - fork: a forked child starts with a fresh client: its first call sees no link, no rings, no
 *   subscriptions; it must connect on its own; the parent is unaffected. In the child the
 *   inherited link socket and readiness descriptor are closed, never shut down, read or written;
 *   kiv_event_fd makes the child a descriptor of its own, and kiv_get_stats counts from zero.
 *   Messages the parent held stay with the parent. A fork at any moment, from any thread, while
 *   other threads are inside the library, is fine; so is a fork before the first call.
 */
#ifndef KIV_CLIENT_H
#define KIV_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "kiv_client/julia/julia_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version. The build takes its own version (project, soname, pkg-config) from
 * these three lines, so they are the one place to change it. */
#define KIV_VERSION_MAJOR 0
#define KIV_VERSION_MINOR 3
#define KIV_VERSION_PATCH 0

#if defined(KIV_CLIENT_BUILDING)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif

/* Result of the calls, a 32-bit int. */
typedef enum kiv_status_t {
    KIV_OK = 0,               /* the call succeeded */
    KIV_LIB_ERROR = 1,        /* local failure: no link (in time), frame not written, no ring
                                 registered, the consumer thread or a ring could not be made */
    KIV_SERVER_ERROR = 2,     /* reserved for errors reported by the broker; never returned */
    KIV_NO_DATA = 3,          /* nothing arrived before the fetch timeout */
    KIV_INVALID_ARGUMENT = 4, /* an argument was rejected, or the subscription table is full */
    KIV_NOT_ROUTABLE = 5      /* the broker could not route a request to this queue */
} kiv_status_t;

/* --- Connection ------------------------------------------------------------------------- */

/* Connects to the broker at url ("tcp://host:port"; any scheme, or none, is accepted; text after
 * the port digits is ignored). Starts the consumer thread and waits up to 60 s for the link
 * (kiv_connect_timeout with 60000). The first attempt at a new target begins 1 s after the call,
 * so a link takes at least that long.
 * url may also be a list of up to 16 brokers separated by commas ("tcp://a:7800,tcp://b:7800"),
 * each entry a URL as above with no white space and nothing empty. The thread tries the entries
 * in turn, in rounds: one attempt at each, with no wait between them, then the reconnect backoff
 * (1, 2, 3, 5, then every 10 s, counted from the start of the round) before the next round. The
 * first round begins with the first entry; after a loss, the next begins with the entry after
 * the one that was linked. The wait ends when any entry links; kiv_link_url says which, and
 * kiv_link_error gives the cause of the last failed attempt. A list that does not parse, or of
 * 17 entries or more, is refused whole with the URL line. A tls:// entry speaks TLS (see
 * kiv_set_tls); a library built without TLS refuses it with "ERROR: Cannot use URL '<url>':
 * this library was built without TLS".
 * A call for the target that the thread is already trying to reach (same entries, each the same
 * host and port, in the same order, with no
 * kiv_disconnect or kiv_stop_consumer since) does not start over: the wait for the first attempt
 * is not restarted, the next attempt comes at most 1 s after the last one began, and the call
 * waits for that link alongside any other call for it. A call for another target, or the first
 * call after kiv_disconnect or kiv_stop_consumer, starts over, ending the waits of earlier calls.
 * KIV_OK when linked, once the consumer thread has written every subscription again on the new
 * link, so that what the caller publishes next follows them (at once if such a link to the same
 * target is up); KIV_INVALID_ARGUMENT for a URL that does not parse; KIV_LIB_ERROR when no link
 * came in time (the thread keeps trying in the background) or the thread could not start, or the
 * wait was ended by kiv_disconnect or by a connect to another target (a link that comes up after
 * that is not this call's). */
KIV_API kiv_status_t kiv_connect(const char *url);

/* Stops the consumer thread, closes the link, frees every ring with the messages it holds and
 * bars reconnection until the next kiv_connect. Subscriptions stay listed and are sent again
 * after the next connect, but their rings must be made again with kiv_subscribe. */
KIV_API void kiv_disconnect(void);

/* Starts the consumer thread if it is not running; it works with the target of the last
 * kiv_connect. KIV_OK, or KIV_LIB_ERROR when the thread cannot be created. */
KIV_API kiv_status_t kiv_start_consumer(void);

/* Stops the consumer thread if it runs and closes the link without reporting it lost; the status
 * phrase then reads "disconnected", and kiv_start_consumer reconnects to the same target.
 * Returns within 250 ms but during a name lookup of the resolver. KIV_OK. */
KIV_API kiv_status_t kiv_stop_consumer(void);

/* --- Status ----------------------------------------------------------------------------- */

/* 1 while a link to the broker is up, else 0. One memory read. It reads 1 as soon as the broker
 * has accepted the handshake, which may be before the consumer thread has sent the subscriptions
 * again: it does not promise that what the caller publishes next follows them on the wire (a
 * publication to a subscribed queue may then come back not routable). kiv_connect and
 * kiv_connect_timeout do: they return KIV_OK only once the subscriptions were written, and so
 * does kiv_event_fd's link-up readiness. */
KIV_API int kiv_is_connected(void);

/* 1 while the broker reports that the remote host it serves is connected, else 0. */
KIV_API int kiv_is_host_connected(void);

/* The link as a static phrase: "idle", "disconnected", "connecting", "connected (host up)",
 * "connected (host down)", "reconnecting", "reconnect timed out" or "unknown". */
KIV_API const char *kiv_status_str(void);

/* How long an outage of an established link may last before it is reported given up (attempts
 * go on). Default 7200 s; 0 gives up at once. KIV_INVALID_ARGUMENT for a negative value. */
KIV_API kiv_status_t kiv_set_max_reconnect_duration(int seconds);

/* --- Messaging -------------------------------------------------------------------------- */

/* Publishes a request on topic. reply_to may be null (no reply queue); content_type may be null
 * ("application/json"). Texts are limited to 255 bytes, payloads to 2^28 bytes (and must not be
 * empty). KIV_OK once the whole frame is in the socket; KIV_INVALID_ARGUMENT for a bad argument;
 * KIV_LIB_ERROR without a link or when the write failed (the link is then re-established).
 * Calls of several threads at once are combined: while one thread writes, the frames of the
 * others queue and go out together in its next write, and each call returns once its own frame
 * is in the socket (or with the failure of the write that carried it). A call whose frame
 * another thread writes keeps its CPU busy watching for the result for up to 200 us, then
 * sleeps. While calls keep coming, the writes are corked, at most 16 in a row, so that several
 * leave the socket as one segment: a frame may then leave a few writes after its call returned,
 * and the writer pushes all before it stops writing. A lone caller writes its frame itself, at
 * once, uncorked. With a send buffer (kiv_set_send_buffer) KIV_OK means the frame was taken into
 * it, and the call returns without a write. */
KIV_API kiv_status_t kiv_send_message(const char *topic, const char *reply_to,
                                      const void *payload, size_t payload_len,
                                      const char *content_type);

/* One message of a batch for kiv_send_messages: the arguments of kiv_send_message. */
typedef struct kiv_message_t {
    const char *topic;
    const char *reply_to;     /* may be null: no reply queue */
    const void *payload;
    size_t payload_len;
    const char *content_type; /* may be null: "application/json" */
} kiv_message_t;

/* Publishes the n messages of msgs, in their order, as few writes to the socket as it takes
 * (their frames are never interleaved with another thread's; payloads are not copied). Every
 * message is checked first as kiv_send_message checks its arguments: if one fails, nothing is
 * sent and the call returns KIV_INVALID_ARGUMENT with one line, "Message <index>: <the reason
 * kiv_send_message gives>". KIV_OK once every frame is wholly in the socket; KIV_LIB_ERROR
 * without a link (with kiv_send_message's line, nothing sent) or when the write failed (the link
 * is then re-established). *sent, when sent is not null, is the number of leading frames written
 * whole (n on KIV_OK, 0 when nothing was sent). n 0: KIV_OK, nothing written; msgs null with n > 0:
 * KIV_INVALID_ARGUMENT with one line. Blocks as kiv_send_message does. Any thread; the messages
 * are only read during the call. */
KIV_API kiv_status_t kiv_send_messages(const kiv_message_t *msgs, size_t n, size_t *sent);

/* Subscribes to a queue (1 to 255 bytes): lists it, makes its ring and tells the broker now if
 * linked, and again after every reconnect. At most 256 queues. KIV_OK; KIV_INVALID_ARGUMENT for
 * an empty name, a name longer than 255 bytes or a full table, each with its line; or
 * KIV_LIB_ERROR when the subscription could not be written (it is sent again on the new link). */
KIV_API kiv_status_t kiv_subscribe(const char *queue_name);

/* Ends a subscription: removes the name, drops its ring with any unread messages and tells the
 * broker if linked. KIV_OK, or KIV_INVALID_ARGUMENT for an empty name. */
KIV_API kiv_status_t kiv_unsubscribe(const char *queue_name);

/* Makes the ring that receives replies on queue_name whose correlation id is method_name.
 * Each name is 1 to 65535 bytes, the longest text a frame carries; a line that quotes a name
 * quotes at most its first 255 bytes. Registering again keeps the ring and its messages. KIV_OK;
 * KIV_INVALID_ARGUMENT for an empty or a longer name, with a line; or KIV_LIB_ERROR when the
 * ring could not be made. */
KIV_API kiv_status_t kiv_register_method_ring(const char *queue_name, const char *method_name);

/* Drops that ring with any unread messages. KIV_OK (also if there was none), or
 * KIV_INVALID_ARGUMENT, printing nothing, for an empty name or one longer than 65535 bytes (no
 * such ring can exist). */
KIV_API kiv_status_t kiv_unregister_method_ring(const char *queue_name, const char *method_name);

/* Waits up to tmo_us microseconds (0 or less: one look, never blocks) for the next message of
 * queue_name, or of its method ring correlation_id when that is given and not empty. A
 * correlation id equal to the queue name reads the method ring of that name when one is
 * registered, and the queue's own ring otherwise. The wait sleeps until a message is filed into
 * the ring, a not-routable report for the queue comes, the ring is removed (unsubscribe,
 * unregister, disconnect) or the time is up; it costs no CPU while it sleeps.
 * Returns a new Julia String, or the runtime's nothing. When status is not null it receives
 * KIV_OK, KIV_NO_DATA (timeout), KIV_NOT_ROUTABLE (the broker could not route a request to the
 * queue; reported once), KIV_LIB_ERROR (no such ring, printing "No ring registered for" with its
 * name, or no Julia runtime in the process, printing so and returning null) or
 * KIV_INVALID_ARGUMENT (empty queue).
 * Threads: call it from a thread the Julia runtime runs, since the String is allocated through
 * the runtime; fetches on one ring from several threads each get a different message.
 * Ownership: the String belongs to the runtime's collector; the library keeps nothing of it. */
KIV_API kiv_jl_value_t *kiv_fetch_string(const char *queue_name, const char *correlation_id,
                                         int tmo_us, int *status);

/* As kiv_fetch_string (the wait, the threads, the ownership and the lines it prints), but
 * returns a new Julia Vector{UInt8}, or nothing for every case without data, an empty message
 * included, and null when the process has no Julia runtime. It reports no status: a host that
 * needs one uses kiv_fetch_bytes. */
KIV_API kiv_jl_array_t *kiv_fetch_vector(const char *queue_name, const char *correlation_id,
                                         int tmo_us);

/* --- Without a Julia runtime ------------------------------------------------------------ */

/* The next message of queue_name (or of its method ring correlation_id, chosen as for
 * kiv_fetch_string) as bytes; needs no Julia runtime, so any C or foreign-call host can receive.
 * Waits as the other fetches do: up to timeout_us microseconds (0 or less: one look, never
 * blocks), asleep until a message arrives, a not-routable report for the queue comes, the ring is
 * removed, or the time is up. Any thread; fetches on one ring each get a different message.
 * Ownership: on KIV_OK *data points at the *len stored bytes themselves (no copy), a block the
 * caller now owns and gives back with kiv_bytes_free, from any thread; an empty message is a
 * valid non-null block of length 0. On every other status *data is null and *len is 0.
 * Statuses: KIV_OK; KIV_NO_DATA (timeout); KIV_NOT_ROUTABLE (the broker could not route a request
 * to the queue; reported once); KIV_LIB_ERROR (no such ring, or it was removed during the wait;
 * prints "No ring registered for" with the ring's name); KIV_INVALID_ARGUMENT (empty queue name,
 * or data or len null; nothing printed, nothing taken). */
KIV_API kiv_status_t kiv_fetch_bytes(const char *queue_name, const char *correlation_id,
                                     int timeout_us, void **data, size_t *len);

/* Gives back a block that kiv_fetch_bytes returned (the data pointer itself, not an offset into
 * it); null is ignored. Any thread; never blocks. A block is given back once. */
KIV_API void kiv_bytes_free(void *data);

/* How long, in microseconds, a fetch that finds nothing first watches its ring without a system
 * call (a pause loop) before it sleeps: a reply that comes within that time is returned without
 * the cost of a thread wake-up, for the CPU of the spin. 0, the default, sleeps at once. Results,
 * statuses, order and lines are those of the sleeping fetch; a fetch whose timeout is shorter
 * returns at its deadline. KIV_OK, or KIV_INVALID_ARGUMENT for a value below 0 or above
 * 1000000, with one line. Any thread; never blocks; applies to fetches that begin afterwards,
 * and the spin's CPU is the fetching thread's. */
KIV_API kiv_status_t kiv_set_fetch_spin(int microseconds);

/* --- Where the lines go ------------------------------------------------------------------ */

/* A host's function for the library's lines: line is one whole "ERROR: ..." line, len bytes with
 * its newline and no NUL after it, valid only during the call. */
typedef void (*kiv_log_fn)(const char *line, size_t len, void *user);

/* Sends every line the library prints to fn, with user, instead of standard error; null fn sends
 * them to standard error again. The lines themselves are unchanged. fn runs on whichever thread
 * produced the line (a caller's, or a client's consumer thread), and never two calls at once: a
 * line produced meanwhile waits for the call before it. fn is called with no lock of the library
 * held (a line produced under one is handed to fn once it is let go), so it may call back into
 * the library: any call, with two exceptions. It must not call kiv_client_free,
 * kiv_client_disconnect, kiv_client_stop_consumer, nor kiv_client_connect or
 * kiv_client_connect_timeout with a timeout, on any client: they wait for a consumer thread,
 * which may itself be waiting to hand fn a line. It may call kiv_set_log_handler, which then
 * takes effect at once. A line produced during fn goes to standard error. Once this returns, the
 * previous function is not called again, so its user may be freed. user stays the caller's: the
 * library only passes it to fn. Any thread; waits only for a call of the previous function in
 * progress. */
KIV_API void kiv_set_log_handler(kiv_log_fn fn, void *user);

/* --- Waiting from an event loop ---------------------------------------------------------- */

/* A descriptor for a host's event loop (poll, epoll, a Python selector, Julia's FileWatching): it
 * becomes readable when the consumer thread has filed a message or stored a not-routable mark,
 * when a ring is removed, and when the link comes up or goes down. It is an eventfd, made on the
 * first call, non-blocking and close-on-exec; every call returns the same descriptor, which the
 * library owns: never close it. -1 when it cannot be made (no descriptor left).
 *
 * Readiness says only that something may have changed; it is coalesced (at most one wake-up per
 * read of the broker's socket, none when that read filed nothing), so one wake-up may stand for
 * many messages. The pattern that loses no wake-up:
 *   1. read 8 bytes from the descriptor, to clear it (EAGAIN: it was clear);
 *   2. fetch with timeout 0 from every ring of interest until each gives KIV_NO_DATA (and look at
 *      kiv_is_connected if the link matters);
 *   3. wait until the descriptor is readable, then go back to 1.
 * Clearing first matters: whatever is filed after step 1 makes the descriptor readable again, so
 * step 3 returns at once for it; clearing after the fetches could erase the wake-up of a message
 * filed meanwhile. Any thread; never blocks. */
KIV_API int kiv_event_fd(void);

/* As kiv_connect, but waits at most timeout_ms milliseconds for the link; kiv_connect(url) is
 * kiv_connect_timeout(url, 60000). The first attempt at a new target begins 1 s after the call,
 * so a first call with a timeout below about 1000 ms returns KIV_LIB_ERROR; calling again for
 * the same target keeps that first attempt where it was (see kiv_connect), so a loop of short
 * calls links about 1 s after the first of them. The wait sleeps until the link comes up,
 * kiv_disconnect bars reconnection, a connect to another target replaces this one or the time is
 * over; it takes no lock the other calls need meanwhile.
 * timeout_ms 0 returns KIV_OK as soon as the URL is accepted and the consumer thread runs: the
 * link comes later (watch kiv_is_connected or kiv_event_fd). A negative timeout_ms is refused
 * with KIV_INVALID_ARGUMENT before anything else (the URL is not looked at and nothing is
 * printed). The other statuses and the URL line are those of kiv_connect; on KIV_LIB_ERROR after
 * the wait the thread keeps trying in the background, and kiv_link_error says why no link came.
 * Any thread. */
KIV_API kiv_status_t kiv_connect_timeout(const char *url, int timeout_ms);

/* --- Waiting on many rings from an event loop (kiv_event_fd's ready list) ------------------- */

/* Watches the ring that a fetch with the same queue_name and correlation_id reads. From this call
 * on, a message filed into that ring, a not-routable report for its queue and the ring's removal
 * each put token on the client's ready list (once: a token already listed is not listed again
 * until it is taken) and make the event descriptor readable. A ring that already holds messages
 * or whose queue already has a report is listed at once. Watching a watched ring replaces its
 * token, also one already listed. Tokens listed by one report come in no particular order among
 * themselves. The watch ends when the ring is removed (after its token is listed) or unwatched;
 * a forked child starts with no watches and an empty list.
 * KIV_OK; KIV_LIB_ERROR when there is no such ring (nothing printed); KIV_INVALID_ARGUMENT for
 * an empty queue name. Any thread; never waits (it takes the ring's and the list's short locks).
 * The list holds each watched ring at most once, so it is bounded by the number of watches (and
 * the removed rings whose tokens were not taken yet, each kept until its token is taken). */
KIV_API kiv_status_t kiv_watch_ring(const char *queue_name, const char *correlation_id,
                                    uint64_t token);

/* Ends the watch and takes the ring's token off the ready list. KIV_OK, also when the ring was not
 * watched; KIV_LIB_ERROR when there is no such ring (nothing printed); KIV_INVALID_ARGUMENT for an
 * empty queue name. Any thread; never waits. */
KIV_API kiv_status_t kiv_unwatch_ring(const char *queue_name, const char *correlation_id);

/* Moves up to max tokens off the ready list into tokens, in the order they were listed, and
 * returns how many (0 when the list is empty, tokens is null or max 0). A token listed after the
 * call makes the event descriptor readable again. Any thread; never waits; an empty list costs
 * one memory read. */
KIV_API size_t kiv_take_ready(uint64_t *tokens, size_t max);

/* The last line ("ERROR: ...") that the library's last call on this thread produced, whether it
 * went to standard error or to the log function, without its newline, copied into buf as
 * kiv_link_error copies (cut to fit, NUL-terminated when cap > 0), and its full length returned;
 * 0 and "" when that call produced none. Each exported call but this one starts the thread's
 * record anew. Lines of the consumer thread are never a caller's. (No handle form: the record is
 * the thread's.) Any thread; never waits. */
KIV_API size_t kiv_last_error(char *buf, size_t cap);

/* --- Write-behind publishing and batch fetch ----------------------------------------------- */

/* Turns the client's send buffer on or off. bytes 0 (the default): every publish writes its
 * frames before it returns, as described at kiv_send_message. bytes > 0 (at most 64 MiB): a
 * publish (kiv_send_message, kiv_send_messages) that finds the link up copies its frames into the
 * buffer and returns KIV_OK at once, its statuses and lines otherwise unchanged. The buffer is
 * written by the client's writer: when a frame would not fit (the publish that finds it full
 * waits while what it holds is written), linger_us microseconds after its first frame was put
 * in (0: as soon as the consumer thread can, which that publish wakes for it), on kiv_flush, and
 * before a subscribe, unsubscribe, disconnect, stop or free, so that the broker sees every frame
 * in the order of the calls: the frames of one call stay whole and in order, a thread's calls
 * keep their order, and the calls of several threads interleave whole. A call whose frames are
 * larger than the buffer is written directly, after what is buffered, as without a buffer.
 * Without a link a publish returns KIV_LIB_ERROR with its usual line and buffers nothing. Frames
 * still buffered when the link is lost, or when a connect to another target resets the link,
 * are dropped and counted in messages_unsent, with one line per loss, "ERROR: Link lost with N
 * buffered messages unsent", after the "Link lost" line, on the thread that saw the loss; a stop
 * or disconnect writes what is buffered first, and drops (and counts, without a line) only what
 * was copied in while it ran. A batch's *sent counts the frames taken into the buffer;
 * frames_sent and bytes_sent count frames when they are written. Publishing threads copy side by
 * side, each into a part of the buffer of its own, and share no word. The linger costs no CPU
 * while nothing is buffered.
 * Changing the size writes what is buffered first (with no link, it is dropped and counted);
 * publishes made meanwhile write directly. KIV_OK; KIV_INVALID_ARGUMENT, with a line, for bytes
 * over 64 MiB or a negative linger_us; KIV_LIB_ERROR, with a line, without memory for the buffer
 * (the buffer stays as it was). Any thread; blocks as a publish does while it writes. */
KIV_API kiv_status_t kiv_set_send_buffer(size_t bytes, int linger_us);

/* Waits up to timeout_ms (0 or less: one look) for every frame buffered so far to be written
 * whole to the socket; the consumer thread writes them at once. KIV_OK when written (or nothing
 * was buffered); KIV_NO_DATA when the time ran out first (the frames stay buffered); KIV_LIB_ERROR
 * when buffered messages were lost since the previous kiv_flush on this client (or since it was
 * made), or there is no link while frames are buffered. Prints nothing. Any thread; sleeps while
 * it waits. */
KIV_API kiv_status_t kiv_flush(int timeout_ms);

/* One message of a batch fetch: len bytes at data. */
typedef struct kiv_slice_t {
    const void *data;
    size_t len;
} kiv_slice_t;

/* Waits as kiv_fetch_bytes for the first message (timeout_us; 0 or less: one look), then takes
 * what else the ring holds without waiting, up to max messages in all, in ring order, in one
 * call. On KIV_OK, *count (>= 1) slices out[0..*count-1] point into one block that the caller now
 * owns, returned in *block and given back with kiv_bytes_free(*block); the payloads are copied
 * into it, so it holds at least the sum of their lengths. On every other status *count is 0 and
 * *block null, and the statuses and lines are kiv_fetch_bytes's (a not-routable report comes
 * before any message, once). Each message taken counts in messages_fetched; a slice of length 0
 * may point anywhere. KIV_INVALID_ARGUMENT (nothing printed, nothing taken) for an empty queue
 * name, null out, count or block, or max 0. Any thread; fetches on one ring from several threads
 * each get different messages. */
KIV_API kiv_status_t kiv_fetch_batch(const char *queue_name, const char *correlation_id,
                                     int timeout_us, kiv_slice_t *out, size_t max, size_t *count,
                                     void **block);

/* --- For operators ----------------------------------------------------------------------- */

/* Counters since the library was loaded (kiv_get_stats: of every client, summed) or since the
 * client was made (kiv_client_get_stats); nothing resets them, kiv_disconnect included, so
 * compare two readings. Fields are only ever added at the end. */
typedef struct kiv_stats_t {
    uint64_t frames_received;   /* frames received from the broker, handshakes included */
    uint64_t bytes_received;    /* bytes read from the broker's sockets */
    uint64_t frames_sent;       /* frames written whole to the broker, HELLO included */
    uint64_t bytes_sent;        /* bytes of those frames */
    uint64_t messages_filed;    /* replies and publications pushed into a ring */
    uint64_t messages_fetched;  /* messages handed to a caller by a fetch (status KIV_OK) */
    uint64_t messages_evicted;  /* messages pushed out of a full ring, never fetched */
    uint64_t messages_dropped;  /* replies and publications not filed: no ring for them, no
                                   memory, or they came before the handshake's answer;
                                   filed + dropped = replies and publications received */
    uint64_t marks_stored;      /* not-routable reports recorded for a later fetch */
    uint64_t links_established; /* handshakes accepted */
    uint64_t links_lost;        /* established links that broke ("Link lost"); a link ended by
                                   kiv_disconnect, kiv_stop_consumer or kiv_connect is not lost */
    uint64_t connect_attempts;  /* connect attempts begun */
    uint64_t connect_failures;  /* attempts that ended without a link */
    uint64_t pings_sent;        /* keep-alive PINGs written */
    uint64_t pongs_received;    /* PONGs received */
    uint64_t broker_errors_left_out; /* "Broker ERR" lines not printed: at most 10 are printed
                                        a second, and "N more broker errors left out" follows
                                        each second that left some out (once that second is
                                        over, or when the link ends or a stop comes first) */
    uint64_t messages_unsent;   /* messages the send buffer (kiv_set_send_buffer) took and
                                   dropped unwritten: its link was lost, a connect to another
                                   target reset it, or a stop or disconnect ended it (since 0.3) */
} kiv_stats_t;

/* Copies the process's counters into out: every client's summed, the default client's and
 * those of clients already freed included (kiv_client_get_stats gives one client's). Copies the
 * whole counters that fit in out_size bytes, up to the library's own kiv_stats_t
 * (min(out_size, sizeof) rounded down to a multiple of 8), so that a caller built against an
 * older, shorter struct keeps working. Every byte of out beyond them is left as the caller set
 * it. A caller built against a newer header, run with an older library, tells which fields were
 * filled by presetting the struct to all-ones bytes (every field UINT64_MAX, a value no counter
 * reaches): a field still UINT64_MAX after the call was not filled, and since fields are only
 * ever added at the end, neither were those after it. Any thread, any time (before kiv_connect
 * too). Takes the short lock of the list of clients for the sum, so it may wait while
 * kiv_client_new or kiv_client_free links or unlinks a client, and never longer; it does not
 * stop any consumer thread: each counter is read on its own, so counters that move together may
 * be a moment apart, but a client freed during the call is counted once, live or freed. out is
 * only written during the call. KIV_OK, or KIV_INVALID_ARGUMENT when out is null. */
KIV_API kiv_status_t kiv_get_stats(kiv_stats_t *out, size_t out_size);

/* One ring's counts, for the ring a fetch with the same queue_name and correlation_id would read:
 * *held, the messages waiting in it now, and *evicted, the messages a full ring pushed out unread
 * since the ring was made (subscribing or registering again after a drop makes a new ring).
 * Either pointer may be null; both are set to 0 on every status but KIV_OK. Any thread; takes
 * two short locks, never waits. KIV_OK; KIV_LIB_ERROR when there is no such ring (nothing
 * printed: only a fetch reports a missing ring); KIV_INVALID_ARGUMENT for an empty queue name. */
KIV_API kiv_status_t kiv_ring_stats(const char *queue_name, const char *correlation_id,
                                    uint64_t *held, uint64_t *evicted);

/* Why the link is not up, as one short English text: the cause of the last failed connect
 * attempt (the resolver's message, "connect to HOST:PORT failed: <system error>", "connect to
 * HOST:PORT timed out", "handshake timed out", "broker rejected HELLO (err=N)", "broker sent a
 * malformed frame", "broker closed the connection") or the reason the last link ended ("broker
 * closed the connection", "broker sent a malformed frame", "no PONG for 15s", "link lost: ...",
 * "consumer thread stopped", "disconnected"); "not connected" before any kiv_connect; after a
 * kiv_connect that starts over, "first attempt begins 1 s after connect" until that attempt
 * begins and "not connected yet" from then until it ends. Empty while a link is up.
 * Copies the text into buf, cut to fit and always NUL-terminated when cap > 0, and returns its
 * full length (without the NUL), so buf may be null with cap 0 to ask for the length. Prints
 * nothing. Any thread; takes the link lock for the copy, so it may wait for a write to the link
 * in progress. */
KIV_API size_t kiv_link_error(char *buf, size_t cap);

/* Settings for the tls:// entries of a URL list. */
typedef struct kiv_tls_t {
    const char *ca_file;     /* PEM bundle to verify the broker with; null: the system's store */
    const char *cert_file;   /* client certificate (PEM) for brokers that ask for one; or null */
    const char *key_file;    /* its private key (PEM); null with cert_file set: in cert_file */
    const char *server_name; /* name to verify and send (SNI); null: the entry's host */
    int verify;              /* 1 (the default when never set): verify chain and name; 0: don't */
} kiv_tls_t;

/* Settings for the tls:// entries of later connects (copied; the files are read at each attempt,
 * so a renewed certificate is taken up by the next one). A tls:// entry speaks TLS 1.2 or 1.3;
 * the HELLO and everything after it go inside TLS, and the attempt's 5 s answer wait covers the
 * TLS handshake. A host that is an IP literal is checked against the certificate's IP addresses
 * and sends no SNI. A failed handshake is a failed attempt (the backoff as for any other), and
 * kiv_link_error says "TLS handshake with HOST:PORT failed: <reason>" in OpenSSL's words
 * ("certificate verify failed (...)" for a certificate that does not verify). With verify 0,
 * each kiv_connect to a list with tls:// entries prints "ERROR: TLS brokers of '<url>' are not
 * verified (verify is 0)." No key or other secret is ever printed.
 * KIV_OK; KIV_INVALID_ARGUMENT for a null cfg ("ERROR: TLS settings missing (cfg is null).") or
 * a key without a certificate ("ERROR: TLS key file given without a certificate file.");
 * KIV_LIB_ERROR when the copies cannot be made ("ERROR: No memory for the TLS settings."). The
 * settings stay as they were unless the call returns KIV_OK. Any thread; never waits (a short
 * lock). In a library built without TLS the settings are kept and never used: a tls:// entry is
 * refused. */
KIV_API kiv_status_t kiv_set_tls(const kiv_tls_t *cfg);

/* The entry of the connect call's URL list that the link that is up was made to, as given
 * ("tcp://b:7801"; at most its first 319 bytes), copied as kiv_link_error copies (cut to fit,
 * NUL-terminated when cap > 0; its full length returned); "" and 0 when no link is up. Prints
 * nothing. Any thread; takes the link lock for the copy. */
KIV_API size_t kiv_link_url(char *buf, size_t cap);

/* The library's version as "MAJOR.MINOR.PATCH", a static text. Any thread; never blocks. */
KIV_API const char *kiv_version(void);

/* --- Clients ------------------------------------------------------------------------------ */

/* A client: one link to one broker, with its own consumer thread, subscriptions, rings, marks,
 * readiness descriptor and counters. Opaque; made by kiv_client_new, given back by
 * kiv_client_free. */
typedef struct kiv_client kiv_client_t;

/* A new client, idle: no target, no thread, no rings (as the default client before its first
 * kiv_connect). Null, with one line, when it cannot be made (no memory). Any thread; never
 * blocks. The caller owns it and gives it back with kiv_client_free. */
KIV_API kiv_client_t *kiv_client_new(void);

/* Gives a client back: stops its consumer thread and closes its link as kiv_disconnect does,
 * and frees every ring, message, mark and descriptor it holds. Blocks as kiv_disconnect does
 * (within 250 ms but during a name lookup of the resolver). Null is ignored; the default client
 * is refused with one line and left as it is. It must not run at the same time as another call
 * on the same client (the caller's duty, as for any free), with one exception: a fetch (any of
 * kiv_client_fetch_bytes, _string and _vector) that another thread entered before this call
 * began may still be under way. One waiting on a ring is woken and returns KIV_LIB_ERROR (or
 * nothing); one that has taken a message returns it; the client's memory lasts until every such
 * fetch has returned, and its counters go into kiv_get_stats' sum of freed clients only then. A
 * fetch entered after the free began, and any other call on the client that overlaps it or
 * follows it, is the caller's fault. Blocks that kiv_client_fetch_bytes returned stay the
 * caller's, to be given back with kiv_bytes_free as ever, before or after. Returns without
 * waiting for those fetches or blocks. */
KIV_API void kiv_client_free(kiv_client_t *c);

/* The client that the calls without a handle act on. Never null; never freed. Any thread. */
KIV_API kiv_client_t *kiv_default_client(void);

/* The handle forms: each is the call of the same name without "client_", on client c. See those
 * calls for the arguments, statuses, lines, blocking, threads and ownership; a null c gives what
 * the conventions at the top say. kiv_client_get_stats gives
 * the counters of c alone; kiv_get_stats sums every client's, those of freed clients included. */
KIV_API kiv_status_t kiv_client_connect(kiv_client_t *c, const char *url);
KIV_API kiv_status_t kiv_client_connect_timeout(kiv_client_t *c, const char *url, int timeout_ms);
KIV_API void kiv_client_disconnect(kiv_client_t *c);
KIV_API kiv_status_t kiv_client_start_consumer(kiv_client_t *c);
KIV_API kiv_status_t kiv_client_stop_consumer(kiv_client_t *c);
KIV_API int kiv_client_is_connected(kiv_client_t *c);
KIV_API int kiv_client_is_host_connected(kiv_client_t *c);
KIV_API const char *kiv_client_status_str(kiv_client_t *c);
KIV_API kiv_status_t kiv_client_set_max_reconnect_duration(kiv_client_t *c, int seconds);
KIV_API kiv_status_t kiv_client_send_message(kiv_client_t *c, const char *topic,
                                             const char *reply_to, const void *payload,
                                             size_t payload_len, const char *content_type);
KIV_API kiv_status_t kiv_client_send_messages(kiv_client_t *c, const kiv_message_t *msgs,
                                              size_t n, size_t *sent);
KIV_API kiv_status_t kiv_client_set_fetch_spin(kiv_client_t *c, int microseconds);
KIV_API kiv_status_t kiv_client_subscribe(kiv_client_t *c, const char *queue_name);
KIV_API kiv_status_t kiv_client_unsubscribe(kiv_client_t *c, const char *queue_name);
KIV_API kiv_status_t kiv_client_register_method_ring(kiv_client_t *c, const char *queue_name,
                                                     const char *method_name);
KIV_API kiv_status_t kiv_client_unregister_method_ring(kiv_client_t *c, const char *queue_name,
                                                       const char *method_name);
KIV_API kiv_jl_value_t *kiv_client_fetch_string(kiv_client_t *c, const char *queue_name,
                                                const char *correlation_id, int tmo_us,
                                                int *status);
KIV_API kiv_jl_array_t *kiv_client_fetch_vector(kiv_client_t *c, const char *queue_name,
                                                const char *correlation_id, int tmo_us);
KIV_API kiv_status_t kiv_client_fetch_bytes(kiv_client_t *c, const char *queue_name,
                                            const char *correlation_id, int timeout_us,
                                            void **data, size_t *len);
KIV_API int kiv_client_event_fd(kiv_client_t *c);
KIV_API kiv_status_t kiv_client_get_stats(kiv_client_t *c, kiv_stats_t *out, size_t out_size);
KIV_API kiv_status_t kiv_client_ring_stats(kiv_client_t *c, const char *queue_name,
                                           const char *correlation_id, uint64_t *held,
                                           uint64_t *evicted);
KIV_API size_t kiv_client_link_error(kiv_client_t *c, char *buf, size_t cap);
KIV_API size_t kiv_client_link_url(kiv_client_t *c, char *buf, size_t cap);
KIV_API kiv_status_t kiv_client_set_tls(kiv_client_t *c, const kiv_tls_t *cfg);
KIV_API kiv_status_t kiv_client_watch_ring(kiv_client_t *c, const char *queue_name,
                                           const char *correlation_id, uint64_t token);
KIV_API kiv_status_t kiv_client_unwatch_ring(kiv_client_t *c, const char *queue_name,
                                             const char *correlation_id);
KIV_API size_t kiv_client_take_ready(kiv_client_t *c, uint64_t *tokens, size_t max);
KIV_API kiv_status_t kiv_client_set_send_buffer(kiv_client_t *c, size_t bytes, int linger_us);
KIV_API kiv_status_t kiv_client_flush(kiv_client_t *c, int timeout_ms);
KIV_API kiv_status_t kiv_client_fetch_batch(kiv_client_t *c, const char *queue_name,
                                            const char *correlation_id, int timeout_us,
                                            kiv_slice_t *out, size_t max, size_t *count,
                                            void **block);

#ifdef __cplusplus
}
#endif

#endif /* KIV_CLIENT_H */

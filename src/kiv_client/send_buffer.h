// SPDX-License-Identifier: MIT
// The send buffer (kiv_set_send_buffer): write-behind publishing, part of the writer. A publish
// that finds it on copies its frames into it and returns; the writer's rounds write what it
// holds ahead of the frames they carry, so a thread's frames reach the broker in the order of
// its calls whichever way each went (send_buffer.cpp).
//
// The memory is a ring of claims. Each thread copies into the claim that its shard (process.h:
// thread_shard) holds open, reserving its bytes with one compare-and-swap on the shard's slot and
// committing them with one add, both on a cache line of that shard's own, so that publishing
// threads never share a word; a shard claims anew under the claim lock only when its claim is
// full. A writer's round cuts every open claim where its copies have reached (waiting out the
// copies already under way, a few hundred nanoseconds) into a piece, and writes every piece cut
// so far, oldest first; the shard goes on copying behind the cut. A claim's room is freed once it
// is full and all of it written. A link that is lost drops what is buffered, and counts it.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <atomic>

#include "kiv_client.h"
#include "process.h"

typedef struct kiv_client kiv_client;

constexpr size_t KIV_SEND_BUFFER_MAX = 64u << 20;

// A shard's open claim. `word` holds the reservations: a generation (high 32 bits, bumped by
// every cut and every new claim), a closed flag (bit 31) and the bytes reserved from the claim's
// start (low 31 bits). done[g & 1] counts the copies of generation g that have finished: frames
// (high 32 bits) and bytes (low 32). A copy reserves with a compare-and-swap on `word`, which
// fails once the claim is cut, closed or replaced (it then tries again, or claims anew), and adds
// to the done of the generation it reserved in when it has copied, so that a cut waits for the
// copies before it alone. base and cap are written under the claim lock while the slot is closed,
// before the store that opens it, and read by a copy after its reservation succeeded (which a
// close waits out).
struct alignas(64) sb_slot_t {
    std::atomic<uint64_t> word;
    std::atomic<uint64_t> done[2];
    std::atomic<uint8_t *> base;
    std::atomic<uint32_t> cap;
    uint32_t claim;  // [claim_lock] the claim's place in the queue of claims
    size_t cut_at;   // [claim_lock] where the current generation's bytes begin
};

// A region of the ring that a shard copied into: off and cap bytes; `open` while a shard holds it;
// `pieces` of it are cut and not yet written. Freed, oldest first, once it is closed and every
// piece is written.
struct sb_claim_t {
    size_t off, cap;
    uint32_t pieces;
    bool open;
};

// Cut bytes of a claim, to be written in the order they were cut: len bytes at off in the ring,
// holding `frames` frames.
struct sb_piece_t {
    size_t off, len;
    uint32_t frames;
    uint32_t claim;
};

// What one writer's round took from the buffer, to write ahead of its requests.
struct sb_round_t {
    bool active;       // the buffer was ever on: the round counts (and r's other fields are set)
    uint64_t id;       // the round's number (rounds_closed when it took them)
    uint64_t drop_gen; // the drops so far: a drop since then leaves the round nothing to write
    uint32_t n;        // pieces taken: the queue's first n, each two iovecs of iov
    size_t bytes;      // bytes of their frames
    uint64_t frames;   // their frames
    struct iovec *iov; // two per piece: its bytes, then an empty one
};

// The words are grouped by who writes them, each group on cache lines of its own, so that a
// stream of copies reads lines that change once a round, not once a pass of the consumer thread.
struct send_buffer_t {
    // Read on every publish, written by kiv_set_send_buffer alone: whether the buffer takes
    // frames (a size > 0 set), its linger, and the eventfd that asks the consumer thread for a
    // round (it polls it beside its link), made by the first kiv_set_send_buffer that turns the
    // buffer on, under control_lock, and kept until the client is freed, so that a publish may
    // write it without a lock; -1 before.
    alignas(64) std::atomic<bool> on;
    std::atomic<uint32_t> linger_us;
    std::atomic<int> wake_fd;
    // Frames were copied in since the consumer thread's last round began; set by the copy that
    // finds it clear, which notes the time and wakes the thread if it sleeps; cleared by the
    // consumer as its round begins. urgent: a caller waits for a round (kiv_flush), which the
    // consumer thread then runs at once, linger or not.
    alignas(64) std::atomic<bool> pending;
    std::atomic<bool> urgent;
    std::atomic<uint64_t> first_ns;
    // The consumer thread is (about to be) asleep in its poll: a copy that asks for a round then
    // wakes it through wake_fd; while it is awake it looks at `pending` before it sleeps, so the
    // copies of a stream make no system call for it. Written at every pass of the consumer.
    alignas(64) std::atomic<bool> consumer_asleep;
    // Rounds: numbered as they take pieces (under claim_lock); the number of the last one whose
    // pieces are written is stored when they are, and `rounds_seq` (a futex word) moves then and
    // at every drop, so that kiv_flush sleeps on it.
    alignas(64) std::atomic<uint64_t> rounds_closed, rounds_written;
    std::atomic<uint32_t> rounds_seq;
    std::atomic<uint32_t> flush_waiters; // callers of kiv_flush asleep on rounds_seq, or about to be
    // Frames dropped unwritten (a loss, a reset, a stop), and the count kiv_flush last saw.
    std::atomic<uint64_t> lost, lost_seen;

    // The claim lock guards the ring and its queues of claims and pieces. A leaf: taken with the
    // link lock held or not, and no lock is taken under it. Held only for a few steps (a cut or a
    // close waits out the copies under way, which take no lock).
    alignas(64) pthread_mutex_t claim_lock;
    // [claim_lock] The ring: size bytes of mem, claimed at least claim_size bytes at a time (a
    // call larger than that claims its own size). The queue of claims, oldest first:
    // claims[(claims_head + i) % claims_cap] for i < claims_count; the queue of pieces likewise.
    uint8_t *mem;
    size_t size, claim_size;
    sb_claim_t *claims;
    uint32_t claims_cap, claims_head, claims_count;
    sb_piece_t *pieces;
    uint32_t pieces_cap, pieces_head, pieces_count;
    size_t used; // bytes of the ring claimed and not yet freed
    // [claim_lock] Set while kiv_set_send_buffer changes the ring: nothing is claimed, so
    // publishers write their frames directly.
    bool frozen;
    // [the writer's role] The iovecs of a round, two per piece.
    struct iovec *round_iov;
    // Drops so far [claim_lock and the link lock, both held to change it].
    uint64_t drop_gen;
    sb_slot_t slots[KIV_SHARDS];
};

void send_buffer_init(send_buffer_t *b);
// Gives the ring back; no call on the client may be under way (kiv_client_free).
void send_buffer_destroy(send_buffer_t *b);
// Closes the wake descriptor: at the client's free, and in a forked child, whose copy is the
// parent's open file (before the child's client is made anew, which forgets the parent's ring).
void sb_close_wake_fd(send_buffer_t *b);

// What sb_put did with a call's frames.
enum class SbPut {
    Taken,   // copied in: the call is done
    Direct,  // the buffer is off or changing, or the call is larger than it: write directly
    NoRoom,  // full: a writer's round must free room first (writer_round), then try again
};
// Copies a call's frames (bytes in all, nframes of them) into the buffer: encode(dst, arg)
// writes exactly bytes bytes at dst. Any thread; no lock held.
SbPut sb_put(kiv_client *c, size_t bytes, uint32_t nframes, void (*encode)(uint8_t *, void *),
             void *arg);
// True when the buffer holds a frame (a quick look; the writer's round looks for real).
bool sb_holds_frames(kiv_client *c);

// The writer's round (publish.cpp), all under the writer's role. sb_take cuts the open claims
// and takes every piece cut so far into r (r->n 0 when there are none); then, under the link lock,
// sb_written_locked hands back the pieces whose frames went out whole, written bytes of r's
// being out, and counts them sent. A drop since sb_take (sb_round_stale_locked) means r must not
// be written: its pieces are gone.
void sb_take(kiv_client *c, sb_round_t *r);
bool sb_round_stale_locked(kiv_client *c, const sb_round_t *r);
void sb_written_locked(kiv_client *c, const sb_round_t *r, size_t written);
// Drops every buffered frame and counts it in lost and messages_unsent; how many. Under the
// link lock, taken by the caller (every loss, reset and stop of a link holds it).
uint64_t sb_drop_locked(kiv_client *c);
// Wakes the consumer thread, which runs the rounds that the linger times.
void sb_wake_consumer(kiv_client *c);
// For the consumer thread: nanoseconds until its next round is due (0: now; UINT64_MAX: none is
// asked for); and whether it is due now, which clears the request for the round the caller then
// runs (before that round cuts the claims: see note_pending).
uint64_t sb_due_in(kiv_client *c, uint64_t now);
bool sb_round_due(kiv_client *c, uint64_t now);
// Around the consumer's poll: sb_going_to_sleep marks it asleep and returns sb_due_in's answer
// read after the mark (sequentially consistent with the copies' request, so no request is
// missed); sb_awake clears the mark.
uint64_t sb_going_to_sleep(kiv_client *c);
void sb_awake(kiv_client *c);
// Wakes the callers of kiv_flush to look again (a round ended, or a loss).
void sb_wake_flushers(kiv_client *c);
// kiv_set_send_buffer's change, in the writer's role: sb_freeze stops new copies (publishers
// write directly meanwhile) and closes the open claims, the caller then writes what is buffered,
// and sb_apply puts the new ring in place (what could not be written is dropped and counted).
void sb_freeze(kiv_client *c);
kiv_status_t sb_apply(kiv_client *c, size_t bytes, uint32_t linger_us);

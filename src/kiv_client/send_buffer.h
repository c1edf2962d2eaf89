// SPDX-License-Identifier: MIT
// The send buffer (kiv_set_send_buffer): write-behind publishing, part of the writer. A publish
// that finds it on copies its frames into it and returns; the writer's rounds write what it
// holds ahead of the frames they carry, so a thread's frames reach the broker in the order of
// its calls whichever way each went (send_buffer.cpp).
//
// The memory is a ring of chunks. Each thread copies into the chunk that its shard (process.h:
// thread_shard) holds open, reserving its bytes with one compare-and-swap on the shard's slot and
// committing them with one add, both on a cache line of that shard's own, so that publishing
// threads never share a word; a shard takes a new chunk under the claim lock only when its
// chunk is full. A writer's round closes every open chunk (waiting out the copies already under
// way, a few hundred nanoseconds), takes every chunk claimed so far, and writes them; their room
// is freed once they are written. A link that is lost drops what is buffered, and counts it.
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

// A shard's open chunk. `word` holds the reservations: the chunk's generation (high 32 bits), a
// closed flag (bit 31) and the bytes reserved (low 31 bits); `done` the copies finished: frames
// (high 32 bits) and bytes (low 32). A copy reserves with a compare-and-swap on `word`, which
// fails once the chunk is closed or replaced, and adds to `done` when it has copied. base, cap
// and chunk are written under the claim lock while the slot is closed, before the store that
// opens it, and read by a copy after its reservation succeeded (which the close waits out).
struct alignas(64) sb_slot_t {
    std::atomic<uint64_t> word;
    std::atomic<uint64_t> done;
    std::atomic<uint8_t *> base;
    std::atomic<uint32_t> cap;
    uint32_t chunk; // [claim_lock] the chunk's place in the queue of chunks
};

// A claimed chunk: `off` and `cap` bytes of the ring; fill and frames are final once it is
// closed (`open` false).
struct sb_chunk_t {
    size_t off, cap, fill;
    uint32_t frames;
    bool open;
};

// What one writer's round took from the buffer, to write ahead of its requests.
struct sb_round_t {
    uint64_t id;       // the round's number (rounds_closed when it took them)
    uint64_t drop_gen; // the drops so far: a drop since then leaves the round nothing to write
    uint32_t chunks;   // chunks taken: the queue's first `chunks`
    uint32_t n;        // of those, the ones that hold frames, each two iovecs of iov
    size_t bytes;      // bytes of their frames
    uint64_t frames;   // their frames
    struct iovec *iov; // two per chunk that holds frames: its bytes, then an empty one
};

struct send_buffer_t {
    // Read without a lock on every publish: whether the buffer takes frames (a size > 0 set).
    std::atomic<bool> on;
    std::atomic<uint32_t> linger_us;
    // Frames were copied in since the consumer thread's last round began; set by the copy that
    // finds it clear, which notes the time and wakes the thread.
    std::atomic<bool> pending;
    std::atomic<uint64_t> first_ns;
    // A caller waits for a round (kiv_flush): the consumer thread writes at once, linger or not.
    std::atomic<bool> urgent;
    // The eventfd that asks the consumer thread for a round (it polls it beside its link): made
    // by the first kiv_set_send_buffer that turns the buffer on, under control_lock, and kept
    // until the client is freed, so that a publish may write it without a lock. -1 before.
    std::atomic<int> wake_fd;
    // Rounds: numbered as they take chunks (under claim_lock); the number of the last one whose
    // chunks are written is stored when they are, and `rounds_seq` (a futex word) moves then and
    // at every drop, so that kiv_flush sleeps on it.
    std::atomic<uint64_t> rounds_closed, rounds_written;
    std::atomic<uint32_t> rounds_seq;
    // Frames dropped unwritten (a loss, a reset, a stop), and the count kiv_flush last saw.
    std::atomic<uint64_t> lost, lost_seen;

    // The claim lock guards the ring and its queue of chunks. A leaf: taken with the link lock
    // held or not, and no lock is taken under it. Held only for a few steps (a close waits out
    // the copies under way, which take no lock).
    pthread_mutex_t claim_lock;
    // [claim_lock] The ring: size bytes of mem, in chunks of at least chunk_size bytes (one call
    // larger than that gets a chunk of its own size). The queue of claimed chunks, oldest
    // first: chunks[(head + i) % chunks_cap] for i < count.
    uint8_t *mem;
    size_t size, chunk_size;
    sb_chunk_t *chunks;
    uint32_t chunks_cap, head, count;
    // [claim_lock] Set while kiv_set_send_buffer changes the ring: no chunk is claimed, so
    // publishers write their frames directly.
    bool frozen;
    // [the writer's role] The iovecs of a round, two per chunk.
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

// The writer's round (publish.cpp), all under the writer's role. sb_take closes the open chunks
// and takes every claimed one into r (r->n 0 when there are none); then, under the link lock,
// sb_written_locked hands back the chunks whose frames went out whole, written bytes of r's
// being out, and counts them sent. A drop since sb_take (sb_round_stale_locked) means r must not
// be written: its chunks are gone.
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
// runs (before that round takes the chunks: see note_pending).
uint64_t sb_due_in(kiv_client *c, uint64_t now);
bool sb_round_due(kiv_client *c, uint64_t now);
// Wakes the callers of kiv_flush to look again (a round ended, or a loss).
void sb_wake_flushers(kiv_client *c);
// kiv_set_send_buffer's change, in the writer's role: sb_freeze stops new copies (publishers
// write directly meanwhile) and closes the open chunks, the caller then writes what is buffered,
// and sb_apply puts the new ring in place (what could not be written is dropped and counted).
void sb_freeze(kiv_client *c);
kiv_status_t sb_apply(kiv_client *c, size_t bytes, uint32_t linger_us);

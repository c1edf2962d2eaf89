// SPDX-License-Identifier: MIT
// The send buffer: frames copied in by publishing threads side by side, written by the writer's
// rounds (publish.cpp), dropped and counted when the link they were meant for is lost.
#include <sched.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "client.h"

static constexpr uint64_t SLOT_CLOSED = 1ull << 31;
static constexpr uint64_t SLOT_FILL = SLOT_CLOSED - 1;
static constexpr int SLOT_GEN_SHIFT = 32;
static constexpr uint64_t SLOT_GEN_ONE = 1ull << SLOT_GEN_SHIFT;

static inline uint64_t fill_of(uint64_t word) { return word & SLOT_FILL; }
static inline uint32_t gen_of(uint64_t word) { return static_cast<uint32_t>(word >> SLOT_GEN_SHIFT); }

static void slots_init(send_buffer_t *b) {
    for (sb_slot_t &s : b->slots) {
        s.word.store(SLOT_CLOSED, std::memory_order_relaxed);
        s.done[0].store(0, std::memory_order_relaxed);
        s.done[1].store(0, std::memory_order_relaxed);
        s.base.store(nullptr, std::memory_order_relaxed);
        s.cap.store(0, std::memory_order_relaxed);
        s.claim = 0;
        s.cut_at = 0;
    }
}

void send_buffer_init(send_buffer_t *b) {
    b->on = false;
    b->linger_us = 0;
    b->pending = false;
    b->first_ns = 0;
    b->urgent = false;
    b->wake_fd = -1;
    b->rounds_closed = 0;
    b->rounds_written = 0;
    b->rounds_seq = 0;
    b->flush_waiters = 0;
    b->consumer_asleep = false;
    b->lost = 0;
    b->lost_seen = 0;
    pthread_mutex_init(&b->claim_lock, nullptr);
    b->mem = nullptr;
    b->size = b->claim_size = 0;
    b->claims = nullptr;
    b->claims_cap = b->claims_head = b->claims_count = 0;
    b->pieces = nullptr;
    b->pieces_cap = b->pieces_head = b->pieces_count = 0;
    b->used = 0;
    b->frozen = false;
    b->round_iov = nullptr;
    b->drop_gen = 0;
    slots_init(b);
}

void sb_close_wake_fd(send_buffer_t *b) {
    int fd = b->wake_fd.exchange(-1);
    if (fd >= 0) close(fd);
}

void send_buffer_destroy(send_buffer_t *b) {
    kiv_free(b->mem);
    kiv_free(b->claims);
    kiv_free(b->pieces);
    kiv_free(b->round_iov);
    b->mem = nullptr;
    b->claims = nullptr;
    b->pieces = nullptr;
    b->round_iov = nullptr;
    pthread_mutex_destroy(&b->claim_lock);
}

// ---- Claims and pieces (under claim_lock) --------------------------------------------------------

static sb_claim_t &claim_at(send_buffer_t &b, uint32_t i) {
    return b.claims[(b.claims_head + i) % b.claims_cap];
}

static sb_piece_t &piece_at(send_buffer_t &b, uint32_t i) {
    return b.pieces[(b.pieces_head + i) % b.pieces_cap];
}

// Waits until the copies reserved in s's generation g (they take no lock, so they finish) have
// added up to len bytes; the frames they hold.
static uint32_t wait_copies(sb_slot_t &s, uint32_t g, uint64_t len) {
    std::atomic<uint64_t> &done = s.done[g & 1];
    uint64_t d;
    for (unsigned n = 0; ((d = done.load(std::memory_order_acquire)) & 0xFFFFFFFFu) != len; n++) {
        if (n < 256)
            cpu_pause();
        else
            sched_yield(); // the copying thread lost its CPU
    }
    return static_cast<uint32_t>(d >> 32);
}

// Queues the bytes [from, to) of s's claim, holding frames frames, as a piece.
static void add_piece_locked(send_buffer_t &b, sb_slot_t &s, size_t from, size_t to,
                             uint32_t frames) {
    if (to == from) return;
    sb_claim_t &cl = b.claims[s.claim];
    b.pieces[(b.pieces_head + b.pieces_count) % b.pieces_cap] =
        sb_piece_t{cl.off + from, to - from, frames, s.claim};
    b.pieces_count++;
    cl.pieces++;
}

// Cuts s's open claim where its copies have reached: what was reserved before the cut becomes a
// piece once those copies are done, and copies go on behind it in a new generation (a copy whose
// reservation the cut made fail tries again, in place). A closed slot is left alone.
static void cut_slot_locked(send_buffer_t &b, sb_slot_t &s) {
    uint64_t w = s.word.load(std::memory_order_relaxed);
    if ((w & SLOT_CLOSED) || fill_of(w) == s.cut_at) return;
    // The next generation's count was the one before last's, which its own cut waited out.
    s.done[(gen_of(w) + 1) & 1].store(0, std::memory_order_relaxed);
    w = s.word.fetch_add(SLOT_GEN_ONE, std::memory_order_acq_rel);
    if (w & SLOT_CLOSED) return; // cannot be: closes hold the claim lock too
    const size_t end = fill_of(w);
    uint32_t frames = wait_copies(s, gen_of(w), end - s.cut_at);
    add_piece_locked(b, s, s.cut_at, end, frames);
    s.cut_at = end;
}

// Closes s's claim, if it has one open: no reservation succeeds on it any more, and what was
// copied into it since its last cut becomes its last piece.
static void close_slot_locked(send_buffer_t &b, sb_slot_t &s) {
    uint64_t w = s.word.load(std::memory_order_relaxed);
    if (w & SLOT_CLOSED) return;
    w = s.word.fetch_or(SLOT_CLOSED, std::memory_order_acq_rel);
    if (w & SLOT_CLOSED) return;
    const size_t end = fill_of(w);
    uint32_t frames = wait_copies(s, gen_of(w), end - s.cut_at);
    add_piece_locked(b, s, s.cut_at, end, frames);
    b.claims[s.claim].open = false;
}

static void close_all_slots_locked(send_buffer_t &b) {
    for (sb_slot_t &s : b.slots) close_slot_locked(b, s);
}

// Frees the claims at the queue's head that are closed and wholly written.
static void free_claims_locked(send_buffer_t &b) {
    while (b.claims_count > 0) {
        const sb_claim_t &cl = claim_at(b, 0);
        if (cl.open || cl.pieces > 0) return;
        b.used -= cl.cap;
        b.claims_head = (b.claims_head + 1) % b.claims_cap;
        b.claims_count--;
    }
}

// Claims room for at least need bytes (need <= size) at the ring's end; the queue index of the new
// claim, or -1 when the ring has no room that long.
static int claim_locked(send_buffer_t &b, size_t need) {
    if (b.claims_count == b.claims_cap) return -1;
    size_t want = need > b.claim_size ? need : b.claim_size;
    size_t off, cap;
    if (b.claims_count == 0) {
        off = 0;
        cap = want < b.size ? want : b.size;
    } else {
        const sb_claim_t &first = claim_at(b, 0);
        const sb_claim_t &last = claim_at(b, b.claims_count - 1);
        size_t end = last.off + last.cap;
        // Free room: [end, size) and [0, first.off) while the claims have not wrapped, else
        // [end, first.off). A claim takes less than claim_size at the ring's end rather than
        // leave room unused there, as long as its call fits.
        bool wrapped = last.off < first.off;
        size_t room = wrapped ? first.off - end : b.size - end;
        if (room >= need) {
            off = end;
            cap = want < room ? want : room;
        } else if (!wrapped && first.off >= need) {
            off = 0;
            cap = want < first.off ? want : first.off;
        } else {
            return -1;
        }
    }
    uint32_t idx = (b.claims_head + b.claims_count) % b.claims_cap;
    b.claims[idx] = sb_claim_t{off, cap, 0, true};
    b.claims_count++;
    b.used += cap;
    return static_cast<int>(idx);
}

// The slow path of a copy: s's claim is closed or too full for bytes more. Gives s a new claim
// (Taken: the caller reserves again), or says why not.
static SbPut refill(send_buffer_t &b, sb_slot_t &s, size_t bytes) {
    pthread_mutex_lock(&b.claim_lock);
    SbPut r;
    uint64_t w = s.word.load(std::memory_order_relaxed);
    if (!b.on.load(std::memory_order_relaxed) || b.frozen || bytes > b.size) {
        r = SbPut::Direct;
    } else if (!(w & SLOT_CLOSED) && fill_of(w) + bytes <= s.cap.load(std::memory_order_relaxed)) {
        r = SbPut::Taken; // another thread of the shard gave it a claim meanwhile
    } else {
        close_slot_locked(b, s); // what it holds is written before what comes next
        free_claims_locked(b);
        int idx = claim_locked(b, bytes);
        if (idx < 0) {
            r = SbPut::NoRoom;
        } else {
            const sb_claim_t &cl = b.claims[idx];
            s.base.store(b.mem + cl.off, std::memory_order_relaxed);
            s.cap.store(static_cast<uint32_t>(cl.cap), std::memory_order_relaxed);
            s.claim = static_cast<uint32_t>(idx);
            s.cut_at = 0;
            uint32_t gen = gen_of(s.word.load(std::memory_order_relaxed)) + 1;
            s.done[gen & 1].store(0, std::memory_order_relaxed);
            s.word.store(static_cast<uint64_t>(gen) << SLOT_GEN_SHIFT,
                         std::memory_order_release); // open, empty
            r = SbPut::Taken;
        }
    }
    pthread_mutex_unlock(&b.claim_lock);
    return r;
}

// ---- Copies (any thread, no lock) ----------------------------------------------------------------

void sb_wake_consumer(kiv_client *c) {
    int fd = c->writer.buffer.wake_fd.load(std::memory_order_relaxed);
    if (fd < 0) return; // none could be made: the linger is then the consumer's next look
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n; // a counter already set wakes it as well
}

// After a copy: the first frame since the consumer's last round began asks for a round, linger
// from now. The load comes after the copy's commit and pairs with the consumer's clear before
// its round cuts the claims (both sequentially consistent): either that round takes this frame,
// or this load sees the flag clear and asks for the next one.
static void note_pending(kiv_client *c, send_buffer_t &b) {
    if (b.pending.load(std::memory_order_seq_cst)) return;
    if (b.pending.exchange(true, std::memory_order_seq_cst)) return;
    b.first_ns.store(now_ns(), std::memory_order_relaxed);
    // Pairs with sb_going_to_sleep: either the consumer sees the request before it sleeps, or
    // this load sees it asleep.
    if (b.consumer_asleep.load(std::memory_order_seq_cst)) sb_wake_consumer(c);
}

SbPut sb_put(kiv_client *c, size_t bytes, uint32_t nframes, void (*encode)(uint8_t *, void *),
             void *arg) {
    send_buffer_t &b = c->writer.buffer;
    sb_slot_t &s = b.slots[thread_shard()];
    for (;;) {
        uint64_t w = s.word.load(std::memory_order_acquire);
        // The generation in the word makes a reservation fail once the claim it was checked
        // against is cut, closed or replaced, so cap and base are always the reserved claim's.
        while (!(w & SLOT_CLOSED) && fill_of(w) + bytes <= s.cap.load(std::memory_order_relaxed)) {
            if (s.word.compare_exchange_weak(w, w + bytes, std::memory_order_acquire,
                                             std::memory_order_acquire)) {
                encode(s.base.load(std::memory_order_relaxed) + fill_of(w), arg);
                s.done[gen_of(w) & 1].fetch_add((static_cast<uint64_t>(nframes) << 32) | bytes,
                                                std::memory_order_release);
                note_pending(c, b);
                return SbPut::Taken;
            }
        }
        SbPut r = refill(b, s, bytes);
        if (r != SbPut::Taken) return r;
    }
}

bool sb_holds_frames(kiv_client *c) {
    send_buffer_t &b = c->writer.buffer;
    pthread_mutex_lock(&b.claim_lock);
    bool holds = b.claims_count > 0; // a claim is made only for a copy that follows at once
    pthread_mutex_unlock(&b.claim_lock);
    return holds;
}

// ---- Rounds (the writer's role) ------------------------------------------------------------------

void sb_take(kiv_client *c, sb_round_t *r) {
    send_buffer_t &b = c->writer.buffer;
    r->n = 0;
    r->bytes = 0;
    r->frames = 0;
    // mem and round_iov change only under the writer's role, which the caller holds. A client
    // that never had a buffer takes no lock for it.
    r->active = b.mem != nullptr;
    if (!r->active) return;
    r->iov = b.round_iov;
    pthread_mutex_lock(&b.claim_lock);
    // Claims are cut, not closed, so that their shards go on copying where they were. Only when
    // the ring is more than half claimed is the oldest claim closed, so that a shard that
    // stopped copying never keeps its room (and all behind it) from being freed.
    if (b.claims_count > 0 && 2 * b.used > b.size && claim_at(b, 0).open) {
        for (sb_slot_t &s : b.slots)
            if (s.claim == b.claims_head && !(s.word.load(std::memory_order_relaxed) & SLOT_CLOSED))
                close_slot_locked(b, s);
    }
    for (sb_slot_t &s : b.slots) cut_slot_locked(b, s);
    r->id = b.rounds_closed.load(std::memory_order_relaxed) + 1;
    b.rounds_closed.store(r->id, std::memory_order_relaxed);
    r->drop_gen = b.drop_gen;
    for (uint32_t i = 0; i < b.pieces_count; i++) {
        const sb_piece_t &p = piece_at(b, i);
        r->iov[2 * r->n] = {b.mem + p.off, p.len};
        r->iov[2 * r->n + 1] = {nullptr, 0}; // the writer writes two iovecs a frame
        r->n++;
        r->bytes += p.len;
        r->frames += p.frames;
    }
    pthread_mutex_unlock(&b.claim_lock);
}

bool sb_round_stale_locked(kiv_client *c, const sb_round_t *r) {
    return r->drop_gen != c->writer.buffer.drop_gen;
}

// Whole frames in the first `len` bytes of a piece's frames, and their bytes.
static uint32_t whole_frames(const uint8_t *p, size_t fill, size_t len, size_t *bytes) {
    size_t at = 0;
    uint32_t k = 0;
    while (at < fill) {
        ssize_t flen = kiv_frame_state(p + at, fill - at); // frames this library encoded
        if (flen <= 0 || at + static_cast<size_t>(flen) > len) break;
        at += static_cast<size_t>(flen);
        k++;
    }
    *bytes = at;
    return k;
}

void sb_written_locked(kiv_client *c, const sb_round_t *r, size_t written) {
    send_buffer_t &b = c->writer.buffer;
    uint64_t frames = 0, bytes = 0;
    pthread_mutex_lock(&b.claim_lock);
    // The round's pieces are still the queue's first: only a drop takes pieces away but a round,
    // and the caller found none since sb_take, holding the link lock ever since.
    uint32_t whole = 0;
    size_t left = written;
    for (; whole < r->n; whole++) {
        sb_piece_t &p = piece_at(b, whole);
        if (left >= p.len) {
            left -= p.len;
            frames += p.frames;
            bytes += p.len;
            b.claims[p.claim].pieces--;
            continue;
        }
        // Cut inside this piece: what of it went out whole counts as sent, and a drop counts the
        // rest (the link ends with the short write).
        size_t out = 0;
        uint32_t k = whole_frames(b.mem + p.off, p.len, left, &out);
        frames += k;
        bytes += out;
        p.frames -= k;
        break;
    }
    b.pieces_head = (b.pieces_head + whole) % b.pieces_cap;
    b.pieces_count -= whole;
    free_claims_locked(b);
    pthread_mutex_unlock(&b.claim_lock);
    if (frames > 0) {
        stat_add(c->counters.frames_sent, frames);
        stat_add(c->counters.bytes_sent, bytes);
    }
    if (whole == r->n) b.rounds_written.store(r->id, std::memory_order_release);
}

// Forgets every claim and piece, the slots closed; the frames they held. Under claim_lock.
static uint64_t empty_locked(send_buffer_t &b) {
    if (b.claims == nullptr) return 0;
    close_all_slots_locked(b);
    uint64_t n = 0;
    for (uint32_t i = 0; i < b.pieces_count; i++) n += piece_at(b, i).frames;
    b.claims_head = b.claims_count = 0;
    b.pieces_head = b.pieces_count = 0;
    b.used = 0;
    return n;
}

uint64_t sb_drop_locked(kiv_client *c) {
    send_buffer_t &b = c->writer.buffer;
    pthread_mutex_lock(&b.claim_lock);
    uint64_t n = empty_locked(b);
    b.drop_gen++;
    pthread_mutex_unlock(&b.claim_lock);
    if (n > 0) {
        b.lost.fetch_add(n, std::memory_order_relaxed);
        stat_add(c->counters.messages_unsent, n);
    }
    sb_wake_flushers(c); // they look at the link again
    return n;
}

void sb_wake_flushers(kiv_client *c) {
    send_buffer_t &b = c->writer.buffer;
    b.rounds_seq.fetch_add(1, std::memory_order_seq_cst);
    // A caller that counts itself in after this load reads the round's result before it sleeps.
    if (b.flush_waiters.load(std::memory_order_seq_cst) > 0) futex_wake(&b.rounds_seq, INT32_MAX);
}

uint64_t sb_due_in(kiv_client *c, uint64_t now) {
    send_buffer_t &b = c->writer.buffer;
    if (!b.pending.load(std::memory_order_acquire)) return UINT64_MAX;
    if (b.urgent.load(std::memory_order_relaxed)) return 0;
    // 0: the copy that asked has not stamped its time yet; it is now, near enough.
    uint64_t first = b.first_ns.load(std::memory_order_relaxed);
    uint64_t due = (first != 0 ? first : now) +
                   1000u * static_cast<uint64_t>(b.linger_us.load(std::memory_order_relaxed));
    return now < due ? due - now : 0;
}

uint64_t sb_going_to_sleep(kiv_client *c) {
    send_buffer_t &b = c->writer.buffer;
    b.consumer_asleep.store(true, std::memory_order_seq_cst);
    return sb_due_in(c, now_ns());
}

void sb_awake(kiv_client *c) {
    c->writer.buffer.consumer_asleep.store(false, std::memory_order_relaxed);
}

bool sb_round_due(kiv_client *c, uint64_t now) {
    if (sb_due_in(c, now) != 0) return false;
    send_buffer_t &b = c->writer.buffer;
    b.urgent.store(false, std::memory_order_relaxed);
    b.first_ns.store(0, std::memory_order_relaxed);
    b.pending.store(false, std::memory_order_seq_cst);
    return true;
}

// ---- Changing the buffer (the writer's role; publish.cpp) -----------------------------------------

void sb_freeze(kiv_client *c) {
    send_buffer_t &b = c->writer.buffer;
    pthread_mutex_lock(&b.claim_lock);
    b.frozen = true;
    if (b.claims != nullptr) close_all_slots_locked(b);
    pthread_mutex_unlock(&b.claim_lock);
}

kiv_status_t sb_apply(kiv_client *c, size_t bytes, uint32_t linger_us) {
    send_buffer_t &b = c->writer.buffer;
    uint8_t *mem = nullptr;
    sb_claim_t *claims = nullptr;
    sb_piece_t *pieces = nullptr;
    struct iovec *iov = nullptr;
    size_t claim_size = 0;
    uint32_t claims_cap = 0, pieces_cap = 0;
    bool failed = false;
    if (bytes > 0) {
        // Sixteen claims a ring, of 256 bytes to 64 KiB: a shard's claim holds many frames, and
        // a handful of publishing threads leave room for one another.
        claim_size = std::clamp<size_t>(bytes / 16, std::min<size_t>(bytes, 256), 65536);
        // Every claim but the last before the ring's end has claim_size bytes or more. A claim
        // has at most one piece waiting when a round begins (its close) and the round cuts one
        // more; pieces of a round in flight are written before the next.
        claims_cap = static_cast<uint32_t>(bytes / claim_size + 2);
        pieces_cap = 2 * claims_cap + KIV_SHARDS;
        mem = static_cast<uint8_t *>(kiv_malloc(bytes));
        claims = static_cast<sb_claim_t *>(kiv_malloc(claims_cap * sizeof(sb_claim_t)));
        pieces = static_cast<sb_piece_t *>(kiv_malloc(pieces_cap * sizeof(sb_piece_t)));
        iov = static_cast<struct iovec *>(kiv_malloc(2 * pieces_cap * sizeof(struct iovec)));
        failed = mem == nullptr || claims == nullptr || pieces == nullptr || iov == nullptr;
    }
    pthread_mutex_lock(&b.claim_lock);
    uint64_t left = 0;
    if (!failed) {
        // What the round before could not write (no link) goes with the ring it was in.
        left = empty_locked(b);
        std::swap(b.mem, mem);
        std::swap(b.claims, claims);
        std::swap(b.pieces, pieces);
        std::swap(b.round_iov, iov);
        b.size = bytes;
        b.claim_size = claim_size;
        b.claims_cap = claims_cap;
        b.pieces_cap = pieces_cap;
        b.drop_gen++;
        b.linger_us.store(linger_us, std::memory_order_relaxed);
        b.on.store(bytes > 0, std::memory_order_relaxed);
    }
    b.frozen = false;
    pthread_mutex_unlock(&b.claim_lock);
    if (left > 0) {
        b.lost.fetch_add(left, std::memory_order_relaxed);
        stat_add(c->counters.messages_unsent, left);
    }
    kiv_free(mem); // the old ring, or the new one that could not be made whole
    kiv_free(claims);
    kiv_free(pieces);
    kiv_free(iov);
    if (failed) {
        KIV_LOG("No memory for a send buffer of %zu bytes.\n", bytes);
        return KIV_LIB_ERROR;
    }
    return KIV_OK;
}

// ---- Calls -----------------------------------------------------------------------------------

// Whether frames are cut and not yet written (a round may be writing them), or copied into an
// open claim since its last cut. Under the claim lock.
static bool unwritten_locked(send_buffer_t &b) {
    if (b.pieces_count > 0) return true;
    for (sb_slot_t &s : b.slots) {
        uint64_t w = s.word.load(std::memory_order_relaxed);
        if (!(w & SLOT_CLOSED) && fill_of(w) != s.cut_at) return true;
    }
    return false;
}

// Waits until the round numbered ticket has written its pieces: KIV_OK; KIV_NO_DATA when
// timeout_ms ran out first; KIV_LIB_ERROR once no link is up.
static kiv_status_t wait_written(kiv_client *c, uint64_t ticket, int timeout_ms) {
    send_buffer_t &b = c->writer.buffer;
    const uint64_t deadline = now_ns() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0) *
                                             1000000u;
    b.flush_waiters.fetch_add(1, std::memory_order_seq_cst);
    kiv_status_t st;
    for (;;) {
        uint32_t seq = b.rounds_seq.load(std::memory_order_seq_cst);
        if (b.rounds_written.load(std::memory_order_acquire) >= ticket) {
            st = KIV_OK;
            break;
        }
        if (!link_is_up(c->link)) {
            st = KIV_LIB_ERROR;
            break;
        }
        uint64_t now = now_ns();
        if (now >= deadline) {
            st = KIV_NO_DATA;
            break;
        }
        futex_wait(&b.rounds_seq, seq, deadline - now);
    }
    b.flush_waiters.fetch_sub(1, std::memory_order_relaxed);
    return st;
}

extern "C" {

KIV_API kiv_status_t kiv_client_set_send_buffer(kiv_client_t *c, size_t bytes, int linger_us) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (bytes > KIV_SEND_BUFFER_MAX) {
        KIV_LOG("Send buffer too large (at most 64 MiB).\n");
        return KIV_INVALID_ARGUMENT;
    }
    if (linger_us < 0) {
        KIV_LOG("Send buffer linger is negative.\n");
        return KIV_INVALID_ARGUMENT;
    }
    if (bytes > 0 && c->writer.buffer.wake_fd.load() < 0) {
        pthread_mutex_lock(&c->link.control_lock); // against a consumer starting or stopping
        if (c->writer.buffer.wake_fd.load() < 0) {
            c->writer.buffer.wake_fd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            // A consumer thread asleep on its link polls the new descriptor from its next pass.
            if (c->link.consumer_wake_fd >= 0) {
                uint64_t one = 1;
                ssize_t n = write(c->link.consumer_wake_fd, &one, sizeof one);
                (void)n;
            }
        }
        pthread_mutex_unlock(&c->link.control_lock);
    }
    return writer_set_buffer(c, bytes, static_cast<uint32_t>(linger_us));
}

KIV_API kiv_status_t kiv_client_flush(kiv_client_t *c, int timeout_ms) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    send_buffer_t &b = c->writer.buffer;
    uint64_t ticket = 0;
    pthread_mutex_lock(&b.claim_lock);
    // The next round to take pieces takes every frame copied in before this call. Claims that
    // stay open once all they hold is written leave nothing to wait for.
    if (b.claims_count > 0 && unwritten_locked(b))
        ticket = b.rounds_closed.load(std::memory_order_relaxed) + 1;
    pthread_mutex_unlock(&b.claim_lock);
    kiv_status_t st = KIV_OK;
    if (ticket != 0) {
        if (!link_is_up(c->link)) {
            st = KIV_LIB_ERROR;
        } else if (!link_consumer_runs(c->link)) {
            writer_round(c); // nobody else would write them
        } else {
            b.urgent.store(true, std::memory_order_relaxed);
            b.pending.store(true, std::memory_order_seq_cst);
            sb_wake_consumer(c);
        }
        if (st == KIV_OK) st = wait_written(c, ticket, timeout_ms);
    }
    uint64_t lost = b.lost.load(std::memory_order_relaxed);
    if (b.lost_seen.exchange(lost, std::memory_order_relaxed) != lost) st = KIV_LIB_ERROR;
    return st;
}

KIV_API kiv_status_t kiv_set_send_buffer(size_t bytes, int linger_us) {
    return kiv_client_set_send_buffer(default_client(), bytes, linger_us);
}

KIV_API kiv_status_t kiv_flush(int timeout_ms) {
    return kiv_client_flush(default_client(), timeout_ms);
}

} // extern "C"

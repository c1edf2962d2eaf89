// SPDX-License-Identifier: MIT
// The send buffer: frames copied in by publishing threads side by side, written by the writer's
// rounds (publish.cpp), dropped and counted when the link they were meant for is lost.
#include <sched.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "client.h"

static constexpr uint64_t SLOT_CLOSED = 1ull << 31;
static constexpr uint64_t SLOT_FILL = SLOT_CLOSED - 1;
static constexpr int SLOT_GEN_SHIFT = 32;

static inline uint64_t fill_of(uint64_t word) { return word & SLOT_FILL; }

static void slots_init(send_buffer_t *b) {
    for (sb_slot_t &s : b->slots) {
        s.word.store(SLOT_CLOSED, std::memory_order_relaxed);
        s.done.store(0, std::memory_order_relaxed);
        s.base.store(nullptr, std::memory_order_relaxed);
        s.cap.store(0, std::memory_order_relaxed);
        s.chunk = 0;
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
    b->lost = 0;
    b->lost_seen = 0;
    pthread_mutex_init(&b->claim_lock, nullptr);
    b->mem = nullptr;
    b->size = b->chunk_size = 0;
    b->chunks = nullptr;
    b->chunks_cap = b->head = b->count = 0;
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
    kiv_free(b->chunks);
    kiv_free(b->round_iov);
    b->mem = nullptr;
    b->chunks = nullptr;
    b->round_iov = nullptr;
    pthread_mutex_destroy(&b->claim_lock);
}

// ---- Chunks (under claim_lock) -----------------------------------------------------------------

static sb_chunk_t &chunk_at(send_buffer_t &b, uint32_t i) {
    return b.chunks[(b.head + i) % b.chunks_cap];
}

// Closes s's chunk, if it has one open: no reservation succeeds on it any more, and once the
// copies already reserved have finished (they take no lock, so they finish), its bytes and frames
// are final.
static void close_slot_locked(send_buffer_t &b, sb_slot_t &s) {
    uint64_t w = s.word.load(std::memory_order_relaxed);
    if (w & SLOT_CLOSED) return;
    w = s.word.fetch_or(SLOT_CLOSED, std::memory_order_acq_rel);
    if (w & SLOT_CLOSED) return;
    const uint64_t reserved = fill_of(w);
    uint64_t done;
    for (unsigned n = 0; ((done = s.done.load(std::memory_order_acquire)) & 0xFFFFFFFFu) != reserved;
         n++) {
        if (n < 256)
            cpu_pause();
        else
            sched_yield(); // the copying thread lost its CPU
    }
    sb_chunk_t &ch = b.chunks[s.chunk];
    ch.fill = reserved;
    ch.frames = static_cast<uint32_t>(done >> 32);
    ch.open = false;
}

static void close_all_slots_locked(send_buffer_t &b) {
    for (sb_slot_t &s : b.slots) close_slot_locked(b, s);
}

// Claims room for a chunk of at least need bytes (need <= size), at the ring's end; the queue
// index of the new chunk, or -1 when the ring has no room that long.
static int claim_locked(send_buffer_t &b, size_t need) {
    if (b.count == b.chunks_cap) return -1;
    size_t want = need > b.chunk_size ? need : b.chunk_size;
    size_t off, cap;
    if (b.count == 0) {
        off = 0;
        cap = want < b.size ? want : b.size;
    } else {
        const sb_chunk_t &first = chunk_at(b, 0);
        const sb_chunk_t &last = chunk_at(b, b.count - 1);
        size_t end = last.off + last.cap;
        // Free room: [end, size) and [0, first.off) while the chunks have not wrapped, else
        // [end, first.off). A chunk takes less than chunk_size at the ring's end rather than
        // leave room unused there, as long as its call fits.
        size_t room = last.off >= first.off ? b.size - end : first.off - end;
        if (room >= need) {
            off = end;
            cap = want < room ? want : room;
        } else if (last.off >= first.off && first.off >= need) {
            off = 0;
            cap = want < first.off ? want : first.off;
        } else {
            return -1;
        }
    }
    uint32_t idx = (b.head + b.count) % b.chunks_cap;
    b.chunks[idx] = sb_chunk_t{off, cap, 0, 0, true};
    b.count++;
    return static_cast<int>(idx);
}

// The slow path of a copy: s's chunk is closed or too full for bytes more. Gives s a new chunk
// (Taken: the caller reserves again), or says why not.
static SbPut refill(send_buffer_t &b, sb_slot_t &s, size_t bytes) {
    pthread_mutex_lock(&b.claim_lock);
    SbPut r;
    uint64_t w = s.word.load(std::memory_order_relaxed);
    if (!b.on.load(std::memory_order_relaxed) || b.frozen || bytes > b.size) {
        r = SbPut::Direct;
    } else if (!(w & SLOT_CLOSED) && fill_of(w) + bytes <= s.cap.load(std::memory_order_relaxed)) {
        r = SbPut::Taken; // another thread of the shard gave it a chunk meanwhile
    } else {
        close_slot_locked(b, s); // what it holds is written before what comes next
        int idx = claim_locked(b, bytes);
        if (idx < 0) {
            r = SbPut::NoRoom;
        } else {
            const sb_chunk_t &ch = b.chunks[idx];
            s.base.store(b.mem + ch.off, std::memory_order_relaxed);
            s.cap.store(static_cast<uint32_t>(ch.cap), std::memory_order_relaxed);
            s.chunk = static_cast<uint32_t>(idx);
            s.done.store(0, std::memory_order_relaxed);
            uint64_t gen = (s.word.load(std::memory_order_relaxed) >> SLOT_GEN_SHIFT) + 1;
            s.word.store(gen << SLOT_GEN_SHIFT, std::memory_order_release); // open, empty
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
// its round closes the chunks (both sequentially consistent): either that round takes this
// frame, or this load sees the flag clear and asks for the next one.
static void note_pending(kiv_client *c, send_buffer_t &b) {
    if (b.pending.load(std::memory_order_seq_cst)) return;
    if (b.pending.exchange(true, std::memory_order_seq_cst)) return;
    b.first_ns.store(now_ns(), std::memory_order_relaxed);
    sb_wake_consumer(c);
}

SbPut sb_put(kiv_client *c, size_t bytes, uint32_t nframes, void (*encode)(uint8_t *, void *),
             void *arg) {
    send_buffer_t &b = c->writer.buffer;
    sb_slot_t &s = b.slots[thread_shard()];
    for (;;) {
        uint64_t w = s.word.load(std::memory_order_acquire);
        // The generation in the word makes a reservation fail once the chunk it was checked
        // against is closed or replaced, so cap and base are always the reserved chunk's.
        while (!(w & SLOT_CLOSED) && fill_of(w) + bytes <= s.cap.load(std::memory_order_relaxed)) {
            if (s.word.compare_exchange_weak(w, w + bytes, std::memory_order_acquire,
                                             std::memory_order_acquire)) {
                encode(s.base.load(std::memory_order_relaxed) + fill_of(w), arg);
                s.done.fetch_add((static_cast<uint64_t>(nframes) << 32) | bytes,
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
    bool holds = b.count > 0; // a chunk is claimed only for a copy that follows at once
    pthread_mutex_unlock(&b.claim_lock);
    return holds;
}

// ---- Rounds (the writer's role) ------------------------------------------------------------------

void sb_take(kiv_client *c, sb_round_t *r) {
    send_buffer_t &b = c->writer.buffer;
    r->chunks = r->n = 0;
    r->bytes = 0;
    r->frames = 0;
    r->iov = b.round_iov; // changes only under the writer's role, which the caller holds
    pthread_mutex_lock(&b.claim_lock);
    close_all_slots_locked(b);
    r->id = b.rounds_closed.load(std::memory_order_relaxed) + 1;
    b.rounds_closed.store(r->id, std::memory_order_relaxed);
    r->drop_gen = b.drop_gen;
    for (uint32_t i = 0; i < b.count; i++) {
        const sb_chunk_t &ch = chunk_at(b, i);
        if (ch.fill == 0) continue;
        r->iov[2 * r->n] = {b.mem + ch.off, ch.fill};
        r->iov[2 * r->n + 1] = {nullptr, 0}; // the writer writes two iovecs a frame
        r->n++;
        r->bytes += ch.fill;
        r->frames += ch.frames;
    }
    r->chunks = b.count;
    pthread_mutex_unlock(&b.claim_lock);
}

bool sb_round_stale_locked(kiv_client *c, const sb_round_t *r) {
    return r->drop_gen != c->writer.buffer.drop_gen;
}

// Whole frames in the first `len` bytes of a chunk's frames, and their bytes.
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
    // The round's chunks are still the queue's first: only a drop takes chunks away but a
    // round, and the caller found none since sb_take, holding the link lock ever since.
    uint32_t whole = 0;
    size_t left = written;
    for (; whole < r->chunks; whole++) {
        sb_chunk_t &ch = chunk_at(b, whole);
        if (left >= ch.fill) {
            left -= ch.fill;
            frames += ch.frames;
            bytes += ch.fill;
            continue;
        }
        // Cut inside this chunk: what of it went out whole counts as sent, and a drop counts
        // the rest (the link ends with the short write).
        size_t out = 0;
        uint32_t k = whole_frames(b.mem + ch.off, ch.fill, left, &out);
        frames += k;
        bytes += out;
        ch.frames -= k;
        break;
    }
    b.head = (b.head + whole) % b.chunks_cap;
    b.count -= whole;
    pthread_mutex_unlock(&b.claim_lock);
    if (frames > 0) {
        stat_add(c->counters.frames_sent, frames);
        stat_add(c->counters.bytes_sent, bytes);
    }
    if (whole == r->chunks) b.rounds_written.store(r->id, std::memory_order_release);
}

uint64_t sb_drop_locked(kiv_client *c) {
    send_buffer_t &b = c->writer.buffer;
    uint64_t n = 0;
    pthread_mutex_lock(&b.claim_lock);
    if (b.chunks != nullptr) {
        close_all_slots_locked(b);
        for (uint32_t i = 0; i < b.count; i++) n += chunk_at(b, i).frames;
        b.head = b.count = 0;
    }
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
    b.rounds_seq.fetch_add(1, std::memory_order_release);
    futex_wake(&b.rounds_seq, INT32_MAX);
}

uint64_t sb_due_in(kiv_client *c, uint64_t now) {
    send_buffer_t &b = c->writer.buffer;
    if (!b.pending.load(std::memory_order_acquire)) return UINT64_MAX;
    if (b.urgent.load(std::memory_order_relaxed)) return 0;
    uint64_t due = b.first_ns.load(std::memory_order_relaxed) +
                   1000u * static_cast<uint64_t>(b.linger_us.load(std::memory_order_relaxed));
    return now < due ? due - now : 0;
}

bool sb_round_due(kiv_client *c, uint64_t now) {
    if (sb_due_in(c, now) != 0) return false;
    send_buffer_t &b = c->writer.buffer;
    b.urgent.store(false, std::memory_order_relaxed);
    b.pending.store(false, std::memory_order_seq_cst);
    return true;
}

// ---- Changing the buffer (the writer's role; publish.cpp) -----------------------------------------

void sb_freeze(kiv_client *c) {
    send_buffer_t &b = c->writer.buffer;
    pthread_mutex_lock(&b.claim_lock);
    b.frozen = true;
    close_all_slots_locked(b);
    pthread_mutex_unlock(&b.claim_lock);
}

kiv_status_t sb_apply(kiv_client *c, size_t bytes, uint32_t linger_us) {
    send_buffer_t &b = c->writer.buffer;
    uint8_t *mem = nullptr;
    sb_chunk_t *chunks = nullptr;
    struct iovec *iov = nullptr;
    size_t chunk_size = 0;
    uint32_t chunks_cap = 0;
    bool failed = false;
    if (bytes > 0) {
        // Sixteen chunks a ring, of 256 bytes to 64 KiB: a shard's chunk holds many frames, and
        // a handful of publishing threads leave room for one another.
        chunk_size = bytes / 16;
        if (chunk_size < 256) chunk_size = bytes < 256 ? bytes : 256;
        if (chunk_size > 65536) chunk_size = 65536;
        // Every chunk but the last before the ring's end has chunk_size bytes or more.
        chunks_cap = static_cast<uint32_t>(bytes / chunk_size + 2);
        mem = static_cast<uint8_t *>(kiv_malloc(bytes));
        chunks = static_cast<sb_chunk_t *>(kiv_malloc(chunks_cap * sizeof(sb_chunk_t)));
        iov = static_cast<struct iovec *>(kiv_malloc(2 * chunks_cap * sizeof(struct iovec)));
        failed = mem == nullptr || chunks == nullptr || iov == nullptr;
    }
    pthread_mutex_lock(&b.claim_lock);
    // What the round before could not write (no link) goes with the ring it was in.
    uint64_t left = 0;
    for (uint32_t i = 0; i < b.count; i++) left += chunk_at(b, i).frames;
    if (!failed) {
        std::swap(b.mem, mem);
        std::swap(b.chunks, chunks);
        std::swap(b.round_iov, iov);
        b.size = bytes;
        b.chunk_size = chunk_size;
        b.chunks_cap = chunks_cap;
        b.head = b.count = 0;
        b.drop_gen++;
        b.linger_us.store(linger_us, std::memory_order_relaxed);
        b.on.store(bytes > 0, std::memory_order_relaxed);
    }
    b.frozen = false;
    pthread_mutex_unlock(&b.claim_lock);
    if (!failed && left > 0) {
        b.lost.fetch_add(left, std::memory_order_relaxed);
        stat_add(c->counters.messages_unsent, left);
    }
    kiv_free(mem); // the old ring, or the new one that could not be made whole
    kiv_free(chunks);
    kiv_free(iov);
    if (failed) {
        KIV_LOG("No memory for a send buffer of %zu bytes.\n", bytes);
        return KIV_LIB_ERROR;
    }
    return KIV_OK;
}

// ---- Calls -----------------------------------------------------------------------------------

// Waits until the round numbered ticket has written its chunks: KIV_OK; KIV_NO_DATA when
// timeout_ms ran out first; KIV_LIB_ERROR once no link is up.
static kiv_status_t wait_written(kiv_client *c, uint64_t ticket, int timeout_ms) {
    send_buffer_t &b = c->writer.buffer;
    const uint64_t deadline = now_ns() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0) *
                                             1000000u;
    for (;;) {
        uint32_t seq = b.rounds_seq.load(std::memory_order_acquire);
        if (b.rounds_written.load(std::memory_order_acquire) >= ticket) return KIV_OK;
        if (!link_is_up(c->link)) return KIV_LIB_ERROR;
        uint64_t now = now_ns();
        if (now >= deadline) return KIV_NO_DATA;
        futex_wait(&b.rounds_seq, seq, deadline - now);
    }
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
    // The next round to take chunks takes every frame copied in before this call.
    if (b.count > 0) ticket = b.rounds_closed.load(std::memory_order_relaxed) + 1;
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

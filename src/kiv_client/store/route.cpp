// SPDX-License-Identifier: MIT
// Routing: received replies and publications filed into the rings their keys name.
#include <string.h>

#include "client.h"

// Pushes what the run holds into its ring, keeping the ring for the run's next frames.
static void run_flush(file_run_t *r) {
    if (r->n == 0) return;
    msg_ring_push_many(r->ring, r->msgs, r->n); // counts them filed, or dropped
    r->n = 0;
}

static void run_end(file_run_t *r) {
    if (r->ring == nullptr) return;
    run_flush(r);
    ring_release(r->ring);
    r->ring = nullptr;
}

void file_flush(file_batch_t *b) {
    for (uint32_t i = 0; i < FILE_RUNS; i++) run_flush(&b->runs[i]);
}

void file_end(file_batch_t *b) {
    for (uint32_t i = 0; i < FILE_RUNS; i++) run_end(&b->runs[i]);
}

// The open run for key k, or null. A run whose ring has been removed meanwhile is ended, so that
// a ring made again under the key gets what follows.
static file_run_t *find_run(file_batch_t *b, const reg_key_t *k) {
    file_run_t *last = &b->runs[b->last];
    file_run_t *r = last->ring != nullptr && key_equal(&last->ring->key, k) ? last : nullptr;
    for (uint32_t i = 0; r == nullptr && i < FILE_RUNS; i++)
        if (b->runs[i].ring != nullptr && key_equal(&b->runs[i].ring->key, k)) r = &b->runs[i];
    if (r != nullptr && r->ring->removed.load(std::memory_order_acquire)) {
        run_end(r);
        return nullptr;
    }
    return r;
}

void file_frame(kiv_client *c, file_batch_t *b, const kiv_frame_t *f) {
    if (link_barred(c->link) && !link_is_up(c->link)) {
        stat_add_consumer(c->counters.messages_dropped);
        return;
    }
    // Names are C texts on the host's side: a topic or correlation id holding a NUL byte names
    // no queue or method a host could ask for, so such a frame belongs to no ring.
    if ((f->topic_len > 0 && memchr(f->topic, '\0', f->topic_len) != nullptr) ||
        (f->corr_len > 0 && memchr(f->correlation_id, '\0', f->corr_len) != nullptr)) {
        stat_add_consumer(c->counters.messages_dropped);
        return;
    }
    reg_key_t k = {f->topic_len > 0 ? f->topic : "", f->topic_len,
                   f->corr_len > 0 ? f->correlation_id : "", f->corr_len};
    file_run_t *r = find_run(b, &k);
    if (r == nullptr) {
        unsigned shard = ring_table_rdlock(c);
        msg_ring_t *ring = ring_acquire_locked(c, &k);
        ring_table_rdunlock(c, shard);
        if (ring == nullptr) { // no ring under the key: dropped silently
            stat_add_consumer(c->counters.messages_dropped);
            return;
        }
        // A free run, or else the one opened longest ago makes room.
        uint32_t i = 0;
        while (i < FILE_RUNS && b->runs[i].ring != nullptr) i++;
        if (i == FILE_RUNS) {
            i = b->evict;
            b->evict = (b->evict + 1) % FILE_RUNS;
            run_end(&b->runs[i]);
        }
        r = &b->runs[i];
        r->ring = ring;
    }
    b->last = static_cast<uint32_t>(r - b->runs);
    // This thread made the messages that fetches handed back: free them here, once per run's
    // batch, before making more.
    if (r->n == 0) reclaim_released_msgs(c);
    kiv_msg_t *msg = msg_make(c, f->payload, f->payload_len);
    if (msg == nullptr) {
        stat_add_consumer(c->counters.messages_dropped);
        return;
    }
    r->msgs[r->n++] = msg;
    event_note(c);
    if (r->n == FILE_BATCH_MAX) run_flush(r);
}

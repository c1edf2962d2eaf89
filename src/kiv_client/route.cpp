// Routing: received replies and publications filed into the rings their keys name.
#include <string.h>

#include "internal.h"

void file_flush(file_batch_t *b) {
    if (b->n == 0) return;
    msg_ring_push_many(b->ring, b->msgs, b->n); // counts them filed, or dropped
    b->n = 0;
}

void file_end(file_batch_t *b) {
    if (b->ring == nullptr) return;
    file_flush(b);
    ring_release(b->ring);
    b->ring = nullptr;
}

void file_frame(file_batch_t *b, const kiv_frame_t *f) {
    if (g_client.no_reconnect && !g_client.connected) {
        stat_add_consumer(g_stats.messages_dropped);
        return;
    }
    // Names are C texts on the host's side: a topic or correlation id holding a NUL byte names
    // no queue or method a host could ask for, so such a frame belongs to no ring.
    if ((f->topic_len > 0 && memchr(f->topic, '\0', f->topic_len) != nullptr) ||
        (f->corr_len > 0 && memchr(f->correlation_id, '\0', f->corr_len) != nullptr)) {
        stat_add_consumer(g_stats.messages_dropped);
        return;
    }
    reg_key_t k = {f->topic_len > 0 ? f->topic : "", f->topic_len,
                   f->corr_len > 0 ? f->correlation_id : "", f->corr_len};
    // The run goes on while the key stays and its ring is still registered: a ring removed
    // meanwhile ends it, so that a ring made again under the key gets what follows.
    if (b->ring != nullptr &&
        (!key_equal(&b->ring->key, &k) || b->ring->removed.load(std::memory_order_acquire)))
        file_end(b);
    if (b->ring == nullptr) {
        pthread_mutex_lock(&g_registry_lock);
        b->ring = ring_acquire_locked(&k);
        pthread_mutex_unlock(&g_registry_lock);
        if (b->ring == nullptr) { // no ring under the key: dropped silently
            stat_add_consumer(g_stats.messages_dropped);
            return;
        }
    }
    // This thread made the messages that fetches handed back: free them here, once per batch,
    // before making more.
    if (b->n == 0) reclaim_released_msgs();
    kiv_msg_t *msg = msg_make(f->payload, f->payload_len);
    if (msg == nullptr) {
        stat_add_consumer(g_stats.messages_dropped);
        return;
    }
    b->msgs[b->n++] = msg;
    event_note();
    if (b->n == FILE_BATCH_MAX) file_flush(b);
}

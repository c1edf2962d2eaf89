// SPDX-License-Identifier: MIT
// Subscriptions: the table of subscribed queues, SUB and UNSUB frames, and the re-send of the
// whole table on every new link.
#include <string.h>

#include "client.h"

void topics_init(topic_table_t *t) {
    pthread_mutex_init(&t->lock, nullptr);
    pthread_mutex_init(&t->order_lock, nullptr);
    t->count = 0;
}

void topics_destroy(topic_table_t *t) {
    pthread_mutex_destroy(&t->lock);
    pthread_mutex_destroy(&t->order_lock);
}

void topics_clear(kiv_client *c) {
    pthread_mutex_lock(&c->topics.lock);
    memset(c->topics.names, 0, sizeof c->topics.names);
    c->topics.count = 0;
    pthread_mutex_unlock(&c->topics.lock);
}

int topics_count(kiv_client *c) {
    pthread_mutex_lock(&c->topics.lock);
    int n = c->topics.count;
    pthread_mutex_unlock(&c->topics.lock);
    return n;
}

int topic_is_listed(kiv_client *c, const char *topic) {
    for (int i = 0; i < c->topics.count; i++)
        if (strcmp(c->topics.names[i], topic) == 0) return 1;
    return 0;
}

int topic_add(kiv_client *c, const char *topic) {
    if (topic_is_listed(c, topic)) return 0; // accepted even when the table is full
    if (c->topics.count >= KIV_MAX_TOPICS) return -1;
    char *row = c->topics.names[c->topics.count];
    size_t n = strnlen(topic, KIV_TOPIC_ROW - 1);
    memcpy(row, topic, n);
    row[n] = '\0';
    c->topics.count++;
    return 0;
}

int topic_remove(kiv_client *c, const char *topic) {
    for (int i = 0; i < c->topics.count; i++) {
        if (strcmp(c->topics.names[i], topic) == 0) {
            memmove(c->topics.names[i], c->topics.names[i + 1],
                    static_cast<size_t>(c->topics.count - i - 1) * KIV_TOPIC_ROW);
            c->topics.count--;
            return 0;
        }
    }
    return -1;
}

static int send_sub_frame(kiv_client *c, uint8_t type, const char *name, size_t len) {
    kiv_frame_t f = {};
    f.type = type;
    f.topic = name;
    f.topic_len = static_cast<uint16_t>(len);
    return send_frame_nolock(c, &f);
}

void resub_topics(kiv_client *c) {
    LogDefer defer; // a "Link lost" of a failed SUB reaches the host after the order lock
    pthread_mutex_lock(&c->topics.order_lock);
    pthread_mutex_lock(&c->topics.lock);
    int count = c->topics.count;
    if (count <= 0) {
        pthread_mutex_unlock(&c->topics.lock);
        pthread_mutex_unlock(&c->topics.order_lock);
        return;
    }
    // Sent from a heap copy, without the table lock: the table is 256 KiB, too large for the
    // consumer thread's stack.
    size_t bytes = static_cast<size_t>(count) * KIV_TOPIC_ROW;
    char(*copy)[KIV_TOPIC_ROW] = static_cast<char(*)[KIV_TOPIC_ROW]>(kiv_malloc(bytes));
    if (copy == nullptr) {
        pthread_mutex_unlock(&c->topics.lock);
        pthread_mutex_unlock(&c->topics.order_lock);
        // Without the subscriptions the link would serve nothing it should: end it, so that the
        // next handshake sends the whole table again.
        mark_link_lost(c, "send failed", "no memory to re-send the subscriptions");
        return;
    }
    memcpy(copy, c->topics.names, bytes);
    pthread_mutex_unlock(&c->topics.lock);
    for (int i = 0; i < count; i++) {
        // A failed send has ended the link; the next handshake sends the whole table again.
        if (send_sub_frame(c, KIV_T_SUB, copy[i], strlen(copy[i])) != 0) break;
    }
    kiv_free(copy);
    pthread_mutex_unlock(&c->topics.order_lock);
}

extern "C" {

KIV_API kiv_status_t kiv_client_subscribe(kiv_client_t *c, const char *queue_name) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    LogDefer defer; // the SUB is written under the order lock
    if (queue_name == nullptr || *queue_name == '\0') {
        KIV_LOG("Queue name is empty.\n");
        return KIV_INVALID_ARGUMENT;
    }
    // A SUB carries at most 255 bytes of name: a longer name listed in the table could never be
    // sent and would end the link at every handshake.
    size_t len = strnlen(queue_name, KIV_MAX_TEXT + 1);
    if (len > KIV_MAX_TEXT) {
        KIV_LOG("Queue name too long (at most %u bytes).\n", KIV_MAX_TEXT);
        return KIV_INVALID_ARGUMENT;
    }

    // What this thread published before goes first (no role is waited for under the order lock).
    writer_flush_buffer(c);
    pthread_mutex_lock(&c->topics.order_lock);
    pthread_mutex_lock(&c->topics.lock);
    int added = topic_add(c, queue_name);
    pthread_mutex_unlock(&c->topics.lock);
    if (added != 0) {
        pthread_mutex_unlock(&c->topics.order_lock);
        KIV_LOG("Too many active topics.\n");
        return KIV_INVALID_ARGUMENT;
    }
    get_or_create_ring(c, queue_name); // without a ring the queue's frames are dropped
    kiv_status_t rc = KIV_OK;
    if (link_is_up(c->link) && send_sub_frame(c, KIV_T_SUB, queue_name, len) != 0)
        rc = KIV_LIB_ERROR;
    pthread_mutex_unlock(&c->topics.order_lock);
    return rc;
}

KIV_API kiv_status_t kiv_client_unsubscribe(kiv_client_t *c, const char *queue_name) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    LogDefer defer; // the UNSUB is written under the order lock
    if (queue_name == nullptr || *queue_name == '\0') {
        KIV_LOG("Queue name is empty.\n");
        return KIV_INVALID_ARGUMENT;
    }
    writer_flush_buffer(c); // what this thread published before goes first
    pthread_mutex_lock(&c->topics.order_lock);
    pthread_mutex_lock(&c->topics.lock);
    topic_remove(c, queue_name);
    pthread_mutex_unlock(&c->topics.lock);
    drop_ring(c, queue_name);
    // A name too long for a frame was never subscribed on the wire: there is nothing to end, and
    // an UNSUB that cannot be encoded would end the link.
    size_t len = strnlen(queue_name, KIV_MAX_TEXT + 1);
    if (link_is_up(c->link) && len <= KIV_MAX_TEXT) send_sub_frame(c, KIV_T_UNSUB, queue_name, len);
    pthread_mutex_unlock(&c->topics.order_lock);
    return KIV_OK;
}

KIV_API kiv_status_t kiv_subscribe(const char *queue_name) {
    return kiv_client_subscribe(default_client(), queue_name);
}

KIV_API kiv_status_t kiv_unsubscribe(const char *queue_name) {
    return kiv_client_unsubscribe(default_client(), queue_name);
}

} // extern "C"

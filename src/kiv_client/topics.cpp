// SPDX-License-Identifier: MIT
// Subscriptions: the table of subscribed queues, SUB and UNSUB frames, and the re-send of the
// whole table on every new link.
#include <string.h>

#include "internal.h"

int topic_is_listed(kiv_client *c, const char *topic) {
    for (int i = 0; i < c->topic_count; i++)
        if (strcmp(c->topics[i], topic) == 0) return 1;
    return 0;
}

int topic_add(kiv_client *c, const char *topic) {
    if (topic_is_listed(c, topic)) return 0; // accepted even when the table is full
    if (c->topic_count >= KIV_MAX_TOPICS) return -1;
    char *row = c->topics[c->topic_count];
    size_t n = strnlen(topic, KIV_TOPIC_ROW - 1);
    memcpy(row, topic, n);
    row[n] = '\0';
    c->topic_count++;
    return 0;
}

int topic_remove(kiv_client *c, const char *topic) {
    for (int i = 0; i < c->topic_count; i++) {
        if (strcmp(c->topics[i], topic) == 0) {
            memmove(c->topics[i], c->topics[i + 1],
                    static_cast<size_t>(c->topic_count - i - 1) * KIV_TOPIC_ROW);
            c->topic_count--;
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
    pthread_mutex_lock(&c->sub_order_lock);
    pthread_mutex_lock(&c->topics_lock);
    int count = c->topic_count;
    if (count <= 0) {
        pthread_mutex_unlock(&c->topics_lock);
        pthread_mutex_unlock(&c->sub_order_lock);
        return;
    }
    // Sent from a heap copy, without topics_lock: the table is 256 KiB, too large for the
    // consumer thread's stack.
    size_t bytes = static_cast<size_t>(count) * KIV_TOPIC_ROW;
    char(*copy)[KIV_TOPIC_ROW] = static_cast<char(*)[KIV_TOPIC_ROW]>(kiv_malloc(bytes));
    if (copy == nullptr) {
        pthread_mutex_unlock(&c->topics_lock);
        pthread_mutex_unlock(&c->sub_order_lock);
        // Without the subscriptions the link would serve nothing it should: end it, so that the
        // next handshake sends the whole table again.
        mark_link_lost(c, "send failed", "no memory to re-send the subscriptions");
        return;
    }
    memcpy(copy, c->topics, bytes);
    pthread_mutex_unlock(&c->topics_lock);
    for (int i = 0; i < count; i++) {
        // A failed send has ended the link; the next handshake sends the whole table again.
        if (send_sub_frame(c, KIV_T_SUB, copy[i], strlen(copy[i])) != 0) break;
    }
    kiv_free(copy);
    pthread_mutex_unlock(&c->sub_order_lock);
}

extern "C" {

KIV_API kiv_status_t kiv_client_subscribe(kiv_client_t *c, const char *queue_name) {
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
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

    pthread_mutex_lock(&c->sub_order_lock);
    pthread_mutex_lock(&c->topics_lock);
    int added = topic_add(c, queue_name);
    pthread_mutex_unlock(&c->topics_lock);
    if (added != 0) {
        pthread_mutex_unlock(&c->sub_order_lock);
        KIV_LOG("Too many active topics.\n");
        return KIV_INVALID_ARGUMENT;
    }
    get_or_create_ring(c, queue_name); // without a ring the queue's frames are dropped
    kiv_status_t rc = KIV_OK;
    if (c->connected && send_sub_frame(c, KIV_T_SUB, queue_name, len) != 0) rc = KIV_LIB_ERROR;
    pthread_mutex_unlock(&c->sub_order_lock);
    return rc;
}

KIV_API kiv_status_t kiv_client_unsubscribe(kiv_client_t *c, const char *queue_name) {
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (queue_name == nullptr || *queue_name == '\0') {
        KIV_LOG("Queue name is empty.\n");
        return KIV_INVALID_ARGUMENT;
    }
    pthread_mutex_lock(&c->sub_order_lock);
    pthread_mutex_lock(&c->topics_lock);
    topic_remove(c, queue_name);
    pthread_mutex_unlock(&c->topics_lock);
    drop_ring(c, queue_name);
    // A name too long for a frame was never subscribed on the wire: there is nothing to end, and
    // an UNSUB that cannot be encoded would end the link.
    size_t len = strnlen(queue_name, KIV_MAX_TEXT + 1);
    if (c->connected && len <= KIV_MAX_TEXT) send_sub_frame(c, KIV_T_UNSUB, queue_name, len);
    pthread_mutex_unlock(&c->sub_order_lock);
    return KIV_OK;
}

KIV_API kiv_status_t kiv_subscribe(const char *queue_name) {
    return kiv_client_subscribe(default_client(), queue_name);
}

KIV_API kiv_status_t kiv_unsubscribe(const char *queue_name) {
    return kiv_client_unsubscribe(default_client(), queue_name);
}

} // extern "C"

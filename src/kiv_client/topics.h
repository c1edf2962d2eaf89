// SPDX-License-Identifier: MIT
// The subscription table: the subscribed queues, re-sent on every new link (topics.cpp).
#pragma once

#include <pthread.h>

#include "kivwire/protocol.h"

typedef struct kiv_client kiv_client;

constexpr int KIV_MAX_TOPICS = 256;
constexpr int KIV_TOPIC_ROW = KIV_MAX_TEXT + 1; // a subscribed name is at most 255 bytes

struct topic_table_t {
    char names[KIV_MAX_TOPICS][KIV_TOPIC_ROW]; // [lock] subscribed queue names
    int count;                                 // [lock] rows in use
    // Guards `names` and `count`. Taken with no lock of the client held but control_lock or
    // order_lock; no lock is taken under it.
    pthread_mutex_t lock;
    // Orders subscription traffic on the wire: held by subscribe and unsubscribe from their
    // table change through their frame, and by resub_topics for its whole re-send. So an UNSUB
    // can never be overtaken by a re-send's SUB taken from an older copy of the table (the broker
    // would otherwise keep publishing a queue that has no ring any more). Taken with no lock of
    // the client held but control_lock, and before `lock`, the store's locks and the link lock,
    // each of which is then taken and released in turn.
    pthread_mutex_t order_lock;
};

void topics_init(topic_table_t *t);
void topics_destroy(topic_table_t *t);
int topic_is_listed(kiv_client *c, const char *topic);
int topic_add(kiv_client *c, const char *topic);
int topic_remove(kiv_client *c, const char *topic);
// Forgets every subscription.
void topics_clear(kiv_client *c);
// Subscriptions listed now.
int topics_count(kiv_client *c);
// Writes a SUB for every listed queue on the link, in their order. Consumer thread, after a
// handshake.
void resub_topics(kiv_client *c);

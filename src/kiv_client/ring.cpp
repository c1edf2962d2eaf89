// The message ring: a bounded FIFO of message pointers with its own lock. When full, a push
// evicts the oldest message, so the consumer thread never waits for a slow reader.
#include <new>

#include "internal.h"

msg_ring_t *msg_ring_create(uint64_t num) {
    msg_ring_t *ring = static_cast<msg_ring_t *>(kiv_malloc(sizeof(msg_ring_t)));
    if (ring == nullptr) return nullptr;
    ring->slots = static_cast<void **>(kiv_calloc(num, sizeof(void *)));
    if (ring->slots == nullptr) {
        kiv_free(ring);
        return nullptr;
    }
    pthread_mutex_init(&ring->lock, nullptr);
    ring->head = 0;
    ring->tail = 0;
    ring->count = 0;
    ring->size = num;
    new (&ring->refs) std::atomic<int64_t>(1); // the registry's reference
    new (&ring->removed) std::atomic<int32_t>(0);
    return ring;
}

void msg_ring_push(msg_ring_t *ring, void *val) {
    void *evicted = nullptr;
    pthread_mutex_lock(&ring->lock);
    bool full = ring->count == ring->size;
    if (full) evicted = ring->slots[ring->tail]; // tail == head: the oldest message
    ring->slots[ring->tail] = val;
    ring->tail = (ring->tail + 1) % ring->size;
    if (full)
        ring->head = (ring->head + 1) % ring->size;
    else
        ring->count++;
    pthread_mutex_unlock(&ring->lock);
    if (full) stat_add_consumer(g_stats.messages_evicted);
    free_msg(static_cast<kiv_msg_t *>(evicted)); // released outside the lock
}

uint64_t msg_ring_pop(msg_ring_t *ring, uint64_t num, void **vals) {
    pthread_mutex_lock(&ring->lock);
    uint64_t n = num < ring->count ? num : ring->count;
    for (uint64_t i = 0; i < n; i++) {
        vals[i] = ring->slots[ring->head];
        ring->slots[ring->head] = nullptr;
        ring->head = (ring->head + 1) % ring->size;
    }
    ring->count -= n;
    pthread_mutex_unlock(&ring->lock);
    return n;
}

void msg_ring_destroy(msg_ring_t *ring) {
    if (ring == nullptr) return;
    pthread_mutex_destroy(&ring->lock);
    kiv_free(ring->slots);
    kiv_free(ring);
}

void free_msg(kiv_msg_t *msg) {
    if (msg == nullptr) return;
    kiv_free(msg->data);
    kiv_free(msg);
}

// Messages are made by the consumer thread and released by the fetching threads. Freed there,
// every message would be a cross-thread free, and the allocator's arena lock would bounce between
// the two threads at every message: at high rates that lock, not the library's, is the cost of a
// message. So a fetch pushes small messages onto this list and the consumer frees them in its own
// thread, just before it makes new ones (and at every pass while the link is quiet). The list is
// pushed by any number of threads and only ever emptied whole, so it needs no ABA care.
static std::atomic<kiv_msg_t *> g_released{nullptr};
static std::atomic<uint32_t> g_released_count{0};
static constexpr uint32_t RELEASED_MAX = 1024;       // past this, a fetch frees itself
static constexpr size_t RELEASED_MAX_LEN = 16 * 1024; // so at most 16 MiB wait on the list

void release_fetched_msg(kiv_msg_t *msg) {
    if (msg == nullptr) return;
    if (!g_client.consumer_running) {
        // No consumer to hand it to; whatever was handed over just before it stopped goes too.
        free_msg(msg);
        reclaim_released_msgs();
        return;
    }
    if (msg->len > RELEASED_MAX_LEN ||
        g_released_count.load(std::memory_order_relaxed) >= RELEASED_MAX) {
        free_msg(msg);
        return;
    }
    g_released_count.fetch_add(1, std::memory_order_relaxed);
    kiv_msg_t *head = g_released.load(std::memory_order_relaxed);
    do {
        msg->next = head;
    } while (!g_released.compare_exchange_weak(head, msg, std::memory_order_release,
                                               std::memory_order_relaxed));
}

void reclaim_released_msgs() {
    if (g_released.load(std::memory_order_relaxed) == nullptr) return;
    kiv_msg_t *msg = g_released.exchange(nullptr, std::memory_order_acquire);
    while (msg != nullptr) {
        kiv_msg_t *next = msg->next;
        free_msg(msg);
        g_released_count.fetch_sub(1, std::memory_order_relaxed);
        msg = next;
    }
}

void free_ring_msgs(msg_ring_t *ring) {
    void *batch[64];
    for (;;) {
        uint64_t n = msg_ring_pop(ring, 64, batch);
        if (n == 0) return;
        for (uint64_t i = 0; i < n; i++) free_msg(static_cast<kiv_msg_t *>(batch[i]));
    }
}

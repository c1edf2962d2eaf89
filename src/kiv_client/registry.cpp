// The ring registry: text keys mapped to rings or not-routable marks, and the routing of
// received replies and publications into rings.
#include <string.h>

#include "internal.h"

reg_entry_t *g_registry = nullptr;
uint64_t g_registry_count = 0;
uint64_t g_registry_cap = 0;
pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint64_t> g_registry_marks{0};

// Keeps g_registry_marks in step when an entry's value changes from `was` to `now` (null for an
// entry that is made or removed). Under the registry lock.
static void count_marks_locked(const void *was, const void *now) {
    if (was == KIV_NOT_ROUTABLE_MARK && now != KIV_NOT_ROUTABLE_MARK)
        g_registry_marks.fetch_sub(1, std::memory_order_relaxed);
    else if (was != KIV_NOT_ROUTABLE_MARK && now == KIV_NOT_ROUTABLE_MARK)
        g_registry_marks.fetch_add(1, std::memory_order_relaxed);
}

// Keys are formed at their full length, never cut, so two different topics can never name the
// same ring. Most fit the caller's stack buffer.
char *key_join(char *stack, size_t stack_cap, const char *a, size_t alen, const char *b,
               size_t blen, const char *c, size_t clen) {
    size_t need = alen + blen + clen + 1;
    char *key = need <= stack_cap ? stack : static_cast<char *>(kiv_malloc(need));
    if (key == nullptr) return nullptr;
    if (alen) memcpy(key, a, alen);
    if (blen) memcpy(key + alen, b, blen);
    if (clen) memcpy(key + alen + blen, c, clen);
    key[alen + blen + clen] = '\0';
    return key;
}

// Ring keys and mark keys share one key space. A mark for queue Q lives under
// "__basic_return__:Q", so a queue named "__basic_return__" (its method rings) or one whose name
// begins with "__basic_return__:" would make ring keys that a mark can take. Such names are
// refused where rings are made, which keeps the two kinds of key apart: a mark is never found
// where a ring is expected, and a ring is never overwritten by a mark.
bool is_reserved_queue(const char *name) {
    static const size_t plen = sizeof KIV_RETURN_PREFIX - 1;
    return strncmp(name, KIV_RETURN_PREFIX, plen - 1) == 0 &&
           (name[plen - 1] == '\0' || name[plen - 1] == ':');
}

reg_entry_t *registry_find_locked(const char *key) {
    for (uint64_t i = 0; i < g_registry_count; i++)
        if (strcmp(g_registry[i].key, key) == 0) return &g_registry[i];
    return nullptr;
}

void *registry_get_locked(const char *key) {
    reg_entry_t *e = registry_find_locked(key);
    return e != nullptr ? e->value : nullptr;
}

int registry_set_locked(const char *key, void *value) {
    reg_entry_t *e = registry_find_locked(key);
    if (e != nullptr) {
        count_marks_locked(e->value, value);
        e->value = value; // the old value is the caller's to release
        return 0;
    }
    if (g_registry_count == g_registry_cap) {
        uint64_t ncap = g_registry_cap == 0 ? 64 : g_registry_cap * 2;
        reg_entry_t *n =
            static_cast<reg_entry_t *>(kiv_realloc(g_registry, ncap * sizeof(reg_entry_t)));
        if (n == nullptr) return -1;
        g_registry = n;
        g_registry_cap = ncap;
    }
    char *copy = kiv_strdup(key);
    if (copy == nullptr) return -1;
    g_registry[g_registry_count].key = copy;
    g_registry[g_registry_count].value = value;
    g_registry_count++;
    count_marks_locked(nullptr, value);
    return 0;
}

void *registry_delete_locked(const char *key) {
    reg_entry_t *e = registry_find_locked(key);
    if (e == nullptr) return nullptr;
    void *value = e->value;
    count_marks_locked(value, nullptr);
    kiv_free(e->key);
    uint64_t i = static_cast<uint64_t>(e - g_registry);
    memmove(e, e + 1, (g_registry_count - i - 1) * sizeof(reg_entry_t));
    g_registry_count--;
    return value;
}

msg_ring_t *ring_acquire_locked(const char *key) {
    void *v = registry_get_locked(key);
    if (!is_ring(v)) return nullptr;
    msg_ring_t *ring = static_cast<msg_ring_t *>(v);
    ring->refs.fetch_add(1, std::memory_order_relaxed); // the registry lock orders it
    return ring;
}

void ring_release(msg_ring_t *ring) {
    // acq_rel: the last holder must see every push and pop of the others before it frees.
    if (ring->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        free_ring_msgs(ring);
        msg_ring_destroy(ring);
    }
}

msg_ring_t *get_or_create_ring(const char *key) {
    pthread_mutex_lock(&g_registry_lock);
    void *v = registry_get_locked(key);
    msg_ring_t *ring = nullptr;
    if (is_ring(v)) {
        ring = static_cast<msg_ring_t *>(v);
    } else if (v == nullptr) { // a mark under this key is left alone (see is_reserved_queue)
        ring = msg_ring_create(KIV_RING_SLOTS);
        if (ring != nullptr && registry_set_locked(key, ring) != 0) {
            msg_ring_destroy(ring);
            ring = nullptr;
        }
    }
    pthread_mutex_unlock(&g_registry_lock);
    return ring;
}

void destroy_ring(void *value) {
    if (!is_ring(value)) return;
    msg_ring_t *ring = static_cast<msg_ring_t *>(value);
    ring->removed.store(1, std::memory_order_release);
    ring_release(ring); // the registry's reference; a fetch or push still under way keeps it alive
}

void drop_ring(const char *key) {
    pthread_mutex_lock(&g_registry_lock);
    void *v = registry_get_locked(key);
    if (is_ring(v)) registry_delete_locked(key); // marks are consumed only by a fetch
    pthread_mutex_unlock(&g_registry_lock);
    destroy_ring(v);
}

void destroy_all_rings() {
    pthread_mutex_lock(&g_registry_lock);
    for (uint64_t i = 0; i < g_registry_count; i++) {
        kiv_free(g_registry[i].key);
        destroy_ring(g_registry[i].value); // ring lock inside the registry lock: the one nesting
    }
    g_registry_count = 0; // the array and its capacity stay for later use
    g_registry_marks.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_registry_lock);
}

void ring_push_frame(const kiv_frame_t *f) {
    if (g_client.no_reconnect && !g_client.connected) {
        stat_add_consumer(g_stats.messages_dropped);
        return;
    }
    // Registry keys are C texts: a topic or correlation id holding a NUL byte would name a
    // shorter key than it is, so such a frame belongs to no ring.
    if ((f->topic_len > 0 && memchr(f->topic, '\0', f->topic_len) != nullptr) ||
        (f->corr_len > 0 && memchr(f->correlation_id, '\0', f->corr_len) != nullptr)) {
        stat_add_consumer(g_stats.messages_dropped);
        return;
    }
    char stack[600];
    char *key = f->corr_len > 0
                    ? key_join(stack, sizeof stack, f->topic, f->topic_len, ":", 1,
                               f->correlation_id, f->corr_len)
                    : key_join(stack, sizeof stack, f->topic, f->topic_len, nullptr, 0, nullptr, 0);
    if (key == nullptr) {
        stat_add_consumer(g_stats.messages_dropped);
        return;
    }
    pthread_mutex_lock(&g_registry_lock);
    msg_ring_t *ring = ring_acquire_locked(key);
    pthread_mutex_unlock(&g_registry_lock);
    key_free(key, stack);
    if (ring == nullptr) { // no ring under the key: dropped silently
        stat_add_consumer(g_stats.messages_dropped);
        return;
    }

    reclaim_released_msgs(); // this thread made them: free them here, before making more
    kiv_msg_t *msg = static_cast<kiv_msg_t *>(kiv_malloc(sizeof(kiv_msg_t)));
    if (msg != nullptr) {
        msg->next = nullptr;
        msg->data = static_cast<uint8_t *>(kiv_malloc(f->payload_len > 0 ? f->payload_len : 1));
        if (msg->data != nullptr) {
            if (f->payload_len > 0) memcpy(msg->data, f->payload, f->payload_len);
            msg->len = f->payload_len;
            msg_ring_push(ring, msg);
            stat_add_consumer(g_stats.messages_filed);
        } else {
            kiv_free(msg);
            msg = nullptr;
        }
    }
    if (msg == nullptr) stat_add_consumer(g_stats.messages_dropped);
    ring_release(ring);
}

// Forms "queue:method" at full length. Null when the heap fails.
static char *method_key(char *stack, size_t cap, const char *queue, const char *method) {
    return key_join(stack, cap, queue, strlen(queue), ":", 1, method, strlen(method));
}

extern "C" {

KIV_API kiv_status_t kiv_register_method_ring(const char *queue_name, const char *method_name) {
    once();
    if (queue_name == nullptr || *queue_name == '\0' || method_name == nullptr ||
        *method_name == '\0') {
        KIV_LOG("Queue name and method name are required.\n");
        return KIV_INVALID_ARGUMENT;
    }
    if (is_reserved_queue(queue_name)) return KIV_INVALID_ARGUMENT;
    char stack[2050];
    char *key = method_key(stack, sizeof stack, queue_name, method_name);
    if (key == nullptr) return KIV_LIB_ERROR;
    msg_ring_t *ring = get_or_create_ring(key);
    key_free(key, stack);
    return ring != nullptr ? KIV_OK : KIV_LIB_ERROR;
}

KIV_API kiv_status_t kiv_unregister_method_ring(const char *queue_name, const char *method_name) {
    once();
    if (queue_name == nullptr || *queue_name == '\0' || method_name == nullptr ||
        *method_name == '\0')
        return KIV_INVALID_ARGUMENT;
    char stack[2050];
    char *key = method_key(stack, sizeof stack, queue_name, method_name);
    if (key == nullptr) return KIV_LIB_ERROR; // a key longer than the stack buffer, and no heap
    drop_ring(key);
    key_free(key, stack);
    return KIV_OK;
}

} // extern "C"

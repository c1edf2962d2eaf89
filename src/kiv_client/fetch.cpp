// Fetch with timeout: the core that waits on a ring, and the two calls that hand the message to
// the host's Julia runtime.
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include "internal.h"

void calculate_end_time(kiv_timespec_t *end_time, int timeout_us) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    end_time->tv_sec = static_cast<int64_t>(now.tv_sec) + timeout_us / 1000000;
    end_time->tv_nsec = static_cast<int64_t>(now.tv_nsec) +
                        static_cast<int64_t>(timeout_us % 1000000) * 1000;
    while (end_time->tv_nsec > 999999999) {
        end_time->tv_nsec -= 1000000000;
        end_time->tv_sec += 1;
    }
}

int time_past(const kiv_timespec_t *end_time) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec > end_time->tv_sec ||
                   (t.tv_sec == end_time->tv_sec && t.tv_nsec >= end_time->tv_nsec)
               ? 1
               : 0;
}

// Consumes the queue's not-routable mark, if one is stored. True when it was there.
static bool take_mark(const char *ret_key) {
    // No mark for any queue: nothing to scan for, and the lock is left to the consumer thread,
    // which takes it for every frame it files. A mark stored just after this load is found at
    // the next pass, as it would be had it been stored just after a locked scan.
    if (g_registry_marks.load(std::memory_order_acquire) == 0) return false;
    pthread_mutex_lock(&g_registry_lock);
    bool found = registry_get_locked(ret_key) == KIV_NOT_ROUTABLE_MARK;
    if (found) registry_delete_locked(ret_key);
    pthread_mutex_unlock(&g_registry_lock);
    return found;
}

kiv_msg_t *fetch_from_ring(const char *queue, const char *corr, int tmo_us, int *status) {
    *status = KIV_NO_DATA;
    if (queue == nullptr || *queue == '\0') {
        *status = KIV_INVALID_ARGUMENT;
        return nullptr;
    }
    size_t qlen = strlen(queue);
    bool method = corr != nullptr && *corr != '\0' && strcmp(corr, queue) != 0;
    char key_stack[600], ret_stack[600];
    char *key = method ? key_join(key_stack, sizeof key_stack, queue, qlen, ":", 1, corr, strlen(corr))
                       : key_join(key_stack, sizeof key_stack, queue, qlen, nullptr, 0, nullptr, 0);
    char *ret_key = key_join(ret_stack, sizeof ret_stack, KIV_RETURN_PREFIX,
                             sizeof KIV_RETURN_PREFIX - 1, queue, qlen, nullptr, 0);
    kiv_msg_t *msg = nullptr;
    msg_ring_t *ring = nullptr;
    if (key == nullptr || ret_key == nullptr) {
        *status = KIV_LIB_ERROR;
        goto out;
    }

    pthread_mutex_lock(&g_registry_lock);
    ring = ring_acquire_locked(key); // held until the end of the wait, even if dropped meanwhile
    pthread_mutex_unlock(&g_registry_lock);
    if (ring == nullptr) {
        KIV_LOG("No ring registered for %s\n", key);
        *status = KIV_LIB_ERROR;
        goto out;
    }

    {
        kiv_timespec_t end_time;
        calculate_end_time(&end_time, tmo_us); // counts from here, after the lookup
        int caller_slack = -1; // the thread's timer slack, once the wait has lowered it
        for (;;) {
            // The mark goes first: a not-routable report overtakes messages already waiting.
            if (take_mark(ret_key)) {
                *status = KIV_NOT_ROUTABLE;
                break;
            }
            if (ring->removed.load(std::memory_order_acquire)) {
                // Unsubscribed, unregistered or disconnected during the wait.
                KIV_LOG("No ring registered for %s\n", key);
                *status = KIV_LIB_ERROR;
                break;
            }
            void *vals[1];
            if (msg_ring_pop(ring, 1, vals) == 1) {
                msg = static_cast<kiv_msg_t *>(vals[0]);
                *status = KIV_OK;
                break;
            }
            if (time_past(&end_time)) {
                *status = KIV_NO_DATA;
                break;
            }
            // The kernel lets a sleep run late by the thread's timer slack, 50 us by default,
            // which would stretch every 100 us pause by half and delay each reply by as much.
            // While it sleeps the wait asks for the least slack; the caller's thread gets its own
            // back before the call returns.
            if (caller_slack < 0) {
                caller_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
                if (caller_slack > 1) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
            }
            struct timespec sl = {0, 100000}; // 100 us between passes
            clock_nanosleep(CLOCK_MONOTONIC, 0, &sl, nullptr);
        }
        if (caller_slack > 1) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(caller_slack), 0, 0, 0);
        ring_release(ring);
    }
out:
    if (key != nullptr) key_free(key, key_stack);
    if (ret_key != nullptr) key_free(ret_key, ret_stack);
    return msg;
}

// The runtime, or null after printing why there is none.
static const kiv_jl_api_t *runtime_or_complain() {
    const kiv_jl_api_t *jl = julia_api();
    if (jl == nullptr) KIV_LOG("No Julia runtime found in this process; cannot fetch.\n");
    return jl;
}

extern "C" {

KIV_API kiv_jl_value_t *kiv_fetch_string(const char *queue_name, const char *correlation_id,
                                         int tmo_us, int *status) {
    once();
    const kiv_jl_api_t *jl = runtime_or_complain();
    if (jl == nullptr) {
        if (status != nullptr) *status = KIV_LIB_ERROR;
        return nullptr;
    }
    int st = KIV_NO_DATA;
    kiv_msg_t *msg = fetch_from_ring(queue_name, correlation_id, tmo_us, &st);
    if (status != nullptr) *status = st;
    kiv_jl_value_t *result = *jl->nothing;
    if (st == KIV_OK && msg != nullptr)
        result = jl->pchar_to_string(reinterpret_cast<const char *>(msg->data), msg->len);
    release_fetched_msg(msg);
    return result;
}

KIV_API kiv_jl_array_t *kiv_fetch_vector(const char *queue_name, const char *correlation_id,
                                         int tmo_us) {
    once();
    const kiv_jl_api_t *jl = runtime_or_complain();
    if (jl == nullptr) return nullptr;
    int st = KIV_NO_DATA;
    kiv_msg_t *msg = fetch_from_ring(queue_name, correlation_id, tmo_us, &st);
    kiv_jl_array_t *result = reinterpret_cast<kiv_jl_array_t *>(*jl->nothing);
    if (st == KIV_OK && msg != nullptr && msg->len > 0) {
        kiv_jl_array_t *vec = jl->alloc_array_1d(*jl->array_uint8_type, msg->len);
        if (vec != nullptr) {
            memcpy(vec->ref.ptr_or_offset, msg->data, msg->len);
            result = vec;
        }
    }
    release_fetched_msg(msg);
    return result;
}

KIV_API kiv_status_t kiv_fetch_bytes(const char *queue_name, const char *correlation_id,
                                     int timeout_us, void **data, size_t *len) {
    // Interim form (copies the message); the store work hands over the stored block instead.
    once();
    if (data != nullptr) *data = nullptr;
    if (len != nullptr) *len = 0;
    if (data == nullptr || len == nullptr) return KIV_INVALID_ARGUMENT;
    int st = KIV_NO_DATA;
    kiv_msg_t *msg = fetch_from_ring(queue_name, correlation_id, timeout_us, &st);
    if (st == KIV_OK && msg != nullptr) {
        void *block = kiv_malloc(msg->len > 0 ? msg->len : 1);
        if (block == nullptr) {
            st = KIV_LIB_ERROR;
        } else {
            if (msg->len > 0) memcpy(block, msg->data, msg->len);
            *data = block;
            *len = msg->len;
        }
    }
    release_fetched_msg(msg);
    return static_cast<kiv_status_t>(st);
}

KIV_API void kiv_bytes_free(void *data) { kiv_free(data); }

KIV_API kiv_status_t kiv_ring_stats(const char *queue_name, const char *correlation_id,
                                    uint64_t *held, uint64_t *evicted) {
    // Interim form; the store work counts evictions per ring.
    (void)correlation_id;
    once();
    if (held != nullptr) *held = 0;
    if (evicted != nullptr) *evicted = 0;
    return queue_name == nullptr || *queue_name == '\0' ? KIV_INVALID_ARGUMENT : KIV_LIB_ERROR;
}

} // extern "C"

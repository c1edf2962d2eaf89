// SPDX-License-Identifier: MIT
// Helpers for the tests that make clients of their own: ownership of a handle, a client linked to
// a scripted peer, and looks inside a client (its rings' sleepers, its readiness descriptor, its
// counters) that do not go through the default client.
#pragma once

#include <poll.h>
#include <stdint.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "broker_peer.h"
#include "client.h"

namespace kivtest {

// A client handle that is freed when it goes out of scope (unless released first).
struct ClientFree {
    void operator()(kiv_client_t *c) const { kiv_client_free(c); }
};
using ClientPtr = std::unique_ptr<kiv_client_t, ClientFree>;

inline ClientPtr new_client() { return ClientPtr(kiv_client_new()); }

// Starts c towards peer without waiting (the first attempt comes a second later), so that several
// clients link side by side; wait with wait_linked.
inline bool start_link(kiv_client_t *c, const BrokerPeer &peer) {
    return kiv_client_connect_timeout(c, peer.url().c_str(), 0) == KIV_OK;
}

inline bool wait_linked(kiv_client_t *c, std::chrono::milliseconds timeout) {
    return wait_for([c] { return kiv_client_is_connected(c) == 1; }, timeout);
}

// Files messages for c as one read of its consumer would (no consumer need run): a publication
// on queue for each payload, or a reply for its method ring when method is not empty, pushed
// into the ring at once at the end, and the readiness descriptor written as after a read.
inline void file_payloads(kiv_client_t *c, const std::string &queue,
                          const std::vector<std::string> &payloads, const std::string &method = "") {
    file_batch_t batch;
    for (const std::string &p : payloads) {
        kiv_frame_t f = {};
        f.type = method.empty() ? KIV_T_PUB : KIV_T_RES;
        f.topic = queue.data();
        f.topic_len = static_cast<uint16_t>(queue.size());
        f.correlation_id = method.data();
        f.corr_len = static_cast<uint16_t>(method.size());
        f.payload = reinterpret_cast<const uint8_t *>(p.data());
        f.payload_len = static_cast<uint32_t>(p.size());
        file_frame(c, &batch, &f);
    }
    file_end(&batch);
    event_flush(c); // as the consumer does after each read
}

// n publications "m0", "m1", ... on queue, in one push.
inline void file_messages(kiv_client_t *c, const std::string &queue, int n) {
    std::vector<std::string> payloads;
    for (int i = 0; i < n; i++) payloads.push_back("m" + std::to_string(i));
    file_payloads(c, queue, payloads);
}

inline kiv_stats_t stats_of(kiv_client_t *c) {
    kiv_stats_t s{};
    kiv_client_get_stats(c, &s, sizeof s);
    return s;
}

inline kiv_stats_t process_stats() {
    kiv_stats_t s{};
    kiv_get_stats(&s, sizeof s);
    return s;
}

// The messages held by the ring a fetch of (queue, method) on c reads, and those it evicted;
// UINT64_MAX for both when there is no such ring.
struct RingCounts {
    uint64_t held = UINT64_MAX, evicted = UINT64_MAX;
};
inline RingCounts ring_counts(kiv_client_t *c, const char *queue, const char *method = nullptr) {
    RingCounts r;
    if (kiv_client_ring_stats(c, queue, method, &r.held, &r.evicted) != KIV_OK)
        r.held = r.evicted = UINT64_MAX;
    return r;
}

// Fetches asleep on c's ring (queue, method); -1 when there is no such ring.
inline int sleepers_on(kiv_client_t *c, const std::string &queue, const std::string &method = "") {
    reg_key_t k{queue.data(), queue.size(), method.data(), method.size()};
    unsigned shard = ring_table_rdlock(c);
    msg_ring_t *ring = ring_acquire_locked(c, &k);
    ring_table_rdunlock(c, shard);
    if (ring == nullptr) return -1;
    pthread_mutex_lock(&ring->lock);
    int n = static_cast<int>(ring->sleepers);
    pthread_mutex_unlock(&ring->lock);
    ring_release(ring);
    return n;
}

// Whether a descriptor is readable now (no wait).
inline bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Clears an eventfd (non-blocking): afterwards it is readable again only for a new signal.
inline void clear_event(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
}

inline std::string link_error_of(kiv_client_t *c) {
    char buf[256];
    kiv_client_link_error(c, buf, sizeof buf);
    return buf;
}

inline std::string link_url_of(kiv_client_t *c) {
    char buf[512];
    kiv_client_link_url(c, buf, sizeof buf);
    return buf;
}

// A not-routable report for queue, as the broker sends it.
inline bool send_not_routable(BrokerPeer &peer, const std::string &queue) {
    return peer.send_frame(KIV_T_ERR, queue, std::string(1, static_cast<char>(KIV_ERR_NOT_ROUTABLE)));
}

} // namespace kivtest

// SPDX-License-Identifier: MIT
// The store under load: a flood of not-routable errors (errflood), fetchers per ring
// (fanout), marks among a stream (markstorm), the ring table's hash (ringhash) and the memory
// given back (ringmem).
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_runtime.h"
#include "kiv_client.h"
#include "figures.h"
#include "util.h"

namespace kb {

namespace {

// ---- errflood --------------------------------------------------------------------------------
// A peer sends 1,000,000 not-routable ERR frames, each for a topic of its own, then one PUB to a
// subscribed queue, and answers the library's PINGs as a broker does. The flood is paced by the
// library itself: after every batch of kBatch ERR frames the peer sends a PING and keeps at most
// two PINGs unanswered, so no more than two batches wait in the sockets when the PUB goes out,
// and the PUB's time from its send to its fetch is the time the library takes to file it behind
// them, not the time to work off a backlog of the kernel's buffers. Measured: that time, whether
// the link stayed up (kiv_is_connected sampled every millisecond, and the peer's one connection
// never closed), and the resident memory added from before the flood until the PUB is fetched.
// A library that cannot keep up is cut off after flood_limit seconds (the figure then says how
// many frames it took).
constexpr size_t kBatch = 4096;

struct FloodErrJob {
    std::atomic<bool> go{false};
    std::atomic<bool> quit{false};
    std::atomic<bool> cut{false};   // stop the flood early (time limit)
    std::atomic<bool> closed{false}; // the library closed the link
    std::atomic<uint64_t> sent{0};   // ERR frames sent
    std::atomic<double> pub_sent{0};
    std::vector<uint8_t> errs;       // every ERR frame, built before the measurement
    std::vector<size_t> batch_end;   // offsets in errs where each batch ends
};

void errflood_role(int fd, kb::FrameReader &reader, FloodErrJob &job) {
    std::vector<uint8_t> ping = kb::encode(KIV_T_PING, "", "", "", "", "");
    std::vector<uint8_t> pong = kb::encode(KIV_T_PONG, "", "", "", "", "");
    std::atomic<uint64_t> pongs{0};
    std::atomic<bool> done_reading{false};
    std::mutex wlock; // the reader answers PINGs while this thread floods
    std::thread rd([&] {
        const uint8_t *fr;
        size_t n;
        while (reader.next(&fr, &n)) {
            if (fr[1] == KIV_T_PONG) pongs.fetch_add(1, std::memory_order_release);
            if (fr[1] == KIV_T_PING) {
                std::lock_guard<std::mutex> g(wlock);
                kb::send_all(fd, pong.data(), pong.size());
            }
        }
        if (!job.quit) job.closed = true;
        done_reading = true;
    });
    while (!job.go && !job.quit) kb::sleep_s(0.001);
    size_t off = 0;
    uint64_t pings = 0;
    for (size_t b = 0; b < job.batch_end.size() && !job.quit && !job.cut; b++) {
        while (pings > pongs.load(std::memory_order_acquire) + 1 && !job.quit && !job.cut &&
               !done_reading)
            std::this_thread::yield();
        if (job.cut || done_reading) break;
        std::lock_guard<std::mutex> g(wlock);
        if (!kb::send_all(fd, job.errs.data() + off, job.batch_end[b] - off) ||
            !kb::send_all(fd, ping.data(), ping.size()))
            break;
        off = job.batch_end[b];
        pings++;
        job.sent.store(std::min<uint64_t>((b + 1) * kBatch, g_cfg.flood_frames),
                       std::memory_order_release);
    }
    if (!done_reading) {
        std::vector<uint8_t> pub = kb::encode(KIV_T_PUB, "fq", "", "application/json", "", "{}");
        std::lock_guard<std::mutex> g(wlock);
        job.pub_sent = now_s();
        kb::send_all(fd, pub.data(), pub.size());
    }
    while (!job.quit && !done_reading) kb::sleep_s(0.001);
    shutdown(fd, SHUT_RDWR);
    rd.join();
}

} // namespace

void fig_errflood() {
    FloodErrJob job;
    const size_t total = g_cfg.flood_frames;
    job.errs.reserve(total * 24);
    for (size_t i = 0; i < total; i++) {
        char topic[32];
        snprintf(topic, sizeof topic, "t%07zu", i);
        std::string code(1, static_cast<char>(KIV_ERR_NOT_ROUTABLE));
        std::vector<uint8_t> f = kb::encode(KIV_T_ERR, topic, "", "", "", code);
        job.errs.insert(job.errs.end(), f.begin(), f.end());
        if ((i + 1) % kBatch == 0 || i + 1 == total) job.batch_end.push_back(job.errs.size());
    }
    kb::LinkPeer peer([&](int fd, kb::FrameReader &reader) { errflood_role(fd, reader, job); });
    if (kiv_subscribe("fq") != KIV_OK) fail("kiv_subscribe failed");
    connect_library(peer.url());
    void *data = nullptr;
    size_t len = 0;
    kiv_fetch_bytes("fq", nullptr, 0, &data, &len); // every path warmed once
    kiv_bytes_free(data);
    kb::sleep_s(0.05);

    std::atomic<bool> watching{true};
    std::atomic<uint64_t> down{0};
    std::thread watch([&] {
        while (watching) {
            if (!kiv_is_connected()) down++;
            kb::sleep_s(0.001);
        }
    });
    long base = kb::rss_bytes();
    double t0 = now_s();
    job.go = true;
    double limit = g_cfg.flood_limit;
    kiv_status_t st = KIV_NO_DATA;
    data = nullptr;
    while (now_s() < t0 + limit + 5) {
        if (now_s() > t0 + limit) job.cut = true;
        st = kiv_fetch_bytes("fq", nullptr, 100000, &data, &len);
        if (st == KIV_OK || job.closed) break;
    }
    double got = now_s();
    long full = kb::rss_bytes();
    watching = false;
    watch.join();
    if (st == KIV_OK) kiv_bytes_free(data);
    bool up = kiv_is_connected() && !job.closed && down == 0;
    uint64_t sent = job.sent.load();
    char extra[160];
    snprintf(extra, sizeof extra, "\"link_up\":%s,\"frames\":%llu,\"complete\":%s,\"flood_s\":%.3f",
             up ? "true" : "false", static_cast<unsigned long long>(sent),
             sent >= total && st == KIV_OK ? "true" : "false", got - t0);
    double pub_ms = st == KIV_OK && job.pub_sent > 0 ? (got - job.pub_sent) * 1e3 : -1;
    emit("errflood_pub", "lib", 0, "ms", pub_ms, extra);
    emit("errflood_rss", "lib", 0, "bytes", static_cast<double>(full - base), extra);
    emit("errflood_rate", "lib", 0, "frames_per_s", static_cast<double>(sent) / (got - t0), extra);
    kiv_disconnect();
    job.quit = true;
}

namespace {

// ---- A paced stream with the keep-alive answered ------------------------------------------------
// The peer of the fanout, markstorm and ringmem figures: it answers the library's PINGs from a
// reader thread of its own while it sends a job's chunks, each once job.ready(i) allows it; the
// time each chunk went out is kept for the latency figures. A job starts when seq is bumped and
// is over when done equals it.
struct StreamJob {
    std::atomic<int> seq{0};
    std::atomic<int> done{0};
    std::atomic<bool> quit{false};
    std::vector<std::vector<uint8_t>> chunks;
    std::function<bool(size_t)> ready = [](size_t) { return true; };
    std::vector<std::atomic<double>> sent_at; // per chunk, stored before the chunk's send
};

void stream_role(int fd, kb::FrameReader &reader, StreamJob &job) {
    std::vector<uint8_t> pong = kb::encode(KIV_T_PONG, "", "", "", "", "");
    std::mutex wlock; // the reader answers PINGs while this thread sends
    std::atomic<bool> closed{false};
    std::thread rd([&] {
        const uint8_t *fr;
        size_t n;
        while (reader.next(&fr, &n)) {
            if (fr[1] != KIV_T_PING) continue;
            std::lock_guard<std::mutex> g(wlock);
            kb::send_all(fd, pong.data(), pong.size());
        }
        closed = true;
    });
    int seen = 0;
    while (!job.quit && !closed) {
        int s = job.seq.load(std::memory_order_acquire);
        if (s == seen) {
            kb::sleep_s(0.0002);
            continue;
        }
        seen = s;
        for (size_t i = 0; i < job.chunks.size() && !job.quit && !closed; i++) {
            while (!job.ready(i) && !job.quit && !closed) std::this_thread::yield();
            std::lock_guard<std::mutex> g(wlock);
            job.sent_at[i] = now_s();
            if (!kb::send_all(fd, job.chunks[i].data(), job.chunks[i].size())) break;
        }
        job.done.store(seen, std::memory_order_release);
    }
    while (!job.quit && !closed) kb::sleep_s(0.001);
    shutdown(fd, SHUT_RDWR);
    rd.join();
}

void run_job(StreamJob &job) {
    job.sent_at = std::vector<std::atomic<double>>(job.chunks.size());
    int seq = job.seq.load() + 1;
    job.seq.store(seq, std::memory_order_release);
    while (job.done.load(std::memory_order_acquire) != seq) kb::sleep_s(0.0002);
}

uint64_t stat_of(uint64_t kiv_stats_t::*field) {
    kiv_stats_t s = {};
    if (kiv_get_stats(&s, sizeof s) != KIV_OK) return 0;
    return s.*field;
}

// ---- fanout ----------------------------------------------------------------------------------
// Several fetching threads per ring: 16 B PUB frames round-robin over three subscribed queues,
// so that every run of frames for one ring is one frame long, fetched with kiv_fetch_bytes by 1,
// 2 and 4 threads on each ring. Paced like the receive figure, per ring: no ring is ever sent
// more than its 1,024 slots ahead of what its fetchers took, so a lost message is a fault. The
// rate is of the whole count, from the first chunk sent to the last message fetched; the 2 and 4
// thread rows are judged against the 1-thread row of the same run.
constexpr size_t kFanQueues = 3;
const char *const kFanQueue[kFanQueues] = {"fan0", "fan1", "fan2"};
constexpr size_t kFanChunk = 255; // frames per chunk, 85 per ring

std::vector<std::vector<uint8_t>> fan_chunks(size_t count) {
    std::vector<std::vector<uint8_t>> frames;
    for (const char *q : kFanQueue)
        frames.push_back(
            kb::encode(KIV_T_PUB, q, "", "application/json", "", kb::json_payload(16)));
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t i = 0; i < count; i += kFanChunk) {
        std::vector<uint8_t> c;
        for (size_t k = i; k < std::min(count, i + kFanChunk); k++)
            c.insert(c.end(), frames[k % kFanQueues].begin(), frames[k % kFanQueues].end());
        chunks.push_back(std::move(c));
    }
    return chunks;
}

// One stream of `count` (a multiple of kFanChunk) with per_ring fetchers on each ring. Messages
// per second; *lost is what did not arrive within the deadline. With mark_elsewhere the stream
// begins with a not-routable ERR for a queue that nobody fetches: the mark stays stored for the
// whole run, and must cost the fetches of the other queues nothing.
double fan_run(StreamJob &job, size_t count, int per_ring, uint64_t *lost,
               bool mark_elsewhere = false) {
    // Counted per ring only, as the pacing needs: a count that all fetchers of all rings shared
    // would add a contended word per fetch that grows with the thread count.
    std::atomic<uint64_t> fetched_of[kFanQueues] = {};
    std::atomic<double> last_of[kFanQueues] = {};
    job.chunks = fan_chunks(count);
    if (mark_elsewhere) {
        const std::string code(1, static_cast<char>(KIV_ERR_NOT_ROUTABLE));
        std::vector<uint8_t> err = kb::encode(KIV_T_ERR, "fan.elsewhere", "", "", "", code);
        job.chunks[0].insert(job.chunks[0].begin(), err.begin(), err.end());
    }
    const uint64_t per_chunk = kFanChunk / kFanQueues;
    const uint64_t ring_count = count / kFanQueues;
    job.ready = [&](size_t i) {
        for (size_t q = 0; q < kFanQueues; q++)
            if ((i + 1) * per_chunk > fetched_of[q].load(std::memory_order_acquire) + kRingBound)
                return false;
        return true;
    };
    const double deadline = now_s() + 60;
    std::vector<std::thread> threads;
    for (size_t q = 0; q < kFanQueues; q++)
        for (int t = 0; t < per_ring; t++)
            threads.emplace_back([&, q] {
                while (fetched_of[q].load(std::memory_order_acquire) < ring_count &&
                       now_s() < deadline) {
                    void *data = nullptr;
                    size_t len = 0;
                    if (kiv_fetch_bytes(kFanQueue[q], nullptr, 100000, &data, &len) != KIV_OK)
                        continue;
                    if (len != 16) fail("fetched a message of the wrong size");
                    kiv_bytes_free(data);
                    if (fetched_of[q].fetch_add(1, std::memory_order_acq_rel) + 1 == ring_count)
                        last_of[q] = now_s();
                }
            });
    const double t0 = now_s();
    run_job(job);
    for (std::thread &t : threads) t.join();
    uint64_t got = 0;
    double last = t0;
    for (size_t q = 0; q < kFanQueues; q++) {
        got += std::min<uint64_t>(fetched_of[q].load(), ring_count);
        last = std::max(last, last_of[q].load());
    }
    *lost = count - got;
    return got >= count ? static_cast<double>(count) / (last - t0) : 0;
}

} // namespace

void fig_fanout() {
    StreamJob job;
    kb::LinkPeer peer([&](int fd, kb::FrameReader &reader) { stream_role(fd, reader, job); });
    for (const char *q : kFanQueue)
        if (kiv_subscribe(q) != KIV_OK) fail("kiv_subscribe failed");
    // The queue of the mark: a ring that nobody fetches from while the stream runs.
    if (kiv_subscribe("fan.elsewhere") != KIV_OK) fail("kiv_subscribe failed");
    connect_library(peer.url());
    const size_t count = g_cfg.smoke ? 10 * kFanChunk : 1177 * kFanChunk; // 300,135 or 2,550
    uint64_t lost = 0;
    fan_run(job, 20 * kFanChunk, 1, &lost); // warms the link, the rings and the allocator
    auto measure = [&](int per_ring, bool mark, const std::string &side) {
        double rate = fan_run(job, count, per_ring, &lost, mark);
        char extra[96];
        snprintf(extra, sizeof extra, "\"lost\":%llu,\"sent\":%zu",
                 static_cast<unsigned long long>(lost), count);
        emit("fanout", side, 16, "msgs_per_s", rate, extra);
    };
    for (int per_ring : {1, 2, 4}) measure(per_ring, false, "lib_" + std::to_string(per_ring));
    // 2 per ring with a mark stored for another queue, in turns with 2 per ring without it (the
    // mark is taken by a fetch on that queue's ring between the turns).
    for (int turn = 0; turn < 2; turn++) {
        measure(2, true, "lib_2_marked");
        void *data = nullptr;
        size_t len = 0;
        if (kiv_fetch_bytes("fan.elsewhere", nullptr, 0, &data, &len) != KIV_NOT_ROUTABLE)
            fail("the mark for fan.elsewhere was not stored");
        measure(2, false, "lib_2_unmarked");
    }
    kiv_disconnect();
    job.quit = true;
}

namespace {

// ---- markstorm -------------------------------------------------------------------------------
// Not-routable marks among a stream: 12 threads fetch (kiv_fetch_bytes, timeout 1 s) one
// subscribed queue while the peer sends 16 B PUB frames to it, and after every 7th a
// not-routable ERR for the queue. The peer sends as fast as the fetches allow, never more than
// the ring's bound ahead of them, so a library that wakes its fetchers for nothing holds the
// stream back (the time grows) rather than lose it; an eviction would be a fault. The time for
// the whole count (from the first chunk sent until every message was fetched or evicted), the
// worst latency (a chunk's send to the fetch of one of its messages) and the evictions, against
// the same stream without the ERR frames.
constexpr int kStormFetchers = 12;
constexpr size_t kStormEvery = 7;  // PUB frames between two marks
constexpr size_t kStormChunk = 36; // groups of 7 PUB (and their ERR) per chunk

struct StormResult {
    double s = 0;        // time for the count; 0 when it did not complete
    double worst_ms = 0; // worst send-to-fetch latency
    uint64_t evicted = 0, marks = 0;
};

StormResult storm_run(StreamJob &job, size_t groups, bool marks) {
    const std::string q = "storm";
    const std::string code(1, static_cast<char>(KIV_ERR_NOT_ROUTABLE));
    std::vector<uint8_t> err = kb::encode(KIV_T_ERR, q, "", "", "", code);
    job.chunks.clear();
    for (size_t g = 0; g < groups; g += kStormChunk) {
        std::vector<uint8_t> c;
        // The payload names its chunk, so a fetch can tell when that chunk was sent.
        char p[32];
        snprintf(p, sizeof p, "{\"c\":%09zu}", job.chunks.size());
        std::vector<uint8_t> pub = kb::encode(KIV_T_PUB, q, "", "application/json", "", p);
        for (size_t k = g; k < std::min(groups, g + kStormChunk); k++) {
            for (size_t i = 0; i < kStormEvery; i++) c.insert(c.end(), pub.begin(), pub.end());
            if (marks) c.insert(c.end(), err.begin(), err.end());
        }
        job.chunks.push_back(std::move(c));
    }
    const uint64_t count = groups * kStormEvery;
    const uint64_t chunk_pubs = kStormChunk * kStormEvery;
    std::atomic<double> start{0};
    std::atomic<uint64_t> fetched{0}, reported{0};
    job.ready = [&](size_t i) {
        if (i == 0) start = now_s();
        return (i + 1) * chunk_pubs <= fetched.load(std::memory_order_acquire) + kRingBound;
    };
    const uint64_t evicted0 = stat_of(&kiv_stats_t::messages_evicted);
    std::atomic<bool> over{false};
    std::mutex worst_lock;
    double worst = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kStormFetchers; t++)
        threads.emplace_back([&] {
            double mine = 0;
            while (!over.load(std::memory_order_acquire)) {
                void *data = nullptr;
                size_t len = 0;
                kiv_status_t st = kiv_fetch_bytes(q.c_str(), nullptr, 1000000, &data, &len);
                if (st == KIV_NOT_ROUTABLE) reported.fetch_add(1, std::memory_order_relaxed);
                if (st != KIV_OK) continue;
                const double now = now_s();
                size_t c = strtoul(static_cast<const char *>(data) + 5, nullptr, 10);
                kiv_bytes_free(data);
                if (c < job.sent_at.size() && job.sent_at[c] > 0)
                    mine = std::max(mine, now - job.sent_at[c]);
                fetched.fetch_add(1, std::memory_order_release);
            }
            std::lock_guard<std::mutex> g(worst_lock);
            worst = std::max(worst, mine);
        });
    run_job(job);
    const double deadline = now_s() + 60;
    uint64_t evicted = 0;
    while (now_s() < deadline) {
        evicted = stat_of(&kiv_stats_t::messages_evicted) - evicted0;
        if (fetched.load(std::memory_order_acquire) + evicted >= count) break;
        kb::sleep_s(0.0005);
    }
    StormResult r;
    if (fetched.load() + evicted >= count) r.s = now_s() - start;
    over = true;
    for (std::thread &t : threads) t.join();
    r.worst_ms = worst * 1e3;
    r.evicted = evicted;
    r.marks = reported.load();
    return r;
}

} // namespace

void fig_markstorm() {
    StreamJob job;
    kb::LinkPeer peer([&](int fd, kb::FrameReader &reader) { stream_role(fd, reader, job); });
    if (kiv_subscribe("storm") != KIV_OK) fail("kiv_subscribe failed");
    connect_library(peer.url());
    // 900,144 PUB frames, or 7,056 in a smoke run.
    const size_t groups = g_cfg.smoke ? 28 * kStormChunk : 3572 * kStormChunk;
    storm_run(job, 28 * kStormChunk, true); // warms every path
    for (bool marks : {false, true}) {
        StormResult r = storm_run(job, groups, marks);
        char extra[160];
        snprintf(extra, sizeof extra,
                 "\"evicted\":%llu,\"marks\":%llu,\"frames\":%zu,\"complete\":%s,\"worst_ms\":%.1f",
                 static_cast<unsigned long long>(r.evicted),
                 static_cast<unsigned long long>(r.marks),
                 groups * kStormEvery, r.s > 0 ? "true" : "false", r.worst_ms);
        const char *side = marks ? "lib" : "lib_nomarks";
        emit("markstorm", side, 16, "s", r.s, extra);
        emit("markstorm_latency", side, 16, "max_ms", r.worst_ms, extra);
    }
    kiv_disconnect();
    job.quit = true;
}

// ---- ringhash --------------------------------------------------------------------------------
// The registry with many method rings of ONE queue: the cost of registering 10,000 of them and
// of a fetch with timeout 0 (an empty ring: the lookup and nothing else) on each, in a fixed
// shuffled order, against the same for 10,000 rings that each have a queue of their own (the
// same memory to walk, so only the hash differs), and the fetch against one ring alone (shown:
// there every look hits the cache, which 10,000 rings do not fit). A ring hash that leaves the
// method out puts every ring of the queue in one probe run, and both costs grow with the count.
void fig_ringhash() {
    const size_t rings = g_cfg.smoke ? 1000 : 10000;
    const size_t fetches = g_cfg.smoke ? 20000 : 500000;
    std::vector<std::string> methods, queues;
    for (size_t i = 0; i < rings; i++) {
        char m[32];
        snprintf(m, sizeof m, "m%06zu", i);
        methods.push_back(m);
        snprintf(m, sizeof m, "hq%06zu", i);
        queues.push_back(m);
    }
    std::vector<size_t> order(rings);
    for (size_t i = 0; i < rings; i++) order[i] = i;
    uint64_t x = 88172645463325252ull; // a fixed shuffle (xorshift), the same in every run
    for (size_t i = rings - 1; i > 0; i--) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::swap(order[i], order[x % (i + 1)]);
    }
    auto fetch_ns = [&](const std::function<const char *(size_t)> &queue_of,
                        const std::function<const char *(size_t)> &method_of) {
        // Cut short after 3 s, so that a registry that has gone linear cannot stretch the run.
        double t0 = now_s();
        size_t k = 0;
        for (; k < fetches && (k % 1024 != 0 || now_s() < t0 + 3); k++) {
            void *data = nullptr;
            size_t len = 0;
            size_t i = order[k % rings];
            if (kiv_fetch_bytes(queue_of(i), method_of(i), 0, &data, &len) != KIV_NO_DATA)
                fail("a fetch on an empty ring did not give KIV_NO_DATA");
        }
        return (now_s() - t0) * 1e9 / static_cast<double>(k);
    };
    auto reg_ns = [&](const std::function<const char *(size_t)> &queue_of) {
        double t0 = now_s();
        for (size_t i = 0; i < rings; i++)
            if (kiv_register_method_ring(queue_of(i), methods[i].c_str()) != KIV_OK)
                fail("register failed");
        double ns = (now_s() - t0) * 1e9 / static_cast<double>(rings);
        for (size_t i = 0; i < rings; i++)
            if (kiv_unregister_method_ring(queue_of(i), methods[i].c_str()) != KIV_OK)
                fail("unregister failed");
        return ns;
    };
    auto one_queue = [](size_t) { return "hq"; };
    auto own_queue = [&](size_t i) { return queues[i].c_str(); };
    auto own_method = [&](size_t i) { return methods[i].c_str(); };

    // As many rings, each of a queue of its own: the same memory to walk, one ring per queue.
    for (size_t i = 0; i < rings; i++)
        if (kiv_register_method_ring(queues[i].c_str(), methods[i].c_str()) != KIV_OK)
            fail("register failed");
    fetch_ns(own_queue, own_method); // warm-up
    double spread = fetch_ns(own_queue, own_method);
    for (size_t i = 0; i < rings; i++)
        if (kiv_unregister_method_ring(queues[i].c_str(), methods[i].c_str()) != KIV_OK)
            fail("unregister failed");

    // One ring: the same fetch, the one ring's name every time.
    if (kiv_register_method_ring("hq", "m000000") != KIV_OK) fail("register failed");
    auto first_method = [](size_t) { return "m000000"; };
    fetch_ns(one_queue, first_method); // warm-up
    double one = fetch_ns(one_queue, first_method);
    if (kiv_unregister_method_ring("hq", "m000000") != KIV_OK) fail("unregister failed");

    // A first round grows the table, so that neither timed round pays for its growth alone.
    reg_ns(own_queue);
    double spread_reg = reg_ns(own_queue);
    double many_reg = reg_ns(one_queue);
    for (size_t i = 0; i < rings; i++)
        if (kiv_register_method_ring("hq", methods[i].c_str()) != KIV_OK) fail("register failed");
    fetch_ns(one_queue, own_method); // warm-up
    double many = fetch_ns(one_queue, own_method);
    for (size_t i = 0; i < rings; i++)
        if (kiv_unregister_method_ring("hq", methods[i].c_str()) != KIV_OK)
            fail("unregister failed");

    char extra[64];
    snprintf(extra, sizeof extra, "\"rings\":%zu", rings);
    emit("ringhash_fetch", "lib_one", 0, "ns", one, extra);
    emit("ringhash_fetch", "lib_many", 0, "ns", many, extra);
    emit("ringhash_fetch", "lib_spread", 0, "ns", spread, extra);
    emit("ringhash_register", "lib_spread", 0, "ns", spread_reg, extra);
    emit("ringhash_register", "lib_many", 0, "ns", many_reg, extra);
}

// ---- ringmem ---------------------------------------------------------------------------------
// Memory given back: 20,000 method rings of one queue are registered, each receives one reply
// (a 16 B RES from the peer, fetched with kiv_fetch_bytes), and all are unregistered; the
// resident memory then added since before the rings were made, and at the peak.
void fig_ringmem() {
    const size_t rings = g_cfg.smoke ? 2000 : 20000;
    const std::string q = "memq";
    std::vector<std::string> methods;
    std::vector<uint8_t> replies;
    for (size_t i = 0; i < rings; i++) {
        char m[32];
        snprintf(m, sizeof m, "r%07zu", i);
        methods.push_back(m);
        std::vector<uint8_t> f =
            kb::encode(KIV_T_RES, q, "", "application/json", m, kb::json_payload(16));
        replies.insert(replies.end(), f.begin(), f.end());
    }
    StreamJob job;
    kb::LinkPeer peer([&](int fd, kb::FrameReader &reader) { stream_role(fd, reader, job); });
    connect_library(peer.url());
    // Every path warmed once: one ring, one reply.
    if (kiv_register_method_ring(q.c_str(), "warm") != KIV_OK) fail("register failed");
    job.chunks = {kb::encode(KIV_T_RES, q, "", "application/json", "warm", kb::json_payload(16))};
    run_job(job);
    void *data = nullptr;
    size_t len = 0;
    if (kiv_fetch_bytes(q.c_str(), "warm", 5000000, &data, &len) != KIV_OK) fail("no reply");
    kiv_bytes_free(data);
    if (kiv_unregister_method_ring(q.c_str(), "warm") != KIV_OK) fail("unregister failed");
    kb::sleep_s(0.05);

    const long base = kb::rss_bytes();
    for (const std::string &m : methods)
        if (kiv_register_method_ring(q.c_str(), m.c_str()) != KIV_OK) fail("register failed");
    job.chunks = {replies};
    run_job(job);
    for (const std::string &m : methods) {
        if (kiv_fetch_bytes(q.c_str(), m.c_str(), 5000000, &data, &len) != KIV_OK)
            fail("a reply did not arrive within 5 s");
        kiv_bytes_free(data);
    }
    const long peak = kb::rss_bytes();
    for (const std::string &m : methods)
        if (kiv_unregister_method_ring(q.c_str(), m.c_str()) != KIV_OK) fail("unregister failed");
    // Whatever the library gives back, it gives back by the time the calls return; a moment
    // more lets a fetch's hand-back reach the consumer thread.
    kb::sleep_s(0.2);
    const long after = kb::rss_bytes();
    char extra[96];
    snprintf(extra, sizeof extra, "\"rings\":%zu,\"peak_bytes\":%ld", rings, peak - base);
    emit("ringmem", "lib", 0, "bytes", static_cast<double>(after - base), extra);
    emit("ringmem_peak", "lib", 0, "bytes", static_cast<double>(peak - base), extra);
    kiv_disconnect();
    job.quit = true;
}

} // namespace kb

// SPDX-License-Identifier: MIT
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdio.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "broker_peer.h"

// Works directly on the library's process-wide client so that tests can reset it, feed it and look
// inside it. route and store_mark build a frame and hand it to dispatch_frame; take_all,
// registry_keys and marks then read what was filed. PairLink puts one end of a socketpair into the
// link record, while ConnectCall runs a real connect on its own thread. The state shared by all of
// these is g_client and the ring registry, so reset_client has to run between tests, with no other
// thread using the client.
extern char **environ;

namespace kivtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int count_entries(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    // Skips every name with a leading dot, which covers . and .. but also hidden files.
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}
// The directory stream being read is an open descriptor too and is counted, so compare two results
// rather than rely on one number.
int open_fds() { return count_entries("/proc/self/fd"); }

static std::string hex_window(const std::string &s, size_t from) {
    std::string out;
    char b[4];
    for (size_t i = from; i < s.size() && i < from + 16; i++) {
        // Two digits, a space and the terminator fill b exactly. The cast keeps a byte such as
        // 0xff from being widened as a negative int and printed as ffffffff.
        snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(s[i]));
        out += b;
    }
    return out.empty() ? "(none)" : out;
}

testing::AssertionResult same_bytes(const std::string &got, const std::string &want) {
    if (got == want) return testing::AssertionSuccess();
    // Ends at the first difference or at the end of the shorter string. For "ab" against "abc" it
    // stops at 2, and the message shows (none) against 63.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
    return testing::AssertionFailure()
           << got.size() << " bytes where " << want.size() << " were expected; first difference at "
           << at << ": got " << hex_window(got, at) << "/ expected " << hex_window(want, at);
}
int threads() { return count_entries("/proc/self/task"); }

int64_t ms_between(Clock::time_point a, Clock::time_point b) {
    // Truncates towards zero, so 1.9 ms gives 1; the result is negative when b is earlier than a.
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}
int64_t ms_since(Clock::time_point t) { return ms_between(t, Clock::now()); }
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void reset_client() {
    // The locks and the record must be initialised before anything below uses them.
    once();
    // The consumer files into rings and reads the record: it ends first, under the lock that
    // serialises its start and stop.
    pthread_mutex_lock(&g_control_lock);
    stop_consumer_if_running();
    destroy_all_rings();
    reclaim_released_msgs();

    pthread_mutex_lock(&g_client.topics.lock);
    memset(g_client.topics.names, 0, sizeof g_client.topics.names);
    g_client.topics.count = 0;
    pthread_mutex_unlock(&g_client.topics.lock);

    // The descriptors are closed before the defaults are written, while their numbers can still be
    // read from the record.
    pthread_mutex_lock(&g_client.link.lock);
    close_retired_fd_locked(); // no consumer runs: nobody holds these numbers any more
    if (g_client.link.fd >= 0) close(g_client.link.fd);
    record_defaults_locked();
    g_client.link.target_gen++; // an attempt a test left running can never publish into the next one
    pthread_mutex_unlock(&g_client.link.lock);
    pthread_mutex_unlock(&g_control_lock);

    g_alloc_fail_hook.store(nullptr);
    for (std::atomic<uint64_t> *c :
         {&g_stats.frames_received, &g_stats.bytes_received, &g_stats.messages_filed,
          &g_stats.messages_evicted, &g_stats.messages_dropped, &g_stats.marks_stored,
          &g_stats.links_established, &g_stats.connect_attempts, &g_stats.connect_failures,
          &g_stats.pings_sent, &g_stats.pongs_received, &g_stats.frames_sent, &g_stats.bytes_sent,
          &g_stats.links_lost, &g_stats.messages_fetched, &g_stats.broker_errors_left_out})
        c->store(0);
    broker_errors_forget();
}

namespace {
struct ResetListener : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { reset_client(); }
};
} // namespace

ResetClientBeforeEachTest::ResetClientBeforeEachTest() {
    // The listener list owns what is appended to it.
    testing::UnitTest::GetInstance()->listeners().Append(new ResetListener);
}

int connect_attempt() {
    // Only the pointer and the fill count are passed on, not a capacity, so the size chosen here
    // matters to do_connect_attempt.
    std::vector<uint8_t> rx(KIV_RX_INITIAL);
    size_t rxlen = 0;
    return do_connect_attempt(rx.data(), &rxlen);
}

int link_fd() {
    pthread_mutex_lock(&g_client.link.lock);
    // The number is a snapshot: once the lock is released, another thread may retire or close the
    // link.
    int fd = g_client.link.fd;
    pthread_mutex_unlock(&g_client.link.lock);
    return fd;
}

PairLink::PairLink(int type) {
    int sv[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) abort();
    near = sv[0];
    far = sv[1];
    fcntl(near, F_SETFL, O_NONBLOCK);
    // Initialisation has to come before the record is filled in. The fd already in the record is
    // overwritten without being closed, so construct a PairLink only while there is no link.
    once();
    pthread_mutex_lock(&g_client.link.lock);
    g_client.link.fd = near;
    g_client.link.connected = 1;
    g_client.link.state = KIV_CL_CONNECTED;
    pthread_mutex_unlock(&g_client.link.lock);
}

PairLink::~PairLink() {
    pthread_mutex_lock(&g_client.link.lock);
    // Three cases: near is still the link and is taken out of the record and closed; it was
    // retired and is closed through the retired slot; or the record no longer holds it and it is
    // left alone, since its number may by now belong to another descriptor.
    if (g_client.link.fd == near) {
        g_client.link.fd = -1;
        g_client.link.connected = 0;
        close(near);
    } else if (g_client.link.retired_fd == near) {
        close_retired_fd_locked();
    }
    pthread_mutex_unlock(&g_client.link.lock);
    if (far >= 0) close(far);
}

ConnectCall::ConnectCall(std::string url)
    : url_(std::move(url)), thread_([this] {
          // rc_ is stored before done_, so whoever sees done_ true also sees the final result.
          // thread_ is the last member declared, so the others exist before this lambda starts.
          rc_ = kiv_connect(url_.c_str());
          done_ = true;
      }) {}

ConnectCall::~ConnectCall() {
    if (!thread_.joinable()) return;
    // Disconnects repeatedly because a single one could come before kiv_connect has begun to wait,
    // and would then end nothing.
    while (!done_) {
        kiv_disconnect();
        wait_for([this] { return done_.load(); }, 1s);
    }
    thread_.join();
}

int ConnectCall::result() {
    // Call it once only: a second join on the same thread throws. Afterwards the destructor finds
    // nothing to join.
    thread_.join();
    return rc_;
}

void route(const std::string &topic, const std::string &corr, const std::string &payload,
           uint8_t type) {
    kiv_frame_t f = {};
    // With type 0, corr "" gives a PUB and corr "M" gives a RES.
    f.type = type != 0 ? type : static_cast<uint8_t>(corr.empty() ? KIV_T_PUB : KIV_T_RES);
    f.topic = topic.data();
    // The frame borrows the caller's strings for the length of the dispatch. Topic and correlation
    // id lengths are cut to 16 bits, so 65536 bytes would become 0.
    f.topic_len = static_cast<uint16_t>(topic.size());
    f.correlation_id = corr.data();
    f.corr_len = static_cast<uint16_t>(corr.size());
    f.payload = reinterpret_cast<const uint8_t *>(payload.data());
    f.payload_len = static_cast<uint32_t>(payload.size());
    dispatch_frame(&f);
}

void store_mark(const std::string &queue) {
    const uint8_t code = KIV_ERR_NOT_ROUTABLE;
    kiv_frame_t f = {};
    f.type = KIV_T_ERR;
    f.topic = queue.data();
    f.topic_len = static_cast<uint16_t>(queue.size());
    // The error code is the whole payload, one byte on this stack frame that lives until
    // dispatch_frame returns.
    f.payload = &code;
    f.payload_len = 1;
    dispatch_frame(&f);
}

static reg_key_t key_of(const std::string &queue, const std::string &method) {
    // The key points into both strings, so they must outlive it.
    return reg_key_t{queue.data(), queue.size(), method.data(), method.size()};
}

msg_ring_t *registry_value(const std::string &queue, const std::string &method) {
    reg_key_t k = key_of(queue, method);
    // The lock ends with this function but the pointer does not: the caller must see to it that
    // the ring is not destroyed while in use.
    RingTableReadLock table;
    return registry_get_locked(&k);
}

msg_ring_t *ring_of(const std::string &queue, const std::string &method) {
    return registry_value(queue, method);
}

std::vector<std::string> take_all(const std::string &queue, const std::string &method) {
    std::vector<std::string> out;
    msg_ring_t *ring = ring_of(queue, method);
    // An unregistered ring and an empty one both give an empty result; use ring_of to tell them
    // apart.
    if (ring == nullptr) return out;
    void *vals[1];
    while (msg_ring_pop(ring, 1, vals) == 1) {
        kiv_msg_t *m = static_cast<kiv_msg_t *>(vals[0]);
        // Copied by length before the message is freed, so payloads with zero bytes come out
        // whole.
        out.emplace_back(reinterpret_cast<const char *>(m->data), m->len);
        free_msg(m);
    }
    return out;
}

std::vector<std::string> registry_keys() {
    std::vector<std::string> out;
    {
        RingTableReadLock table;
        // Walks every slot of the table, since used slots may lie between empty ones. Names are
        // copied under the lock and sorted after it is released.
        for (uint64_t i = 0; i < g_registry_cap; i++) {
            const msg_ring_t *r = g_registry[i].ring;
            if (r == nullptr) continue;
            std::string k(r->key.queue, r->key.qlen);
            if (r->key.mlen > 0) k += ":" + std::string(r->key.method, r->key.mlen);
            out.push_back(k);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> marks() {
    std::vector<std::string> out;
    pthread_mutex_lock(&g_registry_lock);
    // The callback is a plain function pointer and cannot capture, so the vector travels through
    // arg.
    marks_each_locked(
        [](const char *q, size_t n, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->emplace_back(q, n);
        },
        &out);
    pthread_mutex_unlock(&g_registry_lock);
    return out;
}

bool has_mark(const std::string &queue) {
    // Compares against a copy, with the registry lock already released.
    for (const std::string &q : marks())
        if (q == queue) return true;
    return false;
}

pid_t spawn_with_default_signals(const char *path, std::vector<std::string> argv,
                                 const posix_spawn_file_actions_t *fa) {
    std::vector<char *> args;
    // argv is taken by value, so these pointers are writable and stay valid until posix_spawn
    // returns.
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    // Ignored signals and the signal mask survive an exec, so a child would inherit them from the
    // test runner without this.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGUSR1);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags posix_spawn disregards the mask and the default set.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // path is used as given, with no PATH search. pid is set again because its value is
    // unspecified after a failure.
    if (posix_spawn(&pid, path, fa, &attr, args.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

} // namespace kivtest

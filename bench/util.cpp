// SPDX-License-Identifier: MIT
#include "util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <limits.h>

#include <algorithm>

#include "kiv_client.h"

namespace kb {

// ---- Clocks ----------------------------------------------------------------------------------

double now_s() {
    // Monotonic seconds, so a wall-clock change cannot bend a window or a deadline. Only
    // differences between two calls mean anything.
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double thread_cpu_s() {
    timespec t;
    // Counts only time this thread spends running: it stands still while the thread sleeps or
    // blocks.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Returns 0 when neither the clock nor the stat file can be read, so a thread that has already
// ended looks like one that has used no CPU.
double task_cpu_s(pid_t tid) {
    // The kernel's per-thread CPU clock of any thread of this process, named by its id (the
    // encoding pthread_getcpuclockid uses): nanosecond resolution, unlike the tick counts of
    // /proc/self/task/<tid>/stat, which fall back in only if the clock is refused.
    clockid_t cid = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec t;
    if (clock_gettime(cid, &t) == 0)
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE *f = fopen(path, "r");
    if (f == nullptr) return 0;
    char line[1024];
    double s = 0;
    if (fgets(line, sizeof line, f) != nullptr) {
        // From the last ')' the scan steps over ") ", skips eleven fields from the state onwards,
        // and reads user and system time. Both are in clock ticks, hence the division by
        // _SC_CLK_TCK.
        const char *p = strrchr(line, ')'); // the command name may hold spaces
        unsigned long utime = 0, stime = 0;
        if (p != nullptr &&
            sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
            s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    fclose(f);
    return s;
}

pid_t gettid_() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A snapshot of kernel thread ids, the kind gettid_ returns and task_cpu_s takes. Threads may
// start or end while the directory is read; an empty result means it could not be opened.
std::vector<pid_t> task_ids() {
    std::vector<pid_t> ids;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return ids;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(atoi(e->d_name)));
    closedir(d);
    return ids;
}

// The second field of statm counts resident pages, not bytes: 2560 pages of 4096 bytes give
// 10485760. Returns -1 if the file cannot be read or parsed.
long rss_bytes() {
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0, resident = 0;
    int n = fscanf(f, "%ld %ld", &size, &resident);
    fclose(f);
    return n == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

int fd_count() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n - 1; // the directory's own descriptor, open while it is read
}

void sleep_s(double s) {
    timespec t;
    t.tv_sec = static_cast<time_t>(s);
    // Whole seconds go to tv_sec and the rest to tv_nsec, which must stay below one second: 2.5
    // becomes 2 and 500000000.
    t.tv_nsec = static_cast<long>((s - static_cast<double>(t.tv_sec)) * 1e9);
    // nanosleep writes the time left back into t, so after a signal the loop sleeps only the
    // remainder instead of starting over.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// ---- Placement -------------------------------------------------------------------------------

int current_cpu() { return sched_getcpu(); }

Pinned::Pinned(pid_t tid, int cpu) : tid_(tid) {
    // The old mask is saved before anything changes. If it cannot be read the thread is left
    // unpinned, since the destructor would have nothing to restore.
    if (sched_getaffinity(tid, sizeof old_, &old_) != 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ok_ = sched_setaffinity(tid, sizeof set, &set) == 0;
}

Pinned::~Pinned() {
    if (ok_) sched_setaffinity(tid_, sizeof old_, &old_);
}

// ---- Sockets -----------------------------------------------------------------------------------

void die(const char *what) {
    fprintf(stderr, "kiv_bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

// Turns off Nagle's algorithm: a small frame leaves at once instead of waiting for earlier data to
// be acknowledged, a wait that would show up in the round-trip figures.
static void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int listen_loopback(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname below reads the choice back into
    // a. Runs side by side therefore do not compete for a fixed port.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    set_nodelay(fd);
    return fd;
}

int accept_one(int lfd) {
    int fd;
    do {
        // An accepted socket does not inherit close-on-exec from its listener, so the flag is
        // asked for again here; without it a broker started later would inherit the connection.
        fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) set_nodelay(fd);
    return fd;
}

// One thread can do both ends because the kernel completes the handshake in the listener's
// backlog: connect returns before accept is called. The caller owns both descriptors, and closing
// the listener does not affect them.
void loopback_pair(int *client, int *server) {
    int port;
    int lfd = listen_loopback(&port);
    if (lfd < 0) die("listen");
    *client = connect_loopback(port);
    *server = accept_one(lfd);
    close(lfd);
    if (*client < 0 || *server < 0) die("loopback connection");
}

bool send_all(int fd, const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        // send may take only part of the data, so the loop moves on by what was accepted.
        // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end
        // the process.
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// ---- Frames ----------------------------------------------------------------------------------

std::vector<uint8_t> encode(uint8_t type, const std::string &topic, const std::string &reply_to,
                            const std::string &content_type, const std::string &corr,
                            const std::string &payload) {
    // The frame only points into the argument strings, which outlive both encode calls. Topic,
    // reply, content type and correlation id must each fit a 16-bit length.
    kiv_frame_t f{};
    f.type = type;
    f.topic = topic.data();
    f.topic_len = static_cast<uint16_t>(topic.size());
    f.reply_to = reply_to.data();
    f.reply_len = static_cast<uint16_t>(reply_to.size());
    f.content_type = content_type.data();
    f.ctype_len = static_cast<uint16_t>(content_type.size());
    f.correlation_id = corr.data();
    f.corr_len = static_cast<uint16_t>(corr.size());
    f.payload = reinterpret_cast<const uint8_t *>(payload.data());
    f.payload_len = static_cast<uint32_t>(payload.size());
    // The first call, with no buffer, yields the size needed; the second writes the frame and must
    // report the same size.
    std::vector<uint8_t> out(kiv_frame_encode(&f, nullptr, 0));
    if (out.empty() || kiv_frame_encode(&f, out.data(), out.size()) != out.size()) {
        fprintf(stderr, "kiv_bench: frame cannot be encoded\n");
        exit(1);
    }
    return out;
}

std::string json_payload(size_t size) {
    std::string s = std::string("{\"method\":\"") + kMethod + "\"}"; // 16 bytes
    if (size <= s.size()) return s;
    std::string head = std::string("{\"method\":\"") + kMethod + "\",\"pad\":\"";
    // The 2 is the closing quote and brace. For 1024 the head takes 23 bytes, so 999 letters of
    // padding bring the total to exactly 1024.
    size_t pad = size - head.size() - 2;
    return head + std::string(pad, 'x') + "\"}";
}

// Hands out a pointer into the reader's own buffer, valid only until the next call, which first
// steps over the frame returned last and may then move or reallocate the bytes. Returns false at
// end of stream, on a read error, or when kiv_frame_state gives 0.
bool FrameReader::next(const uint8_t **frame, size_t *len) {
    off_ += consumed_;
    consumed_ = 0;
    for (;;) {
        if (len_ > off_) {
            // A positive state is the length of a complete frame and a negative one means more
            // bytes are needed. With frames of 40 and 40 bytes and 20 bytes of a third buffered,
            // two calls return without reading and the third call reads on.
            ssize_t st = kiv_frame_state(buf_.data() + off_, len_ - off_);
            if (st == 0) return false;
            if (st > 0) {
                *frame = buf_.data() + off_;
                *len = static_cast<size_t>(st);
                consumed_ = static_cast<size_t>(st);
                return true;
            }
        }
        if (off_ > 0) { // keep the partial frame at the front
            memmove(buf_.data(), buf_.data() + off_, len_ - off_);
            len_ -= off_;
            off_ = 0;
        }
        // Reached only when the unfinished frame fills the whole buffer, so doubling lets a frame
        // of greater size fit in the end.
        if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);
        ssize_t n = read(fd_, buf_.data() + len_, buf_.size() - len_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        len_ += static_cast<size_t>(n);
    }
}

// ---- Peers -------------------------------------------------------------------------------------

LinkPeer::LinkPeer(Role role) {
    // Listening starts before the thread does, so the port is known when the constructor returns
    // and an early connection simply waits in the backlog.
    lfd_ = listen_loopback(&port_);
    if (lfd_ < 0) die("listen");
    thread_ = std::thread([this, role = std::move(role)] {
        int fd = accept_one(lfd_);
        if (fd < 0) return;
        fd_ = fd;
        FrameReader reader(fd);
        const uint8_t *fr;
        size_t n;
        while (reader.next(&fr, &n)) {
            // Byte 1 of a frame is its type. Anything before HELLO is skipped, and the role runs
            // only after the acknowledgement has been sent, on the same reader, so bytes already
            // buffered are not lost.
            if (fr[1] != KIV_T_HELLO) continue;
            std::vector<uint8_t> ack = encode(KIV_T_SUBACK, "", "", "", "", "{\"host_connected\":true}");
            if (!send_all(fd, ack.data(), ack.size())) break;
            role(fd, reader);
            break;
        }
        close(fd);
    });
}

// Once a client has connected, the join waits for the role to return by itself. A role that reads
// until end of stream needs its client closed first, or this blocks. The listener is closed last
// because the thread uses it.
LinkPeer::~LinkPeer() {
    if (fd_ < 0) shutdown(lfd_, SHUT_RDWR); // never connected: wake the accept
    thread_.join();
    close(lfd_);
}

void drain(int fd, ByteCount &count) {
    std::vector<uint8_t> buf(256 << 10);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        count.n.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
    }
}

// The target is an absolute count, not an increase: callers add the value they read earlier. It
// yields rather than sleeps so that the end is noticed promptly, and gives up after 30 seconds.
bool ByteCount::wait(uint64_t target) const {
    double deadline = now_s() + 30;
    while (get() < target) {
        if (now_s() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// ---- kivbroker ---------------------------------------------------------------------------------

BrokerProcess::BrokerProcess(const std::string &path, const std::vector<std::string> &args) {
    int out[2];
    if (pipe(out) != 0) die("pipe");
    // On Linux the parent-death signal set below fires when the thread that forked ends, not just
    // the process, so this object belongs on a thread that outlives the broker's use.
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
        // The broker ends with the bench, also when the bench exits on a failure without
        // running this object's destructor.
        prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<std::string> all = {path, "--quiet", "--listen", "127.0.0.1:0"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // These pointers refer to the strings in all, which must not grow or change from here
        // until execv.
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent; the pipe then closes and the parent reports that the broker did not
        // start.
        _exit(127);
    }
    // The parent must drop its own write end, or the read below would never see end of file when
    // the child dies without printing a line.
    close(out[1]);
    std::string line;
    char c;
    while (line.size() < 200 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    size_t colon = line.rfind(':');
    if (line.rfind("kivbroker listening on ", 0) != 0 || colon == std::string::npos) {
        fprintf(stderr, "kiv_bench: %s did not start (said \"%s\")\n", path.c_str(), line.c_str());
        exit(1);
    }
    port_ = atoi(line.c_str() + colon + 1);
}

BrokerProcess::~BrokerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    // Reaps the child so no zombie remains; it blocks until the broker has really exited.
    waitpid(pid_, &st, 0);
}

int broker_client(int port) {
    int fd = connect_loopback(port);
    if (fd < 0) die("connect to kivbroker");
    std::vector<uint8_t> hello =
        encode(KIV_T_HELLO, "", "", "", "", "{\"role\":\"quorl\",\"version\":1,\"client_id\":\"bench\"}");
    if (!send_all(fd, hello.data(), hello.size())) die("send HELLO");
    FrameReader reader(fd);
    const uint8_t *fr;
    size_t n;
    while (reader.next(&fr, &n))
        if (fr[1] == KIV_T_SUBACK) return fd;
    fprintf(stderr, "kiv_bench: kivbroker did not accept HELLO\n");
    exit(1);
}

void broker_subscribe(int fd, FrameReader &reader, const std::string &topic) {
    std::vector<uint8_t> sub = encode(KIV_T_SUB, topic, "", "", "", "");
    std::vector<uint8_t> ping = encode(KIV_T_PING, "", "", "", "", "");
    // The PING travels behind the SUB on the same connection, so its PONG shows that the
    // subscription was handled, provided the broker takes frames in order. Other frames arriving
    // before the PONG are dropped.
    sub.insert(sub.end(), ping.begin(), ping.end());
    if (!send_all(fd, sub.data(), sub.size())) die("send SUB");
    const uint8_t *fr;
    size_t n;
    while (reader.next(&fr, &n))
        if (fr[1] == KIV_T_PONG) return;
    fprintf(stderr, "kiv_bench: kivbroker closed during SUB\n");
    exit(1);
}

// ---- Counters of the library ------------------------------------------------------------------

uint64_t messages_filed() {
    kiv_stats_t s{};
    return kiv_get_stats(&s, sizeof s) == KIV_OK ? s.messages_filed : 0;
}

// Slot k holds the time the k-th message after construction was seen, and 0 means not yet; slot 0
// stays unused, hence the extra element. Construct it before sending, as messages filed earlier
// fall into base_.
FiledClock::FiledClock(size_t max_messages) : base_(messages_filed()), at_(max_messages + 1) {
    for (auto &a : at_) a.store(0, std::memory_order_relaxed);
    thread_ = std::thread([this] {
        uint64_t seen = base_;
        while (!stop_.load(std::memory_order_relaxed)) {
            uint64_t n = messages_filed();
            // Polls without sleeping, to keep the times sharp, and so keeps a core busy. If base_
            // is 100 and the count jumps from 100 to 103, slots 1 to 3 all get the same time.
            if (n == seen) continue;
            double t = now_s();
            // Several filed between two looks share the later time: an upper bound, so the
            // latency measured from it is never too long.
            for (uint64_t k = seen + 1; k <= n && k - base_ < at_.size(); k++)
                at_[k - base_].store(t, std::memory_order_release);
            seen = n;
        }
    });
}

FiledClock::~FiledClock() {
    stop_ = true;
    thread_.join();
}

double FiledClock::filed_at(size_t k) const {
    return k < at_.size() ? at_[k].load(std::memory_order_acquire) : 0;
}

double FiledClock::wait_filed(size_t k, double wait_s) const {
    // The first message never seen: this library does not count, and waiting is no use.
    if (k > 1 && filed_at(1) == 0) return 0;
    // Message 1 gets the full wait, since its absence cannot yet tell a slow message from a
    // library that does not count. A timeout returns 0.
    double end = now_s() + wait_s;
    double t;
    while ((t = filed_at(k)) == 0 && now_s() < end) std::this_thread::yield();
    return t;
}

// ---- Results ---------------------------------------------------------------------------------

void emit(const std::string &figure, const std::string &side_in, size_t size,
          const std::string &metric, double value, const std::string &extra_json) {
    std::string side = side_in;
#ifdef KIV_BENCH_NOSTATS
    if (side.rfind("lib", 0) == 0) side += "_nostats";
#endif
    // Strings are printed without escaping, so they must hold no quotes or backslashes. extra_json
    // is bare members without braces or a leading comma, such as "samples":500.
    printf("{\"figure\":\"%s\",\"side\":\"%s\",\"size\":%zu,\"metric\":\"%s\",\"value\":%.6g%s%s}\n",
           figure.c_str(), side.c_str(), size, metric.c_str(), value,
           extra_json.empty() ? "" : ",", extra_json.c_str());
    // Standard output is block-buffered when it is not a terminal; flushing keeps finished results
    // even if a later step kills the process.
    fflush(stdout);
}

// ---- The run's settings and what several figures do ------------------------------------------

std::vector<size_t> kSizes = {16, 1024, 65536};

Config g_cfg;

void fail(const char *what) {
    fprintf(stderr, "kiv_bench: %s\n", what);
    exit(1);
}

std::vector<uint8_t> batch_of(const std::vector<uint8_t> &frame, size_t *frames) {
    // At most 256 frames and 256 KiB, but at least one frame: 40-byte frames give 256, 65600-byte
    // frames give 3, and a frame above 256 KiB goes alone. The frame must not be empty, as its
    // size is the divisor.
    size_t k = std::max<size_t>(1, std::min<size_t>(256, (256u << 10) / frame.size()));
    std::vector<uint8_t> b;
    b.reserve(k * frame.size());
    for (size_t i = 0; i < k; i++) b.insert(b.end(), frame.begin(), frame.end());
    *frames = k;
    return b;
}

void connect_library(const std::string &url) {
    if (kiv_connect(url.c_str()) != KIV_OK) fail("kiv_connect failed");
}

void connect_for_round_trips(const BrokerProcess &broker, const char *queue) {
    if (kiv_register_method_ring(queue, kMethod) != KIV_OK) fail("register failed");
    connect_library(broker.url());
}

// Measures delivery, not just sending: the returned time runs until the peer has read the last
// byte. Each send_one must put exactly frame_len bytes on the wire, or the wait for the expected
// total fails or ends early.
Sends timed_sends(const std::function<void()> &send_one, const ByteCount &got,
                      uint64_t frame_len, double window) {
    uint64_t base = got.get();
    uint64_t n = 0;
    double t = now_s(), end = t + window / 5;
    while (now_s() < end) {
        // Sixteen sends per look at the clock keep its cost out of the rate; the window may
        // overrun by part of such a group.
        for (int i = 0; i < 16; i++) send_one();
        n += 16;
    }
    // The warm-up must be fully read before the count restarts, or its leftover bytes would be
    // taken for measured ones.
    if (!got.wait(base + n * frame_len)) fail("the peer did not read the warm-up");
    base = got.get();
    n = 0;
    double t0 = now_s();
    end = t0 + window;
    while (now_s() < end) {
        for (int i = 0; i < 16; i++) send_one();
        n += 16;
    }
    if (!got.wait(base + n * frame_len)) fail("the peer did not read everything");
    return {static_cast<double>(n), now_s() - t0};
}

Percentiles percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        // Rounds to the nearest rank: with 100 samples p50 takes index 50 and p99 index 98 of the
        // sorted list. At least one sample is required.
        size_t i = static_cast<size_t>(q * static_cast<double>(us.size() - 1) + 0.5);
        return us[std::min(i, us.size() - 1)];
    };
    return {at(0.50), at(0.99), us.size()};
}

// The sides take turns in blocks of 25, so a drift in machine load or clock speed falls on all of
// them alike. Warm-up trips are not recorded.
void interleaved_round_trips(std::vector<RttSide> &sides, double window) {
    constexpr int kBlock = 25;
    double end = now_s() + std::min(0.1, window / 5);
    while (now_s() < end)
        for (RttSide &s : sides) s.one();
    end = now_s() + window;
    for (;;) {
        for (RttSide &s : sides)
            for (int i = 0; i < kBlock; i++) {
                double t = now_s();
                s.one();
                s.us.push_back((now_s() - t) * 1e6);
            }
        // Checked only after a full turn, so every side gains the same number of samples, at least
        // 25 however short the window. There must be at least one side.
        if (now_s() >= end && sides.back().us.size() >= 20) break;
    }
}

std::vector<double> round_trips(const std::function<void()> &one, double window) {
    std::vector<RttSide> sides = {{"", one, {}}};
    interleaved_round_trips(sides, window);
    return sides[0].us;
}

void emit_rtt(const char *figure, const char *side, size_t size, const std::vector<double> &us) {
    Percentiles p = percentiles(us);
    char extra[64];
    snprintf(extra, sizeof extra, "\"samples\":%zu", p.n);
    emit(figure, side, size, "p50_us", p.p50, extra);
    emit(figure, side, size, "p99_us", p.p99, extra);
}

// ---- Batches of frames (the batch figure) -----------------------------------------------------

bool writev_all(int fd, std::vector<struct iovec> &iov) {
    size_t at = 0;
    while (at < iov.size()) {
        msghdr m{};
        m.msg_iov = iov.data() + at;
        // The kernel refuses more than IOV_MAX entries in one call, so longer lists go out in
        // slices.
        m.msg_iovlen = std::min<size_t>(iov.size() - at, IOV_MAX);
        ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        size_t left = static_cast<size_t>(w);
        while (left > 0 && left >= iov[at].iov_len) left -= iov[at++].iov_len;
        // A partial write ended inside this entry. With entries of 10, 20 and 30 bytes and 25
        // sent, the first is done and the second is moved on by 15, leaving 5 to start the next
        // call.
        if (left > 0) {
            iov[at].iov_base = static_cast<uint8_t *>(iov[at].iov_base) + left;
            iov[at].iov_len -= left;
        }
    }
    return true;
}

} // namespace kb

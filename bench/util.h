// SPDX-License-Identifier: MIT
// What the bench's figures share: clocks, loopback sockets, frames, the in-process peers that
// stand in for a broker, kivbroker as a child process, the run's settings, the timed loops that
// several figures use, and the result lines.
#pragma once

#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kivwire/protocol.h"

namespace kb {

// ---- Clocks ----------------------------------------------------------------------------------
double now_s();                  // monotonic seconds
double thread_cpu_s();           // CPU time of the calling thread
double task_cpu_s(pid_t tid);    // CPU time of a thread of this process, by its kernel id
pid_t gettid_();
std::vector<pid_t> task_ids();   // the threads of this process
long rss_bytes();                // resident set size, from /proc/self/statm
int fd_count();                  // open descriptors of this process, from /proc/self/fd
void sleep_s(double s);
uint64_t now_ns();               // CLOCK_MONOTONIC in nanoseconds, for stamps inside payloads

// ---- Placement -------------------------------------------------------------------------------
int current_cpu(); // the CPU the calling thread runs on now

// Binds a thread or process (0: the calling thread) to one CPU for the object's life, then gives
// it back the CPUs it had.
class Pinned {
public:
    Pinned(pid_t tid, int cpu);
    ~Pinned();
    bool ok() const { return ok_; }

private:
    pid_t tid_;
    bool ok_ = false;
    cpu_set_t old_;
};

// ---- Sockets (loopback only) -----------------------------------------------------------------
int listen_loopback(int *port); // 127.0.0.1, a free port; the listening socket or -1
int connect_loopback(int port); // blocking, TCP_NODELAY set; -1 on failure
int accept_one(int lfd);        // blocking accept, TCP_NODELAY set
// A connected loopback TCP pair (TCP_NODELAY on both ends); the listener is closed. Dies on failure.
void loopback_pair(int *client, int *server);
bool send_all(int fd, const void *p, size_t n);
void die(const char *what); // prints "kiv_bench: <what>: <errno text>" and exits 1

// ---- Frames ----------------------------------------------------------------------------------
std::vector<uint8_t> encode(uint8_t type, const std::string &topic, const std::string &reply_to,
                            const std::string &content_type, const std::string &corr,
                            const std::string &payload);
// A JSON payload of exactly `size` bytes (16 or more) whose "method" member is "mmm".
std::string json_payload(size_t size);
constexpr const char *kMethod = "mmm";

// Reads frames from a blocking socket. next() returns the next whole frame's bytes (valid until
// the following call) or false when the socket ends or breaks the format.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd), buf_(1 << 20) {}
    bool next(const uint8_t **frame, size_t *len);

private:
    int fd_;
    std::vector<uint8_t> buf_;
    size_t off_ = 0, len_ = 0, consumed_ = 0;
};

// ---- The in-process broker peer ----------------------------------------------------------------
// Accepts one connection, answers its HELLO with SUBACK and then runs `role` on the socket in its
// own thread. The role is handed the reader with which the HELLO was read.
class LinkPeer {
public:
    using Role = std::function<void(int fd, FrameReader &reader)>;
    explicit LinkPeer(Role role);
    ~LinkPeer(); // joins the thread (the role must end once the client closes or is told to)
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    int fd() const { return fd_.load(); }

private:
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<int> fd_{-1};
    std::thread thread_;
};

// A byte count that one thread raises and another waits on.
struct ByteCount {
    std::atomic<uint64_t> n{0};
    uint64_t get() const { return n.load(std::memory_order_acquire); }
    // Waits until at least target bytes have been counted. False after 30 s.
    bool wait(uint64_t target) const;
};

// Reads and discards everything fd delivers, counting the bytes, until it closes.
void drain(int fd, ByteCount &count);

// drain() in a thread of its own; the destructor waits for the socket to close.
class Sink {
public:
    explicit Sink(int fd) : thread_([this, fd] { drain(fd, count); }) {}
    ~Sink() { thread_.join(); }
    ByteCount count;

private:
    std::thread thread_;
};

// ---- kivbroker as a child process --------------------------------------------------------------
class BrokerProcess {
public:
    // Starts `path --listen 127.0.0.1:0 <args>` and reads its first stdout line. Exits on failure.
    BrokerProcess(const std::string &path, const std::vector<std::string> &args);
    ~BrokerProcess(); // SIGTERM, then waits for it
    int port() const { return port_; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A raw client of kivbroker: connects and completes the HELLO handshake. Exits on failure.
int broker_client(int port);
// Sends a SUB for topic and waits until the broker has handled it (a PING answered by its PONG).
void broker_subscribe(int fd, FrameReader &reader, const std::string &topic);

// ---- Counters of the library ----------------------------------------------------------------
// messages_filed of kiv_get_stats, or 0 when the counters cannot be read.
uint64_t messages_filed();

// A thread that spins on the library's messages_filed counter and notes the time at which it
// reached each value: the moment the consumer thread filed that message, seen from outside
// within a fraction of a microsecond. It costs one core while it runs.
class FiledClock {
public:
    explicit FiledClock(size_t max_messages);
    ~FiledClock();
    // When the counter reached base + k (k counts from 1), or 0 when it has not yet been seen.
    double filed_at(size_t k) const;
    // Waits up to `wait_s` for filed_at(k); 0 if it never came (no counting in this library:
    // then only the first call waits).
    double wait_filed(size_t k, double wait_s) const;

private:
    uint64_t base_;
    std::vector<std::atomic<double>> at_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- Results ---------------------------------------------------------------------------------
// One result line on standard output, a JSON object:
// {"figure":..., "side":"lib"|"raw"|..., "size":N, "metric":..., "value":V, extra...}
// Built against the library without counters (kiv_bench_nostats), every side that begins with
// "lib" is written with "_nostats" appended, so that both builds' lines share one table.
void emit(const std::string &figure, const std::string &side, size_t size,
          const std::string &metric, double value, const std::string &extra_json = "");

// ---- The run's settings (main.cpp reads them from the command line) ---------------------------
extern std::vector<size_t> kSizes;       // payload sizes of the size-wise figures
constexpr uint64_t kRingBound = 1024;    // messages a ring holds before it evicts the oldest

struct Config {
    bool smoke = false;
    std::string broker;       // kivbroker's path
    double window = 0.5;      // one throughput measurement, seconds
    double rtt_window = 1.0;  // round trips per size, seconds
    double idle_window = 5.0; // the idle figures
    bool lib_only = false;    // skip the raw halves (for profiling the library)
    size_t rings = 100000;    // method rings of the rings figure
    size_t flood_frames = 1000000; // ERR frames of the errflood figure
    double flood_limit = 30;  // seconds after which the errflood figure gives up
    size_t churn_clients = 10000; // clients made and freed by the clients_churn figure
    int threads = 0;          // pubthreads: one thread count only (0: all), for profiling
};
extern Config g_cfg;

// Prints "kiv_bench: <what>" and exits 1.
[[noreturn]] void fail(const char *what);

// ---- What several figures do ------------------------------------------------------------------
// Frames of one batch: as many copies of frame as make about 256 KiB, at least one and at most 256.
std::vector<uint8_t> batch_of(const std::vector<uint8_t> &frame, size_t *frames);
// kiv_connect to url, or fail.
void connect_library(const std::string &url);
// Links the default client to an echo broker for round trips on queue: the method ring the
// replies come back on first, so that none is dropped.
void connect_for_round_trips(const BrokerProcess &broker, const char *queue);

// Messages sent and the seconds they took.
struct Sends {
    double n = 0, secs = 0;
    Sends &operator+=(const Sends &o) {
        n += o.n;
        secs += o.secs;
        return *this;
    }
};
// Calls send_one() for `window` seconds after a warm-up of a fifth of that, then waits until
// the peer has read every byte; the messages timed, and the seconds from the first timed send to
// the last byte read.
Sends timed_sends(const std::function<void()> &send_one, const ByteCount &got, uint64_t frame_len,
                  double window);

// Round trips, timed one by one (microseconds), and their percentiles.
struct Percentiles {
    double p50, p99;
    size_t n;
};
Percentiles percentiles(std::vector<double> us);
struct RttSide {
    const char *name;
    std::function<void()> one;
    std::vector<double> us;
};
// Warms every side up, then times round trips in turns of 25 per side until the window has
// passed and every side has at least 20.
void interleaved_round_trips(std::vector<RttSide> &sides, double window);
std::vector<double> round_trips(const std::function<void()> &one, double window);
// The p50 and p99 result lines of a side's round trips.
void emit_rtt(const char *figure, const char *side, size_t size, const std::vector<double> &us);

// ---- Batches of frames (the batch figure) -----------------------------------------------------
// Writes every byte the iovecs point at to fd, in order, with as few sendmsg calls as the socket
// and IOV_MAX allow; the vector is consumed. False when the socket fails.
bool writev_all(int fd, std::vector<struct iovec> &iov);

} // namespace kb

// SPDX-License-Identifier: MIT
// Small helpers that many test programs share: counts of the process's fds and threads, time
// spans, kiv_connect on a thread of its own, the record's link socket, a socketpair as the link, filing frames into rings
// the way the receive path does, and starting a child program with the signals a fresh program
// has.
#pragma once

#include <stdint.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "default_client.h"
#include "client.h"

namespace kivtest {

// ---- The process ---------------------------------------------------------------------------------
// Entries of a directory other than . and ..; -1 when it cannot be opened.
int count_entries(const char *dir);
int open_fds(); // open file descriptors of this process
int threads();  // threads of this process

// ---- Time ---------------------------------------------------------------------------------------
int64_t ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b);
int64_t ms_since(std::chrono::steady_clock::time_point t);
double seconds_since(std::chrono::steady_clock::time_point t);
// How late a thread may get to run on a loaded 2-core machine, sanitizers included: the slack of
// every "and not much later" bound. Bounds from below ("never early") take no slack.
// Less than a second, so that a backoff step one second too long still shows.
constexpr int64_t kLateMs = 900;

// ---- Bytes in failure messages -------------------------------------------------------------------
// Whether two byte strings are equal; on failure the message gives their lengths, the first
// offset where they differ and at most 16 bytes of each from there, in hex. A test never prints
// raw wire or memory bytes: they may hold anything, the test runner's own markers included.
testing::AssertionResult same_bytes(const std::string &got, const std::string &want);

// ---- The client record --------------------------------------------------------------------------
// Puts the client back as the one-time initialisation left it, so that a test never inherits
// what an earlier test of the same process did: joins the consumer thread, destroys every ring and
// mark, empties the subscription table, closes a link or retired socket still in the record,
// restores every flag, time stamp and setting (max_reconnect_ms 7200000, no target), zeroes the
// counters and removes the allocation hook. Call it only while no other thread of the test uses
// the client.
void reset_client();

// Calls reset_client before every test of the program that defines one at namespace scope:
//     static const kivtest::ResetClientBeforeEachTest kResetClient;
// It works for TEST, TEST_F and TEST_P alike, and runs before the test's fixture is built.
struct ResetClientBeforeEachTest {
    ResetClientBeforeEachTest();
};

// The record's link socket (-1 without a link), read under the record's lock.
int link_fd();

// One connect attempt to the record's target, as the consumer thread makes it, with a handshake
// buffer of its own: whatever followed the SUBACK goes with the buffer. 0 or -1.
int connect_attempt();

// A socketpair standing in for a link, with no consumer thread: the test owns every write. The
// near end is the record's link from construction; at destruction it is closed whether it is
// still the link or was retired by the library meanwhile (no consumer runs that would close it).
// The near end does not block; type is the socketpair's (SOCK_STREAM, SOCK_SEQPACKET).
struct PairLink {
    int near = -1, far = -1; // a test may close far itself and set it to -1
    explicit PairLink(int type = SOCK_STREAM);
    ~PairLink();
    PairLink(const PairLink &) = delete;
    PairLink &operator=(const PairLink &) = delete;
};

// kiv_connect on a thread of its own. Should the test end early, the destructor ends the wait
// with disconnects and joins the thread.
class ConnectCall {
public:
    explicit ConnectCall(std::string url);
    ~ConnectCall();
    int result(); // joins the call and returns what it returned

    ConnectCall(const ConnectCall &) = delete;
    ConnectCall &operator=(const ConnectCall &) = delete;

private:
    std::string url_;
    std::atomic<int> rc_{-1};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// ---- Rings --------------------------------------------------------------------------------------
// Rings are named by a queue and a method; an empty method names the queue's own ring.
// Files a RES (with a correlation id) or PUB frame through the consumer's routing; a non-zero
// type replaces the one the correlation id implies.
void route(const std::string &topic, const std::string &corr, const std::string &payload,
           uint8_t type = 0);
// What the receive path does with the broker's not-routable ERR for a queue.
void store_mark(const std::string &queue);
// The ring registered for queue and method, or null, read under the registry lock.
msg_ring_t *registry_value(const std::string &queue, const std::string &method = "");
// The same (kept for the tests that read it as "the ring of").
msg_ring_t *ring_of(const std::string &queue, const std::string &method = "");
// Pops every message of that ring, releasing them; their payloads, oldest first.
std::vector<std::string> take_all(const std::string &queue, const std::string &method = "");
// The registered rings as "Q" and "Q:M", sorted (the table keeps no order).
std::vector<std::string> registry_keys();
// The queues that hold a not-routable mark, oldest first.
std::vector<std::string> marks();
// Whether queue holds a mark, read under the registry lock.
bool has_mark(const std::string &queue);

// ---- Child programs -----------------------------------------------------------------------------
// posix_spawn of path with argv (argv[0] included) and the file actions fa, the child's signal
// mask emptied and SIGPIPE, SIGTERM, SIGINT and SIGUSR1 back at their defaults, whatever this
// process (or gtest) set. The child's pid, or -1 when it could not be started.
pid_t spawn_with_default_signals(const char *path, std::vector<std::string> argv,
                                 const posix_spawn_file_actions_t *fa);

} // namespace kivtest

// SPDX-License-Identifier: MIT
// Diagnostics: one line per event, to standard error or to the host's log function.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <atomic>

#include "kiv_client.h"

// The host's log function (kiv_set_log_handler), the process's as standard error is; it lives in
// the process record. `lock` serialises every call of the function (a host never sees two lines
// at once) and every change of the pair, so that once kiv_set_log_handler returns the old
// function is not called again and its user may be freed. It is a leaf: no other lock of the
// library is held when it is taken (lines produced under a lock are held back, see LogDefer),
// and none is taken under it but by the host's function itself. `routed` is read without the
// lock: while it is false, lines go to standard error with no lock at all.
struct log_state_t {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    kiv_log_fn fn = nullptr; // [lock]
    void *user = nullptr;    // [lock]
    std::atomic<bool> routed{false};
};

// Writes one diagnostic line with a single write to standard error, or hands it to the host's
// function. fmt begins "%s: " and ends with a newline; the first argument is always "ERROR" (see
// KIV_LOG). While the thread is inside a LogDefer, the line is held and delivered when the
// outermost one ends.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define KIV_LOG(fmt, ...) log_line("%s: " fmt, "ERROR", ##__VA_ARGS__)

// Holds back the lines this thread produces from its making to its end (nested: to the end of the
// outermost one), and then delivers them in their order. Made before a code path takes a lock or
// a role that other threads wait for and may produce a line while it holds it; ended after it has
// let go of them all. So the host's function never runs under a lock of the library, and may call
// back into it.
class LogDefer {
  public:
    LogDefer();
    ~LogDefer();
    LogDefer(const LogDefer &) = delete;
    LogDefer &operator=(const LogDefer &) = delete;
};

// Makes the log function's lock anew in a forked child.
void log_after_fork_in_child();

// ---- The thread's last line (kiv_last_error) ------------------------------------------------------
// Every exported call but kiv_last_error begins with call_begin(), which starts the calling
// thread's record of its last line anew: one store to a word of the thread's own (initial-exec,
// so no lookup of the library's thread storage on the calls' fast paths). The line itself is
// kept by log_line, on the thread that produced it; a consumer thread keeps none
// (log_mark_consumer_thread), since its lines are no caller's.
extern thread_local size_t t_last_line_len __attribute__((tls_model("initial-exec")));
inline void call_begin() { t_last_line_len = 0; }
void log_mark_consumer_thread();

// SPDX-License-Identifier: MIT
// Diagnostics: one line per event, on standard error with a single write(2) so that lines from
// different threads never mix, or to the host's function when one is set.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "internal.h"

// The host's function and its pointer. log_lock serialises every call of the function (a host
// never sees two lines at once) and every change of the pair, so that once kiv_set_log_handler
// returns the old function is not called again and its pointer may be freed. It is a leaf: no
// other lock is taken under it, except by the host's function itself, which the header tells not
// to call into the library. log_routed is read without the lock: while it is false, lines go to
// standard error with no lock at all.
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static kiv_log_fn log_fn = nullptr;   // guarded by log_lock
static void *log_user = nullptr;      // guarded by log_lock
static std::atomic<bool> log_routed{false};
// Set while this thread runs the host's function: a line it causes goes to standard error, and a
// kiv_set_log_handler it calls already holds log_lock.
static thread_local bool in_log_fn = false;

static void write_all_stderr(const char *s, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return; // nowhere else to report it
        s += w;
        n -= static_cast<size_t>(w);
    }
}

static void deliver(const char *s, size_t n) {
    if (!log_routed.load(std::memory_order_acquire) || in_log_fn) {
        write_all_stderr(s, n);
        return;
    }
    pthread_mutex_lock(&log_lock);
    if (log_fn != nullptr) {
        in_log_fn = true;
        log_fn(s, n, log_user);
        in_log_fn = false;
    } else {
        write_all_stderr(s, n);
    }
    pthread_mutex_unlock(&log_lock);
}

KIV_API void kiv_set_log_handler(kiv_log_fn fn, void *user) {
    if (in_log_fn) { // from the host's function, on the thread that holds log_lock
        log_fn = fn;
        log_user = user;
        log_routed.store(fn != nullptr, std::memory_order_release);
        return;
    }
    pthread_mutex_lock(&log_lock);
    log_fn = fn;
    log_user = user;
    log_routed.store(fn != nullptr, std::memory_order_release);
    pthread_mutex_unlock(&log_lock);
}

void log_after_fork_in_child() {
    // Another thread of the parent may have been inside the host's function at the fork.
    pthread_mutex_init(&log_lock, nullptr);
}

void log_line(const char *fmt, ...) {
    int saved_errno = errno; // callers may still want the errno of the failure they report
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        errno = saved_errno;
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        deliver(small, static_cast<size_t>(n));
    } else {
        // A line that names a long text (a broker topic may hold 65,535 bytes).
        char *big = static_cast<char *>(kiv_malloc(static_cast<size_t>(n) + 1));
        if (big != nullptr) {
            va_start(ap, fmt);
            vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
            va_end(ap);
            deliver(big, static_cast<size_t>(n));
            kiv_free(big);
        } else {
            small[sizeof small - 2] = '\n'; // keep it one whole line
            deliver(small, sizeof small - 1);
        }
    }
    errno = saved_errno;
}

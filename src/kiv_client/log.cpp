// SPDX-License-Identifier: MIT
// Diagnostics: one line per event, on standard error with a single write(2) so that lines from
// different threads never mix, or to the host's function when one is set.
#include "log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "alloc.h"
#include "process.h"

// Set while this thread runs the host's function: a line it causes goes to standard error, and a
// kiv_set_log_handler it calls already holds the log lock.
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
    log_state_t &log = process().log;
    if (!log.routed.load(std::memory_order_acquire) || in_log_fn) {
        write_all_stderr(s, n);
        return;
    }
    pthread_mutex_lock(&log.lock);
    if (log.fn != nullptr) {
        in_log_fn = true;
        log.fn(s, n, log.user);
        in_log_fn = false;
    } else {
        write_all_stderr(s, n);
    }
    pthread_mutex_unlock(&log.lock);
}

// ---- Lines held back (LogDefer) -----------------------------------------------------------------
// The thread's held lines, each a size_t length and its bytes, in `inline_buf` while they fit and
// on the heap beyond. Plain data, so that a thread that never defers pays nothing for it.
struct held_lines_t {
    unsigned depth;
    size_t len, cap; // cap 0: the inline buffer
    char *heap;
    char inline_buf[1024];
};
static thread_local held_lines_t t_held;

static char *held_bytes() { return t_held.heap != nullptr ? t_held.heap : t_held.inline_buf; }

// Keeps a line for later; false when there is no room for it (the heap failed), and the caller
// then delivers it at once rather than lose it.
static bool hold_line(const char *s, size_t n) {
    size_t need = t_held.len + sizeof(size_t) + n;
    size_t cap = t_held.heap != nullptr ? t_held.cap : sizeof t_held.inline_buf;
    if (need > cap) {
        size_t ncap = cap * 2 > need ? cap * 2 : need;
        char *grown = static_cast<char *>(kiv_malloc(ncap));
        if (grown == nullptr) return false;
        memcpy(grown, held_bytes(), t_held.len);
        kiv_free(t_held.heap);
        t_held.heap = grown;
        t_held.cap = ncap;
    }
    char *at = held_bytes() + t_held.len;
    memcpy(at, &n, sizeof n);
    memcpy(at + sizeof n, s, n);
    t_held.len = need;
    return true;
}

LogDefer::LogDefer() { t_held.depth++; }

LogDefer::~LogDefer() {
    if (--t_held.depth > 0 || t_held.len == 0) return;
    // Delivered from the start: a line that the host's function causes goes to standard error
    // (in_log_fn), so nothing is added while the held ones are walked.
    const char *p = held_bytes();
    for (size_t off = 0; off < t_held.len;) {
        size_t n;
        memcpy(&n, p + off, sizeof n);
        deliver(p + off + sizeof n, n);
        off += sizeof n + n;
    }
    kiv_free(t_held.heap);
    t_held.heap = nullptr;
    t_held.len = 0;
    t_held.cap = 0;
}

// ---- The thread's last line ----------------------------------------------------------------------
thread_local size_t t_last_line_len __attribute__((tls_model("initial-exec"))) = 0;
static thread_local bool t_consumer_thread __attribute__((tls_model("initial-exec"))) = false;

// The bytes of the thread's last line, without its newline; grown as needed, given back with the
// thread.
struct last_line_t {
    char *bytes = nullptr;
    size_t cap = 0;
    ~last_line_t() { kiv_free(bytes); }
};
static thread_local last_line_t t_last_line;

void log_mark_consumer_thread() { t_consumer_thread = true; }

static void record_line(const char *s, size_t n) {
    if (t_consumer_thread) return;
    if (n > 0 && s[n - 1] == '\n') n--;
    if (n > t_last_line.cap) {
        char *grown = static_cast<char *>(kiv_realloc(t_last_line.bytes, n));
        if (grown == nullptr) { // no memory: the record says nothing rather than half a line
            t_last_line_len = 0;
            return;
        }
        t_last_line.bytes = grown;
        t_last_line.cap = n;
    }
    if (n > 0) memcpy(t_last_line.bytes, s, n);
    t_last_line_len = n;
}

KIV_API size_t kiv_last_error(char *buf, size_t cap) {
    size_t len = t_last_line_len;
    if (buf != nullptr && cap > 0) {
        size_t n = len < cap - 1 ? len : cap - 1;
        if (n > 0) memcpy(buf, t_last_line.bytes, n);
        buf[n] = '\0';
    }
    return len;
}

static void emit(const char *s, size_t n) {
    record_line(s, n);
    if (t_held.depth > 0 && hold_line(s, n)) return;
    deliver(s, n);
}

KIV_API void kiv_set_log_handler(kiv_log_fn fn, void *user) {
    call_begin();
    log_state_t &log = process().log;
    if (in_log_fn) { // from the host's function, on the thread that holds the log lock
        log.fn = fn;
        log.user = user;
        log.routed.store(fn != nullptr, std::memory_order_release);
        return;
    }
    pthread_mutex_lock(&log.lock);
    log.fn = fn;
    log.user = user;
    log.routed.store(fn != nullptr, std::memory_order_release);
    pthread_mutex_unlock(&log.lock);
}

void log_after_fork_in_child() {
    // Another thread of the parent may have been inside the host's function at the fork.
    pthread_mutex_init(&process().log.lock, nullptr);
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
        emit(small, static_cast<size_t>(n));
    } else {
        // A line that names a long text (a broker topic may hold 65,535 bytes).
        char *big = static_cast<char *>(kiv_malloc(static_cast<size_t>(n) + 1));
        if (big != nullptr) {
            va_start(ap, fmt);
            vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
            va_end(ap);
            emit(big, static_cast<size_t>(n));
            kiv_free(big);
        } else {
            small[sizeof small - 2] = '\n'; // keep it one whole line
            emit(small, sizeof small - 1);
        }
    }
    errno = saved_errno;
}

// Diagnostics: one line on standard error per event, written with a single write(2) so that
// lines from different threads never mix.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "internal.h"

static void write_all_stderr(const char *s, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return; // nowhere else to report it
        s += w;
        n -= static_cast<size_t>(w);
    }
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
        write_all_stderr(small, static_cast<size_t>(n));
    } else {
        // A line that names a long text (a broker topic may hold 65,535 bytes).
        char *big = static_cast<char *>(kiv_malloc(static_cast<size_t>(n) + 1));
        if (big != nullptr) {
            va_start(ap, fmt);
            vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
            va_end(ap);
            write_all_stderr(big, static_cast<size_t>(n));
            kiv_free(big);
        } else {
            small[sizeof small - 2] = '\n'; // keep it one whole line
            write_all_stderr(small, sizeof small - 1);
        }
    }
    errno = saved_errno;
}

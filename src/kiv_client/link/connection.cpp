// SPDX-License-Identifier: MIT
// The connect and disconnect calls.
#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "client.h"

static constexpr uint64_t CONNECT_WAIT_MS = 60000;

// Reads the port as atoi would (leading white space, one sign, digits up to the first
// non-digit) but refuses a number outside 1..65535 instead of overflowing. Reads no further than
// end.
static int parse_port(const char *s, const char *end, int *port) {
    while (s < end && isspace(static_cast<unsigned char>(*s))) s++;
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-')) negative = *s++ == '-';
    if (s == end || !isdigit(static_cast<unsigned char>(*s))) return -1;
    long value = 0;
    for (; s < end && isdigit(static_cast<unsigned char>(*s)); s++) {
        value = value * 10 + (*s - '0');
        if (value > 65535) return -1;
    }
    if (negative || value < 1) return -1;
    *port = static_cast<int>(value);
    return 0;
}

// A bracketed IPv6 literal at s (ending before end): "[" address ["%" scope] "]" followed by
// ':'. On success the text between the brackets is the host (the resolver takes the scope, a
// number or an interface name) and *after points at the ':'. Anything else is not one.
static bool bracketed_ipv6(const char *s, const char *end, const char **host, size_t *hlen,
                           const char **after) {
    if (s == end || *s != '[') return false;
    const char *close =
        static_cast<const char *>(memchr(s + 1, ']', static_cast<size_t>(end - (s + 1))));
    if (close == nullptr || close + 1 == end || close[1] != ':') return false;
    const char *addr_end = close;
    const char *percent =
        static_cast<const char *>(memchr(s + 1, '%', static_cast<size_t>(close - (s + 1))));
    if (percent != nullptr) {
        if (percent + 1 == close) return false; // an empty scope
        addr_end = percent;
    }
    char literal[INET6_ADDRSTRLEN + 1];
    size_t alen = static_cast<size_t>(addr_end - (s + 1));
    if (alen == 0 || alen >= sizeof literal) return false;
    memcpy(literal, s + 1, alen);
    literal[alen] = '\0';
    in6_addr probe;
    if (inet_pton(AF_INET6, literal, &probe) != 1) return false;
    *host = s + 1;
    *hlen = static_cast<size_t>(close - (s + 1));
    *after = close + 1;
    return true;
}

// parse_url on the text from url to end (which holds no NUL).
static int parse_url_span(const char *url, const char *end, char *host, size_t host_cap,
                          int *port) {
    if (url == end) return -1;
    const char *scheme_end =
        static_cast<const char *>(memmem(url, static_cast<size_t>(end - url), "://", 3));
    const char *start = scheme_end != nullptr ? scheme_end + 3 : url; // any scheme, or none
    // tcp://[::1]:7800: the brackets hold an IPv6 literal, whose colons are not the port's.
    // Any other host part, brackets around something else included, ends at its first ':', so
    // that every URL without a literal parses as it always did.
    const char *hstart = start;
    const char *colon = nullptr;
    size_t hlen = 0;
    if (!bracketed_ipv6(start, end, &hstart, &hlen, &colon)) {
        colon = static_cast<const char *>(memchr(start, ':', static_cast<size_t>(end - start)));
        if (colon == nullptr || colon == start) return -1;
        hlen = static_cast<size_t>(colon - start);
    }
    if (hlen > host_cap - 1) return -1;
    int p;
    if (parse_port(colon + 1, end, &p) != 0) return -1;
    memcpy(host, hstart, hlen);
    host[hlen] = '\0';
    *port = p;
    return 0;
}

int parse_url(const char *url, char *host, size_t host_cap, int *port) {
    if (url == nullptr) return -1;
    return parse_url_span(url, url + strlen(url), host, host_cap, port);
}

// One entry of a URL list, from s to end.
static int parse_entry(const char *s, const char *end, bool in_list, url_entry_t *e,
                       UrlRefusal *why) {
    *why = UrlRefusal::Unparsable;
    if (in_list) {
        // An entry of a list is a URL and nothing else: a space marks text that was not meant
        // as one (a list typed "a:1, b:2" names no host " b").
        for (const char *p = s; p < end; p++)
            if (isspace(static_cast<unsigned char>(*p))) return -1;
    }
    if (parse_url_span(s, end, e->host, sizeof e->host, &e->port) != 0) return -1;
    static constexpr char kTls[] = "tls://";
    e->tls = static_cast<size_t>(end - s) > sizeof kTls - 1 &&
             memcmp(s, kTls, sizeof kTls - 1) == 0;
    if (e->tls && !tls_built()) {
        // A tls:// entry over plain TCP would send in the clear what its caller meant to
        // protect.
        *why = UrlRefusal::NoTls;
        return -1;
    }
    size_t len = static_cast<size_t>(end - s);
    if (len > sizeof e->given - 1) len = sizeof e->given - 1;
    memcpy(e->given, s, len);
    e->given[len] = '\0';
    *why = UrlRefusal::None;
    return 0;
}

int parse_url_list(const char *url, url_list_t *out, UrlRefusal *why) {
    *why = UrlRefusal::Unparsable;
    out->count = 0;
    if (url == nullptr || *url == '\0') return -1;
    const char *end = url + strlen(url);
    bool in_list = memchr(url, ',', static_cast<size_t>(end - url)) != nullptr;
    for (const char *s = url;;) {
        const char *comma = static_cast<const char *>(memchr(s, ',', static_cast<size_t>(end - s)));
        const char *entry_end = comma != nullptr ? comma : end;
        if (out->count == KIV_URL_MAX_ENTRIES) {
            *why = UrlRefusal::Unparsable;
            return -1;
        }
        if (parse_entry(s, entry_end, in_list, &out->entry[out->count], why) != 0) return -1;
        out->count++;
        if (comma == nullptr) return 0;
        s = comma + 1; // a trailing comma leaves an empty entry, which fails
    }
}

int same_targets(const url_list_t &a, const url_list_t &b) {
    if (a.count != b.count) return 0;
    for (int i = 0; i < a.count; i++) {
        const url_entry_t &x = a.entry[i], &y = b.entry[i];
        if (x.port != y.port || x.tls != y.tls || strcmp(x.host, y.host) != 0) return 0;
    }
    return 1;
}

// The link lock is held by the caller.
static void reset_for_connect_locked(kiv_client *c, const url_list_t &targets) {
    bool was_linked = c->link.connected;
    retire_link_fd_locked(c); // the old link ends silently: no "Link lost", no outage timing
    c->link.connected = 0;
    c->link.ready = 0;
    c->link.host_connected = 0;
    c->link.no_reconnect = 0;
    c->link.outage_start_ms = 0;
    c->link.backoff_idx = 0;
    c->link.last_attempt_ms = now_ms();
    c->link.state = KIV_CL_CONNECTING;
    c->link.targets = targets;
    aim_at_entry_locked(c, 0); // a new list is tried from its first entry
    c->link.round_left = 0;
    c->link.current_linked = 0;
    c->link.has_target = 1;
    c->link.target_gen++; // an attempt still under way for the old target cannot publish
    // Frames buffered for the old link go with it: counted, and said (held back until the
    // caller lets go of its locks).
    if (uint64_t unsent = sb_drop_locked(c))
        KIV_LOG("Link lost with %llu buffered messages unsent\n",
                static_cast<unsigned long long>(unsent));
    // Until the supervisor stamps the first attempt (which replaces this text there).
    set_link_error_locked(c, "first attempt begins 1 s after connect");
    // Wakes the supervisor, which re-reads the backoff stamped here, and every connect wait,
    // which ends now that the target it set is gone.
    pthread_cond_broadcast(&c->link.cond);
    if (was_linked) event_signal(c);
}

void reset_for_connect(kiv_client *c, const url_list_t &targets) {
    LogDefer defer;
    pthread_mutex_lock(&c->link.lock);
    reset_for_connect_locked(c, targets);
    pthread_mutex_unlock(&c->link.lock);
}

// Points the record at the targets of a connect call, under control_lock held by the caller (so
// consumer_running cannot change meanwhile), in one hold of the link lock. Returns 1 when a link
// to that target is up and ready already (nothing changes), else 0 with *gen set to the
// generation the call's wait belongs to.
//
// A call for the target that running attempts already seek joins them rather than resetting:
// a reset would push the first attempt a second further out, so a caller that repeats a short
// connect would never see one. The join keeps the stamp of the last attempt (or reset) and the
// generation, and only puts the backoff back to its first step, so the next attempt comes at
// most a second after the last one began. With the consumer stopped nothing is being sought,
// and the call resets as for a new target.
static int aim_at_target(kiv_client *c, const url_list_t &targets, uint64_t *gen) {
    pthread_mutex_lock(&c->link.lock);
    bool same = c->link.has_target && same_targets(c->link.targets, targets);
    // Up and with its subscriptions written again: a link still being readied is waited for.
    int linked = same && c->link.ready;
    if (!linked) {
        if (same && !c->link.no_reconnect && c->link.consumer_running) {
            c->link.backoff_idx = 0;
            pthread_cond_broadcast(&c->link.cond); // the supervisor re-reads the backoff
        } else {
            reset_for_connect_locked(c, targets);
        }
        *gen = c->link.target_gen;
    }
    pthread_mutex_unlock(&c->link.lock);
    return linked;
}

int wait_for_connect(kiv_client *c, uint64_t gen, uint64_t timeout_ms) {
    uint64_t deadline = now_ms() + timeout_ms;
    int rc = -1;
    pthread_mutex_lock(&c->link.lock);
    for (;;) {
        // A link counts only for the target this wait belongs to: once kiv_disconnect or a
        // connect to another target has moved the generation on, a link that comes up later
        // is someone else's, however soon it comes.
        if (c->link.target_gen != gen) break;
        if (c->link.ready) {
            rc = 0;
            break;
        }
        if (c->link.no_reconnect) break;
        uint64_t now = now_ms();
        if (now >= deadline) break;
        // Every change of `ready`, `no_reconnect` and `target_gen` is broadcast under the
        // lock, so none can happen between this look and the sleep unseen.
        struct timespec until = monotonic_in(deadline - now);
        pthread_cond_timedwait(&c->link.cond, &c->link.lock, &until);
    }
    pthread_mutex_unlock(&c->link.lock);
    return rc;
}

void disconnect_locked(kiv_client *c) {
    // The consumer files received messages into rings: it ends before the rings are freed.
    stop_consumer_if_running(c);
    destroy_all_rings(c);
    pthread_mutex_lock(&c->link.lock);
    sb_drop_locked(c); // what was copied in after the caller wrote the buffer, without a line
    close_retired_fd_locked(c); // no consumer runs: nobody holds these numbers any more
    if (c->link.fd >= 0) {
        close_link_socket(c, c->link.fd, c->link.session, true);
        c->link.fd = -1;
        c->link.session = nullptr;
    }
    c->link.connected = 0;
    c->link.ready = 0;
    c->link.host_connected = 0;
    c->link.no_reconnect = 1;
    c->link.outage_start_ms = 0;
    c->link.backoff_idx = 0;
    c->link.state = KIV_CL_DISCONNECTED;
    c->link.target_gen++;
    set_link_error_locked(c, "disconnected");
    pthread_cond_broadcast(&c->link.cond); // ends a kiv_connect wait
    pthread_mutex_unlock(&c->link.lock);
    event_signal(c);
}

// A connect to tls:// entries with verification turned off says so, once per call: the link is
// encrypted, but to whoever answers.
static void warn_if_unverified(kiv_client *c, const char *url, const url_list_t &targets) {
    bool any_tls = false;
    for (int i = 0; i < targets.count; i++) any_tls = any_tls || targets.entry[i].tls;
    if (!any_tls) return;
    pthread_mutex_lock(&c->link.tls.settings_lock);
    bool verify = c->link.tls.settings.verify != 0;
    pthread_mutex_unlock(&c->link.tls.settings_lock);
    if (!verify) KIV_LOG("TLS brokers of '%s' are not verified (verify is 0).\n", url);
}

extern "C" {

KIV_API kiv_status_t kiv_client_connect(kiv_client_t *c, const char *url) {
    return kiv_client_connect_timeout(c, url, static_cast<int>(CONNECT_WAIT_MS));
}

KIV_API kiv_status_t kiv_client_connect_timeout(kiv_client_t *c, const char *url, int timeout_ms) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (timeout_ms < 0) return KIV_INVALID_ARGUMENT;
    url_list_t targets;
    UrlRefusal why;
    if (parse_url_list(url, &targets, &why) != 0) {
        if (why == UrlRefusal::NoTls)
            KIV_LOG("Cannot use URL '%s': this library was built without TLS\n", url);
        else
            KIV_LOG("Cannot parse URL '%s' (expected tcp://host:port)\n",
                    url != nullptr ? url : "(null)");
        return KIV_INVALID_ARGUMENT;
    }
    warn_if_unverified(c, url, targets);
    uint64_t gen = 0;
    int started;
    {
        LogDefer defer; // a reset's line comes once the locks are let go
        pthread_mutex_lock(&c->link.control_lock);
        if (aim_at_target(c, targets, &gen)) {
            pthread_mutex_unlock(&c->link.control_lock);
            return KIV_OK;
        }
        started = start_consumer_if_needed(c);
        pthread_mutex_unlock(&c->link.control_lock);
    }
    if (started != 0) return KIV_LIB_ERROR;
    if (timeout_ms == 0) return KIV_OK; // the link comes later
    if (void (*hook)() = c->hooks.before_connect_wait.load(std::memory_order_relaxed)) hook();
    return wait_for_connect(c, gen, static_cast<uint64_t>(timeout_ms)) == 0 ? KIV_OK
                                                                            : KIV_LIB_ERROR;
}

KIV_API void kiv_client_disconnect(kiv_client_t *c) {
    call_begin();
    if (c == nullptr) return;
    writer_flush_buffer(c); // what is buffered reaches the broker before the link ends
    pthread_mutex_lock(&c->link.control_lock);
    disconnect_locked(c);
    pthread_mutex_unlock(&c->link.control_lock);
}

KIV_API kiv_status_t kiv_connect(const char *url) {
    return kiv_client_connect(default_client(), url);
}

KIV_API kiv_status_t kiv_connect_timeout(const char *url, int timeout_ms) {
    return kiv_client_connect_timeout(default_client(), url, timeout_ms);
}

KIV_API void kiv_disconnect(void) { kiv_client_disconnect(default_client()); }

} // extern "C"

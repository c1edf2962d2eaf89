// SPDX-License-Identifier: MIT
// TLS on the link: the settings call, the handshake of a connect attempt, and the byte stream
// that the receive path, the writers and the handshake's HELLO go through.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client.h"

#if KIV_WITH_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

static char *copy_text(const char *s) { return s != nullptr ? strdup(s) : nullptr; }

static void settings_free(tls_settings_t *s) {
    free(s->ca_file);
    free(s->cert_file);
    free(s->key_file);
    free(s->server_name);
    *s = tls_settings_t{};
    s->verify = 1;
}

// Copies the settings' texts into *out: false, with *out left as the defaults, when memory ran
// out for one of them.
static bool settings_copy(const char *ca_file, const char *cert_file, const char *key_file,
                          const char *server_name, int verify, tls_settings_t *out) {
    *out = {copy_text(ca_file), copy_text(cert_file), copy_text(key_file), copy_text(server_name),
            verify != 0 ? 1 : 0};
    if ((ca_file != nullptr && out->ca_file == nullptr) ||
        (cert_file != nullptr && out->cert_file == nullptr) ||
        (key_file != nullptr && out->key_file == nullptr) ||
        (server_name != nullptr && out->server_name == nullptr)) {
        settings_free(out);
        return false;
    }
    return true;
}

void tls_init(tls_t *t) {
    pthread_mutex_init(&t->settings_lock, nullptr);
    pthread_mutex_init(&t->io_lock, nullptr);
    t->settings = tls_settings_t{};
    t->settings.verify = 1;
}

void tls_destroy(tls_t *t) {
    settings_free(&t->settings);
    pthread_mutex_destroy(&t->settings_lock);
    pthread_mutex_destroy(&t->io_lock);
}

// ---- The plain stream ---------------------------------------------------------------------------

static ssize_t plain_sendv(int fd, const struct iovec *iov, int cnt, bool more) {
    struct msghdr msg = {};
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(cnt);
    // MSG_NOSIGNAL: a peer that closed the connection gives EPIPE, not a SIGPIPE that would end
    // the host process.
    return sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

#if KIV_WITH_TLS

// A write gathers the caller's pieces into one staging buffer, so that small frames share TLS
// records instead of making one (and a system call) each.
static constexpr size_t TLS_STAGE_BYTES = 128 * 1024;

// What the session writes goes through a buffer of this size on its way to the socket, so that
// the records of one write (a 64 KiB write is four) leave in one system call, as a plain
// link's frames do, instead of one each.
static constexpr long TLS_OUT_BUFFER_BYTES = 256 * 1024;
static constexpr size_t TLS_IN_BUFFER_BYTES = 64 * 1024;

struct tls_session_t {
    SSL *ssl;
    BIO *out; // the write buffer in front of the socket
    // Bytes of `stage` that a write left unfinished (the socket was full): the next write sends
    // them again, as OpenSSL asks, before anything else. [io_lock]
    size_t pending;
    // `pending` bytes were taken by OpenSSL; what is left is to get them out of `out`. [io_lock]
    bool taken;
    // How a read that returned bytes found the stream ending behind them, for the next read to
    // report: 0 not, 1 ended (the close alert or the connection's end), -1 failed (`failure`
    // says why). [io_lock]
    int end_seen;
    char failure[160]; // [io_lock] the last failure's reason
    uint8_t stage[TLS_STAGE_BYTES];
};

bool tls_built() { return true; }

// The reason of the first error in this thread's OpenSSL queue, with the verification's own
// word when that was what failed; the queue is emptied.
static void describe_failure(SSL *ssl, char *out, size_t cap) {
    unsigned long e = ERR_get_error();
    const char *reason = e == 0                 ? nullptr
                         : ERR_SYSTEM_ERROR(e) ? error_text(ERR_GET_REASON(e)) // no such file
                                               : ERR_reason_error_string(e);
    char code[32];
    if (reason == nullptr) {
        snprintf(code, sizeof code, "error %lu", e);
        reason = code;
    }
    long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verify != X509_V_OK && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED)
        snprintf(out, cap, "%s (%s)", reason, X509_verify_cert_error_string(verify));
    else
        snprintf(out, cap, "%s", reason);
    ERR_clear_error();
}

static bool is_ip_literal(const char *host) {
    unsigned char probe[16];
    return inet_pton(AF_INET, host, probe) == 1 || inet_pton(AF_INET6, host, probe) == 1;
}

// The settings as they are now, copied for one attempt into *out; false without memory for
// them (an attempt with some of them missing would verify against other certificates).
static bool settings_now(kiv_client *c, tls_settings_t *out) {
    pthread_mutex_lock(&c->link.tls.settings_lock);
    const tls_settings_t &s = c->link.tls.settings;
    bool ok = settings_copy(s.ca_file, s.cert_file, s.key_file, s.server_name, s.verify, out);
    pthread_mutex_unlock(&c->link.tls.settings_lock);
    return ok;
}

// A context for one attempt, from the settings (whose files are read now). Null with why set.
static SSL_CTX *make_context(const tls_settings_t &s, char *why, size_t cap) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        describe_failure(nullptr, why, cap);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A broker that ends the connection without a close alert reads as an ended stream, as a
    // plain link's does; no renegotiation, so a write never has to wait for a read.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // A read takes what the socket holds, up to the buffer, not a record's header and then its
    // body, two system calls a record; stream_pending covers what it holds beyond a read.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, TLS_IN_BUFFER_BYTES);
    // AES-128-GCM first: with the processor's AES instructions the quickest of the three, and
    // as strong as a link needs.
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                  "TLS_CHACHA20_POLY1305_SHA256");
    bool ok = true;
    if (s.verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ok = s.ca_file != nullptr ? SSL_CTX_load_verify_locations(ctx, s.ca_file, nullptr) == 1
                                  : SSL_CTX_set_default_verify_paths(ctx) == 1;
        if (!ok) {
            char reason[96];
            describe_failure(nullptr, reason, sizeof reason);
            snprintf(why, cap, "cannot load the CA file '%s': %s",
                     s.ca_file != nullptr ? s.ca_file : "(the system's)", reason);
        }
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    if (ok && s.cert_file != nullptr) {
        const char *key = s.key_file != nullptr ? s.key_file : s.cert_file;
        char reason[96];
        if (SSL_CTX_use_certificate_chain_file(ctx, s.cert_file) != 1) {
            describe_failure(nullptr, reason, sizeof reason);
            snprintf(why, cap, "cannot load the certificate '%s': %s", s.cert_file, reason);
            ok = false;
        } else if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1 ||
                   SSL_CTX_check_private_key(ctx) != 1) {
            // The reason only: the key's text is never shown.
            describe_failure(nullptr, reason, sizeof reason);
            snprintf(why, cap, "cannot use the key '%s': %s", key, reason);
            ok = false;
        }
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The name the broker's certificate must carry, and the one sent: an IP literal is checked
// against the certificate's addresses and no name is sent.
static bool set_peer_name(SSL *ssl, const tls_settings_t &s, const char *host) {
    const char *name = s.server_name != nullptr ? s.server_name : host;
    if (s.server_name == nullptr && is_ip_literal(host)) {
        return !s.verify || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    }
    if (SSL_set_tlsext_host_name(ssl, name) != 1) return false;
    return !s.verify || SSL_set1_host(ssl, name) == 1;
}

// Reads straight from fd; writes to fd through a buffer, so that a write's records leave in
// one send when stream_sendv flushes it (OpenSSL flushes it during the handshake).
static bool attach_socket(SSL *ssl, int fd) {
    BIO *in = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO *sock = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO *out = BIO_new(BIO_f_buffer());
    if (in == nullptr || sock == nullptr || out == nullptr ||
        BIO_set_write_buffer_size(out, TLS_OUT_BUFFER_BYTES) != 1) {
        for (BIO *b : {in, sock, out}) BIO_free(b);
        return false;
    }
    SSL_set_bio(ssl, in, BIO_push(out, sock));
    return true;
}

int tls_handshake(kiv_client *c, int fd, const char *host, int port, uint64_t deadline,
                  tls_session_t **out, char *why, size_t cap) {
    *out = nullptr;
    why[0] = '\0';
    // Why the handshake failed, in OpenSSL's words, when it is a failure of its own (not a
    // time-out, a stop or a failed poll, which set `why` themselves).
    char reason[160] = "";
    tls_settings_t s;
    if (!settings_now(c, &s)) {
        snprintf(why, cap, "TLS handshake with %s:%d failed: no memory for the TLS settings", host,
                 port);
        return -1;
    }
    ERR_clear_error();
    SSL_CTX *ctx = make_context(s, reason, sizeof reason);
    SSL *ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    SSL_CTX_free(ctx); // the session keeps its own reference
    int rc = -1;
    if (ssl == nullptr) {
        if (reason[0] == '\0') describe_failure(nullptr, reason, sizeof reason);
    } else if (!attach_socket(ssl, fd) || !set_peer_name(ssl, s, host)) {
        describe_failure(ssl, reason, sizeof reason);
    } else {
        for (;;) {
            ERR_clear_error();
            int r = SSL_connect(ssl);
            if (r == 1) {
                rc = 0;
                break;
            }
            int e = SSL_get_error(ssl, r);
            short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (events == 0) {
                if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
                    snprintf(reason, sizeof reason, "%s",
                             errno != 0 ? error_text(errno) : "broker closed the connection");
                else
                    describe_failure(ssl, reason, sizeof reason);
                break;
            }
            short revents = 0;
            bool stopped = false;
            int pr = poll_until(c, fd, events, deadline, &revents, &stopped, true);
            if (pr == 0) {
                if (!stopped) snprintf(why, cap, "TLS handshake with %s:%d timed out", host, port);
                break;
            }
            if (pr < 0) {
                snprintf(why, cap, "poll failed during the TLS handshake: %s", error_text(errno));
                break;
            }
        }
    }
    settings_free(&s);
    if (rc != 0) {
        if (reason[0] != '\0')
            snprintf(why, cap, "TLS handshake with %s:%d failed: %s", host, port, reason);
        SSL_free(ssl);
        return -1;
    }
    tls_session_t *session = static_cast<tls_session_t *>(malloc(sizeof(tls_session_t)));
    if (session == nullptr) {
        snprintf(why, cap, "TLS handshake with %s:%d failed: no memory for the session", host,
                 port);
        SSL_free(ssl);
        return -1;
    }
    session->ssl = ssl;
    session->out = SSL_get_wbio(ssl);
    session->pending = 0;
    session->taken = false;
    session->end_seen = 0;
    session->failure[0] = '\0';
    *out = session;
    return 0;
}

void tls_free(kiv_client *c, tls_session_t *s, bool notify) {
    if (s == nullptr) return;
    pthread_mutex_lock(&c->link.tls.io_lock);
    if (notify) {
        // One try, without waiting: the close alert goes if the socket takes it now.
        ERR_clear_error();
        SSL_shutdown(s->ssl);
        (void)BIO_flush(s->out);
        ERR_clear_error();
    }
    SSL_free(s->ssl);
    pthread_mutex_unlock(&c->link.tls.io_lock);
    free(s);
}

// Maps a failed SSL call to errno (and records the reason): -1 always.
static ssize_t failed(tls_session_t *s, int r) {
    int e = SSL_get_error(s->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        errno = EAGAIN;
        return -1;
    }
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (errno == 0) errno = ECONNRESET;
        snprintf(s->failure, sizeof s->failure, "%s", error_text(errno));
        return -1;
    }
    describe_failure(s->ssl, s->failure, sizeof s->failure);
    errno = EPROTO;
    return -1;
}

ssize_t stream_sendv(kiv_client *c, tls_session_t *s, int fd, const struct iovec *iov, int cnt,
                     bool more) {
    if (s == nullptr) return plain_sendv(fd, iov, cnt, more);
    pthread_mutex_lock(&c->link.tls.io_lock);
    if (s->pending == 0) {
        for (int i = 0; i < cnt && s->pending < TLS_STAGE_BYTES; i++) {
            size_t n = iov[i].iov_len;
            if (n > TLS_STAGE_BYTES - s->pending) n = TLS_STAGE_BYTES - s->pending;
            if (n == 0) continue; // an empty piece may have no address at all
            memcpy(s->stage + s->pending, iov[i].iov_base, n);
            s->pending += n;
        }
    }
    // Else the caller repeats a write the socket did not take: the same bytes are staged.
    ssize_t rc = 0;
    if (s->pending > 0 && !s->taken) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_write(s->ssl, s->stage, static_cast<int>(s->pending));
        if (r > 0)
            s->taken = true; // all of it: partial writes are not enabled
        else
            rc = failed(s, r);
    }
    if (s->taken) {
        // The records are in the write buffer: out with them, and the caller's bytes count as
        // written only then.
        ERR_clear_error();
        errno = 0;
        if (BIO_flush(s->out) == 1) {
            rc = static_cast<ssize_t>(s->pending);
            s->pending = 0;
            s->taken = false;
        } else if (BIO_should_retry(s->out)) {
            errno = EAGAIN;
            rc = -1;
        } else {
            snprintf(s->failure, sizeof s->failure, "%s",
                     errno != 0 ? error_text(errno) : "write failed");
            if (errno == 0) errno = EIO;
            rc = -1;
        }
    }
    pthread_mutex_unlock(&c->link.tls.io_lock);
    return rc;
}

// A read that ended with r: 0 for the stream's end (the close alert, or the connection ended
// without one), else -1 with errno (and the reason) set.
static ssize_t read_end(tls_session_t *s, int r) {
    int e = SSL_get_error(s->ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0))
        return 0;
    return failed(s, r);
}

ssize_t stream_read(kiv_client *c, tls_session_t *s, int fd, void *buf, size_t len) {
    if (s == nullptr) return read(fd, buf, len);
    pthread_mutex_lock(&c->link.tls.io_lock);
    ssize_t rc;
    if (s->end_seen != 0) {
        rc = s->end_seen > 0 ? 0 : -1;
        if (rc < 0) errno = EPROTO;
        pthread_mutex_unlock(&c->link.tls.io_lock);
        return rc;
    }
    ERR_clear_error();
    errno = 0;
    // As many records as the buffer takes: the receive path then cuts frames once per read,
    // as it does for a plain socket's read.
    size_t got = 0;
    int r = 0;
    while (got < len) {
        size_t want = len - got > INT32_MAX ? INT32_MAX : len - got;
        r = SSL_read(s->ssl, static_cast<uint8_t *>(buf) + got, static_cast<int>(want));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (got == 0) {
        rc = read_end(s, r);
    } else {
        rc = static_cast<ssize_t>(got);
        if (r <= 0) {
            // The bytes go first; what stopped the loop is kept for the next read, since
            // OpenSSL would not say it again.
            int saved = errno;
            ssize_t end = read_end(s, r);
            if (end == 0) s->end_seen = 1;
            else if (errno != EAGAIN) s->end_seen = -1;
            errno = saved;
        }
        ERR_clear_error();
    }
    pthread_mutex_unlock(&c->link.tls.io_lock);
    return rc;
}

bool stream_pending(kiv_client *c, tls_session_t *s) {
    if (s == nullptr) return false;
    pthread_mutex_lock(&c->link.tls.io_lock);
    bool pending = SSL_has_pending(s->ssl) == 1;
    pthread_mutex_unlock(&c->link.tls.io_lock);
    return pending;
}

const char *tls_failure(const tls_session_t *s) { return s != nullptr ? s->failure : ""; }

#else // no TLS

struct tls_session_t {};

bool tls_built() { return false; }

int tls_handshake(kiv_client *, int, const char *host, int port, uint64_t, tls_session_t **out,
                  char *why, size_t cap) {
    *out = nullptr;
    snprintf(why, cap, "TLS handshake with %s:%d failed: built without TLS", host, port);
    return -1;
}

void tls_free(kiv_client *, tls_session_t *, bool) {}

ssize_t stream_sendv(kiv_client *, tls_session_t *, int fd, const struct iovec *iov, int cnt,
                     bool more) {
    return plain_sendv(fd, iov, cnt, more);
}

ssize_t stream_read(kiv_client *, tls_session_t *, int fd, void *buf, size_t len) {
    return read(fd, buf, len);
}

bool stream_pending(kiv_client *, tls_session_t *) { return false; }
const char *tls_failure(const tls_session_t *) { return ""; }

#endif

ssize_t stream_send(kiv_client *c, tls_session_t *s, int fd, const void *buf, size_t len) {
    struct iovec v = {const_cast<void *>(buf), len};
    return stream_sendv(c, s, fd, &v, 1, false);
}

extern "C" {

KIV_API kiv_status_t kiv_client_set_tls(kiv_client_t *c, const kiv_tls_t *cfg) {
    call_begin();
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (cfg == nullptr) {
        KIV_LOG("TLS settings missing (cfg is null).\n");
        return KIV_INVALID_ARGUMENT;
    }
    if (cfg->key_file != nullptr && cfg->cert_file == nullptr) {
        KIV_LOG("TLS key file given without a certificate file.\n");
        return KIV_INVALID_ARGUMENT;
    }
    tls_settings_t next;
    if (!settings_copy(cfg->ca_file, cfg->cert_file, cfg->key_file, cfg->server_name, cfg->verify,
                       &next)) {
        KIV_LOG("No memory for the TLS settings.\n");
        return KIV_LIB_ERROR;
    }
    pthread_mutex_lock(&c->link.tls.settings_lock);
    tls_settings_t old = c->link.tls.settings;
    c->link.tls.settings = next;
    pthread_mutex_unlock(&c->link.tls.settings_lock);
    settings_free(&old);
    return KIV_OK;
}

KIV_API kiv_status_t kiv_set_tls(const kiv_tls_t *cfg) {
    return kiv_client_set_tls(default_client(), cfg);
}

} // extern "C"

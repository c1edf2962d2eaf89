// SPDX-License-Identifier: MIT
// The listener's TLS: a context from the options, a session per connection, the handshake
// driven by the event loop, and the byte stream every read and write of a client goes through.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "broker.h"

#if KIV_WITH_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

namespace kivbroker {

namespace {

// A plain connection's stream, with the results of Broker::stream_read and stream_write.
ssize_t plain_read(int fd, void *buf, size_t len) {
    ssize_t n = read(fd, buf, len);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EINTR ? -1 : -2;
}

ssize_t plain_write(int fd, const void *buf, size_t len) {
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

} // namespace

#if KIV_WITH_TLS

struct TlsContext {
    SSL_CTX *ctx = nullptr;
};

namespace {

constexpr long kTlsOutBuffer = 256 * 1024;
constexpr size_t kTlsInBuffer = 64 * 1024;

SSL *session(Client *c) { return static_cast<SSL *>(c->ssl); }

// The first error of OpenSSL's queue in its own words; the queue is emptied.
std::string tls_reason() {
    unsigned long e = ERR_get_error();
    const char *r = e == 0                 ? nullptr
                    : ERR_SYSTEM_ERROR(e) ? strerror(ERR_GET_REASON(e)) // a file not there, say
                                          : ERR_reason_error_string(e);
    ERR_clear_error();
    return r != nullptr ? r : "unknown error";
}

} // namespace

bool Broker::tls_open(std::string &error) {
    if (opts_.tls_cert.empty()) return true;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        error = "TLS: " + tls_reason();
        return false;
    }
    tls_ = new TlsContext{ctx};
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A read takes what the socket holds, up to the buffer, not a record's header and then its
    // body; tls_note_held covers what it holds beyond the caller's buffer.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kTlsInBuffer);
    // The fastest suite first, as the library asks for it.
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                  "TLS_CHACHA20_POLY1305_SHA256");
    // The output buffer may move between a write the socket did not take and its repeat.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, opts_.tls_cert.c_str()) != 1) {
        error = "--tls-cert " + opts_.tls_cert + ": " + tls_reason();
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, opts_.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        error = "--tls-key " + opts_.tls_key + ": " + tls_reason();
        return false;
    }
    if (!opts_.tls_client_ca.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, opts_.tls_client_ca.c_str(), nullptr) != 1) {
            error = "--tls-client-ca " + opts_.tls_client_ca + ": " + tls_reason();
            return false;
        }
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(opts_.tls_client_ca.c_str());
        if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return true;
}

void Broker::tls_free_context() {
    if (tls_ == nullptr) return;
    SSL_CTX_free(tls_->ctx);
    delete tls_;
    tls_ = nullptr;
}

bool Broker::tls_start(Client *c) {
    if (tls_ == nullptr) return true;
    SSL *ssl = SSL_new(tls_->ctx);
    // Reads straight from the socket; writes through a buffer that stream_flush empties, so
    // that the records of one flush leave in one send, not one each.
    BIO *in = BIO_new_socket(c->fd, BIO_NOCLOSE);
    BIO *sock = BIO_new_socket(c->fd, BIO_NOCLOSE);
    BIO *out = BIO_new(BIO_f_buffer());
    if (ssl == nullptr || in == nullptr || sock == nullptr || out == nullptr ||
        BIO_set_write_buffer_size(out, kTlsOutBuffer) != 1) {
        SSL_free(ssl);
        for (BIO *b : {in, sock, out}) BIO_free(b);
        kill(c, ("TLS: " + tls_reason()).c_str());
        return false;
    }
    SSL_set_bio(ssl, in, BIO_push(out, sock));
    SSL_set_accept_state(ssl);
    c->ssl = ssl;
    c->handshaking = true;
    return true;
}

void Broker::tls_step(Client *c) {
    ERR_clear_error();
    int r = SSL_do_handshake(session(c));
    if (r == 1) {
        c->handshaking = false;
        detail("client %llu: TLS handshake done (%s)", static_cast<unsigned long long>(c->id),
               SSL_get_version(session(c)));
        set_want_out(c, !c->tx.empty());
        tls_note_held(c);
        return;
    }
    int e = SSL_get_error(session(c), r);
    if (e == SSL_ERROR_WANT_READ) {
        set_want_out(c, false);
    } else if (e == SSL_ERROR_WANT_WRITE) {
        set_want_out(c, true);
    } else {
        std::string why = e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                              ? std::string("connection ended")
                              : tls_reason();
        kill(c, ("TLS handshake failed: " + why).c_str());
    }
}

void Broker::tls_note_held(Client *c) {
    if (c->ssl != nullptr && !c->dead && !c->tls_held &&
        SSL_has_pending(session(c)) == 1) {
        c->tls_held = true;
        tls_held_.push_back(c);
    }
}

void Broker::tls_close(Client *c, bool notify) {
    if (c->ssl == nullptr) return;
    if (notify) {
        ERR_clear_error();
        SSL_shutdown(session(c));
        (void)BIO_flush(SSL_get_wbio(session(c)));
    }
    ERR_clear_error();
    SSL_free(session(c));
    c->ssl = nullptr;
}

ssize_t Broker::stream_read(Client *c, void *buf, size_t len) {
    if (c->ssl == nullptr) return plain_read(c->fd, buf, len);
    if (c->tls_ended) { // seen behind the bytes of the last read
        if (c->tls_end.empty()) return 0;
        kill(c, ("TLS: " + c->tls_end).c_str());
        return -2;
    }
    // As many records as the buffer takes, as a plain read takes all the socket holds: one
    // record at a time would cost a pass of the loop for every 16 KiB.
    size_t got = 0;
    int r = 0;
    while (got < len) {
        ERR_clear_error();
        size_t want = len - got > INT32_MAX ? INT32_MAX : len - got;
        r = SSL_read(session(c), static_cast<uint8_t *>(buf) + got, static_cast<int>(want));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    int e = r <= 0 ? SSL_get_error(session(c), r) : SSL_ERROR_NONE;
    bool wait = e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    bool ended = e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0);
    if (got > 0) {
        // The bytes go first; the end behind them is kept for the next read, which the held
        // list brings at once, since OpenSSL would not say it again.
        if (!wait) {
            c->tls_ended = true;
            c->tls_end = ended ? "" : tls_reason();
            if (!c->tls_held) {
                c->tls_held = true;
                tls_held_.push_back(c);
            }
        }
        ERR_clear_error();
        tls_note_held(c);
        return static_cast<ssize_t>(got);
    }
    if (wait) return -1;
    if (ended) return 0;
    kill(c, ("TLS: " + tls_reason()).c_str());
    return -2;
}

ssize_t Broker::stream_write(Client *c, const void *buf, size_t len) {
    if (c->ssl == nullptr) return plain_write(c->fd, buf, len);
    ERR_clear_error();
    int r = SSL_write(session(c), buf, static_cast<int>(len > INT32_MAX ? INT32_MAX : len));
    if (r > 0) return r;
    int e = SSL_get_error(session(c), r);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return -1;
    kill(c, ("TLS: " + tls_reason()).c_str());
    return -2;
}

bool Broker::stream_flush(Client *c) {
    if (c->ssl == nullptr) return true;
    BIO *out = SSL_get_wbio(session(c));
    if (BIO_flush(out) == 1) return true;
    if (!BIO_should_retry(out)) kill(c, "write error");
    return false;
}

#else // no TLS

struct TlsContext {};

bool Broker::tls_open(std::string &) { return true; }
void Broker::tls_free_context() {}
bool Broker::tls_start(Client *) { return true; }
bool Broker::stream_flush(Client *) { return true; }
void Broker::tls_step(Client *) {}
void Broker::tls_note_held(Client *) {}
void Broker::tls_close(Client *, bool) {}

ssize_t Broker::stream_read(Client *c, void *buf, size_t len) {
    return plain_read(c->fd, buf, len);
}

ssize_t Broker::stream_write(Client *c, const void *buf, size_t len) {
    return plain_write(c->fd, buf, len);
}

#endif

} // namespace kivbroker

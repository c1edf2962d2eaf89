// SPDX-License-Identifier: MIT
// TLS on the link (tls.cpp): the settings of a client's tls:// entries, one session per TLS
// socket, and the byte stream that every read and write of the link goes through, over a
// session or straight to the socket. Built without TLS (KIV_WITH_TLS unset), there are no
// sessions: a tls:// entry is refused when it is given, and the stream is the socket.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

typedef struct kiv_client kiv_client;

// One TLS session over one socket. Made by the connect attempt, which owns it until it
// publishes it with the link (link_t::session); from then on only the consumer thread frees it,
// when it closes that socket, so a read under way never finds it gone.
struct tls_session_t;

struct tls_settings_t {
    char *ca_file;     // PEM bundle to verify the broker with; null: the system's store
    char *cert_file;   // client certificate (PEM); may be null
    char *key_file;    // its key (PEM); null: read from cert_file
    char *server_name; // name to verify and send; null: the entry's host
    int verify;        // 1: verify the chain and the name; 0: do not
};

struct tls_t {
    // What kiv_set_tls gave, copied; an attempt copies it again when it begins. [settings_lock]
    tls_settings_t settings;
    // Guards `settings`. Taken alone: nothing else is held with it.
    pthread_mutex_t settings_lock;
    // Serialises every call into a session: the consumer's reads, the writers' writes (the
    // keep-alive's included) and a session's close, since OpenSSL lets one thread at a time
    // use a session. The innermost lock of the client: writers take it under the link lock,
    // the consumer with no lock held, and nothing is taken under it. Held only for one call,
    // never while waiting on the socket.
    pthread_mutex_t io_lock;
};

void tls_init(tls_t *t);
void tls_destroy(tls_t *t);

// Whether this library speaks TLS.
bool tls_built();

// The TLS handshake on fd (connected, non-blocking) to host:port, until deadline (now_ms) or a
// stop of c. 0 with *out set; -1 with the cause in why (empty after a stop).
int tls_handshake(kiv_client *c, int fd, const char *host, int port, uint64_t deadline,
                  tls_session_t **out, char *why, size_t why_cap);
// Lets a session go, under no lock of the caller's but the link lock. notify: send the close
// alert first, if the socket takes it at once (a socket that another thread has shut down, or
// a dead peer, gets none).
void tls_free(kiv_client *c, tls_session_t *s, bool notify);

// The link's byte stream: as send() and read() on fd when s is null, else through s. A
// negative result sets errno: EAGAIN when the socket must become ready first (a TLS write must
// then be repeated with the same bytes: the first len bytes at the same place of the stream),
// EPROTO for a TLS failure (tls_failure says which), else the socket's own error. The send
// forms never raise SIGPIPE. more: further bytes follow at once (a hint).
ssize_t stream_send(kiv_client *c, tls_session_t *s, int fd, const void *buf, size_t len);
ssize_t stream_sendv(kiv_client *c, tls_session_t *s, int fd, const struct iovec *iov, int cnt,
                     bool more);
ssize_t stream_read(kiv_client *c, tls_session_t *s, int fd, void *buf, size_t len);
// Whether s holds received bytes that a read would give without the socket being readable.
bool stream_pending(kiv_client *c, tls_session_t *s);
// The reason of the session's last failure, in OpenSSL's words ("" when none).
const char *tls_failure(const tls_session_t *s);

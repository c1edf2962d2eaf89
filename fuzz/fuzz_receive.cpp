// SPDX-License-Identifier: MIT
// libFuzzer target for the receive path: arbitrary byte streams from a "broker" over a socketpair
// into read_frames and dispatch, with five rings registered, among them pairs of names that
// differ only in where a ':' falls. One input is one session of a client of its own, made for
// the input and freed at its end, on a fresh link.
//
// Input: a control byte (delivery mode, starting buffer capacity, starting host flag), two bytes
// that seed the delivery, then the stream. The stream is delivered whole, byte by byte, in two
// pieces split at a fuzzed point, or in pseudo-random pieces; after each piece read_frames drains
// the socket. At the end of the stream the "broker" closes its side. Then the session is checked
// against a model of what the stream asks for: the messages filed into each ring (in order, the
// newest 1024), the not-routable marks (oldest first, the newest 4096), the host flag, one PONG per PING, the PONG time stamp,
// the bytes still held, and a buffer that never grew past what arrived plus one growth step.
//
// Built a second time as fuzz_receive_tls (fuzz_receive_tls.cpp), the same sessions run through
// TLS: the "broker" end is an OpenSSL server with a key and certificate made at start, each
// session begins with a handshake, each piece is written as TLS records (one a byte in the byte
// by byte mode), the PONGs are read back through TLS and the end of the stream is a close alert.
//
// Build: cmake -DKIV_FUZZ=ON with clang (cmake/fuzz.cmake). Run: scripts/fuzz.sh.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "client.h"

#if KIV_FUZZ_TLS
#include <poll.h>

#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace {

[[noreturn]] void fail(const char *what) {
    // Standard error may be closed by -close_fd_mask; the abort's sanitizer report shows where.
    fprintf(stderr, "fuzz_receive: %s\n", what);
    abort();
}

#define CHECK(cond)                                                                               \
    do {                                                                                          \
        if (!(cond)) fail("check failed: " #cond);                                                \
    } while (0)

// Rings as (queue, method); an empty method is the queue's own ring.
using RingName = std::pair<std::string, std::string>;
const RingName RING_NAMES[] = {{"q", ""}, {"q", "m"}, {"x", "y"}, {"x:y", ""}, {"x", "y:"}};
constexpr size_t RING_LIMIT = 1024;
const size_t START_CAPS[] = {1, 2, 5, 14, 15, 64, 1000, 65536};
constexpr size_t PINGS_PER_PIECE = 48; // keeps the PONGs within the socketpair's buffer

struct Model {
    std::map<RingName, std::vector<std::string>> filed; // per ring, oldest first
    std::vector<std::string> marks;                      // queues, oldest first
    int host = 0;
    size_t pings = 0;
    bool pong = false;
    bool invalid = false;
    size_t tail = 0;         // bytes of an incomplete frame at the end
    size_t max_prefix = 0;   // the longest incomplete frame prefix a receiver may have to hold
    std::vector<size_t> ping_ends; // stream offsets just past each PING
};

std::string text(const char *p, size_t n) { return n ? std::string(p, n) : std::string(); }

int model_json_bool(const std::string &payload) {
    // "host_connected": directly followed by t, first occurrence only, with at least two bytes
    // behind the pattern.
    static const std::string pat = "\"host_connected\":";
    if (payload.size() < pat.size() + 2) return 0;
    size_t at = std::string_view(payload).substr(0, payload.size() - 2).find(pat);
    if (at == std::string::npos || at + pat.size() + 2 > payload.size()) return 0;
    return payload[at + pat.size()] == 't' ? 1 : 0;
}

Model model_of(const uint8_t *s, size_t n, int host,
               const std::map<RingName, msg_ring_t *> &rings) {
    Model m;
    m.host = host;
    size_t off = 0;
    while (off < n) {
        ssize_t st = kiv_frame_state(s + off, n - off);
        if (st < 0) {
            m.tail = n - off;
            m.max_prefix = std::max(m.max_prefix, m.tail);
            break;
        }
        if (st == 0) {
            m.invalid = true;
            // Judged invalid as soon as enough of it is held: only a shorter prefix is ever held
            // waiting for more.
            size_t k = 2;
            while (k < n - off && kiv_frame_state(s + off, k) != 0) k++;
            m.max_prefix = std::max(m.max_prefix, k - 1);
            break;
        }
        size_t len = static_cast<size_t>(st);
        m.max_prefix = std::max(m.max_prefix, len - 1);
        kiv_frame_t f;
        CHECK(kiv_frame_parse(s + off, n - off, &f) == len);
        std::string topic = text(f.topic, f.topic_len);
        std::string corr = text(f.correlation_id, f.corr_len);
        std::string payload(reinterpret_cast<const char *>(f.payload), f.payload_len);
        switch (f.type) {
        case KIV_T_RES:
        case KIV_T_PUB: {
            if (topic.find('\0') != std::string::npos || corr.find('\0') != std::string::npos) break;
            RingName key{topic, corr};
            if (rings.count(key)) m.filed[key].push_back(payload);
            break;
        }
        case KIV_T_SUBACK:
            m.host = model_json_bool(payload);
            break;
        case KIV_T_ERR:
            // A topic with a NUL byte names no queue: no mark. A repeated report makes the mark
            // the newest; past the bound the oldest is forgotten.
            if (!payload.empty() && static_cast<uint8_t>(payload[0]) == KIV_ERR_NOT_ROUTABLE &&
                !topic.empty() && topic.find('\0') == std::string::npos) {
                auto it = std::find(m.marks.begin(), m.marks.end(), topic);
                if (it != m.marks.end()) m.marks.erase(it);
                m.marks.push_back(topic);
                if (m.marks.size() > KIV_MAX_MARKS) m.marks.erase(m.marks.begin());
            }
            break;
        case KIV_T_PING:
            m.pings++;
            m.ping_ends.push_back(off + len);
            break;
        case KIV_T_PONG:
            m.pong = true;
            break;
        case KIV_T_EVT:
            if (payload.find("\"host_connected\"") != std::string::npos)
                m.host = 1;
            else if (payload.find("\"host_disconnected\"") != std::string::npos)
                m.host = 0;
            break;
        default:
            break;
        }
        off += len;
    }
    for (auto &[key, msgs] : m.filed)
        if (msgs.size() > RING_LIMIT) msgs.erase(msgs.begin(), msgs.end() - RING_LIMIT);
    return m;
}

// Piece ends for the delivery mode, with extra cuts so that no piece holds too many PINGs.
std::vector<size_t> pieces(int mode, uint16_t seed, size_t n, const Model &m) {
    std::vector<size_t> ends;
    switch (mode) {
    case 0: // whole, in pieces of at most 64 KiB
        for (size_t e = 65536; e < n; e += 65536) ends.push_back(e);
        break;
    case 1: // byte by byte
        for (size_t e = 1; e < n; e++) ends.push_back(e);
        break;
    case 2: // two pieces
        if (n > 0) ends.push_back(seed % (n + 1));
        break;
    default: { // pseudo-random pieces of 1 to 64 bytes
        uint32_t x = seed * 2654435761u + 1;
        for (size_t e = 0;;) {
            x = x * 1103515245u + 12345u;
            e += 1 + (x >> 16) % 64;
            if (e >= n) break;
            ends.push_back(e);
        }
        break;
    }
    }
    for (size_t i = PINGS_PER_PIECE; i < m.ping_ends.size(); i += PINGS_PER_PIECE)
        ends.push_back(m.ping_ends[i]);
    ends.push_back(n);
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    return ends;
}

// The "broker" end of the link: the socket, and over it a TLS server session in the TLS build.
struct BrokerEnd {
    int fd = -1;
#if KIV_FUZZ_TLS
    SSL *ssl = nullptr;
#endif
};

#if KIV_FUZZ_TLS
SSL_CTX *g_server = nullptr;

// A server context with a P-256 key and a self-signed certificate made in memory (the client
// does not verify it).
void make_server_context() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    CHECK(key != nullptr && cert != nullptr);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    CHECK(X509_sign(cert, key, EVP_sha256()) > 0);
    g_server = SSL_CTX_new(TLS_server_method());
    CHECK(g_server != nullptr && SSL_CTX_use_certificate(g_server, cert) == 1 &&
          SSL_CTX_use_PrivateKey(g_server, key) == 1);
    // Every session is a new one: nothing is kept from one input to the next.
    SSL_CTX_set_session_cache_mode(g_server, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(g_server, 0);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// The handshake of both ends, the server's on a thread of its own; then the broker's end is
// made non-blocking and the client's session is the link's.
void handshake(kiv_client *c, int client_fd, BrokerEnd &b) {
    b.ssl = SSL_new(g_server);
    CHECK(b.ssl != nullptr && SSL_set_fd(b.ssl, b.fd) == 1);
    bool accepted = false;
    std::thread server([&] { accepted = SSL_accept(b.ssl) == 1; });
    kiv_tls_t unverified = {nullptr, nullptr, nullptr, nullptr, 0};
    CHECK(kiv_client_set_tls(c, &unverified) == KIV_OK);
    tls_session_t *session = nullptr;
    char why[192];
    int rc = tls_handshake(c, client_fd, "127.0.0.1", 1, now_ms() + 10000, &session, why, sizeof why);
    server.join();
    CHECK(rc == 0 && accepted);
    CHECK(fcntl(b.fd, F_SETFL, O_NONBLOCK) == 0);
    pthread_mutex_lock(&c->link.lock);
    c->link.session = session;
    pthread_mutex_unlock(&c->link.lock);
    c->link.rx.session = session;
}
#endif

void write_all(BrokerEnd &b, const uint8_t *p, size_t n, bool one_record_a_byte) {
#if KIV_FUZZ_TLS
    // In records (one a byte when cut byte by byte); the socket takes every piece whole, since
    // no piece is longer than 64 KiB.
    while (n > 0) {
        size_t chunk = one_record_a_byte ? 1 : n;
        ERR_clear_error();
        int w = SSL_write(b.ssl, p, static_cast<int>(chunk));
        if (w <= 0) {
            int e = SSL_get_error(b.ssl, w);
            CHECK(e == SSL_ERROR_WANT_WRITE);
            struct pollfd pfd = {b.fd, POLLOUT, 0};
            CHECK(poll(&pfd, 1, 10000) == 1);
            continue;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
#else
    (void)one_record_a_byte;
    while (n > 0) {
        ssize_t w = write(b.fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        CHECK(w > 0);
        p += w;
        n -= static_cast<size_t>(w);
    }
#endif
}

// The broker closes its side of the stream.
void end_stream(BrokerEnd &b) {
#if KIV_FUZZ_TLS
    ERR_clear_error();
    SSL_shutdown(b.ssl); // the close alert
#endif
    CHECK(shutdown(b.fd, SHUT_WR) == 0);
}

// Reads what the client wrote back (PONGs only) without waiting. Returns the PONGs counted.
size_t drain_pongs(BrokerEnd &b, std::string &partial) {
    uint8_t buf[4096];
    for (;;) {
#if KIV_FUZZ_TLS
        ERR_clear_error();
        int r = SSL_read(b.ssl, buf, sizeof buf);
        if (r <= 0) {
            ERR_clear_error();
            break;
        }
#else
        ssize_t r = recv(b.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
#endif
        partial.append(reinterpret_cast<char *>(buf), static_cast<size_t>(r));
    }
    static const std::string pong("\x01\x09\0\0\0\0\0\0\0\0\0\0\0\0", 14);
    size_t count = 0;
    while (partial.size() >= 14) {
        CHECK(partial.compare(0, 14, pong) == 0);
        partial.erase(0, 14);
        count++;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    once();
#if KIV_FUZZ_TLS
    make_server_context();
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const int mode = data[0] & 3;
    const size_t start_cap = START_CAPS[(data[0] >> 2) & 7];
    const int host0 = (data[0] >> 5) & 1;
    const uint16_t seed = static_cast<uint16_t>((data[1] << 8) | data[2]);
    const uint8_t *s = data + 3;
    const size_t n = size - 3;

    kiv_client *c = kiv_client_new();
    CHECK(c != nullptr);
    std::map<RingName, msg_ring_t *> rings;
    for (const RingName &name : RING_NAMES) {
        msg_ring_t *ring = get_or_create_ring(c, name.first.c_str(), name.second.c_str());
        CHECK(ring != nullptr);
        rings[name] = ring;
    }

    const Model m = model_of(s, n, host0, rings);
    const std::vector<size_t> ends = pieces(mode, seed, n, m);

    int sv[2];
    CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    CHECK(fcntl(sv[0], F_SETFL, O_NONBLOCK) == 0);
    // sv[0] is the client's end of the link, which its free closes; sv[1] the broker's.
    BrokerEnd broker;
    broker.fd = sv[1];
#if KIV_FUZZ_TLS
    handshake(c, sv[0], broker);
#endif
    pthread_mutex_lock(&c->link.lock);
    c->link.fd = sv[0];
    c->link.connected = 1;
    pthread_mutex_unlock(&c->link.lock);
    c->link.host_connected = host0;

    size_t cap = start_cap;
    uint8_t *rx = static_cast<uint8_t *>(kiv_malloc(cap));
    CHECK(rx != nullptr);
    size_t rxlen = 0;
    size_t pongs = 0;
    std::string partial;
    bool dropped = false;
    size_t from = 0;
    for (size_t end : ends) {
        write_all(broker, s + from, end - from, mode == 1);
        from = end;
        int rc = read_frames(c, sv[0], &rx, &cap, &rxlen);
        CHECK(rxlen <= cap);
        CHECK(cap >= start_cap);
        pongs += drain_pongs(broker, partial);
        if (rc != 0) {
            CHECK(rc == -1);
            dropped = true;
            break;
        }
    }
    CHECK(dropped == m.invalid);
    if (!dropped) {
        // Everything but an incomplete tail was cut, and the tail is held at the front.
        CHECK(rxlen == m.tail);
        CHECK(rxlen == 0 || memcmp(rx, s + n - m.tail, m.tail) == 0);
        // The broker closes its side: the link must be dropped.
        end_stream(broker);
        CHECK(read_frames(c, sv[0], &rx, &cap, &rxlen) == -1);
    }
    // The buffer grows only when an incomplete frame fills it, and then doubles.
    CHECK(cap <= std::max(start_cap, 2 * m.max_prefix));
    pongs += drain_pongs(broker, partial);
    CHECK(partial.empty());
    CHECK(pongs == m.pings);
    CHECK(c->link.connected == 1); // no PONG write failed
    CHECK(c->link.host_connected == m.host);
    CHECK((c->link.last_pong_ms != 0) == m.pong);

    for (auto &[key, ring] : rings) {
        auto it = m.filed.find(key);
        const std::vector<std::string> none;
        const std::vector<std::string> &want = it != m.filed.end() ? it->second : none;
        for (const std::string &payload : want) {
            void *v[1];
            CHECK(msg_ring_pop(ring, 1, v) == 1);
            kiv_msg_t *msg = static_cast<kiv_msg_t *>(v[0]);
            CHECK(msg->data != nullptr);
            CHECK(msg->len == payload.size());
            CHECK(payload.empty() || memcmp(msg->data, payload.data(), payload.size()) == 0);
            free_msg(msg);
        }
        void *v[1];
        CHECK(msg_ring_pop(ring, 1, v) == 0);
    }

    pthread_mutex_lock(&c->store.registry_lock);
    std::vector<std::string> marks;
    marks_each_locked(
        c,
        [](const char *q, size_t n, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->emplace_back(q, n);
        },
        &marks);
    pthread_mutex_unlock(&c->store.registry_lock);
    bool marks_ok = marks == m.marks && c->store.mark_count.load() == marks.size();
    unsigned shard = ring_table_rdlock(c);
    marks_ok = marks_ok && c->store.registry_count == rings.size();
    for (const RingName &name : RING_NAMES) {
        reg_key_t k = {name.first.data(), name.first.size(), name.second.data(), name.second.size()};
        marks_ok = marks_ok && registry_get_locked(c, &k) == rings[name];
    }
    ring_table_rdunlock(c, shard);
    CHECK(marks_ok);

    pthread_mutex_lock(&c->link.lock);
    CHECK(c->link.retired_fd < 0);
    pthread_mutex_unlock(&c->link.lock);
    kiv_free(rx);
    // Rings, marks and the link's end go with the client.
    kiv_client_free(c);
#if KIV_FUZZ_TLS
    SSL_free(broker.ssl);
#endif
    close(sv[1]);
    return 0;
}

// SPDX-License-Identifier: MIT
#include "tls_support.h"

#if KIV_WITH_TLS

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "broker_peer.h"
#include "kivwire/protocol.h"

namespace kivtest {

namespace {

// Makes throwaway certificates by running the openssl tool through the shell, and serves them from
// loopback peers that each run on a thread of their own. tls_files creates the set on first use,
// and TlsScriptPeer loads its server pair from there; RawPeer needs no certificate. Both peers
// listen before their thread starts, so the port is known as soon as the constructor returns.
// Waiting for a connection is done in 50 ms slices, which lets the thread notice stop_; the
// destructors set it, join, and only then close the listener.
bool run_quiet(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A key and a certificate signed by ca (self-signed when ca is empty), valid for two days.
bool make_pair(const std::string &dir, const std::string &name, const std::string &cn,
               const std::string &ext, const std::string &ca) {
    const std::string key = dir + "/" + name + ".key", pem = dir + "/" + name + ".pem";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // A self-signed pair ignores ext and needs no request file.
    if (ca.empty())
        return run_quiet("openssl req -x509 " + ec + " -keyout " + key + " -out " + pem +
                         " -days 2 -subj /CN=" + cn);
    // The extensions go to the signing step in a file, because openssl x509 -req does not copy
    // them from the request by default.
    const std::string csr = dir + "/" + name + ".csr", extfile = dir + "/" + name + ".ext";
    FILE *f = fopen(extfile.c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "%s\n", ext.c_str());
    fclose(f);
    // ca is the file stem of a pair already made in dir. The serial lies between 2 and 100001.
    return run_quiet("openssl req " + ec + " -keyout " + key + " -out " + csr + " -subj /CN=" + cn) &&
           run_quiet("openssl x509 -req -in " + csr + " -CA " + dir + "/" + ca + ".pem -CAkey " +
                     dir + "/" + ca + ".key -set_serial " + std::to_string(rand() % 100000 + 2) +
                     " -days 2 -out " + pem + " -extfile " + extfile);
}

TlsFiles make_files() {
    TlsFiles t;
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/kiv-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return t;
    t.dir = tmpl;
    t.ca = t.dir + "/ca.pem";
    t.wrong_ca = t.dir + "/wrong.pem";
    t.server_cert = t.dir + "/server.pem";
    t.server_key = t.dir + "/server.key";
    t.client_cert = t.dir + "/client.pem";
    t.client_key = t.dir + "/client.key";
    // The CA comes before the two certificates it signs. The chain stops at the first failure, and
    // dir stays set so that the directory is still removed.
    t.ok = make_pair(t.dir, "ca", "kiv-test-ca", "", "") &&
           make_pair(t.dir, "wrong", "kiv-other-ca", "", "") &&
           make_pair(t.dir, "server", "localhost",
                     "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth",
                     "ca") &&
           make_pair(t.dir, "client", "kiv-test-client", "extendedKeyUsage=clientAuth", "ca");
    return t;
}

// A listener on 127.0.0.1, a free port (in *port).
int listen_loopback(int *port) {
    int fd = listen_on(0);
    *port = fd >= 0 ? bound_port(fd) : 0;
    return fd;
}

// Waits up to 50 ms for fd to become readable; false on a time-out.
bool readable_soon(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    // A hang-up or an error also counts as readable, so the caller's next accept or read gets to
    // see it.
    return poll(&p, 1, 50) == 1;
}

} // namespace

const TlsFiles &tls_files() {
    static const TlsFiles files = make_files();
    // Constructed after files and therefore destroyed before it, so dir is still valid in the
    // destructor.
    static const struct Remover {
        ~Remover() {
            if (!files.dir.empty()) run_quiet("rm -rf " + files.dir);
        }
    } remover;
    return files;
}

TlsScriptPeer::TlsScriptPeer(std::vector<uint8_t> script, std::string raw)
    : script_(std::move(script)), raw_(std::move(raw)) {
    listen_fd_ = listen_loopback(&port_);
    if (listen_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

TlsScriptPeer::~TlsScriptPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

void TlsScriptPeer::run() {
    const TlsFiles &files = tls_files();
    while (!stop_ && !readable_soon(listen_fd_)) {
    }
    if (stop_) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL *ssl = nullptr;
    // If a file does not load, ssl stays null and control falls through to the cleanup, where
    // freeing null does nothing.
    if (ctx != nullptr && SSL_CTX_use_certificate_chain_file(ctx, files.server_cert.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, files.server_key.c_str(), SSL_FILETYPE_PEM) == 1) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd); // blocking: this thread serves one client
    }
    if (ssl != nullptr && SSL_accept(ssl) == 1) {
        // The client's HELLO, whole.
        std::vector<uint8_t> in;
        uint8_t buf[4096];
        // One read may bring only part of the HELLO, so bytes are gathered until a whole frame is
        // there or the read fails.
        while (kiv_frame_state(in.data(), in.size()) <= 0) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
        }
        bool ok = kiv_frame_state(in.data(), in.size()) > 0;
        for (size_t i = 0; ok && i < script_.size() && !stop_; i++)
            ok = SSL_write(ssl, &script_[i], 1) == 1;
        // Written to the descriptor beneath the TLS session, so it must follow the script: the
        // client cannot read these bytes as valid records.
        if (ok && !raw_.empty()) ok = send(fd, raw_.data(), raw_.size(), MSG_NOSIGNAL) > 0;
        // Set before the drain, so script_sent can turn true while the connection is still open.
        sent_ = ok;
        while (!stop_) {
            // SSL_read is called only when there is input, so a quiet client does not keep the
            // loop from checking stop_.
            if (readable_soon(fd) && SSL_read(ssl, buf, sizeof buf) <= 0) break;
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    // SSL_set_fd leaves ownership of the descriptor here; SSL_free does not close it.
    close(fd);
}

RawPeer::RawPeer(std::string greeting) : greeting_(std::move(greeting)) {
    listen_fd_ = listen_loopback(&port_);
    if (listen_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

RawPeer::~RawPeer() {
    stop_ = true;
    // conns_ has no lock: the thread fills it, and it is read here only after the join.
    if (thread_.joinable()) thread_.join();
    for (int fd : conns_) close(fd);
    if (listen_fd_ >= 0) close(listen_fd_);
}

void RawPeer::run() {
    while (!stop_) {
        if (!readable_soon(listen_fd_)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (!greeting_.empty()) {
            // The result does not matter, as the client may already have gone; MSG_NOSIGNAL turns
            // that into an error instead of a SIGPIPE.
            ssize_t n = send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
            (void)n;
        }
        // Kept open so that the client sees silence after the greeting, not an end of stream.
        conns_.push_back(fd);
    }
}

} // namespace kivtest

#endif

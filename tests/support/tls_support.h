// SPDX-License-Identifier: MIT
// For the TLS tests: certificates made at test time with the openssl tool (a CA, a server
// certificate for 127.0.0.1 and localhost, a client certificate, and a second CA that signed
// neither), and peers that speak TLS or pretend to: a scripted TLS broker that sends what it is
// given one byte per TLS record, and a TCP listener that answers a handshake with garbage or not
// at all. Loopback only; nothing here is committed but the code that makes it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kivtest {

struct TlsFiles {
    bool ok = false; // every file was made
    std::string dir, ca, wrong_ca, server_cert, server_key, client_cert, client_key;
};

// Made once per process, in a directory removed at exit.
const TlsFiles &tls_files();

// A TLS listener on 127.0.0.1 (a free port) for one client: the handshake with the server
// certificate, then the client's HELLO read, then `script` written one byte per TLS record
// (every frame of it cut at every byte), then `raw` written to the socket as it is, outside TLS
// (bytes that break the record layer), then whatever the client sends read and dropped until
// the peer is destroyed.
class TlsScriptPeer {
public:
    explicit TlsScriptPeer(std::vector<uint8_t> script, std::string raw = "");
    ~TlsScriptPeer();
    int port() const { return port_; }
    std::string url() const { return "tls://127.0.0.1:" + std::to_string(port_); }
    bool script_sent() const { return sent_; }

    TlsScriptPeer(const TlsScriptPeer &) = delete;
    TlsScriptPeer &operator=(const TlsScriptPeer &) = delete;

private:
    std::vector<uint8_t> script_;
    std::string raw_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false}, sent_{false};
    std::thread thread_;
    void run();
};

// A TCP listener on 127.0.0.1 that accepts every connection, writes `greeting` on it (nothing
// when empty) and then keeps it open without reading, until destroyed.
class RawPeer {
public:
    explicit RawPeer(std::string greeting);
    ~RawPeer();
    int port() const { return port_; }
    std::string url() const { return "tls://127.0.0.1:" + std::to_string(port_); }

    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

private:
    std::string greeting_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> conns_;
    std::thread thread_;
    void run();
};

} // namespace kivtest

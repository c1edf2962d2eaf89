// SPDX-License-Identifier: MIT
// Command-line options of kivbroker.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace kivbroker {

struct Options {
    std::string listen = "127.0.0.1:7800"; // as given
    sockaddr_storage addr{};                // parsed from listen
    socklen_t addr_len = 0;
    std::vector<std::string> echo_queues;   // served by the built-in echo host
    bool host_down = false;                 // the remote host starts disconnected
    bool drop_pong = false;                 // PINGs from clients go unanswered
    bool no_suback = false;                 // HELLO is accepted but not answered
    int reject_hello = -1;                  // >= 0: HELLO is answered with ERR of this code
    uint64_t close_after = 0;               // > 0: a client is closed after this many frames
    uint64_t ping_interval_ms = 5000;       // 0: idle clients are not pinged
    uint64_t idle_timeout_ms = 30000;       // 0: silent clients are never dropped
    size_t max_output = 64u << 20;          // per-client bound of pending output bytes
    bool quiet = false;                     // no log lines, only failures
    bool verbose = false;                   // also log each client's HELLO, SUB and UNSUB
    std::string tls_cert, tls_key;          // both set: the listener speaks TLS only
    std::string tls_client_ca;              // set: clients must show a certificate it signed
};

enum class ParseResult { Run, Help, Version, Error };

// Parses argv. On Error, `error` holds a one-line description.
ParseResult parse_options(int argc, char **argv, Options &out, std::string &error);

// The text that --help prints.
const char *usage_text();

// Parses "HOST:PORT" or "[IPv6]:PORT" into addr. HOST is a numeric IPv4 address or a name,
// resolved as the client resolves the broker's host (any family, the first answer); the
// bracketed form takes an IPv6 literal, with a %scope (number or interface name) if need be.
// False with a one-line reason in error.
bool parse_listen_address(const std::string &text, sockaddr_storage &addr, socklen_t &len,
                          std::string &error);

} // namespace kivbroker

// SPDX-License-Identifier: MIT
// Shared by the fault and soak tests: the built kivbroker as a child process (started with its
// options, its port read from the first line it prints, killed with SIGKILL and restarted on the
// same port; KIVBROKER_PATH comes from tests/reliability.cmake), and message payloads that carry
// a sequence number and a checksum, so that a corrupted, duplicated or reordered message shows.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_util.h"

namespace kivtest {

inline uint64_t fnv1a(const std::string &s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// A JSON payload (the echo host reads its "method" member) with a sequence number, a padding
// whose length and bytes follow from the number, and a checksum of everything before it.
inline std::string make_payload(uint64_t seq, const std::string &method = "m") {
    std::string pad(seq % 97, 'a');
    for (size_t i = 0; i < pad.size(); i++) pad[i] = static_cast<char>('a' + (seq + i) % 26);
    std::string body = "{\"method\":\"" + method + "\",\"seq\":" + std::to_string(seq) +
                       ",\"pad\":\"" + pad + "\"";
    return body + ",\"sum\":" + std::to_string(fnv1a(body)) + "}";
}

// True when the payload is one that make_payload made, whole; its number in *seq.
inline bool check_payload(const std::string &p, uint64_t *seq) {
    size_t sum_at = p.rfind(",\"sum\":");
    size_t seq_at = p.find("\"seq\":");
    if (sum_at == std::string::npos || seq_at == std::string::npos || p.empty() || p.back() != '}')
        return false;
    std::string body = p.substr(0, sum_at);
    if (std::to_string(fnv1a(body)) != p.substr(sum_at + 7, p.size() - sum_at - 8)) return false;
    uint64_t n = strtoull(p.c_str() + seq_at + 6, nullptr, 10);
    size_t method_end = p.find('"', 11);
    if (p.compare(0, 11, "{\"method\":\"") != 0 || method_end == std::string::npos) return false;
    if (make_payload(n, p.substr(11, method_end - 11)) != p) return false;
    *seq = n;
    return true;
}

class KivbrokerChild {
public:
    // Starts kivbroker --listen 127.0.0.1:<port> (0: a free one) with the extra options.
    explicit KivbrokerChild(std::vector<std::string> options, int port = 0)
        : options_(std::move(options)) {
        start(port);
    }
    ~KivbrokerChild() { kill_now(); }
    KivbrokerChild(const KivbrokerChild &) = delete;
    KivbrokerChild &operator=(const KivbrokerChild &) = delete;

    // 0 when the child did not start or did not say where it listens.
    int port() const { return port_; }
    bool running() const { return pid_ > 0; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    // SIGKILL: the broker dies on the spot, with every connection reset by the kernel.
    void kill_now() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (out_ >= 0) {
            close(out_);
            out_ = -1;
        }
    }

    void signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }

    // Starts it again on the port it had. False when it does not come up.
    bool restart() {
        int p = port_;
        kill_now();
        start(p);
        return port_ == p && p != 0;
    }

private:
    std::vector<std::string> options_;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;

    void start(int port) {
        port_ = 0;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {KIVBROKER_PATH, "--listen",
                                         "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), options_.begin(), options_.end());
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The broker's own complaints would mix with the library's lines on our stderr.
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_ = kivtest::spawn_with_default_signals(KIVBROKER_PATH, std::move(args), &fa);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        out_ = out[0];
        if (pid_ <= 0) return;
        // "kivbroker listening on 127.0.0.1:PORT"
        std::string line = read_line(std::chrono::seconds(20));
        size_t colon = line.rfind(':');
        if (line.rfind("kivbroker listening on ", 0) == 0 && colon != std::string::npos)
            port_ = atoi(line.c_str() + colon + 1);
    }

    std::string read_line(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        std::string line;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            struct pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char ch;
            ssize_t n = read(out_, &ch, 1);
            if (n <= 0) return "";
            if (ch == '\n') return line;
            line.push_back(ch);
        }
    }
};

} // namespace kivtest

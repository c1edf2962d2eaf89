// SPDX-License-Identifier: MIT
// libFuzzer target for the two small parsers of the library: json_bool (the host flag read out of
// SUBACK payloads) and parse_url (the broker URL of kiv_connect). Each is compared with a
// reference written from its description; buffers are sized exactly so that the sanitizer sees
// any byte read or written past them.
//
// Input: a selector byte, then for json_bool a key-length byte and the payload (a fuzzed key is
// taken from the payload's front), for parse_url a host-capacity byte and the URL text.
//
// Build: cmake -DKIV_FUZZ=ON with clang (cmake/fuzz.cmake). Run: scripts/fuzz.sh (fuzz/README.md).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "client.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz_parsers: %s\n", what);
    abort();
}

#define CHECK(cond)                                                                               \
    do {                                                                                          \
        if (!(cond)) fail("check failed: " #cond);                                                \
    } while (0)

// The first "<key>": in the payload, with at least two bytes behind it, decides: 1 when the byte
// after the colon is t. The pattern must fit a 64-byte buffer with its NUL.
int ref_json_bool(const uint8_t *payload, size_t len, const std::string &key) {
    if (payload == nullptr || len == 0) return 0;
    std::string pat = "\"" + key + "\":";
    if (pat.size() >= 64) return 0;
    if (len < pat.size() + 2) return 0;
    std::string_view hay(reinterpret_cast<const char *>(payload), len - 2);
    size_t at = hay.find(pat);
    if (at == std::string_view::npos) return 0;
    return payload[at + pat.size()] == 't' ? 1 : 0;
}

void fuzz_json_bool(const uint8_t *d, size_t n) {
    if (n < 1) return;
    std::string key = "host_connected";
    size_t klen = d[0];
    d++;
    n--;
    if (klen < 128) {
        // A fuzzed key of up to 70 bytes (patterns past 63 bytes cannot be built), no NUL.
        klen %= 71;
        if (klen > n) klen = n;
        key.assign(reinterpret_cast<const char *>(d), klen);
        key = key.substr(0, key.find('\0'));
        d += klen;
        n -= klen;
    }
    // The payload in a heap block of exactly its size.
    std::vector<uint8_t> payload(d, d + n);
    const uint8_t *p = payload.empty() ? nullptr : payload.data();
    int got = json_bool(p, payload.size(), key.c_str());
    CHECK(got == 0 || got == 1);
    CHECK(got == ref_json_bool(p, payload.size(), key));
    // A null payload gives 0 whatever the length says.
    CHECK(json_bool(nullptr, n, key.c_str()) == 0);
}

bool c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool c_digit(char c) { return c >= '0' && c <= '9'; }

// A bracketed IPv6 literal at u[start]: '[', an IPv6 address, optionally '%' and a non-empty
// scope, ']' and then ':'. The text inside the brackets is the host.
bool ref_bracketed(std::string_view u, size_t start, size_t *hbegin, size_t *hend) {
    if (start >= u.size() || u[start] != '[') return false;
    size_t close = u.find(']', start);
    if (close == std::string_view::npos || close + 1 >= u.size() || u[close + 1] != ':')
        return false;
    std::string inside(u.substr(start + 1, close - start - 1));
    size_t percent = inside.find('%');
    if (percent != std::string::npos && percent + 1 == inside.size()) return false;
    std::string address = inside.substr(0, percent);
    in6_addr probe;
    if (address.empty() || inet_pton(AF_INET6, address.c_str(), &probe) != 1) return false;
    *hbegin = start + 1;
    *hend = close;
    return true;
}

// parse_url as described: the host part starts after the first "://" (or at the start); it is a
// bracketed IPv6 literal followed by ':', or else it ends at the first ':' behind its start and is
// not empty; it fits host_cap - 1 characters; the port is read as atoi reads it and must lie in
// 1..65535.
bool ref_parse_url(const char *url, size_t host_cap, std::string *host, int *port) {
    if (url == nullptr || *url == '\0') return false;
    std::string_view u(url);
    size_t start = u.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t hbegin = start, hend = 0, colon = 0;
    if (ref_bracketed(u, start, &hbegin, &hend)) {
        colon = hend + 1; // the ':' behind the ']'
    } else {
        colon = u.find(':', start);
        if (colon == std::string_view::npos || colon == start) return false;
        hend = colon;
    }
    if (hend - hbegin > host_cap - 1) return false;
    size_t i = colon + 1;
    while (i < u.size() && c_space(u[i])) i++;
    bool negative = false;
    if (i < u.size() && (u[i] == '+' || u[i] == '-')) negative = u[i++] == '-';
    if (i >= u.size() || !c_digit(u[i])) return false;
    unsigned long long value = 0;
    for (; i < u.size() && c_digit(u[i]); i++) {
        value = value * 10 + static_cast<unsigned>(u[i] - '0');
        if (value > 1000000) value = 1000000; // far out of range; keeps the number small
    }
    if (negative && value != 0) return false;
    if (value < 1 || value > 65535) return false;
    *host = std::string(u.substr(hbegin, hend - hbegin));
    *port = static_cast<int>(value);
    return true;
}

void fuzz_parse_url(const uint8_t *d, size_t n) {
    if (n < 1) return;
    // Host capacities 1..256, mostly the 256 that kiv_connect passes.
    size_t host_cap = d[0] < 192 ? 256 : 1 + (d[0] - 192) * 4;
    d++;
    n--;
    // The URL as a C text in a heap block of exactly its size; the null pointer too.
    std::string text(reinterpret_cast<const char *>(d), n);
    text = text.substr(0, text.find('\0'));
    std::vector<char> url(text.begin(), text.end());
    url.push_back('\0');
    const char *u = (n == 1 && d[0] == 0xFF) ? nullptr : url.data();

    std::vector<char> host(host_cap, '\x7f');
    int port = -12345;
    int rc = parse_url(u, host.data(), host_cap, &port);
    std::string want_host;
    int want_port = 0;
    bool ok = ref_parse_url(u, host_cap, &want_host, &want_port);
    CHECK((rc == 0) == ok);
    CHECK(rc == 0 || rc == -1);
    if (ok) {
        CHECK(port == want_port);
        CHECK(memchr(host.data(), '\0', host_cap) != nullptr);
        CHECK(std::string(host.data()) == want_host);
    } else {
        CHECK(port == -12345); // nothing stored on failure
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1)
        fuzz_parse_url(data + 1, size - 1);
    else
        fuzz_json_bool(data + 1, size - 1);
    return 0;
}

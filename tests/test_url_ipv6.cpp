// SPDX-License-Identifier: MIT
// Broker URLs naming an IPv6 address: the bracketed literal of tcp://[::1]:7800, with a scope by
// number or by interface name, beside the forms without brackets, whose results do not change.
#include <gtest/gtest.h>

#include <string>

#include "client.h"

namespace {

struct Parsed {
    int rc;
    std::string host;
    int port;
};

Parsed parse(const std::string &url, size_t cap = 256) {
    char host[256] = "untouched";
    int port = -7;
    int rc = parse_url(url.c_str(), host, cap, &port);
    return {rc, rc == 0 ? std::string(host) : std::string(), rc == 0 ? port : -7};
}

TEST(ParseUrl, BracketedIpv6LiteralsGiveTheAddressWithoutBrackets) {
    struct Case {
        std::string url, host;
        int port;
    };
    const Case cases[] = {
        {"tcp://[::1]:7800", "::1", 7800},
        {"[::1]:1", "::1", 1},
        {"tcp://[fe80::1%lo]:7800", "fe80::1%lo", 7800},
        {"tcp://[fe80::1%2]:65535", "fe80::1%2", 65535},
        {"tcp://[2001:db8::a:b]:80/path", "2001:db8::a:b", 80},
        {"tcp://[::ffff:127.0.0.1]: +42", "::ffff:127.0.0.1", 42},
        {"tcp://[1:2:3:4:5:6:7:8]:9", "1:2:3:4:5:6:7:8", 9},
        // Without brackets nothing changes: the host still ends at the first ':'.
        {"tcp://localhost:7800", "localhost", 7800},
        {"tcp://::1:80", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Parsed p = parse(c.url);
        if (c.host.empty()) {
            EXPECT_EQ(p.rc, -1);
            continue;
        }
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
    }
}

TEST(ParseUrl, BracketsWithoutAnIpv6LiteralAreReadAsBefore) {
    // Only a well-formed literal is taken from between brackets. Anything else is a host part
    // that ends at its first ':', as for every other URL: most fail, a few name a host that
    // the resolver will refuse, exactly as they did before brackets had a meaning.
    struct Case {
        const char *url;
        int rc;
        const char *host;
    };
    const Case cases[] = {
        {"tcp://[::1]", -1, ""},             // no port
        {"tcp://[::1]:", -1, ""},            // no digits
        {"tcp://[::1]:0", -1, ""},           // port out of range
        {"tcp://[::1]:65536", -1, ""},       //
        {"tcp://[::1%]:80", -1, ""},         // empty scope
        {"tcp://[::1:80", -1, ""},           // no closing bracket
        {"tcp://[::1]x:80", -1, ""},         // something between ']' and ':'
        {"tcp://[]:80", 0, "[]"},            // no address
        {"tcp://[%lo]:80", 0, "[%lo]"},      // scope without an address
        {"tcp://[127.0.0.1]:80", 0, "[127.0.0.1]"}, // not IPv6
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Parsed p = parse(c.url);
        EXPECT_EQ(p.rc, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(p.host, c.host);
            EXPECT_EQ(p.port, 80);
        }
    }
}

TEST(ParseUrl, BracketedHostMustFitTheBuffer) {
    // "::1" is 3 characters: it needs a buffer of 4.
    EXPECT_EQ(parse("tcp://[::1]:80", 4).rc, 0);
    EXPECT_EQ(parse("tcp://[::1]:80", 4).host, "::1");
    EXPECT_EQ(parse("tcp://[::1]:80", 3).rc, -1);
    // A scope makes the host longer than any address: the whole bracketed text must fit.
    const std::string scope(260, 's');
    EXPECT_EQ(parse("tcp://[fe80::1%" + scope + "]:80").rc, -1);
}

} // namespace

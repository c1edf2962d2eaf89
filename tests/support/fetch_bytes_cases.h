// SPDX-License-Identifier: MIT
// kiv_fetch_bytes for every status, shared by the test programs with and without a Julia
// runtime: the call must behave the same in both.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "broker_peer.h"
#include "client.h"
#include "test_util.h"

namespace kivtest {

// Fetches with kiv_fetch_bytes from a fresh ring "Q" (and method ring Q:M) through every status.
// Leaves the registry empty; a block that is not given back shows in the leak checker.
inline void expect_fetch_bytes_statuses() {
    ASSERT_NE(get_or_create_ring("Q"), nullptr);
    ASSERT_EQ(kiv_register_method_ring("Q", "M"), KIV_OK);
    void *data;
    size_t len;
    auto junk = [&] {
        data = reinterpret_cast<void *>(0x1);
        len = 77;
    };
    struct Case {
        const char *name, *queue, *corr;
        void (*before)();
        int status;
        const char *line;
    } cases[] = {
        {"empty ring", "Q", nullptr, nullptr, KIV_NO_DATA, ""},
        {"empty method ring", "Q", "M", nullptr, KIV_NO_DATA, ""},
        {"no such ring", "Q", "N", nullptr, KIV_LIB_ERROR, "ERROR: No ring registered for Q:N\n"},
        {"null queue", nullptr, nullptr, nullptr, KIV_INVALID_ARGUMENT, ""},
        {"empty queue", "", "M", nullptr, KIV_INVALID_ARGUMENT, ""},
        {"mark", "Q", "M", [] { store_mark("Q"); }, KIV_NOT_ROUTABLE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before != nullptr) c.before();
        StderrCapture err;
        junk();
        EXPECT_EQ(kiv_fetch_bytes(c.queue, c.corr, 0, &data, &len), c.status);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(err.text(), c.line);
    }
    // Null out-pointers: the other one is still cleared, and nothing is taken.
    route("Q", "", "stays");
    junk();
    EXPECT_EQ(kiv_fetch_bytes("Q", nullptr, 0, nullptr, &len), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(kiv_fetch_bytes("Q", nullptr, 0, &data, nullptr), KIV_INVALID_ARGUMENT);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(ring_of("Q")->count, 1u);
    // KIV_OK hands over the stored block itself: its payload address is the one the ring held.
    const void *stored = static_cast<kiv_msg_t *>(ring_of("Q")->slots[ring_of("Q")->head])->data;
    EXPECT_EQ(kiv_fetch_bytes("Q", "Q", 0, &data, &len), KIV_OK);
    EXPECT_EQ(data, stored);
    ASSERT_EQ(len, 5u);
    EXPECT_EQ(std::string(static_cast<char *>(data), len), "stays");
    kiv_bytes_free(data);
    // An empty message is a valid block of length 0; binary bytes come back exactly.
    route("Q", "M", "");
    route("Q", "M", std::string("\0\xff\0", 3));
    junk();
    EXPECT_EQ(kiv_fetch_bytes("Q", "M", 0, &data, &len), KIV_OK);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(len, 0u);
    kiv_bytes_free(data);
    EXPECT_EQ(kiv_fetch_bytes("Q", "M", 1000, &data, &len), KIV_OK);
    EXPECT_EQ(std::string(static_cast<char *>(data), len), std::string("\0\xff\0", 3));
    kiv_bytes_free(data);
    kiv_bytes_free(nullptr);
    destroy_all_rings();
}

} // namespace kivtest

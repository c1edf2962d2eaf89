// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "client.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

TEST(ClientRecord, StatusBeforeAnyCallIsIdle) {
    EXPECT_EQ(kiv_is_connected(), 0);
    EXPECT_EQ(kiv_is_host_connected(), 0);
    EXPECT_STREQ(kiv_status_str(), "idle");
}

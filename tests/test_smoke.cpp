#include <gtest/gtest.h>

#include "internal.h"

TEST(ClientRecord, StatusBeforeAnyCallIsIdle) {
    EXPECT_EQ(kiv_is_connected(), 0);
    EXPECT_EQ(kiv_is_host_connected(), 0);
    EXPECT_STREQ(kiv_status_str(), "idle");
}

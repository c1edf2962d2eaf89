// SPDX-License-Identifier: MIT
// A whole session as a Julia program runs it, through the exported calls only, against the
// scripted broker peer: connect, subscribe, register a method ring, publish a request, fetch the
// reply and a publication as host values, disconnect.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "broker_peer.h"
#include "julia_standin.h"
#include "kiv_client.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using kivtest::Frame;

namespace {

TEST(Session, RequestReplyAndPublicationFromConnectToDisconnect) {
    BrokerPeer peer;
    kivtest::StderrCapture err;
    const int two_seconds_us = 2000000;

    ASSERT_EQ(kiv_connect(peer.url().c_str()), KIV_OK);
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(kiv_is_host_connected(), 1);
    EXPECT_STREQ(kiv_status_str(), "connected (host up)");

    ASSERT_EQ(kiv_subscribe("orders"), KIV_OK);
    ASSERT_EQ(kiv_register_method_ring("orders", "price"), KIV_OK);
    const std::string request = "{\"item\":42}";
    ASSERT_EQ(kiv_send_message("orders", "orders", request.data(), request.size(), nullptr),
              KIV_OK);

    // The broker sees the subscription and then the request with every field as sent.
    ASSERT_TRUE(peer.wait_for_frames(KIV_T_REQ, 1, 10s));
    std::vector<Frame> subs = peer.frames_of(KIV_T_SUB);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].topic, "orders");
    Frame req = peer.frames_of(KIV_T_REQ)[0];
    EXPECT_EQ(req.topic, "orders");
    EXPECT_EQ(req.reply_to, "orders");
    EXPECT_EQ(req.content_type, "application/json");
    EXPECT_EQ(req.correlation_id, "");
    EXPECT_EQ(req.payload, request);

    // The reply carries the method as its correlation id and lands in the method ring.
    ASSERT_TRUE(peer.send_frame(KIV_T_RES, "orders", "{\"price\":9.5}", "price"));
    int status = -1;
    kiv_jl_value_t *reply = kiv_fetch_string("orders", "price", two_seconds_us, &status);
    EXPECT_EQ(status, KIV_OK);
    ASSERT_EQ(standin::kind_of(reply), standin::Kind::String);
    EXPECT_EQ(standin::bytes_of(reply), "{\"price\":9.5}");

    // A publication on the queue lands in the queue's own ring, not the method ring.
    ASSERT_TRUE(peer.send_frame(KIV_T_PUB, "orders", "{\"event\":\"shipped\"}"));
    status = -1;
    kiv_jl_value_t *pub = kiv_fetch_string("orders", nullptr, two_seconds_us, &status);
    EXPECT_EQ(status, KIV_OK);
    ASSERT_EQ(standin::kind_of(pub), standin::Kind::String);
    EXPECT_EQ(standin::bytes_of(pub), "{\"event\":\"shipped\"}");
    status = -1;
    kiv_jl_value_t *none = kiv_fetch_string("orders", "price", 0, &status);
    EXPECT_EQ(status, KIV_NO_DATA);
    EXPECT_EQ(standin::kind_of(none), standin::Kind::Nothing);

    EXPECT_STREQ(kiv_status_str(), "connected (host up)");
    kiv_disconnect();
    EXPECT_EQ(kiv_is_connected(), 0);
    EXPECT_STREQ(kiv_status_str(), "disconnected");
    EXPECT_TRUE(peer.wait_for_client_close(10s));
    EXPECT_EQ(err.text(), ""); // a session that goes well prints nothing
}

} // namespace

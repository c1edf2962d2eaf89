// SPDX-License-Identifier: MIT
// The fetch calls in a process without a Julia runtime: this program is linked without the
// stand-in, so the library finds none of the runtime's items. The Julia calls can hand nothing
// back, so they take nothing from the rings; kiv_fetch_bytes needs no runtime and works.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <string>
#include <thread>

#include "broker_peer.h"
#include "fetch_bytes_cases.h"
#include "client.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

namespace {

const char kNoRuntime[] = "ERROR: No Julia runtime found in this process; cannot fetch.\n";

} // namespace

TEST(NoRuntimeFetch, ProcessHasNoRuntime) {
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "jl_pchar_to_string"), nullptr);
    EXPECT_EQ(julia_api(), nullptr);
}

TEST(NoRuntimeFetch, FetchesConsumeNothingAndSayWhy) {
    ASSERT_NE(get_or_create_ring("Q"), nullptr);
    kivtest::route("Q", "", "kept");
    kivtest::store_mark("Q"); // the queue's not-routable mark
    {
        kivtest::StderrCapture err;
        int status = -1;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(kiv_fetch_string("Q", nullptr, 2000000, &status), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500))
            << "no wait without a runtime";
        EXPECT_EQ(status, KIV_LIB_ERROR);
        EXPECT_EQ(err.text(), kNoRuntime);
    }
    {
        kivtest::StderrCapture err;
        EXPECT_EQ(kiv_fetch_string("Q", nullptr, 0, nullptr), nullptr);
        EXPECT_EQ(err.text(), kNoRuntime);
    }
    {
        kivtest::StderrCapture err;
        EXPECT_EQ(kiv_fetch_vector("Q", nullptr, 0), nullptr);
        EXPECT_EQ(err.text(), kNoRuntime);
    }
    // The mark and the message are still there for later fetches.
    int status = -1;
    EXPECT_EQ(fetch_from_ring("Q", nullptr, 0, &status), nullptr);
    EXPECT_EQ(status, KIV_NOT_ROUTABLE);
    kiv_msg_t *m = fetch_from_ring("Q", nullptr, 0, &status);
    ASSERT_EQ(status, KIV_OK);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m->data), m->len), "kept");
    free_msg(m);
    destroy_all_rings();
}

// A null handle gives null in silence: no line, and the caller's status word is left alone.
TEST(NoRuntimeFetch, NullHandleGivesNullAndSaysNothing) {
    kivtest::StderrCapture err;
    int status = -7;
    EXPECT_EQ(kiv_client_fetch_string(nullptr, "Q", nullptr, 0, &status), nullptr);
    EXPECT_EQ(status, -7);
    EXPECT_EQ(kiv_client_fetch_vector(nullptr, "Q", nullptr, 0), nullptr);
    EXPECT_EQ(err.text(), "");
}

TEST(NoRuntimeFetch, FetchBytesWorksWithoutARuntimeForEveryStatus) { kivtest::expect_fetch_bytes_statuses(); }

// A fetch waiting for bytes is woken by the push, as any fetch.
TEST(NoRuntimeFetch, FetchBytesWaitsForAPush) {
    ASSERT_NE(get_or_create_ring("Q"), nullptr);
    msg_ring_t *ring = kivtest::ring_of("Q");
    std::thread pusher([ring] {
        kivtest::wait_for([ring] {
            pthread_mutex_lock(&ring->lock);
            bool asleep = ring->sleepers == 1;
            pthread_mutex_unlock(&ring->lock);
            return asleep;
        }, std::chrono::seconds(10));
        kivtest::route("Q", "", "late");
    });
    void *data = nullptr;
    size_t len = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kiv_fetch_bytes("Q", nullptr, 20000000, &data, &len), KIV_OK);
    pusher.join();
    EXPECT_LT(kivtest::ms_since(t0), 10000 + kivtest::kLateMs);
    EXPECT_EQ(std::string(static_cast<char *>(data), len), "late");
    kiv_bytes_free(data);
    destroy_all_rings();
}

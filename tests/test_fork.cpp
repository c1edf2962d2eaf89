// A forked child of a process that uses the library: the child gets a fresh client (no link, no
// rings, no subscriptions, zero counters, a readiness descriptor of its own), can link to a
// broker of its own, and nothing it does reaches the parent's link or descriptor. Each child
// makes only library calls, reports the first check that failed through a pipe and leaves with
// _exit; the parent waits for it with a deadline and kills it past that.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "internal.h"
#include "test_util.h"

using namespace std::chrono_literals;
using kivtest::BrokerPeer;
using kivtest::wait_for;

namespace {

constexpr const char *kQueue = "fork.parent";
constexpr const char *kChildQueue = "fork.child";
constexpr int kWaitUs = 20 * 1000 * 1000; // a fetch that should succeed: ample under TSan
constexpr int kLinkMs = 20000;            // a connect that should succeed (the first attempt waits 1 s)
constexpr auto kChildDeadline = 60s;      // the longest a child may take before it is killed

// The first failed check of a child, with its line; empty when every check held.
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) return std::string("line ") + std::to_string(__LINE__) + ": " #cond;          \
    } while (0)

// The same for a child whose every action must run, so that the parent sees what each one did:
// the first failure is kept and the child goes on.
#define CHILD_EXPECT(failure, cond)                                                                \
    do {                                                                                           \
        if (!(cond) && (failure).empty())                                                          \
            (failure) = std::string("line ") + std::to_string(__LINE__) + ": " #cond;              \
    } while (0)

// A forked child running body. The parent may act while it runs, then collects it with finish().
class Child {
public:
    explicit Child(const std::function<std::string()> &body) {
        int p[2];
        if (pipe(p) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            std::string failure = body();
            if (!failure.empty()) {
                ssize_t n = write(p[1], failure.data(), failure.size());
                (void)n;
            }
            _exit(failure.empty() ? 0 : 1);
        }
        close(p[1]);
        report_ = p[0];
    }
    ~Child() { finish(); }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits for the child to end (killing it past the deadline); "" when it exited 0, else why not.
    std::string finish() {
        if (pid_ <= 0 || collected_) return result_;
        collected_ = true;
        int status = 0;
        bool ended = wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, kChildDeadline);
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        std::string text;
        char buf[512];
        for (ssize_t n; (n = read(report_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        close(report_);
        if (!ended)
            result_ = "child did not finish in time (a lock held at the fork?) " + text;
        else if (WIFSIGNALED(status))
            result_ = "child died of signal " + std::to_string(WTERMSIG(status)) + " " + text;
        else if (WEXITSTATUS(status) != 0)
            result_ = "child failed: " + (text.empty() ? "exit " + std::to_string(WEXITSTATUS(status)) : text);
        return result_;
    }

    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

private:
    pid_t pid_ = -1;
    int report_ = -1;
    bool collected_ = false;
    std::string result_;
};

std::string fetch_text(const char *queue, int timeout_us, kiv_status_t *st) {
    void *data = nullptr;
    size_t len = 0;
    *st = kiv_fetch_bytes(queue, nullptr, timeout_us, &data, &len);
    std::string out = data != nullptr ? std::string(static_cast<char *>(data), len) : "";
    kiv_bytes_free(data);
    return out;
}

bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Reads the descriptor's count to clear it; true when it held one.
bool clear(int fd) {
    uint64_t v = 0;
    return read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

bool has_frame(const std::vector<kivtest::Frame> &frames, uint8_t type, const std::string &topic) {
    for (const kivtest::Frame &f : frames)
        if (f.type == type && f.topic == topic) return true;
    return false;
}

std::vector<std::string> topics_of(const std::vector<kivtest::Frame> &frames, uint8_t type) {
    std::vector<std::string> out;
    for (const kivtest::Frame &f : frames)
        if (f.type == type) out.push_back(f.topic);
    return out;
}

// The checks a child makes on the client it starts with, before any call of its own changes it.
std::string check_fresh_client() {
    CHILD_CHECK(kiv_is_connected() == 0);
    CHILD_CHECK(kiv_is_host_connected() == 0);
    CHILD_CHECK(strcmp(kiv_status_str(), "idle") == 0);
    char why[64];
    kiv_link_error(why, sizeof why);
    CHILD_CHECK(strcmp(why, "not connected") == 0);
    uint64_t held = 99, evicted = 99;
    CHILD_CHECK(kiv_ring_stats(kQueue, nullptr, &held, &evicted) == KIV_LIB_ERROR);
    kiv_stats_t s;
    memset(&s, 0xff, sizeof s);
    CHILD_CHECK(kiv_get_stats(&s, sizeof s) == KIV_OK);
    kiv_stats_t zero;
    memset(&zero, 0, sizeof zero);
    CHILD_CHECK(memcmp(&s, &zero, sizeof s) == 0);
    pthread_mutex_lock(&g_client.topics_lock);
    int topics = g_client.topic_count;
    pthread_mutex_unlock(&g_client.topics_lock);
    CHILD_CHECK(topics == 0);
    CHILD_CHECK(kivtest::registry_keys().empty());
    CHILD_CHECK(kivtest::marks().empty());
    return "";
}

// Defined first, so that it comes first also when the program runs whole: in a run of its own
// (as CTest runs it) the library has not been called at all before the fork.
TEST(ForkBeforeAnyCall, ChildConnectsOnItsOwn) {
    BrokerPeer peer;
    const std::string url = peer.url();
    Child child([&] {
        std::string fresh = check_fresh_client();
        if (!fresh.empty()) return fresh;
        CHILD_CHECK(kiv_connect_timeout(url.c_str(), kLinkMs) == KIV_OK);
        CHILD_CHECK(kiv_is_connected() == 1);
        CHILD_CHECK(strcmp(kiv_status_str(), "connected (host up)") == 0);
        kiv_disconnect();
        return std::string();
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), "");
    std::vector<kivtest::Frame> hellos = peer.frames_of(KIV_T_HELLO);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_NE(hellos[0].payload.find("-" + std::to_string(child.pid()) + "\""), std::string::npos)
        << hellos[0].payload;
}

// The parent: linked to a scripted peer, subscribed to kQueue, with its readiness descriptor.
class ForkedChild : public ::testing::Test {
protected:
    kivtest::StderrCapture err;
    BrokerPeer peer;
    int event_fd = -1;

    void SetUp() override {
        kivtest::reset_client();
        event_fd = kiv_event_fd(); // made before the link, so that the link's coming up shows
        ASSERT_GE(event_fd, 0);
        ASSERT_EQ(kiv_subscribe(kQueue), KIV_OK);
        ASSERT_EQ(kiv_connect_timeout(peer.url().c_str(), kLinkMs), KIV_OK);
        ASSERT_TRUE(peer.wait_until(
            [](const std::vector<kivtest::Frame> &f) { return has_frame(f, KIV_T_SUB, kQueue); }, 10s));
    }
    void TearDown() override { kiv_disconnect(); }

    // The parent's link is the one it had before the fork and still works both ways.
    void expect_parent_link_works(const std::string &tag) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(kiv_is_connected(), 1);
        const std::string req = "request after the child " + tag;
        ASSERT_EQ(kiv_send_message(kQueue, "", req.data(), req.size(), nullptr), KIV_OK);
        EXPECT_TRUE(peer.wait_until(
            [&](const std::vector<kivtest::Frame> &fs) {
                for (const kivtest::Frame &f : fs)
                    if (f.type == KIV_T_REQ && f.payload == req) return true;
                return false;
            },
            10s));
        const std::string pub = "publication after the child " + tag;
        ASSERT_TRUE(peer.send_frame(KIV_T_PUB, kQueue, pub));
        kiv_status_t st;
        EXPECT_EQ(fetch_text(kQueue, kWaitUs, &st), pub);
        EXPECT_EQ(st, KIV_OK);
        EXPECT_EQ(peer.connections(), 1);
        kiv_stats_t s;
        ASSERT_EQ(kiv_get_stats(&s, sizeof s), KIV_OK);
        EXPECT_EQ(s.links_established, 1u);
        EXPECT_EQ(s.links_lost, 0u);
        EXPECT_EQ(err.text().find("Link lost"), std::string::npos) << err.text();
    }
};

TEST_F(ForkedChild, ReadingItsDescriptorLeavesTheParentsWakeUpPending) {
    ASSERT_TRUE(wait_for([&] { return readable(event_fd); }, 10s)); // the link came up
    Child child([] {
        int fd = kiv_event_fd();
        CHILD_CHECK(fd >= 0);
        uint64_t v = 0;
        errno = 0;
        CHILD_CHECK(read(fd, &v, sizeof v) == -1 && errno == EAGAIN); // nothing happened here yet
        // The child's own descriptor works: a ring it removes makes it readable.
        CHILD_CHECK(kiv_subscribe(kChildQueue) == KIV_OK);
        CHILD_CHECK(kiv_unsubscribe(kChildQueue) == KIV_OK);
        CHILD_CHECK(readable(fd));
        return std::string();
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), "");
    EXPECT_TRUE(readable(event_fd));
    EXPECT_TRUE(clear(event_fd));
    expect_parent_link_works("read its descriptor");
}

TEST_F(ForkedChild, ItsWakeUpsNeverReachTheParentsDescriptor) {
    ASSERT_TRUE(wait_for([&] { return readable(event_fd); }, 10s));
    ASSERT_TRUE(clear(event_fd)); // the link is quiet now: nothing of the parent's signals it
    Child child([] {
        CHILD_CHECK(kiv_event_fd() >= 0);
        for (int i = 0; i < 3; i++) { // each removal of a ring signals at once
            CHILD_CHECK(kiv_subscribe(kChildQueue) == KIV_OK);
            CHILD_CHECK(kiv_unsubscribe(kChildQueue) == KIV_OK);
        }
        kiv_disconnect();
        return std::string();
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), "");
    EXPECT_FALSE(readable(event_fd));
    expect_parent_link_works("signalled its descriptor");
}

TEST_F(ForkedChild, StartsWithNoLinkNoRingsNoSubscriptionsAndZeroCounters) {
    ASSERT_TRUE(peer.send_frame(KIV_T_PUB, kQueue, "held by the parent"));
    ASSERT_TRUE(wait_for(
        [] {
            uint64_t held = 0;
            return kiv_ring_stats(kQueue, nullptr, &held, nullptr) == KIV_OK && held == 1;
        },
        10s));
    kivtest::store_mark("fork.marked");
    Child child(check_fresh_client);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), "");
    // What the parent held stays with it.
    kiv_status_t st;
    EXPECT_EQ(fetch_text(kQueue, 0, &st), "held by the parent");
    EXPECT_EQ(st, KIV_OK);
    EXPECT_TRUE(kivtest::has_mark("fork.marked"));
    expect_parent_link_works("looked at its client");
}

TEST_F(ForkedChild, NothingItDoesReachesTheParentsLink) {
    BrokerPeer dead;
    dead.stop_listening(); // refuses connects, and no other listener can take the port
    const std::string dead_url = dead.url();
    peer.clear();
    Child child([&] {
        std::string failure;
        const char req[] = "from the child";
        CHILD_EXPECT(failure, kiv_send_message(kQueue, "", req, sizeof req - 1, nullptr) == KIV_LIB_ERROR);
        CHILD_EXPECT(failure, kiv_subscribe(kChildQueue) == KIV_OK);
        CHILD_EXPECT(failure, kiv_unsubscribe(kChildQueue) == KIV_OK);
        // Long enough for the first attempt (1 s after the call) to be refused.
        CHILD_EXPECT(failure, kiv_connect_timeout(dead_url.c_str(), 1500) == KIV_LIB_ERROR);
        // A reset for the same target again, then the end of it all.
        CHILD_EXPECT(failure, kiv_connect_timeout(dead_url.c_str(), 0) == KIV_OK);
        kiv_disconnect();
        CHILD_EXPECT(failure, kiv_send_message(kQueue, "", req, sizeof req - 1, nullptr) == KIV_LIB_ERROR);
        return failure;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), "");
    for (const kivtest::Frame &f : peer.frames())
        EXPECT_TRUE(f.type == KIV_T_PING || f.type == KIV_T_PONG)
            << "frame of type " << int(f.type) << " on the parent's link, topic '" << f.topic << "'";
    expect_parent_link_works("connected elsewhere and disconnected");
}

TEST_F(ForkedChild, LinksToAPeerOfItsOwn) {
    BrokerPeer own;
    const std::string own_url = own.url();
    Child child([&] {
        CHILD_CHECK(kiv_connect_timeout(own_url.c_str(), kLinkMs) == KIV_OK);
        CHILD_CHECK(kiv_subscribe(kChildQueue) == KIV_OK);
        kiv_status_t st;
        CHILD_CHECK(fetch_text(kChildQueue, kWaitUs, &st) == "to the child" && st == KIV_OK);
        kiv_stats_t s;
        CHILD_CHECK(kiv_get_stats(&s, sizeof s) == KIV_OK);
        CHILD_CHECK(s.links_established == 1 && s.messages_fetched == 1 && s.links_lost == 0);
        kiv_disconnect();
        return std::string();
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(own.wait_until(
        [](const std::vector<kivtest::Frame> &f) { return has_frame(f, KIV_T_SUB, kChildQueue); },
        kChildDeadline));
    ASSERT_TRUE(own.send_frame(KIV_T_PUB, kChildQueue, "to the child"));
    EXPECT_EQ(child.finish(), "");
    std::vector<kivtest::Frame> hellos = own.frames_of(KIV_T_HELLO);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_NE(hellos[0].payload.find("-" + std::to_string(child.pid()) + "\""), std::string::npos)
        << hellos[0].payload;
    // The parent's subscription did not come along: the child's link carried its own alone.
    EXPECT_EQ(topics_of(own.frames(), KIV_T_SUB), std::vector<std::string>{kChildQueue});
    EXPECT_EQ(own.connections(), 1);
    expect_parent_link_works("linked elsewhere");
}

// The parent's threads keep taking every lock of the library while it forks, so that some fork
// lands while one is held; each child must still get through calls that take each lock.
TEST_F(ForkedChild, ChildOfABusyParentFindsNoLockHeld) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    busy.emplace_back([&] { // the link lock, across writes
        const char req[] = "busy";
        while (!stop) kiv_send_message(kQueue, "", req, sizeof req - 1, nullptr);
    });
    busy.emplace_back([&] { // the consumer files them: registry and ring locks, the hand-back list
        while (!stop) peer.send_frame(KIV_T_PUB, kQueue, "busy");
    });
    busy.emplace_back([&] { // fetches: registry and ring locks
        kiv_status_t st;
        while (!stop) fetch_text(kQueue, 1000, &st);
    });
    busy.emplace_back([&] { // subscriptions: their order lock, topics_lock, registry, link
        while (!stop) {
            kiv_subscribe("fork.busy");
            kiv_register_method_ring("fork.busy", "m");
            kiv_unregister_method_ring("fork.busy", "m");
            kiv_unsubscribe("fork.busy");
        }
    });
    busy.emplace_back([&] { // the link lock for reading, and marks under the registry lock
        char buf[64];
        while (!stop) {
            kiv_link_error(buf, sizeof buf);
            kivtest::store_mark("fork.busy");
            kiv_event_fd();
        }
    });
    std::string failure;
    for (int i = 0; i < 12 && failure.empty(); i++) {
        std::this_thread::yield();
        Child child([] {
            CHILD_CHECK(strcmp(kiv_status_str(), "idle") == 0);
            char buf[64];
            kiv_link_error(buf, sizeof buf);
            CHILD_CHECK(kiv_subscribe(kChildQueue) == KIV_OK);
            CHILD_CHECK(kiv_register_method_ring(kChildQueue, "m") == KIV_OK);
            uint64_t held = 1;
            CHILD_CHECK(kiv_ring_stats(kChildQueue, "m", &held, nullptr) == KIV_OK && held == 0);
            kiv_status_t st;
            fetch_text(kChildQueue, 0, &st);
            CHILD_CHECK(st == KIV_NO_DATA);
            CHILD_CHECK(kiv_event_fd() >= 0);
            CHILD_CHECK(kiv_stop_consumer() == KIV_OK);
            kiv_disconnect();
            CHILD_CHECK(kiv_unsubscribe(kChildQueue) == KIV_OK);
            return std::string();
        });
        if (!child.started()) failure = "fork failed";
        else failure = child.finish();
    }
    stop = true;
    for (std::thread &t : busy) t.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(kiv_is_connected(), 1);
    EXPECT_EQ(peer.connections(), 1);
}

} // namespace

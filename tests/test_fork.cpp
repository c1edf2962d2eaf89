// SPDX-License-Identifier: MIT
// A forked child of a process that uses the library: the child gets a fresh client (no link, no
// rings, no subscriptions, zero counters, a readiness descriptor of its own), can link to a
// broker of its own, and nothing it does reaches the parent's link or descriptor. Each child
// makes only library calls, reports the first check that failed through a pipe and leaves with
// _exit; the parent waits for it with a deadline and kills it past that.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "clients.h"
#include "sanitizers.h"
#include "test_util.h"

#ifdef KIVTEST_TSAN
// ThreadSanitizer kills a child of a process with threads once the child starts a thread of its
// own, unless told otherwise. Starting its own consumer thread is what a child that connects
// does. The sanitizer stops its threads and takes its internal locks around the fork, so the
// child's copy of its state is whole; the option only lifts the refusal. (TSAN_OPTIONS still
// applies on top.) One case stays unsupported: the sanitizer keeps the parent's threads
// registered in the child, and glibc gives the child's first thread of the consumer's stack size
// the stack, and so the thread id, of the parent's consumer thread, which the sanitizer refuses
// as a duplicate. A child that connects is therefore forked under it only from a parent whose
// link has no consumer thread (a socketpair stands in for it); the tests whose parent runs one
// are left to the other builds.
extern "C" const char *__tsan_default_options() { return "die_after_fork=0"; }
#endif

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
    // Whether the child has not ended yet; never blocks.
    bool running() {
        if (pid_ <= 0 || ended_) return false;
        ended_ = waitpid(pid_, &status_, WNOHANG) == pid_;
        return !ended_;
    }

    // Waits for the child to end (killing it past the deadline); "" when it exited 0, else why not.
    std::string finish() {
        if (pid_ <= 0 || collected_) return result_;
        collected_ = true;
        bool ended = wait_for([&] { return !running(); }, kChildDeadline);
        int status = status_;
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
    bool ended_ = false; // waitpid has collected it, its status in status_
    int status_ = 0;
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
    pthread_mutex_lock(&g_client.topics.lock);
    int topics = g_client.topics.count;
    pthread_mutex_unlock(&g_client.topics.lock);
    CHILD_CHECK(topics == 0);
    CHILD_CHECK(kivtest::registry_keys().empty());
    CHILD_CHECK(kivtest::marks().empty());
    return "";
}

// A child that does what could reach the parent's link: it publishes, subscribes and
// unsubscribes without a link, connects to a port that refuses (long enough for the first
// attempt, 1 s after the call, to be refused), resets for it once more and disconnects. Every
// action runs, so that the parent sees what each one did.
std::string child_connects_elsewhere(const std::string &dead_url) {
    std::string failure;
    const char req[] = "from the child";
    CHILD_EXPECT(failure, kiv_send_message(kQueue, "", req, sizeof req - 1, nullptr) == KIV_LIB_ERROR);
    CHILD_EXPECT(failure, kiv_subscribe(kChildQueue) == KIV_OK);
    CHILD_EXPECT(failure, kiv_unsubscribe(kChildQueue) == KIV_OK);
    CHILD_EXPECT(failure, kiv_connect_timeout(dead_url.c_str(), 1500) == KIV_LIB_ERROR);
    CHILD_EXPECT(failure, kiv_connect_timeout(dead_url.c_str(), 0) == KIV_OK);
    kiv_disconnect();
    CHILD_EXPECT(failure, kiv_send_message(kQueue, "", req, sizeof req - 1, nullptr) == KIV_LIB_ERROR);
    return failure;
}

// A child that links to the peer at url, subscribes to kChildQueue and fetches the publication
// the parent has that peer send once the SUB arrives (see serve_child).
std::string child_links_to(const std::string &url) {
    CHILD_CHECK(kiv_connect_timeout(url.c_str(), kLinkMs) == KIV_OK);
    CHILD_CHECK(kiv_subscribe(kChildQueue) == KIV_OK);
    kiv_status_t st;
    CHILD_CHECK(fetch_text(kChildQueue, kWaitUs, &st) == "to the child" && st == KIV_OK);
    kiv_stats_t s;
    CHILD_CHECK(kiv_get_stats(&s, sizeof s) == KIV_OK);
    CHILD_CHECK(s.links_established == 1 && s.messages_fetched == 1 && s.links_lost == 0);
    kiv_disconnect();
    return "";
}

// The parent's side of child_links_to: the peer answers the child's SUB with the publication,
// and afterwards shows that the child introduced itself with its own pid and that the parent's
// subscriptions did not come along.
void serve_child(BrokerPeer &own, Child &child) {
    // A child that fails before it subscribes ends the wait at once; finish() then says why.
    wait_for([&] { return has_frame(own.frames(), KIV_T_SUB, kChildQueue) || !child.running(); },
             kChildDeadline);
    if (has_frame(own.frames(), KIV_T_SUB, kChildQueue)) {
        EXPECT_TRUE(own.send_frame(KIV_T_PUB, kChildQueue, "to the child"));
    }
    EXPECT_EQ(child.finish(), "");
    std::vector<kivtest::Frame> hellos = own.frames_of(KIV_T_HELLO);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_NE(hellos[0].payload.find("-" + std::to_string(child.pid()) + "\""), std::string::npos)
        << hellos[0].payload;
    EXPECT_EQ(topics_of(own.frames(), KIV_T_SUB), std::vector<std::string>{kChildQueue});
    EXPECT_EQ(own.connections(), 1);
}

// A round trip through the peer's thread (closing a connection it does not have), so that the
// thread's start is over before the test forks. Under AddressSanitizer a thread that is starting
// allocates, and a child forked meanwhile inherits the sanitizer's allocator locked: its own
// first thread would then wait on that lock for good.
void settle(BrokerPeer &peer) { peer.close_client(); }

// Forks a child that links to a peer of its own (child_links_to) and serves it to its end.
void fork_child_linking_to_a_peer_of_its_own() {
    BrokerPeer own;
    settle(own);
    const std::string own_url = own.url();
    Child child([&] { return child_links_to(own_url); });
    ASSERT_TRUE(child.started());
    serve_child(own, child);
}

// A loopback port that refuses connects: bound, never listening.
struct RefusingPort {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string url;
    RefusingPort() {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            url = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~RefusingPort() {
        if (fd >= 0) close(fd);
    }
};

// Defined first, so that it comes first also when the program runs whole: in a run of its own
// (as CTest runs it) the library has not been called at all before the fork.
TEST(ForkBeforeAnyCall, ChildConnectsOnItsOwn) {
    BrokerPeer peer;
    settle(peer);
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
#ifdef KIVTEST_TSAN
    GTEST_SKIP() << "the child's thread would reuse the id of the parent's consumer thread";
#endif
    RefusingPort dead;
    ASSERT_FALSE(dead.url.empty());
    peer.clear();
    Child child([&] { return child_connects_elsewhere(dead.url); });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), "");
    for (const kivtest::Frame &f : peer.frames())
        EXPECT_TRUE(f.type == KIV_T_PING || f.type == KIV_T_PONG)
            << "frame of type " << int(f.type) << " on the parent's link, topic '" << f.topic << "'";
    expect_parent_link_works("connected elsewhere and disconnected");
}

TEST_F(ForkedChild, LinksToAPeerOfItsOwn) {
#ifdef KIVTEST_TSAN
    GTEST_SKIP() << "the child's thread would reuse the id of the parent's consumer thread";
#endif
    ASSERT_NO_FATAL_FAILURE(fork_child_linking_to_a_peer_of_its_own());
    expect_parent_link_works("linked elsewhere");
}

// The parent's threads keep taking every lock of the library while it forks, so that some fork
// lands while one is held; each child must still get through calls that take each lock.
TEST_F(ForkedChild, ChildOfABusyParentFindsNoLockHeld) {
    std::atomic<bool> stop{false};
    std::atomic<int> running{0}; // threads past their start (see settle)
    std::vector<std::thread> busy;
    busy.emplace_back([&] { // the link lock, across writes
        const char req[] = "busy";
        for (running++; !stop;) kiv_send_message(kQueue, "", req, sizeof req - 1, nullptr);
    });
    busy.emplace_back([&] { // the consumer files them: registry and ring locks, the hand-back list
        for (running++; !stop;) peer.send_frame(KIV_T_PUB, kQueue, "busy");
    });
    busy.emplace_back([&] { // fetches: registry and ring locks
        kiv_status_t st;
        for (running++; !stop;) fetch_text(kQueue, 1000, &st);
    });
    busy.emplace_back([&] { // subscriptions: their order lock, topics_lock, registry, link
        for (running++; !stop;) {
            kiv_subscribe("fork.busy");
            kiv_register_method_ring("fork.busy", "m");
            kiv_unregister_method_ring("fork.busy", "m");
            kiv_unsubscribe("fork.busy");
        }
    });
    busy.emplace_back([&] { // the link lock for reading, and marks under the registry lock
        char buf[64];
        for (running++; !stop;) {
            kiv_link_error(buf, sizeof buf);
            kivtest::store_mark("fork.busy");
            kiv_event_fd();
        }
    });
    EXPECT_TRUE(wait_for([&] { return running == static_cast<int>(busy.size()); }, 10s));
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

// The parent's link is a socketpair with no consumer thread behind it, so the far end shows
// byte for byte what reached the parent's connection, and the parent has no thread of the
// library at the fork (a child that connects may then be forked under every sanitizer).
class ForkedChildOfAPairLinkedParent : public ::testing::Test {
protected:
    kivtest::StderrCapture err; // the child's lines go here too: it shares the descriptor
    std::optional<kivtest::PairLink> link;

    void SetUp() override {
        kivtest::reset_client();
        link.emplace();
        fcntl(link->far, F_SETFL, O_NONBLOCK);
        ASSERT_EQ(kiv_subscribe(kQueue), KIV_OK); // its SUB goes out on the pair
        ASSERT_TRUE(wait_for([&] { return readable(link->far); }, 10s));
        char buf[4096];
        while (read(link->far, buf, sizeof buf) > 0) {
        }
    }
    void TearDown() override { link.reset(); }

    // Neither a byte nor an end of stream arrived at the far end, and the parent still writes on
    // its own end.
    void expect_parent_socket_untouched() {
        struct pollfd p = {link->far, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "the child wrote to, or shut down, the parent's connection";
        EXPECT_EQ(kivtest::link_fd(), link->near);
        EXPECT_EQ(kiv_is_connected(), 1);
        const char req[] = "from the parent";
        EXPECT_EQ(kiv_send_message(kQueue, "", req, sizeof req - 1, nullptr), KIV_OK);
        EXPECT_TRUE(wait_for([&] { return readable(link->far); }, 10s));
    }
};

TEST_F(ForkedChildOfAPairLinkedParent, ConnectingElsewhereLeavesTheParentsSocketAlone) {
    RefusingPort dead;
    ASSERT_FALSE(dead.url.empty());
    Child child([&] { return child_connects_elsewhere(dead.url); });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), "");
    expect_parent_socket_untouched();
}

TEST_F(ForkedChildOfAPairLinkedParent, LinksToAPeerOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(fork_child_linking_to_a_peer_of_its_own());
    expect_parent_socket_untouched();
}

// A client of the test's own linked through a socketpair, with no consumer thread: the far end
// shows byte for byte what reached its connection.
struct PairLinkedClient {
    kivtest::ClientPtr c = kivtest::new_client();
    int near = -1, far = -1;
    PairLinkedClient() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
        near = sv[0];
        far = sv[1];
        fcntl(near, F_SETFL, O_NONBLOCK);
        fcntl(far, F_SETFL, O_NONBLOCK);
        pthread_mutex_lock(&c->link.lock);
        c->link.fd = near;
        c->link.connected = 1;
        c->link.ready = 1;
        c->link.state = KIV_CL_CONNECTED;
        pthread_mutex_unlock(&c->link.lock);
    }
    ~PairLinkedClient() {
        pthread_mutex_lock(&c->link.lock);
        if (c->link.fd == near) {
            c->link.fd = -1;
            c->link.connected = 0;
            close(near);
        } else if (c->link.retired_fd == near) {
            close_retired_fd_locked(c.get());
        }
        pthread_mutex_unlock(&c->link.lock);
        close(far);
    }
};

// A parent with two clients of its own linked, and a freed one whose counts are in the process's
// sum, forks. Whatever the child does with the handles it inherited (subscribe, publish,
// disconnect, free), nothing reaches the parent's connections and both stay up; the child's
// clients start as kiv_client_new leaves them, and its process counters at zero, the freed
// clients' sum included.
TEST(ForkedChildOfClients, EveryClientStartsAfreshAndTheParentsLinksStayUp) {
    kiv_default_client();
    {
        kivtest::ClientPtr gone = kivtest::new_client();
        ASSERT_EQ(kiv_client_subscribe(gone.get(), "q"), KIV_OK); // counts nothing yet
        kiv_frame_t f = {};
        f.type = KIV_T_PUB;
        f.topic = "q";
        f.topic_len = 1;
        dispatch_frame(gone.get(), &f); // one message filed: a count in the freed sum
    }
    ASSERT_GE(kivtest::process_stats().messages_filed, 1u);
    PairLinkedClient a, b;
    ASSERT_EQ(kiv_client_subscribe(a.c.get(), "qa"), KIV_OK);
    ASSERT_EQ(kiv_client_subscribe(b.c.get(), "qb"), KIV_OK);
    // A's ring is watched and its token listed: the child starts with neither.
    ASSERT_EQ(kiv_client_watch_ring(a.c.get(), "qa", nullptr, 42), KIV_OK);
    kivtest::file_messages(a.c.get(), "qa", 1);
    char buf[4096];
    for (const PairLinkedClient *p : {&a, &b})
        while (read(p->far, buf, sizeof buf) > 0) {
        }
    kiv_client_t *ca = a.c.get(), *cb = b.c.get();
    Child child([ca, cb] {
        kiv_stats_t zero = {}, s = {};
        CHILD_CHECK(kiv_get_stats(&s, sizeof s) == KIV_OK);
        CHILD_CHECK(memcmp(&s, &zero, sizeof s) == 0);
        for (kiv_client_t *c : {ca, cb}) {
            uint64_t token = 0;
            CHILD_CHECK(kiv_client_take_ready(c, &token, 1) == 0);
            CHILD_CHECK(kiv_client_is_connected(c) == 0);
            CHILD_CHECK(strcmp(kiv_client_status_str(c), "idle") == 0);
            CHILD_CHECK(kiv_client_get_stats(c, &s, sizeof s) == KIV_OK);
            CHILD_CHECK(memcmp(&s, &zero, sizeof s) == 0);
            CHILD_CHECK(kiv_client_ring_stats(c, c == ca ? "qa" : "qb", nullptr, nullptr,
                                              nullptr) == KIV_LIB_ERROR);
            CHILD_CHECK(kiv_client_subscribe(c, "child") == KIV_OK);
            CHILD_CHECK(kiv_client_send_message(c, "child", nullptr, "x", 1, nullptr) ==
                        KIV_LIB_ERROR);
            CHILD_CHECK(kiv_client_unsubscribe(c, "child") == KIV_OK);
        }
        kiv_client_disconnect(ca);
        kiv_client_free(cb);
        return std::string();
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), "");
    uint64_t token = 0;
    EXPECT_EQ(kiv_client_take_ready(a.c.get(), &token, 1), 1u) << "the parent's list is its own";
    EXPECT_EQ(token, 42u);
    for (const PairLinkedClient *p : {&a, &b}) {
        struct pollfd pfd = {p->far, POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the child wrote to, or shut down, a parent's connection";
        EXPECT_EQ(kiv_client_is_connected(p->c.get()), 1);
        const char req[] = "from the parent";
        EXPECT_EQ(kiv_client_send_message(p->c.get(), "t", nullptr, req, sizeof req - 1, nullptr),
                  KIV_OK);
        EXPECT_TRUE(wait_for([&] { return readable(p->far); }, 10s));
    }
}

} // namespace

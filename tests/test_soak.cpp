// SPDX-License-Identifier: MIT
// Stress and soak, against the built kivbroker behind a proxy that drops the link:
// - eight caller threads publish, subscribe, unsubscribe, register, fetch and disconnect for a
//   bounded time while the link is dropped every few hundred milliseconds. The proxy checks every
//   frame in both directions (no interleaved or corrupted frame ever crosses), and every queue's
//   messages carry a sequence number and a checksum: none may arrive corrupted, twice or out of
//   order, and a gap is allowed only across a lost link (or a not-routable report from the
//   broker, which a publish that overtook the re-subscription on a new link earns);
// - many reconnects, alternately by disconnect and connect and by a dropped link, with messages
//   exchanged on each link: the open descriptors, the threads and the heap are the same after as
//   before.
//
// Short by default, for CI. The long versions: KIV_SOAK_SECONDS (the stress run, default 15),
// KIV_RECONNECTS (default 200) and KIV_SOAK_MESSAGES (messages over all reconnects, default 10
// per reconnect). scripts/valgrind_soak.sh runs the reconnects under valgrind's leak check. The
// figures reached are recorded as test properties (--gtest_output=xml).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "julia_standin.h"
#include "sanitizers.h"
#include "test_util.h"

#ifndef KIVBROKER_PATH
#define KIVBROKER_PATH "" // no kivbroker target: the cases are skipped
#endif
#include "reliability_support.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

#ifdef KIVTEST_SANITIZED
// From the sanitizer runtime (gcc installs no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

using namespace std::chrono_literals;
using kivtest::KivbrokerChild;
using kivtest::wait_for;
using Clock = std::chrono::steady_clock;

namespace {
using kivtest::open_fds;
using kivtest::threads;

long env_number(const char *name, long fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? strtol(v, nullptr, 10) : fallback;
}

// Bytes of heap in use by the whole process.
size_t heap_in_use() {
#ifdef KIVTEST_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

// A TCP proxy between the client and the broker, one client at a time. It drops both sides of
// the link after a random time in [min_ms, max_ms] (never with 0) or when told, and checks every
// frame that crosses it: the frame judge must accept it, its type must be one its sender sends,
// and the payload of every REQ, RES and PUB must be a whole make_payload text. `epoch` moves on at
// every drop and at every new link, so two messages published under the same epoch travelled
// on one link.
class DroppingProxy {
public:
    DroppingProxy(int upstream_port, int min_ms, int max_ms)
        : upstream_port_(upstream_port), min_ms_(min_ms), max_ms_(max_ms) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listen_fd_, 16) != 0)
            abort();
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~DroppingProxy() {
        stop_ = true;
        poke();
        thread_.join();
        end_link();
        close(listen_fd_);
        close(wake_);
    }
    DroppingProxy(const DroppingProxy &) = delete;
    DroppingProxy &operator=(const DroppingProxy &) = delete;

    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    uint64_t epoch() const { return epoch_; }
    void drop() {
        drop_asked_ = true;
        poke();
    }
    // No more timed drops; the current link stays.
    void stop_dropping() {
        min_ms_ = 0;
        poke();
    }
    uint64_t links() const { return links_; }
    uint64_t frames() const { return frames_; }
    uint64_t bad_frames() const { return bad_; }
    std::string first_bad() {
        std::lock_guard<std::mutex> g(m_);
        return first_bad_;
    }

private:
    int upstream_port_;
    std::atomic<int> min_ms_;
    int max_ms_;
    int listen_fd_ = -1, wake_ = -1, port_ = 0;
    int client_ = -1, upstream_ = -1;
    std::vector<uint8_t> to_broker_, to_client_; // bytes of frames not yet whole
    Clock::time_point drop_at_;
    std::mt19937 rng_{12345};
    std::thread thread_;
    std::atomic<bool> stop_{false}, drop_asked_{false};
    std::atomic<uint64_t> epoch_{0}, links_{0}, frames_{0}, bad_{0};
    std::mutex m_;
    std::string first_bad_;

    static sockaddr_in loopback(int port) {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }
    void poke() {
        uint64_t one = 1;
        ssize_t r = write(wake_, &one, sizeof one);
        (void)r;
    }
    void bad(const std::string &what) {
        bad_++;
        std::lock_guard<std::mutex> g(m_);
        if (first_bad_.empty()) first_bad_ = what;
    }
    void end_link() {
        if (client_ < 0) return;
        epoch_++;
        close(client_);
        close(upstream_);
        client_ = upstream_ = -1;
        to_broker_.clear();
        to_client_.clear();
    }
    void new_link(int fd) {
        end_link();
        int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(upstream_port_);
        if (connect(up, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(up);
            close(fd);
            return;
        }
        int one = 1;
        setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        client_ = fd;
        upstream_ = up;
        epoch_++;
        links_++;
        if (min_ms_ > 0)
            drop_at_ = Clock::now() +
                       std::chrono::milliseconds(std::uniform_int_distribution<int>(min_ms_, max_ms_)(rng_));
    }
    // Cuts whole frames off buf and checks each.
    void inspect(std::vector<uint8_t> &buf, bool to_broker) {
        size_t off = 0;
        while (off < buf.size()) {
            ssize_t st = kiv_frame_state(buf.data() + off, buf.size() - off);
            if (st < 0) break;
            if (st == 0) {
                bad(std::string(to_broker ? "client" : "broker") + " sent bytes that are no frame");
                buf.clear();
                return;
            }
            kiv_frame_t f = {};
            if (kiv_frame_parse(buf.data() + off, static_cast<size_t>(st), &f) != static_cast<size_t>(st))
                bad("the parse disagrees with the judge");
            frames_++;
            static const std::set<uint8_t> from_client = {KIV_T_REQ,  KIV_T_SUB,  KIV_T_UNSUB,
                                                          KIV_T_PING, KIV_T_PONG, KIV_T_HELLO};
            static const std::set<uint8_t> from_broker = {KIV_T_RES,  KIV_T_PUB,  KIV_T_SUBACK, KIV_T_ERR,
                                                          KIV_T_PING, KIV_T_PONG, KIV_T_EVT};
            if (!(to_broker ? from_client : from_broker).count(f.type))
                bad("unexpected frame type " + std::to_string(f.type));
            if (f.type == KIV_T_REQ || f.type == KIV_T_RES || f.type == KIV_T_PUB) {
                std::string p(reinterpret_cast<const char *>(f.payload), f.payload_len);
                uint64_t seq;
                if (!kivtest::check_payload(p, &seq)) bad("corrupted payload: " + p.substr(0, 200));
            }
            off += static_cast<size_t>(st);
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(off));
    }
    // Moves what from holds to to; false when either side is gone.
    bool relay(int from, int to, std::vector<uint8_t> &held, bool to_broker) {
        uint8_t buf[65536];
        ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0) return false;
        held.insert(held.end(), buf, buf + n);
        inspect(held, to_broker);
        for (ssize_t off = 0; off < n;) {
            ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return false;
            off += w;
        }
        return true;
    }
    void run() {
        while (!stop_) {
            int timeout = 100;
            if (client_ >= 0 && min_ms_ > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drop_at_ - Clock::now());
                timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 100)));
            }
            pollfd p[4] = {{listen_fd_, POLLIN, 0}, {wake_, POLLIN, 0}, {client_, POLLIN, 0},
                           {upstream_, POLLIN, 0}};
            if (poll(p, client_ >= 0 ? 4 : 2, timeout) < 0) continue;
            if (p[1].revents) {
                uint64_t v;
                ssize_t r = read(wake_, &v, sizeof v);
                (void)r;
            }
            if (drop_asked_.exchange(false) ||
                (client_ >= 0 && min_ms_ > 0 && Clock::now() >= drop_at_)) {
                end_link();
                continue;
            }
            if (client_ >= 0 && p[2].revents && !relay(client_, upstream_, to_broker_, true)) {
                end_link();
                continue;
            }
            if (client_ >= 0 && p[3].revents && !relay(upstream_, client_, to_client_, false)) {
                end_link();
                continue;
            }
            if (p[0].revents) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) new_link(fd);
            }
        }
    }
};

// Collects what the caller threads found wrong, for the main thread to report.
struct Faults {
    std::mutex m;
    std::vector<std::string> list;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> g(m);
        if (list.size() < 20) list.push_back(s);
    }
};

// One queue's sequence as one thread publishes and fetches it.
struct Sequence {
    std::string queue, corr;
    uint64_t next = 0;                // number of the next publish
    std::vector<uint64_t> epoch_of;   // proxy epoch at each number's publish
    int64_t last = -1;                // last number fetched
    bool not_routable_seen = false;   // a not-routable report since the last message
    uint64_t delivered = 0, gaps = 0;

    // Checks a fetched payload against the sequence.
    void check(const std::string &p, Faults &faults) {
        uint64_t seq = 0;
        if (!kivtest::check_payload(p, &seq) || seq >= next) {
            faults.add(queue + ": corrupted message " + p.substr(0, 100));
            return;
        }
        if (static_cast<int64_t>(seq) <= last) {
            faults.add(queue + ": " + std::to_string(seq) + " after " + std::to_string(last) +
                       " (duplicated or reordered)");
            return;
        }
        if (static_cast<int64_t>(seq) != last + 1) {
            gaps++;
            // Messages lost without a lost link in between: only a not-routable report explains it.
            uint64_t first_missing = static_cast<uint64_t>(last + 1);
            if (epoch_of[first_missing] == epoch_of[seq] && !not_routable_seen)
                faults.add(queue + ": gap " + std::to_string(first_missing) + ".." +
                           std::to_string(seq - 1) + " on one link");
        }
        last = static_cast<int64_t>(seq);
        not_routable_seen = false;
        delivered++;
    }
};

bool allowed_line(const std::string &l) {
    static const char *const exact[] = {
        "ERROR: Link lost: read error", "ERROR: Link lost: peer closed",
        "ERROR: Link lost: send failed", "ERROR: Not connected to broker; cannot send.",
    };
    for (const char *s : exact)
        if (l == s) return true;
    return l.rfind("ERROR: No ring registered for ", 0) == 0;
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(KIVBROKER_PATH).empty()) GTEST_SKIP() << "kivbroker is not built";
    }
    void TearDown() override { kiv_disconnect(); }
};

TEST_F(Soak, EightThreadsUnderLinkDropsKeepEveryQueueWholeAndInOrder) {
    const long seconds = env_number("KIV_SOAK_SECONDS", 15);
    const int workers = 6; // own queues; thread 6 churns subscriptions, thread 7 disconnects
    std::vector<std::string> opts;
    for (int t = 0; t < workers; t++) {
        opts.push_back("--echo");
        opts.push_back("e" + std::to_string(t));
    }
    KivbrokerChild broker(opts);
    ASSERT_NE(broker.port(), 0);
    kivtest::StderrCapture err;
    DroppingProxy proxy(broker.port(), 200, 600);
    ASSERT_EQ(kiv_connect(proxy.url().c_str()), KIV_OK);
    const int fds_before = open_fds();
    const int threads_before = threads();

    Faults faults;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> published{0}, churn_ops{0}, disconnects{0};
    std::vector<Sequence> seqs(2 * workers);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);

    auto worker = [&](int t) {
        // A subscribed queue (the broker delivers the thread's own requests back to it) and an
        // echo queue's method ring.
        Sequence &q = seqs[2 * t];
        Sequence &e = seqs[2 * t + 1];
        q.queue = "q" + std::to_string(t);
        e.queue = "e" + std::to_string(t);
        e.corr = "m";
        bool setup = true;
        while (!stop) {
            if (setup) {
                kiv_subscribe(q.queue.c_str()); // KIV_LIB_ERROR when the SUB was not written
                if (kiv_register_method_ring(e.queue.c_str(), "m") != KIV_OK)
                    faults.add("register " + e.queue + " failed");
                setup = false;
            }
            for (Sequence *s : {&q, &e}) {
                std::string p = kivtest::make_payload(s->next, "m");
                uint64_t epoch = proxy.epoch();
                int rc = kiv_send_message(s->queue.c_str(), "r", p.data(), p.size(), nullptr);
                if (rc == KIV_OK) {
                    s->epoch_of.push_back(epoch);
                    s->next++;
                    published++;
                } else if (rc != KIV_LIB_ERROR) {
                    faults.add("publish returned " + std::to_string(rc));
                }
            }
            for (Sequence *s : {&q, &e}) {
                for (;;) {
                    int st = -1;
                    kiv_jl_value_t *v = kiv_fetch_string(s->queue.c_str(),
                                                     s->corr.empty() ? nullptr : s->corr.c_str(), 0, &st);
                    if (st == KIV_OK) {
                        s->check(standin::bytes_of(v), faults);
                        continue;
                    }
                    if (st == KIV_NOT_ROUTABLE) {
                        s->not_routable_seen = true;
                        if (!s->corr.empty()) faults.add(s->queue + ": echo queue not routable");
                        continue;
                    }
                    if (st == KIV_LIB_ERROR) setup = true; // the rings went with a disconnect
                    else if (st != KIV_NO_DATA) faults.add("fetch returned " + std::to_string(st));
                    break;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    };

    auto churn = [&] {
        std::mt19937 rng(6);
        uint64_t n = 0;
        while (!stop) {
            std::string c = "c" + std::to_string(rng() % 8);
            kiv_subscribe(c.c_str());
            std::string p = kivtest::make_payload(n++, "m");
            kiv_send_message(c.c_str(), nullptr, p.data(), p.size(), "text/plain");
            int st = -1;
            kiv_jl_value_t *v = kiv_fetch_string(c.c_str(), nullptr, 2000, &st);
            uint64_t seq;
            if (st == KIV_OK && !kivtest::check_payload(standin::bytes_of(v), &seq))
                faults.add(c + ": corrupted message");
            if (rng() % 2) kiv_unsubscribe(c.c_str());
            churn_ops++;
            std::this_thread::sleep_for(1ms);
        }
    };

    auto control = [&] {
        std::mt19937 rng(7);
        auto next_disconnect = Clock::now() + 2s;
        while (!stop) {
            std::string m = "x" + std::to_string(rng() % 4);
            if (rng() % 2)
                kiv_register_method_ring("r", m.c_str());
            else
                kiv_unregister_method_ring("r", m.c_str());
            int st = -1;
            kiv_fetch_string("r", m.c_str(), 0, &st);
            if (st != KIV_OK && st != KIV_NO_DATA && st != KIV_LIB_ERROR && st != KIV_NOT_ROUTABLE)
                faults.add("fetch on r returned " + std::to_string(st));
            kiv_status_str();
            kiv_is_connected();
            kiv_is_host_connected();
            if (Clock::now() >= next_disconnect) {
                kiv_disconnect();
                disconnects++;
                // Other threads find no link, then no ring, until they subscribe again.
                int rc = kiv_connect(proxy.url().c_str());
                if (rc != KIV_OK) faults.add("reconnect after disconnect: " + std::to_string(rc));
                next_disconnect = Clock::now() + 2s;
            }
            std::this_thread::sleep_for(2ms);
        }
    };

    std::vector<std::thread> pool;
    for (int t = 0; t < workers; t++) pool.emplace_back(worker, t);
    pool.emplace_back(churn);
    pool.emplace_back(control);
    while (Clock::now() < deadline && faults.list.empty()) std::this_thread::sleep_for(50ms);
    stop = true;
    for (std::thread &t : pool) t.join();

    for (const std::string &f : faults.list) ADD_FAILURE() << f;
    EXPECT_EQ(proxy.bad_frames(), 0u) << proxy.first_bad();
    uint64_t delivered = 0, gaps = 0;
    for (const Sequence &s : seqs) {
        EXPECT_GT(s.delivered, 0u) << s.queue << " received nothing";
        delivered += s.delivered;
        gaps += s.gaps;
    }
    EXPECT_GT(proxy.links(), 3u);

    // The library ends with nothing left open besides the link it still holds.
    proxy.stop_dropping();
    ASSERT_TRUE(wait_for([] { return kiv_is_connected() == 1; }, 10s));
    // A socket retired by a failed send is closed by the consumer's next pass.
    EXPECT_TRUE(wait_for([&] { return open_fds() == fds_before; }, 5s))
        << open_fds() << " descriptors open, " << fds_before << " before";
    EXPECT_TRUE(wait_for([&] { return threads() == threads_before; }, 5s))
        << threads() << " threads, " << threads_before << " before";
    for (const std::string &l : err.lines()) {
        if (!allowed_line(l)) {
            ADD_FAILURE() << "unexpected line: " << l;
            break;
        }
    }

    RecordProperty("seconds", static_cast<int>(seconds));
    RecordProperty("links", static_cast<int>(proxy.links()));
    RecordProperty("frames_checked", std::to_string(proxy.frames()));
    RecordProperty("published", std::to_string(published.load()));
    RecordProperty("delivered", std::to_string(delivered));
    RecordProperty("gaps_across_lost_links", std::to_string(gaps));
    RecordProperty("disconnects", static_cast<int>(disconnects.load()));
    RecordProperty("churn_ops", std::to_string(churn_ops.load()));
}

TEST_F(Soak, ReconnectsLeaveNoDescriptorThreadOrHeapBehind) {
    const long reconnects = env_number("KIV_RECONNECTS", 200);
    const long messages = env_number("KIV_SOAK_MESSAGES", 10 * reconnects);
    const long per_link = std::max(1L, messages / std::max(1L, reconnects));
    KivbrokerChild broker({"--echo", "E"});
    ASSERT_NE(broker.port(), 0);
    kivtest::StderrCapture err; // read only at the end: its buffer would count as heap
    DroppingProxy proxy(broker.port(), 0, 0);

    // The backoff would make every reconnect take a second: while there is no link, the next
    // attempt is made due at once.
    std::atomic<bool> stop{false};
    std::thread hurry([&] {
        while (!stop) {
            if (!g_client.link.connected) g_client.link.last_attempt_ms = 0;
            std::this_thread::sleep_for(2ms);
        }
    });
    struct Stopper {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Stopper() {
            stop = true;
            t.join();
        }
    } stopper{stop, hurry};

    uint64_t seq = 0, exchanged = 0;
    auto exchange = [&](long count) {
        for (long i = 0; i < count; i++) {
            std::string p = kivtest::make_payload(seq++);
            ASSERT_EQ(kiv_send_message("E", nullptr, p.data(), p.size(), nullptr), KIV_OK);
            int st = -1;
            kiv_msg_t *m = fetch_from_ring("E", "m", 10000000, &st); // no host value to keep
            ASSERT_EQ(st, KIV_OK);
            ASSERT_EQ(std::string(reinterpret_cast<char *>(m->data), m->len), p);
            free_msg(m);
            exchanged++;
        }
    };
    auto reconnect = [&](long i) {
        if (i % 2 == 0) {
            kiv_disconnect();
            ASSERT_EQ(kiv_connect(proxy.url().c_str()), KIV_OK);
            ASSERT_EQ(kiv_register_method_ring("E", "m"), KIV_OK); // the rings went
        } else {
            uint64_t links = proxy.links();
            proxy.drop();
            ASSERT_TRUE(wait_for([&] { return proxy.links() > links && kiv_is_connected() == 1; }, 10s));
        }
    };

    ASSERT_EQ(kiv_connect(proxy.url().c_str()), KIV_OK);
    ASSERT_EQ(kiv_register_method_ring("E", "m"), KIV_OK);
    // A few rounds first, so that every cache and table has its working size.
    const long warm = 10;
    for (long i = 0; i < warm; i++) {
        reconnect(i);
        ASSERT_FALSE(HasFatalFailure());
        exchange(per_link);
        ASSERT_FALSE(HasFatalFailure());
    }
    const int fds_before = open_fds();
    const int threads_before = threads();
    const size_t heap_before = heap_in_use();

    for (long i = 0; i < reconnects; i++) {
        SCOPED_TRACE("reconnect " + std::to_string(i));
        reconnect(warm + i);
        ASSERT_FALSE(HasFatalFailure());
        exchange(per_link);
        ASSERT_FALSE(HasFatalFailure());
    }

    const size_t heap_after = heap_in_use();
    EXPECT_EQ(open_fds(), fds_before);
    EXPECT_EQ(threads(), threads_before);
    // Nothing of the library is left behind per link; the slack is the allocator's own.
    const long long grown = static_cast<long long>(heap_after) - static_cast<long long>(heap_before);
    EXPECT_LT(grown, 64 * 1024) << heap_before << " bytes before, " << heap_after << " after";
    for (const std::string &l : err.lines())
        EXPECT_TRUE(l == "ERROR: Link lost: read error" || l == "ERROR: Link lost: peer closed") << l;

    RecordProperty("reconnects", static_cast<int>(reconnects));
    RecordProperty("messages", std::to_string(exchanged));
    RecordProperty("heap_growth_bytes", std::to_string(grown));
}

} // namespace

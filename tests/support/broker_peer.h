// SPDX-License-Identifier: MIT
// A scripted broker peer for tests: a loopback TCP server on 127.0.0.1, port 0, with its own
// thread. It decodes what the client sends with the frame codec, records every frame with the
// time it arrived, and does per test what it is told. Every wait has a deadline.
//
// Connections are served one after another: a newly accepted connection becomes the current one
// and an older one still open is closed. Every HELLO is answered as configured; the bytes set
// with send_before_hello_answer / send_after_hello_answer go out with the answer in one write,
// and are sent on their own when HELLO is answered silently (so a test can answer HELLO with
// bytes that are no frame at all).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivwire/protocol.h"

namespace kivtest {

// A frame as the peer received it (texts and payload copied out of the stream).
struct Frame {
    uint8_t type = 0;
    std::string topic, reply_to, content_type, correlation_id, payload;
    std::vector<uint8_t> wire; // the frame's exact bytes
    int conn = 0;              // which accepted connection it came on, counting from 1
    std::chrono::steady_clock::time_point at;
};

// The texts and payload of a parsed frame, copied out; wire, conn and at are left for the caller.
Frame frame_of(const kiv_frame_t &f);

// Encodes one frame byte by byte, apart from the codec, so that a test may send texts longer than
// the client's encoder writes: they are written with 16-bit lengths as the format says.
std::vector<uint8_t> encode(uint8_t type, const std::string &topic = "",
                            const std::string &payload = "", const std::string &correlation_id = "",
                            const std::string &reply_to = "", const std::string &content_type = "");

class BrokerPeer {
public:
    enum class Hello { Suback, Err, Silent };

    BrokerPeer();  // listens at once on 127.0.0.1, a free port
    ~BrokerPeer(); // stops the thread and closes every socket

    int port() const { return port_; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    // --- Behaviour, settable at any time -------------------------------------------------------
    // How HELLO is answered: SUBACK with this payload (default {"host_connected":true}), ERR with
    // a code byte (or with an empty payload when code < 0), or not at all.
    void answer_hello_with_suback(const std::string &payload = "{\"host_connected\":true}");
    void answer_hello_with_err(int code);
    void answer_hello_silently();
    // Frames to send right before the HELLO answer, in the same write (e.g. a PING to skip).
    void send_before_hello_answer(std::vector<uint8_t> bytes);
    // Raw bytes to append behind the HELLO answer, in the same write.
    void send_after_hello_answer(std::vector<uint8_t> bytes);
    // Whether PING is answered with PONG (default true).
    void answer_pings(bool on);
    // Whether a frame's payload and wire bytes are kept (default true). A test that publishes
    // large payloads without pause turns it off, so that the record keeps only their heads.
    void keep_payloads(bool on);
    // Stop reading the socket, so the client's send buffer fills (default false: reads).
    void stop_reading(bool on);

    // --- Actions on the current connection -----------------------------------------------------
    // Bytes to the current (latest accepted) connection. False when there is none.
    bool send_raw(const std::vector<uint8_t> &bytes);
    bool send_frame(uint8_t type, const std::string &topic = "", const std::string &payload = "",
                    const std::string &correlation_id = "");
    // Closes the current connection (the listener stays).
    void close_client();
    // Stops listening: later connects are refused. The port stays bound to the peer, so no other
    // listener can take it meanwhile. The current connection stays.
    void stop_listening();
    // Listens again on the same port.
    bool resume_listening();

    // --- What happened ---------------------------------------------------------------------------
    std::vector<Frame> frames() const;                 // every frame received, in order
    std::vector<Frame> frames_of(uint8_t type) const;  // those of one type
    int connections() const;                           // connections accepted so far
    bool client_connected() const;                     // a connection is open now
    void clear();                                      // forget the frames received so far
    size_t bytes_received() const;                     // bytes read from all connections
    // Times the client sent bytes that are not a frame (the connection was then closed).
    int invalid_input() const;

    // Waits until pred(frames) holds, or the timeout passes. True when it held.
    bool wait_until(const std::function<bool(const std::vector<Frame> &)> &pred,
                    std::chrono::milliseconds timeout);
    // Waits until at least n frames of a type have arrived.
    bool wait_for_frames(uint8_t type, size_t n, std::chrono::milliseconds timeout);
    // Waits until at least n connections were accepted.
    bool wait_for_connections(int n, std::chrono::milliseconds timeout);
    // Waits until the current connection has been closed by the client (when none is open: the
    // latest one was closed by the client).
    bool wait_for_client_close(std::chrono::milliseconds timeout);

    BrokerPeer(const BrokerPeer &) = delete;
    BrokerPeer &operator=(const BrokerPeer &) = delete;

private:
    void run();
    // Runs fn on the peer's thread (which owns every socket) and waits for it to finish.
    void in_thread(std::function<void()> fn);
    // (implementation state lives in broker_peer.cpp)
    struct State;
    State *s_;
    int port_ = 0;
};

// Waits for a condition with a deadline, polling every 5 ms. True when it held.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds timeout);

// Loopback sockets for the fixtures, non-blocking. bind_on: bound to 127.0.0.1:port (0: a free
// port) and not listening, so connects to it are refused and no other process can take the
// port while it is open; listen_on: the same, listening. -1 on failure. bound_port: the port a
// socket is bound to, 0 on failure.
int bind_on(int port);
int listen_on(int port);
int bound_port(int fd);

// Captures what the library writes to standard error (fd 2) while it lives. Fd 2 points at an
// unlinked temporary file, so a writer never blocks however much it writes; the destructor
// restores the original fd 2.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text(); // everything captured so far (the capture goes on)
    std::vector<std::string> lines();

    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

private:
    int saved_ = -1;
    int file_ = -1;
    off_t read_off_ = 0;
    std::string buf_;
    void drain();
};

} // namespace kivtest

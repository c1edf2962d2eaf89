// SPDX-License-Identifier: MIT
// The writer: the queue of published frames waiting to go out and the role of the one thread that
// writes them (publish.cpp). Callers join the queue with one atomic step and take no lock; a
// writer is elected by the role's flag and writes under the link lock.
#pragma once

#include <atomic>

struct send_req_t; // one call's frames, on its caller's stack (publish.cpp)

struct writer_t {
    // Requests waiting to be written, newest first: pushed by callers, taken whole by the writer.
    std::atomic<send_req_t *> stack;
    // A thread holds the writer's role: it alone takes the queue and writes. The role is taken
    // with no lock held and is held across the link lock, never the other way round; no caller
    // waits for it with a lock held. Lines that its holder produces are held back until it has
    // let go (LogDefer).
    std::atomic<bool> writing;
    // [the writer's role] a batch handed on with the role, to the caller of its first request.
    send_req_t *handoff;
};

void writer_init(writer_t *w);

// SPDX-License-Identifier: MIT
// The writer: the queue of published frames waiting to go out, the role of the one thread that
// writes them (publish.cpp), and the send buffer. Callers join the queue with one atomic step
// and take no lock; a writer is elected by the role's flag and writes under the link lock.
#pragma once

#include <atomic>

#include "send_buffer.h"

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
    // Frames copied in by publishing calls, written by the writer's rounds ahead of the frames
    // they carry (send_buffer.h).
    send_buffer_t buffer;
};

void writer_init(writer_t *w);
// Runs a round of the writer for the caller (its own or the current writer's): returns once a
// round that began after the call has written what was buffered, or found no link. No lock held.
void writer_round(kiv_client *c);
// The same, only when the buffer holds frames: what goes before a subscription's frame, a
// disconnect, a stop or a free, so that the broker sees every frame in the order of the calls.
void writer_flush_buffer(kiv_client *c);
// kiv_set_send_buffer's work, in the writer's role: what is buffered is written, then the ring
// is changed. KIV_OK, or KIV_LIB_ERROR without memory for it (the buffer is left as it was).
kiv_status_t writer_set_buffer(kiv_client *c, size_t bytes, uint32_t linger_us);

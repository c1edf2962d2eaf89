// SPDX-License-Identifier: MIT
// A growable byte queue for one connection's input or output: bytes are appended at the tail
// and consumed from the head by moving an offset, so cutting many frames off the front costs no
// copying. Room is made by sliding the live bytes to the front only when that moves fewer bytes
// than were consumed before them, otherwise by doubling, so every byte is copied O(1) times.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace kivbroker {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer() { free(data_); }
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    uint8_t *begin() { return data_ + head_; }
    size_t size() const { return tail_ - head_; }
    bool empty() const { return tail_ == head_; }
    size_t capacity() const { return cap_; }
    // Free bytes at the tail right now (what a read may fill after reserve()).
    size_t room() const { return cap_ - tail_; }

    // Makes room for at least n more bytes at the tail and returns where they go; null when
    // memory runs out (the buffer is then unchanged).
    uint8_t *reserve(size_t n) {
        if (cap_ - tail_ >= n) return data_ + tail_;
        size_t live = size();
        if (head_ > 0 && live <= head_ && live + n <= cap_) {
            memmove(data_, data_ + head_, live);
            head_ = 0;
            tail_ = live;
            return data_ + tail_;
        }
        size_t ncap = cap_ != 0 ? cap_ * 2 : 4096;
        while (ncap < live + n) ncap *= 2;
        uint8_t *nd = static_cast<uint8_t *>(malloc(ncap));
        if (nd == nullptr) return nullptr;
        if (live != 0) memcpy(nd, data_ + head_, live);
        free(data_);
        data_ = nd;
        cap_ = ncap;
        head_ = 0;
        tail_ = live;
        return data_ + tail_;
    }
    void commit(size_t n) { tail_ += n; }
    void consume(size_t n) {
        head_ += n;
        if (head_ == tail_) head_ = tail_ = 0;
    }
    bool append(const void *p, size_t n) {
        uint8_t *o = reserve(n);
        if (o == nullptr) return false;
        memcpy(o, p, n);
        commit(n);
        return true;
    }
    // Gives the memory back when the buffer is empty and larger than keep bytes, so that a burst
    // does not pin its peak for the rest of the connection.
    void trim(size_t keep) {
        if (empty() && cap_ > keep) {
            free(data_);
            data_ = nullptr;
            cap_ = head_ = tail_ = 0;
        }
    }

private:
    uint8_t *data_ = nullptr;
    size_t cap_ = 0;
    size_t head_ = 0;
    size_t tail_ = 0;
};

} // namespace kivbroker

// SPDX-License-Identifier: MIT
// libFuzzer target for the frame codec (protocol.h): the judge, the parser and the encoder.
//
// Input: two control bytes, then a byte stream. The stream is cut into frames three ways - held
// whole, arriving byte by byte, and arriving in two pieces split at the point the control bytes
// name - and every way must cut the same frames and stop at the same place. At every step the
// judge is compared with a reference judge written from the format's description; every frame
// cut is decoded, checked field by field against its bytes and re-encoded. Finally a frame built
// from the stream's bytes is encoded and must decode back to itself.
//
// Build: cmake -DKIV_FUZZ=ON with clang (cmake/fuzz.cmake). Run: scripts/fuzz.sh (fuzz/README.md).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kivwire/protocol.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz_protocol: %s\n", what);
    abort();
}

#define CHECK(cond)                                                                               \
    do {                                                                                          \
        if (!(cond)) fail("check failed: " #cond);                                                \
    } while (0)

uint32_t be16(const uint8_t *p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint64_t be32(const uint8_t *p) {
    return (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
}

// The judge as the format describes it, written independently of protocol.h: -1 incomplete,
// 0 invalid, else the frame's length.
long long ref_state(const uint8_t *in, size_t n) {
    if (n < 2) return -1;
    if (in[0] != 1) return 0;
    uint64_t p = 2;
    for (int i = 0; i < 4; i++) {
        if (p + 2 > n) return -1;
        p += 2 + be16(in + p);
    }
    if (p + 4 > n) return -1;
    uint64_t plen = be32(in + p);
    if (plen > 268435456ull) return 0;
    uint64_t total = p + 4 + plen;
    if (total > 268436494ull) return 0;
    if (total > n) return -1;
    return static_cast<long long>(total);
}

int sign_of(long long v) { return v < 0 ? -1 : (v == 0 ? 0 : 1); }

// Decodes the complete frame at in (len bytes, as judged) and checks every field against the
// bytes, then re-encodes it.
void check_frame(const uint8_t *in, size_t avail, size_t len) {
    kiv_frame_t f;
    memset(&f, 0xA5, sizeof f);
    CHECK(kiv_frame_parse(in, avail, &f) == len);
    CHECK(f.type == in[1]);
    size_t p = 2;
    const char *texts[4] = {f.topic, f.reply_to, f.content_type, f.correlation_id};
    const uint16_t lens[4] = {f.topic_len, f.reply_len, f.ctype_len, f.corr_len};
    bool encodable = true;
    for (int i = 0; i < 4; i++) {
        CHECK(lens[i] == be16(in + p));
        CHECK(reinterpret_cast<const uint8_t *>(texts[i]) == in + p + 2);
        if (lens[i] > 255) encodable = false;
        p += 2 + lens[i];
    }
    CHECK(f.payload_len == be32(in + p));
    CHECK(f.payload == in + p + 4);
    CHECK(p + 4 + f.payload_len == len);

    // The same bytes without their last one are no whole frame.
    kiv_frame_t g;
    CHECK(kiv_frame_parse(in, len - 1, &g) == 0);

    // Re-encoding: byte-identical when every text is within the encoder's limit, else refused.
    size_t need = kiv_frame_encode(&f, nullptr, 0);
    if (!encodable) {
        CHECK(need == 0);
        uint8_t probe[16];
        memset(probe, 0x5A, sizeof probe);
        CHECK(kiv_frame_encode(&f, probe, sizeof probe) == 0);
        for (uint8_t b : probe) CHECK(b == 0x5A);
        return;
    }
    CHECK(need == len);
    std::vector<uint8_t> out(len + 8, 0xC3);
    CHECK(kiv_frame_encode(&f, out.data(), len - 1) == 0); // one byte short: nothing written
    for (uint8_t b : out) CHECK(b == 0xC3);
    CHECK(kiv_frame_encode(&f, out.data(), out.size()) == len);
    CHECK(memcmp(out.data(), in, len) == 0);
    for (size_t i = len; i < out.size(); i++) CHECK(out[i] == 0xC3); // nothing beyond the frame
}

struct Cut {
    std::vector<size_t> frames; // lengths of the frames cut, in order
    bool invalid = false;       // stopped at bytes that cannot begin a frame
    size_t rest = 0;            // bytes held but not cut at the end
};

// A receiver that is handed the stream in pieces (ends of pieces in `ends`, the last one = size)
// and cuts frames from the front of what it holds after each piece.
Cut receive(const uint8_t *s, size_t n, const std::vector<size_t> &ends) {
    Cut c;
    size_t start = 0; // first byte not yet cut
    for (size_t held_end : ends) {
        while (start < held_end) {
            const uint8_t *in = s + start;
            size_t held = held_end - start;
            ssize_t st = kiv_frame_state(in, held);
            long long ref = ref_state(in, held);
            CHECK(sign_of(st) == sign_of(ref));
            if (st < 0) break;
            if (st == 0) {
                c.invalid = true;
                c.rest = n - start;
                return c;
            }
            CHECK(st == ref);
            CHECK(static_cast<size_t>(st) >= 14 && static_cast<size_t>(st) <= held);
            check_frame(in, held, static_cast<size_t>(st));
            c.frames.push_back(static_cast<size_t>(st));
            start += static_cast<size_t>(st);
        }
    }
    c.rest = n - start;
    return c;
}

bool same(const Cut &a, const Cut &b) {
    return a.frames == b.frames && a.invalid == b.invalid && a.rest == b.rest;
}

// Builds a frame from the bytes (texts of fuzzed lengths, some beyond the encoder's limit) and
// checks that it encodes to a frame that decodes back to itself, or is refused when it breaks a
// limit.
void round_trip(const uint8_t *s, size_t n) {
    if (n < 9) return;
    kiv_frame_t f = {};
    f.type = s[0];
    uint16_t *lens[4] = {&f.topic_len, &f.reply_len, &f.ctype_len, &f.corr_len};
    const char **texts[4] = {&f.topic, &f.reply_to, &f.content_type, &f.correlation_id};
    size_t off = 9;
    bool breaks_limit = false;
    for (int i = 0; i < 4; i++) {
        // Lengths 0..300 with a bias towards the 255/256 boundary; a null pointer for empty texts
        // now and then.
        uint16_t l = static_cast<uint16_t>(be16(s + 1 + 2 * i) % 301);
        if (s[1 + 2 * i] & 0x80) l = static_cast<uint16_t>(250 + (s[2 + 2 * i] % 10));
        *lens[i] = l;
        *texts[i] = (l == 0 && (s[0] & (1 << i))) ? nullptr : reinterpret_cast<const char *>(s);
        if (l > 255) breaks_limit = true;
    }
    // Texts point at the input (their content does not matter to the layout); the payload is the
    // tail of the input.
    std::vector<uint8_t> text_bytes(1024);
    for (size_t i = 0; i < text_bytes.size(); i++) text_bytes[i] = s[i % n];
    for (int i = 0; i < 4; i++)
        if (*texts[i] != nullptr) *texts[i] = reinterpret_cast<const char *>(text_bytes.data() + 256 * i);
    f.payload = n > off ? s + off : nullptr;
    f.payload_len = static_cast<uint32_t>(n > off ? n - off : 0);

    size_t need = kiv_frame_encode(&f, nullptr, 0);
    if (breaks_limit) {
        CHECK(need == 0);
        return;
    }
    size_t expect = 14u + f.topic_len + f.reply_len + f.ctype_len + f.corr_len + f.payload_len;
    CHECK(need == expect);
    CHECK(kiv_frame_encode(&f, nullptr, 0) == need); // out_size is not looked at
    std::vector<uint8_t> buf(need);
    CHECK(kiv_frame_encode(&f, buf.data(), buf.size()) == need);
    CHECK(kiv_frame_state(buf.data(), buf.size()) == static_cast<ssize_t>(need));
    // Every proper prefix of an encoded frame is incomplete, never invalid.
    for (size_t k = 0; k < need; k += 1 + k / 4) CHECK(kiv_frame_state(buf.data(), k) < 0);
    CHECK(kiv_frame_state(buf.data(), need - 1) < 0);
    kiv_frame_t g;
    CHECK(kiv_frame_parse(buf.data(), buf.size(), &g) == need);
    CHECK(g.type == f.type);
    const char *gt[4] = {g.topic, g.reply_to, g.content_type, g.correlation_id};
    const uint16_t gl[4] = {g.topic_len, g.reply_len, g.ctype_len, g.corr_len};
    for (int i = 0; i < 4; i++) {
        CHECK(gl[i] == *lens[i]);
        if (gl[i] > 0) CHECK(memcmp(gt[i], *texts[i], gl[i]) == 0);
    }
    CHECK(g.payload_len == f.payload_len);
    if (g.payload_len > 0) CHECK(memcmp(g.payload, f.payload, g.payload_len) == 0);
}

// The announced payload limit and max_frame, judged from a header alone: the stream's first
// bytes give the texts' lengths, the payload length is set around the limits, and no payload
// byte is held.
void header_limits(const uint8_t *s, size_t n) {
    if (n < 8) return;
    // Room for four texts of 65,535 bytes; their content does not matter to the judge, so the
    // buffer is made once and only the length fields are written.
    static std::vector<uint8_t> b(2 + 4 * (2 + 65535) + 4);
    b[0] = 1;
    b[1] = s[0];
    size_t p = 2;
    uint64_t texts = 0;
    for (int i = 0; i < 4; i++) {
        uint16_t l = static_cast<uint16_t>(be16(s + 2 * i));
        if (!(s[2 * i] & 0x40)) l = static_cast<uint16_t>(l % 300);
        b[p] = static_cast<uint8_t>(l >> 8);
        b[p + 1] = static_cast<uint8_t>(l);
        p += 2 + l;
        texts += l;
    }
    const uint64_t candidates[] = {0, 1, 268435455ull, 268435456ull, 268435457ull, 0xFFFFFFFFull,
                                   268436494ull - 14 - texts, 268436494ull - 14 - texts + 1};
    for (uint64_t plen : candidates) {
        b[p] = static_cast<uint8_t>(plen >> 24);
        b[p + 1] = static_cast<uint8_t>(plen >> 16);
        b[p + 2] = static_cast<uint8_t>(plen >> 8);
        b[p + 3] = static_cast<uint8_t>(plen);
        size_t held = p + 4;
        ssize_t st = kiv_frame_state(b.data(), held);
        bool too_big = plen > 268435456ull || 14 + texts + plen > 268436494ull;
        if (too_big) {
            CHECK(st == 0);
            kiv_frame_t g;
            CHECK(kiv_frame_parse(b.data(), held, &g) == 0);
        } else if (plen == 0) {
            CHECK(st == static_cast<ssize_t>(held));
        } else {
            CHECK(st < 0);
        }
        CHECK(sign_of(st) == sign_of(ref_state(b.data(), held)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        // Even the shortest inputs are judged: 0 and 1 bytes are incomplete.
        CHECK(kiv_frame_state(data, size) < 0);
        return 0;
    }
    const uint8_t *s = data + 2;
    size_t n = size - 2;
    size_t split = n == 0 ? 0 : ((size_t(data[0]) << 8) | data[1]) % (n + 1);

    Cut whole = receive(s, n, {n});
    std::vector<size_t> bytewise;
    for (size_t i = 1; i <= n; i++) bytewise.push_back(i);
    Cut by_byte = receive(s, n, bytewise);
    Cut two = receive(s, n, {split, n});
    CHECK(same(whole, by_byte));
    CHECK(same(whole, two));

    round_trip(s, n);
    header_limits(s, n);
    return 0;
}

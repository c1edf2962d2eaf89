// SPDX-License-Identifier: MIT
// The frame codec: byte layout, the encoder's limits, the judge of received bytes and in-place
// decoding.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <string_view>
#include <vector>

#include "broker_peer.h"
#include "client.h"
#include "test_util.h"

// Every test starts from the client as the one-time initialisation left it.
static const kivtest::ResetClientBeforeEachTest kResetClient;

namespace {

using Bytes = std::vector<uint8_t>;

// The record points at the arguments' bytes: pass literals or strings that outlive it.
kiv_frame_t make_frame(uint8_t type, std::string_view topic, std::string_view reply_to,
                       std::string_view content_type, std::string_view corr,
                       std::string_view payload) {
    // Zeroing first leaves no field unset. The views carry their own lengths, so no terminator is
    // needed, but sizes are cut to 16 bits for the four texts: a 65537-byte topic would be
    // recorded as 1 byte long. The longest text passed here is 256 bytes, which fits.
    kiv_frame_t f = {};
    f.type = type;
    f.topic = topic.data();
    f.topic_len = static_cast<uint16_t>(topic.size());
    f.reply_to = reply_to.data();
    f.reply_len = static_cast<uint16_t>(reply_to.size());
    f.content_type = content_type.data();
    f.ctype_len = static_cast<uint16_t>(content_type.size());
    f.correlation_id = corr.data();
    f.corr_len = static_cast<uint16_t>(corr.size());
    f.payload = reinterpret_cast<const uint8_t *>(payload.data());
    f.payload_len = static_cast<uint32_t>(payload.size());
    return f;
}

Bytes encode_frame(const kiv_frame_t &f) {
    // Encoding takes two passes. A null output pointer asks only for the size, and the second call
    // fills a buffer of exactly that size and must report the same number. A size of 0 means the
    // frame was refused, and the caller then gets an empty vector instead of a failed expectation.
    size_t need = kiv_frame_encode(&f, nullptr, 0);
    Bytes out(need);
    if (need != 0) {
        EXPECT_EQ(kiv_frame_encode(&f, out.data(), out.size()), need);
    }
    return out;
}

// Texts in a decoded record have no terminator, so the length alone says where they end. Pass ""
// in place of a null pointer, even for length 0.
std::string text(const char *p, size_t n) { return std::string(p, n); }

// The frame is a shallow record: its pointers refer to bytes owned elsewhere, which must live as
// long as the example. Only the wire bytes are owned here.
struct ByteExample {
    const char *name;
    kiv_frame_t frame;
    Bytes wire;
};

TEST(FrameCodec, EncodesTheDocumentedByteExamplesAndDecodesThemBack) {
    kiv_frame_t res = {};
    res.type = KIV_T_RES;
    res.topic = "q";
    res.topic_len = 1;
    res.correlation_id = "m";
    res.corr_len = 1;
    res.payload = reinterpret_cast<const uint8_t *>("hi");
    res.payload_len = 2;
    kiv_frame_t ping = {}; // every pointer null, every length 0
    ping.type = KIV_T_PING;
    kiv_frame_t empty = make_frame(0, "", "", "", "", ""); // empty texts given as ""

    const ByteExample cases[] = {
        {"RES q/m hi", res,
         {0x01, 0x02, 0x00, 0x01, 'q', 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'm', 0x00, 0x00, 0x00,
          0x02, 'h', 'i'}},
        {"PING", ping, {0x01, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"empty type 0", empty, {0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // Each example goes both ways: the size query and the real encode must agree with the
    // written-out bytes, then the same bytes are judged and parsed back. Null texts and "" must
    // give the same wire form, a length field of 00 00 with nothing after it.
    for (const ByteExample &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv_frame_encode(&c.frame, nullptr, 0), c.wire.size());
        EXPECT_EQ(encode_frame(c.frame), c.wire);

        EXPECT_EQ(kiv_frame_state(c.wire.data(), c.wire.size()),
                  static_cast<ssize_t>(c.wire.size()));
        kiv_frame_t d;
        ASSERT_EQ(kiv_frame_parse(c.wire.data(), c.wire.size(), &d), c.wire.size());
        EXPECT_EQ(d.type, c.frame.type);
        EXPECT_EQ(text(d.topic, d.topic_len), text(c.frame.topic ? c.frame.topic : "", c.frame.topic_len));
        EXPECT_EQ(d.reply_len, 0);
        EXPECT_EQ(d.ctype_len, 0);
        EXPECT_EQ(text(d.correlation_id, d.corr_len),
                  text(c.frame.correlation_id ? c.frame.correlation_id : "", c.frame.corr_len));
        ASSERT_EQ(d.payload_len, c.frame.payload_len);
        // memcmp must not be given a null pointer, even for zero bytes. Where the example has no
        // payload, the decoded pointer is compared with itself; the length check above has already
        // shown that there is nothing to compare.
        EXPECT_EQ(memcmp(d.payload, c.frame.payload ? c.frame.payload : d.payload, d.payload_len),
                  0);
    }
}

// The limit is the encoder's own and not one of the format: a two-byte length field could hold 256
// as 01 00.
TEST(FrameCodec, EachTextEncodesUpTo255BytesAndIsRefusedFrom256) {
    const std::string t255(255, 'a'), t256(256, 'b');
    for (int which = 0; which < 4; which++) {
        for (const std::string *t : {&t255, &t256}) {
            SCOPED_TRACE("text " + std::to_string(which) + ", length " + std::to_string(t->size()));
            std::string s[4];
            // Only the slot under test gets a text and the other three stay empty, so a limit
            // missing from one of the four fields shows up under its own trace.
            s[which] = *t;
            kiv_frame_t f = make_frame(KIV_T_REQ, s[0], s[1], s[2], s[3], "xy");
            Bytes buf(1024, 0xAA);
            size_t got = kiv_frame_encode(&f, buf.data(), buf.size());
            if (t->size() == 255) {
                // The fixed part is 14 bytes: version, type, four two-byte text lengths and a
                // four-byte payload length. With 255 text bytes and the payload "xy" the frame is
                // 271 bytes.
                EXPECT_EQ(kiv_frame_encode(&f, nullptr, 0), 14u + 255 + 2);
                ASSERT_EQ(got, 14u + 255 + 2);
                // The length field of the text in question reads 00 FF, the others 00 00.
                size_t off = 2;
                // The walk starts after version and type and steps over each length field and its
                // text. With the long text in slot 1, the length fields are found at offsets 2, 4,
                // 261 and 263.
                for (int i = 0; i < 4; i++) {
                    EXPECT_EQ(buf[off], 0x00);
                    EXPECT_EQ(buf[off + 1], i == which ? 0xFF : 0x00);
                    off += 2 + (i == which ? 255 : 0);
                }
            } else {
                EXPECT_EQ(kiv_frame_encode(&f, nullptr, 0), 0u);
                EXPECT_EQ(got, 0u);
                // The filler must survive whole, which shows that the lengths are checked before
                // the first byte is written.
                EXPECT_EQ(buf, Bytes(1024, 0xAA));
            }
        }
    }
}

TEST(FrameCodec, PayloadOfExactly2To28EncodesAndOneByteMoreIsRefused) {
    const size_t max = KIV_MAX_PAYLOAD;
    ASSERT_EQ(max, size_t{1} << 28);
    kiv_frame_t f = {};
    f.type = KIV_T_REQ;
    f.payload_len = KIV_MAX_PAYLOAD; // the size query never reads the payload
    EXPECT_EQ(kiv_frame_encode(&f, nullptr, 0), 14 + max);
    f.payload_len = KIV_MAX_PAYLOAD + 1;
    EXPECT_EQ(kiv_frame_encode(&f, nullptr, 0), 0u);

    // One real encode of the largest payload. The source is a read-only anonymous mapping (the
    // kernel's zero page, no memory behind it); only the output is real memory.
    void *src = mmap(nullptr, max, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(src, MAP_FAILED);
    // The 16 spare bytes behind the largest frame hold a filler pattern, so a write past the
    // frame's end is noticed. The pattern at the start serves the refused encode, which must leave
    // it as it is.
    const size_t cap = 14 + max + 16;
    void *outp = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(outp, MAP_FAILED);
    uint8_t *out = static_cast<uint8_t *>(outp);
    memset(out, 0xAA, 16);
    memset(out + 14 + max, 0xAA, 16);

    f.payload = static_cast<const uint8_t *>(src);
    f.payload_len = KIV_MAX_PAYLOAD + 1;
    EXPECT_EQ(kiv_frame_encode(&f, out, cap), 0u);
    EXPECT_EQ(out[0], 0xAA) << "a refused frame must write nothing";
    EXPECT_EQ(out[15], 0xAA);

    f.payload_len = KIV_MAX_PAYLOAD;
    ASSERT_EQ(kiv_frame_encode(&f, out, cap), 14 + max);
    // The payload length is written high byte first: 2^28 is 0x10000000, so the field reads 10 00
    // 00 00. The source reads as zeros, which differ from the 0xAA filler around the frame.
    const uint8_t head[] = {0x01, KIV_T_REQ, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(out, head, sizeof head), 0);
    EXPECT_EQ(out[14], 0x00);
    EXPECT_EQ(out[14 + max - 1], 0x00);
    EXPECT_EQ(out[14 + max], 0xAA) << "bytes beyond the frame must stay untouched";
    // The largest payload is acceptable to the receiving side as well.
    EXPECT_EQ(kiv_frame_state(out, 14 + max), static_cast<ssize_t>(14 + max));
    kiv_frame_t d;
    EXPECT_EQ(kiv_frame_parse(out, 14 + max, &d), 14 + max);
    EXPECT_EQ(d.payload_len, KIV_MAX_PAYLOAD);

    munmap(outp, cap);
    munmap(src, max);
}

TEST(FrameCodec, TooSmallBufferIsLeftUntouchedAndLargerOneIsWrittenOnlyUpToTheFrame) {
    const std::string topic = "queue", reply = "replies", ctype = "text/plain", payload = "body";
    kiv_frame_t f = make_frame(KIV_T_REQ, topic, reply, ctype, "", payload);
    const Bytes wire = encode_frame(f);
    ASSERT_EQ(wire.size(), 14 + topic.size() + reply.size() + ctype.size() + payload.size());

    // One byte short is the closest miss. The encoder has to compare the whole size with the
    // buffer first, or it would leave a partial frame behind.
    Bytes small(wire.size() - 1, 0x5A);
    EXPECT_EQ(kiv_frame_encode(&f, small.data(), small.size()), 0u);
    EXPECT_EQ(small, Bytes(wire.size() - 1, 0x5A));
    // A size of 0 with a real pointer is a buffer that is too small, not a size query; only a null
    // pointer asks for the size.
    EXPECT_EQ(kiv_frame_encode(&f, small.data(), 0), 0u);
    EXPECT_EQ(small, Bytes(wire.size() - 1, 0x5A));

    Bytes large(wire.size() + 32, 0x5A);
    EXPECT_EQ(kiv_frame_encode(&f, large.data(), large.size()), wire.size());
    EXPECT_TRUE(std::equal(wire.begin(), wire.end(), large.begin()));
    for (size_t i = wire.size(); i < large.size(); i++) EXPECT_EQ(large[i], 0x5A) << "offset " << i;
}

TEST(FrameCodec, SizeQueryIgnoresOutSize) {
    const std::string topic = "t", payload(100, 'p');
    kiv_frame_t f = make_frame(KIV_T_REQ, topic, "", "", "", payload);
    // The answer is 14 + 1 + 100 = 115 whatever size is passed along with the null pointer.
    for (size_t out_size : {size_t{0}, size_t{1}, size_t{14}, SIZE_MAX})
        EXPECT_EQ(kiv_frame_encode(&f, nullptr, out_size), 115u) << "out_size " << out_size;
}

struct StateCase {
    const char *name;
    Bytes in;
    int expect; // -1 incomplete, 0 invalid, else the length
};

// Builds a frame's bytes up to the payload length, with numbers high byte first, and never adds a
// payload. Without the texts, their lengths are announced but the bytes are left out:
// header({65535}, 0, false) is 8 bytes long, 01 02 FF FF and four zeros.
Bytes header(std::initializer_list<size_t> text_lens, uint32_t payload_len, bool with_texts) {
    Bytes o = {0x01, KIV_T_RES};
    for (size_t l : text_lens) {
        o.push_back(static_cast<uint8_t>(l >> 8));
        o.push_back(static_cast<uint8_t>(l));
        if (with_texts) o.insert(o.end(), l, 'x');
    }
    o.push_back(static_cast<uint8_t>(payload_len >> 24));
    o.push_back(static_cast<uint8_t>(payload_len >> 16));
    o.push_back(static_cast<uint8_t>(payload_len >> 8));
    o.push_back(static_cast<uint8_t>(payload_len));
    return o;
}

TEST(FrameCodec, StateJudgesBytesFromTheLengthFieldsAlone) {
    const Bytes ping = kivtest::encode(KIV_T_PING);
    // The version is judged only once two bytes are held, so 02 alone is incomplete while 02 01 is
    // invalid. An impossible length is refused as soon as the length fields show it, without
    // waiting for the payload; a permitted one stays incomplete until its bytes arrive.
    const StateCase cases[] = {
        {"nothing held", {}, -1},
        {"the version byte alone", {0x01}, -1},
        {"a single byte that is not the version", {0x02}, -1},
        {"version 2", {0x02, 0x01}, 0},
        {"version 0", {0x00, 0x08}, 0},
        {"version and type", {0x01, 0x08}, -1},
        {"a whole PING", ping, 14},
        {"type byte not judged", {0x01, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 14},
        {"payload over 2^28, header only", header({0, 0, 0, 0}, KIV_MAX_PAYLOAD + 1, true), 0},
        {"payload of 2^28, header only", header({0, 0, 0, 0}, KIV_MAX_PAYLOAD, true), -1},
        {"payload 0xFFFFFFFF, header only", header({0, 0, 0, 0}, 0xFFFFFFFFu, true), 0},
        // 14 + 4 x 256 + 2^28 is exactly the largest frame accepted; one text byte more is not.
        {"texts of 1024 bytes and 2^28 payload", header({256, 256, 256, 256}, KIV_MAX_PAYLOAD, true),
         -1},
        {"texts of 1025 bytes and 2^28 payload", header({257, 256, 256, 256}, KIV_MAX_PAYLOAD, true),
         0},
        {"texts of 1200 bytes and 2^28 payload", header({300, 300, 300, 300}, KIV_MAX_PAYLOAD, true),
         0},
        {"65535-byte topic announced, none held", header({65535}, 0, false), -1},
    };
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.name);
        ssize_t st = kiv_frame_state(c.in.data(), c.in.size());
        // Any negative result counts as incomplete here.
        if (c.expect < 0) {
            EXPECT_LT(st, 0);
        } else {
            EXPECT_EQ(st, c.expect);
        }
    }
}

TEST(FrameCodec, EveryProperPrefixOfAFrameIsIncomplete) {
    // The frame is 14 + 5 + 7 + 5 + 5 = 36 bytes, so the cuts from 0 to 35 fall inside the length
    // fields, the texts and the payload as well as between them.
    const Bytes wire = kivtest::encode(KIV_T_REQ, "topic", "payload", "", "reply", "ctype");
    for (size_t n = 0; n < wire.size(); n++)
        EXPECT_LT(kiv_frame_state(wire.data(), n), 0) << n << " bytes held";
    EXPECT_EQ(kiv_frame_state(wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
}

TEST(FrameCodec, OversizedPayloadLengthIsRefusedByParseToo) {
    const Bytes h = header({0, 0, 0, 0}, KIV_MAX_PAYLOAD + 1, true);
    kiv_frame_t d;
    EXPECT_EQ(kiv_frame_parse(h.data(), h.size(), &d), 0u);
}

TEST(FrameCodec, TextsLongerThanTheEncoderWritesStillDecode) {
    const std::string topic(1000, 'T'), payload = "0123456789";
    // The test peer's encoder does not apply the 255-byte limit, which makes it possible to build
    // this frame. Receiving is more lenient than sending.
    const Bytes wire = kivtest::encode(KIV_T_PUB, topic, payload);
    ASSERT_EQ(wire.size(), 14u + 1000 + 10);
    EXPECT_EQ(kiv_frame_state(wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    kiv_frame_t d;
    ASSERT_EQ(kiv_frame_parse(wire.data(), wire.size(), &d), wire.size());
    EXPECT_EQ(d.type, KIV_T_PUB);
    EXPECT_EQ(text(d.topic, d.topic_len), topic);
    EXPECT_EQ(text(reinterpret_cast<const char *>(d.payload), d.payload_len), payload);
}

TEST(FrameCodec, FrameFollowedByTheFirstByteOfTheNextIsCutAtItsLength) {
    // The frame is 14 + 1 + 2 + 1 = 18 bytes and the buffer holds 19. Both calls must answer 18,
    // so that a reader can advance by that number and keep the leftover byte as the start of the
    // next frame.
    Bytes in = kivtest::encode(KIV_T_RES, "q", "hi", "m");
    const size_t len = in.size();
    in.push_back(0x01);
    EXPECT_EQ(kiv_frame_state(in.data(), in.size()), static_cast<ssize_t>(len));
    kiv_frame_t d;
    EXPECT_EQ(kiv_frame_parse(in.data(), in.size(), &d), len);
    EXPECT_EQ(kiv_frame_state(in.data() + len, 1), -1);
}

TEST(FrameCodec, DecodesInPlaceWithoutTerminatingTheTexts) {
    // A reply-to of 258 bytes: its length field reads 01 02, so the byte after the topic is 01.
    const std::string reply(258, 'r');
    const Bytes wire = kivtest::encode(KIV_T_RES, "topic", "p", "id", reply, "ct");
    kiv_frame_t d;
    ASSERT_EQ(kiv_frame_parse(wire.data(), wire.size(), &d), wire.size());
    const char *base = reinterpret_cast<const char *>(wire.data());
    // The topic begins after version, type and its own length field, at offset 4. The reply-to
    // follows at 4 + 5 + 2 = 11. Equal pointers prove that nothing was copied, so the record is
    // valid only while the wire buffer is.
    EXPECT_EQ(d.topic, base + 4);
    EXPECT_EQ(d.topic_len, 5);
    EXPECT_EQ(d.topic[d.topic_len], 0x01);
    EXPECT_EQ(d.topic[d.topic_len + 1], 0x02);
    EXPECT_EQ(d.reply_to, base + 4 + 5 + 2);
    EXPECT_EQ(text(d.reply_to, d.reply_len), reply);
    EXPECT_EQ(text(d.content_type, d.ctype_len), "ct");
    EXPECT_EQ(text(d.correlation_id, d.corr_len), "id");
    // The payload is a single byte, so it must be the last one of the frame.
    EXPECT_EQ(d.payload, wire.data() + wire.size() - 1);
}

} // namespace

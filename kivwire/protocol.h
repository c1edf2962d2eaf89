/* SPDX-License-Identifier: MIT */
/*
 * kivbroker frame protocol: the byte layout shared by the client library and the broker.
 *
 * Every byte on a client-broker connection belongs to a frame. Multi-byte numbers are unsigned
 * and big-endian; there are no gaps, terminators or checksums:
 *
 *   offset  width  field
 *   0       1      version (always 1)
 *   1       1      type (KIV_T_*; any 8-bit value is carried)
 *   2       2      T, topic length            then T bytes of topic
 *   4+T     2      R, reply-to length         then R bytes
 *   6+T+R   2      CT, content-type length    then CT bytes
 *   ...     2      K, correlation-id length   then K bytes
 *   ...     4      P, payload length          then P bytes of payload
 *
 * A frame is 14 + T + R + CT + K + P bytes. The encoder writes texts of at most 255 bytes; the
 * judge of received bytes accepts any 16-bit text length as long as the frame stays within
 * KIV_MAX_FRAME. Payloads are limited to 2^28 bytes in both directions.
 *
 * The three functions are pure (no allocation, no I/O, no globals) and may be called from any
 * thread. The header is plain C so that a broker written in C can include it as it is.
 */
#ifndef KIVWIRE_PROTOCOL_H
#define KIVWIRE_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIV_PROTOCOL_VERSION 1u
/* Bytes of a frame with four empty texts and no payload. */
#define KIV_FRAME_MIN 14u
/* Longest text the encoder writes. */
#define KIV_MAX_TEXT 255u
/* Largest payload, inclusive, in either direction. */
#define KIV_MAX_PAYLOAD 268435456u
/* Largest frame a receiver accepts: 14 + 4 * 256 + 2^28 (four bytes more than the largest
 * frame the encoder can produce). It also bounds a receiver's buffer. */
#define KIV_MAX_FRAME 268436494u

/* Frame types, carried in the type byte. */
enum {
    KIV_T_REQ = 1,    /* client -> broker: a request published to a topic */
    KIV_T_RES = 2,    /* broker -> client: a reply, filed by topic and correlation id */
    KIV_T_PUB = 3,    /* broker -> client: a publication, filed like a reply */
    KIV_T_SUB = 4,    /* client -> broker: subscribe to the queue named by the topic */
    KIV_T_UNSUB = 5,  /* client -> broker: end that subscription */
    KIV_T_SUBACK = 6, /* broker -> client: HELLO accepted; later, a host-state update */
    KIV_T_ERR = 7,    /* broker -> client: an error, its code in the first payload byte */
    KIV_T_PING = 8,   /* either way: keep-alive probe */
    KIV_T_PONG = 9,   /* either way: answer to PING */
    KIV_T_HELLO = 10, /* client -> broker: first frame on every connection, JSON payload */
    KIV_T_EVT = 11    /* broker -> client: event about the remote host */
};

/* Broker error codes, the first payload byte of an ERR frame (read as 0..255).
 * 0, 1, 2, 4 and 5 are the same numbers as the library's status codes. */
enum {
    KIV_ERR_OK = 0,
    KIV_ERR_LIB = 1,
    KIV_ERR_SERVER = 2,
    KIV_ERR_INVALID_ARG = 4,
    KIV_ERR_NOT_ROUTABLE = 5,
    KIV_ERR_HOST_TAKEN = 9,
    KIV_ERR_PROTOCOL_VERSION = 10
};

/* One frame. It owns nothing: for encoding the pointers name the caller's memory (a null text
 * or payload pointer is allowed with length 0); after decoding they point into the input buffer,
 * are not NUL-terminated and are valid only while those bytes stay where they are. */
typedef struct kiv_frame_t {
    uint8_t type;
    const char *topic;
    uint16_t topic_len;
    const char *reply_to;
    uint16_t reply_len;
    const char *content_type;
    uint16_t ctype_len;
    const char *correlation_id;
    uint16_t corr_len;
    const uint8_t *payload;
    uint32_t payload_len;
} kiv_frame_t;

static inline uint16_t kiv_get_u16_(const uint8_t *p) {
    return (uint16_t)(((uint16_t)p[0] << 8) | p[1]);
}

static inline uint32_t kiv_get_u32_(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline uint8_t *kiv_put_text_(uint8_t *o, const char *s, uint16_t len) {
    o[0] = (uint8_t)(len >> 8);
    o[1] = (uint8_t)len;
    if (len != 0) memcpy(o + 2, s, len);
    return o + 2 + len;
}

/* Encodes f. With out null: the encoded size (out_size is not looked at), or 0 when f breaks a
 * limit (a text of 256 bytes or more, a payload over 2^28). With out given: the bytes written,
 * which is the encoded size, or 0 when f breaks a limit or out_size is too small; on 0 nothing
 * has been written, and bytes beyond the frame are never touched. */
static inline size_t kiv_frame_encode(const kiv_frame_t *f, uint8_t *out, size_t out_size) {
    size_t need = (size_t)KIV_FRAME_MIN + f->topic_len + f->reply_len + f->ctype_len +
                  f->corr_len + (size_t)f->payload_len;
    uint8_t *o;
    if (f->topic_len > KIV_MAX_TEXT || f->reply_len > KIV_MAX_TEXT ||
        f->ctype_len > KIV_MAX_TEXT || f->corr_len > KIV_MAX_TEXT ||
        f->payload_len > KIV_MAX_PAYLOAD)
        return 0;
    if (out == NULL) return need;
    if (out_size < need) return 0;
    o = out;
    *o++ = (uint8_t)KIV_PROTOCOL_VERSION;
    *o++ = f->type;
    o = kiv_put_text_(o, f->topic, f->topic_len);
    o = kiv_put_text_(o, f->reply_to, f->reply_len);
    o = kiv_put_text_(o, f->content_type, f->ctype_len);
    o = kiv_put_text_(o, f->correlation_id, f->corr_len);
    o[0] = (uint8_t)(f->payload_len >> 24);
    o[1] = (uint8_t)(f->payload_len >> 16);
    o[2] = (uint8_t)(f->payload_len >> 8);
    o[3] = (uint8_t)f->payload_len;
    if (f->payload_len != 0) memcpy(o + 4, f->payload, f->payload_len);
    return need;
}

/* Judges the in_size bytes at in as the beginning of a frame, from its length fields alone:
 *   < 0  incomplete: a possible beginning of an acceptable frame; more bytes are needed;
 *   0    invalid: the first byte is not the version, the payload or the frame is over its limit
 *        (decided as soon as the payload length is held, before any payload byte);
 *   > 0  complete: the frame's total length; bytes behind it belong to the next frame. */
static inline ssize_t kiv_frame_state(const uint8_t *in, size_t in_size) {
    size_t p = 2;
    size_t total;
    uint32_t plen;
    int i;
    if (in_size < 2) return -1;
    if (in[0] != KIV_PROTOCOL_VERSION) return 0;
    for (i = 0; i < 4; i++) {
        if (p + 2 > in_size) return -1;
        p += 2 + (size_t)kiv_get_u16_(in + p);
    }
    if (p + 4 > in_size) return -1;
    plen = kiv_get_u32_(in + p);
    if (plen > KIV_MAX_PAYLOAD) return 0;
    total = p + 4 + plen;
    if (total > KIV_MAX_FRAME) return 0;
    if (total > in_size) return -1;
    return (ssize_t)total;
}

static inline int kiv_take_text_(const uint8_t *in, size_t in_size, size_t *p, const char **text,
                                 uint16_t *len) {
    if (*p + 2 > in_size) return -1;
    *len = kiv_get_u16_(in + *p);
    if (*p + 2 + *len > in_size) return -1;
    *text = (const char *)(in + *p + 2);
    *p += 2 + (size_t)*len;
    return 0;
}

/* Decodes the frame at in into f, in place: every pointer of f points into in. Returns the
 * frame's length, or 0 when the bytes do not hold a whole frame or announce a payload over its
 * limit (f then holds a partial decode). The version byte and KIV_MAX_FRAME are not checked
 * here: receivers judge the bytes with kiv_frame_state first. */
static inline size_t kiv_frame_parse(const uint8_t *in, size_t in_size, kiv_frame_t *f) {
    size_t p = 2;
    if (in_size < 4) {
        if (in_size >= 2) f->type = in[1];
        return 0;
    }
    f->type = in[1];
    if (kiv_take_text_(in, in_size, &p, &f->topic, &f->topic_len) != 0) return 0;
    if (kiv_take_text_(in, in_size, &p, &f->reply_to, &f->reply_len) != 0) return 0;
    if (kiv_take_text_(in, in_size, &p, &f->content_type, &f->ctype_len) != 0) return 0;
    if (kiv_take_text_(in, in_size, &p, &f->correlation_id, &f->corr_len) != 0) return 0;
    if (p + 4 > in_size) return 0;
    f->payload_len = kiv_get_u32_(in + p);
    if (f->payload_len > KIV_MAX_PAYLOAD || p + 4 + (size_t)f->payload_len > in_size) return 0;
    f->payload = in + p + 4;
    return p + 4 + f->payload_len;
}

#ifdef __cplusplus
}
#endif

#endif /* KIVWIRE_PROTOCOL_H */

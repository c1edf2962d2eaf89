// Publishing: one REQ frame written whole to the link under the link lock.
#include <string.h>

#include "internal.h"

static const char DEFAULT_CONTENT_TYPE[] = "application/json";

extern "C" {

KIV_API kiv_status_t kiv_client_send_message(kiv_client_t *c, const char *topic,
                                             const char *reply_to, const void *payload,
                                             size_t payload_len, const char *content_type) {
    if (!client_ok(c, true)) return KIV_INVALID_ARGUMENT;
    if (topic == nullptr || *topic == '\0') {
        KIV_LOG("Topic is empty.\n");
        return KIV_INVALID_ARGUMENT;
    }
    if (payload == nullptr || payload_len == 0) {
        KIV_LOG("Message content is empty. Nothing to send.\n");
        return KIV_INVALID_ARGUMENT;
    }
    const char *ctype = content_type != nullptr ? content_type : DEFAULT_CONTENT_TYPE;
    const char *rto = reply_to != nullptr ? reply_to : "";

    pthread_mutex_lock(&c->lock);
    if (!c->connected || c->fd < 0) {
        KIV_LOG("Not connected to broker; cannot send.\n");
        pthread_mutex_unlock(&c->lock);
        return KIV_LIB_ERROR;
    }
    size_t tlen = strnlen(topic, KIV_MAX_TEXT + 1);
    size_t rtlen = strnlen(rto, KIV_MAX_TEXT + 1);
    size_t ctlen = strnlen(ctype, KIV_MAX_TEXT + 1);
    if (tlen > KIV_MAX_TEXT || rtlen > KIV_MAX_TEXT || ctlen > KIV_MAX_TEXT) {
        KIV_LOG("Topic/reply_to/ctype too long.\n");
        pthread_mutex_unlock(&c->lock);
        return KIV_INVALID_ARGUMENT;
    }
    // Refused, not sent: a frame that cannot be encoded would end a link other threads share.
    // The full size_t counts, so no length is ever shortened to fit the 32-bit field.
    if (payload_len > KIV_MAX_PAYLOAD) {
        KIV_LOG("Message content too large.\n");
        pthread_mutex_unlock(&c->lock);
        return KIV_INVALID_ARGUMENT;
    }
    kiv_frame_t f = {};
    f.type = KIV_T_REQ;
    f.topic = topic;
    f.topic_len = static_cast<uint16_t>(tlen);
    f.reply_to = rto;
    f.reply_len = static_cast<uint16_t>(rtlen);
    f.content_type = ctype;
    f.ctype_len = static_cast<uint16_t>(ctlen);
    f.correlation_id = "";
    f.payload = static_cast<const uint8_t *>(payload);
    f.payload_len = static_cast<uint32_t>(payload_len);
    int rc = send_frame_locked(c, c->fd, &f);
    if (rc != 0) mark_link_lost_locked(c, "send failed"); // in the same hold: see send_frame_nolock
    pthread_mutex_unlock(&c->lock);
    return rc == 0 ? KIV_OK : KIV_LIB_ERROR;
}

KIV_API kiv_status_t kiv_send_message(const char *topic, const char *reply_to,
                                      const void *payload, size_t payload_len,
                                      const char *content_type) {
    return kiv_client_send_message(default_client(), topic, reply_to, payload, payload_len,
                                   content_type);
}

} // extern "C"

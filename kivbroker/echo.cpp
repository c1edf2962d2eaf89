// SPDX-License-Identifier: MIT
// The echo host (--echo QUEUE): it stands in for the remote host that answers a queue's requests.
// A REQ to such a queue is answered with a RES carrying the request's topic, content type and
// payload, and its "method" member as the correlation id, which is what a client's method ring
// is named by.
#include "broker.h"

#include <string>

#include "json_member.h"
#include "kivwire/protocol.h"

namespace kivbroker {

void Broker::answer_echo(Client *c, std::string_view topic, std::string_view content_type,
                         std::string_view payload) {
    JsonValue method;
    std::string corr;
    if (json_member(payload, "method", method) && method.is_string) corr = method.text;
    // The RES carries the request's topic, content type and payload and the method as its
    // correlation id: with a long method beside a payload near the limit it can outgrow
    // what a client accepts, and a client drops a link that sends it such a frame.
    size_t res_len = KIV_FRAME_MIN + topic.size() + content_type.size() + corr.size() +
                     payload.size();
    if (corr.size() > 0xFFFF || res_len > KIV_MAX_FRAME) {
        send_err(c, KIV_ERR_INVALID_ARG, topic);
        return;
    }
    OutFrame f;
    f.type = KIV_T_RES;
    f.topic = topic;
    f.content_type = content_type;
    f.correlation_id = corr;
    f.payload = reinterpret_cast<const uint8_t *>(payload.data());
    f.payload_len = payload.size();
    send_frame(c, f);
}

} // namespace kivbroker

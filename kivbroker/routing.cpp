// SPDX-License-Identifier: MIT
// Routing: what each frame a client sends means. HELLO is answered, SUB and UNSUB change the
// subscription table, a REQ goes to every subscriber of its topic as a PUB (or to the echo host,
// echo.cpp) and is reported not routable when nobody takes it, and the remote host's state
// reaches every client as an EVT.
#include "broker.h"

#include <string.h>

#include <algorithm>

#include "json_member.h"
#include "kivwire/protocol.h"

namespace kivbroker {
namespace {

std::string_view text_of(const char *p, uint16_t n) {
    return n != 0 ? std::string_view(p, n) : std::string_view();
}

const char kSubackUp[] = "{\"host_connected\":true}";
const char kSubackDown[] = "{\"host_connected\":false}";
const char kEvtUp[] = "{\"event\":\"host_connected\"}";
const char kEvtDown[] = "{\"event\":\"host_disconnected\"}";

} // namespace

void Broker::set_host_state(bool up) {
    host_up_ = up;
    OutFrame f;
    f.type = KIV_T_EVT;
    const char *text = up ? kEvtUp : kEvtDown;
    f.payload = reinterpret_cast<const uint8_t *>(text);
    f.payload_len = strlen(text);
    for (auto &c : clients_)
        if (c->hello) send_frame(c.get(), f);
}

void Broker::handle_frame(Client *c, const uint8_t *raw, size_t raw_len) {
    kiv_frame_t f{};
    if (kiv_frame_parse(raw, raw_len, &f) != raw_len) {
        kill(c, "malformed frame");
        return;
    }
    std::string_view topic = text_of(f.topic, f.topic_len);
    std::string_view payload(reinterpret_cast<const char *>(f.payload), f.payload_len);
    if (f.type == KIV_T_HELLO) {
        on_hello(c, payload);
        return;
    }
    if (!c->hello) return; // nothing counts before HELLO
    switch (f.type) {
    case KIV_T_SUB: on_sub(c, topic); break;
    case KIV_T_UNSUB: on_unsub(c, topic); break;
    case KIV_T_REQ:
        on_req(c, raw, raw_len, topic, text_of(f.content_type, f.ctype_len), payload);
        break;
    case KIV_T_PING:
        if (!opts_.drop_pong) {
            OutFrame pong;
            pong.type = KIV_T_PONG;
            send_frame(c, pong);
        }
        break;
    default: break; // PONG only counts as activity; other types are not for a broker
    }
}

void Broker::on_hello(Client *c, std::string_view payload) {
    if (opts_.reject_hello >= 0) {
        send_err(c, static_cast<uint8_t>(opts_.reject_hello), {});
        begin_close(c);
        return;
    }
    JsonValue version;
    if (json_member(payload, "version", version) && version.text != "1") {
        send_err(c, KIV_ERR_PROTOCOL_VERSION, {});
        begin_close(c);
        return;
    }
    c->hello = true;
    detail("client %llu: HELLO accepted", static_cast<unsigned long long>(c->id));
    if (opts_.no_suback) return;
    OutFrame f;
    f.type = KIV_T_SUBACK;
    const char *text = host_up_ ? kSubackUp : kSubackDown;
    f.payload = reinterpret_cast<const uint8_t *>(text);
    f.payload_len = strlen(text);
    send_frame(c, f);
}

void Broker::on_sub(Client *c, std::string_view topic) {
    if (c->subs.find(topic) != c->subs.end()) return;
    c->subs.emplace(topic);
    detail("client %llu subscribed to '%.*s'", static_cast<unsigned long long>(c->id),
           static_cast<int>(topic.size()), topic.data());
    auto it = topics_.find(topic);
    if (it == topics_.end())
        it = topics_.emplace(std::string(topic), std::vector<Client *>()).first;
    it->second.push_back(c);
}

void Broker::on_unsub(Client *c, std::string_view topic) {
    auto s = c->subs.find(topic);
    if (s == c->subs.end()) return;
    detail("client %llu unsubscribed from '%.*s'", static_cast<unsigned long long>(c->id),
           static_cast<int>(topic.size()), topic.data());
    c->subs.erase(s);
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    auto &v = it->second;
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
    if (v.empty()) topics_.erase(it);
}

void Broker::on_req(Client *c, const uint8_t *raw, size_t raw_len, std::string_view topic,
                    std::string_view content_type, std::string_view payload) {
    bool routed = false;
    auto it = topics_.find(topic);
    if (it != topics_.end()) {
        for (Client *d : it->second) {
            if (d->dead || d->closing) continue;
            // The PUB is the REQ's own bytes with the type changed: every text and the
            // payload travel unchanged, whatever their lengths.
            uint8_t *o = out_reserve(d, raw_len);
            if (o == nullptr) continue;
            memcpy(o, raw, raw_len);
            o[1] = KIV_T_PUB;
            out_commit(d, raw_len);
            routed = true;
        }
    }
    // A queue the echo host serves is routed to it: it answers the request itself.
    if (echo_.find(topic) != echo_.end()) {
        answer_echo(c, topic, content_type, payload);
        return;
    }
    if (!routed) send_err(c, KIV_ERR_NOT_ROUTABLE, topic);
}

} // namespace kivbroker

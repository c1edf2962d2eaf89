#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the byte examples of the frame format (a PING, a reply on a method ring, a SUB, a
REQ with the default content type, a HELLO, SUBACKs and events, not-routable errors, headers at
and over the limits, streams that are no frames), each wrapped in the control bytes its target
reads first. Run it again after changing it; the files are small and committed.
"""
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

T = dict(REQ=1, RES=2, PUB=3, SUB=4, UNSUB=5, SUBACK=6, ERR=7, PING=8, PONG=9, HELLO=10, EVT=11)


def frame(ftype, topic=b"", reply_to=b"", ctype=b"", corr=b"", payload=b"", plen=None):
    out = bytes([1, ftype])
    for text in (topic, reply_to, ctype, corr):
        out += struct.pack(">H", len(text)) + text
    out += struct.pack(">I", len(payload) if plen is None else plen) + payload
    return out


HELLO = b'{"role":"quorl","version":1,"client_id":"quorl-12345"}'

STREAMS = {
    "ping": frame(T["PING"]),
    "pong": frame(T["PONG"]),
    "res_method": frame(T["RES"], topic=b"q", corr=b"m", payload=b"hi"),
    "pub_queue": frame(T["PUB"], topic=b"q", payload=b"hello"),
    "pub_empty_payload": frame(T["PUB"], topic=b"q"),
    "res_other_ring": frame(T["RES"], topic=b"x", corr=b"y", payload=b"\x00\x01\x02"),
    "res_no_ring": frame(T["RES"], topic=b"nobody", payload=b"lost"),
    "sub": frame(T["SUB"], topic=b"Q"),
    "unsub": frame(T["UNSUB"], topic=b"Q"),
    "req_default_ctype": frame(T["REQ"], topic=b"q", ctype=b"application/json", payload=b"hi"),
    "hello": frame(T["HELLO"], payload=HELLO),
    "suback_true": frame(T["SUBACK"], payload=b'{"host_connected":true}'),
    "suback_false": frame(T["SUBACK"], payload=b'{"host_connected":false}'),
    "suback_space": frame(T["SUBACK"], payload=b'{"host_connected": true}'),
    "evt_up": frame(T["EVT"], payload=b'{"event":"host_connected"}'),
    "evt_down": frame(T["EVT"], payload=b'{"event":"host_disconnected"}'),
    "evt_both": frame(T["EVT"], payload=b'"host_disconnected" then "host_connected"'),
    "err_not_routable": frame(T["ERR"], topic=b"q", payload=b"\x05"),
    "err_not_routable_no_topic": frame(T["ERR"], payload=b"\x05"),
    "err_empty": frame(T["ERR"], topic=b"q"),
    "err_200": frame(T["ERR"], topic=b"q", payload=b"\xc8"),
    "type_0": frame(0, topic=b"q", payload=b"x"),
    "type_12": frame(12, topic=b"q", payload=b"x"),
    "long_topic": frame(T["PUB"], topic=b"t" * 1000, payload=b"0123456789"),
    "over_payload_limit": frame(T["RES"], topic=b"q", plen=268435457),
    "at_payload_limit_header": frame(T["RES"], plen=268435456),
    "over_max_frame": frame(T["RES"], topic=b"a" * 300, reply_to=b"b" * 300, ctype=b"c" * 300,
                            corr=b"d" * 300, plen=268435456),
    "bad_version": bytes([2, 1]),
    "http_answer": b"HTTP/1.1 400 Bad Request\r\n\r\n",
    "two_and_a_byte": frame(T["PUB"], topic=b"q", payload=b"one")
    + frame(T["RES"], topic=b"q", corr=b"m", payload=b"two") + b"\x01",
    "mixed": frame(T["PING"]) + frame(T["SUBACK"], payload=b'{"host_connected":true}')
    + frame(T["PUB"], topic=b"q", payload=b"\x00\x00\x00\x01seq")
    + frame(T["ERR"], topic=b"q", payload=b"\x05") + frame(T["EVT"], payload=b'"host_disconnected"')
    + frame(T["PONG"]) + frame(T["RES"], topic=b"q", corr=b"m", payload=b"r"),
    "pings": frame(T["PING"]) * 64,
}

JSON = {
    "true": b'{"host_connected":true}',
    "false": b'{"host_connected":false}',
    "space": b'{"host_connected": true}',
    "quoted": b'{"host_connected":"true"}',
    "twice": b'{"host_connected":false,"host_connected":true}',
    "ends_at_t": b'{"x":1,"host_connected":t',
    "just_fits": b'"host_connected":tx',
    "empty": b"",
}

URLS = {
    "tcp": b"tcp://127.0.0.1:5555",
    "no_scheme": b"localhost:1",
    "other_scheme": b"amqp://broker:65535",
    "path": b"tcp://host:80/path?x=1",
    "space_sign": b"tcp://h: +42",
    "no_port": b"tcp://host",
    "empty_host": b"tcp://:80",
    "colon_only": b"tcp://host:",
    "port_0": b"tcp://host:0",
    "port_65536": b"tcp://host:65536",
    "negative": b"tcp://host:-1",
    "huge": b"tcp://host:99999999999999999999",
    "long_host": b"tcp://" + b"h" * 255 + b":1",
    "too_long_host": b"tcp://" + b"h" * 256 + b":1",
    "two_schemes": b"a://b://c:1",
    "ipv6ish": b"tcp://::1:80",
    "ipv6": b"tcp://[::1]:7800",
    "ipv6_scope_name": b"tcp://[fe80::1%lo]:7800",
    "ipv6_scope_number": b"tcp://[fe80::1%2]:7800/path",
    "ipv6_not_literal": b"tcp://[127.0.0.1]:80",
    "ipv6_empty_scope": b"tcp://[::1%]:80",
    "ipv6_no_port": b"tcp://[::1]",
    "empty": b"",
}


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    for name, s in STREAMS.items():
        # fuzz_protocol: two bytes of split point, then the stream.
        split = len(s) // 2
        write("fuzz_protocol", name, struct.pack(">H", split) + s)
        # fuzz_receive: a control byte (delivery mode in bits 0-1, starting capacity in bits 2-4,
        # starting host flag in bit 5), two seed bytes, then the stream. Each seed in two
        # deliveries: whole into a 64 KiB buffer, and byte by byte into a 1-byte buffer.
        write("fuzz_receive", name + "_whole", bytes([0 | (7 << 2), 0, split % 256]) + s)
        write("fuzz_receive", name + "_bytes", bytes([1 | (0 << 2) | (1 << 5), 0, 0]) + s)
    for name, payload in JSON.items():
        # fuzz_parsers, json_bool: selector 0, key byte >= 128 (the key "host_connected").
        write("fuzz_parsers", "json_" + name, bytes([0, 0xFF]) + payload)
    write("fuzz_parsers", "json_fuzzed_key", bytes([0, 3]) + b'abc"abc":t!')
    for name, url in URLS.items():
        # fuzz_parsers, parse_url: selector 1, capacity byte 0 (256, as kiv_connect passes).
        write("fuzz_parsers", "url_" + name, bytes([1, 0]) + url)
    write("fuzz_parsers", "url_small_cap", bytes([1, 193]) + b"tcp://hhhhh:5")
    return 0


if __name__ == "__main__":
    sys.exit(main())

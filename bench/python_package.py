#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python package's throughput beside a plain socket, in one run, against kivbroker:
publishing one call a message (written by each call, and with a send buffer), in batches of 256,
taking messages that wait in a ring (one fetch each, and in batches), and an asyncio iterator
over a stream; then what one message costs a waiting iterator while 1,000
others wait on rings of their own (library calls, and CPU of the loop's thread).

    bench/python_package.py [--broker PATH] [--library PATH] [--window SECONDS]

The plain socket speaks the frame format itself: one send() per frame to publish, one recv() of
256 KiB at a time and a parse of every frame to receive. Messages are 16 B JSON texts.
"""
import argparse
import asyncio
import os
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
PAYLOAD = b'{"n":1234567890}'  # 16 B
assert len(PAYLOAD) == 16


def frame(ftype, topic=b"", payload=b"", reply_to=b"", ctype=b"application/json", corr=b""):
    out = bytes([1, ftype])
    for t in (topic, reply_to, ctype, corr):
        out += struct.pack(">H", len(t)) + t
    return out + struct.pack(">I", len(payload)) + payload


HELLO, SUBACK, REQ, PUB, SUB = 10, 6, 1, 3, 4  # kivwire/protocol.h


class Raw:
    """A plain client: a blocking socket, the handshake done, frames cut as they come."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.s.sendall(frame(HELLO, payload=b'{"role":"bench","version":1}'))
        self.frames(1)

    def frames(self, n):
        """Reads until n whole frames have come; returns how many bytes they took."""
        got = taken = 0
        while got < n:
            while len(self.buf) >= 14:
                off = 2
                for _ in range(4):
                    off += 2 + struct.unpack_from(">H", self.buf, off)[0]
                    if off + 4 > len(self.buf):
                        break
                if off + 4 > len(self.buf):
                    break
                end = off + 4 + struct.unpack_from(">I", self.buf, off)[0]
                if end > len(self.buf):
                    break
                self.buf = self.buf[end:]
                got += 1
                taken += end
                if got == n:
                    return taken
            more = self.s.recv(256 << 10)
            if not more:
                raise EOFError
            self.buf += more
        return taken

    def subscribe(self, topic):
        self.s.sendall(frame(SUB, topic))


class Drain(threading.Thread):
    """Reads and counts the PUB frames a subscriber socket gets."""

    def __init__(self, port, topic):
        super().__init__(daemon=True)
        self.raw = Raw(port)
        self.raw.subscribe(topic)
        self.count = 0
        self.start()

    def run(self):
        try:
            while True:
                self.raw.frames(1)
                self.count += 1
        except (EOFError, OSError):
            pass

    def wait(self, n, seconds=60):
        end = time.monotonic() + seconds
        while self.count < n and time.monotonic() < end:
            time.sleep(0.001)


def rate(fn, window):
    """fn(n) runs n operations; the operations a second over about `window` seconds."""
    n, t0 = 0, time.monotonic()
    fn(256)  # warm up
    t0 = time.monotonic()
    while time.monotonic() - t0 < window:
        fn(256)
        n += 256
    return n / (time.monotonic() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--broker", default=str(TOP / "build" / "plain" / "kivbroker" / "kivbroker"))
    ap.add_argument("--library", default=str(TOP / "build" / "plain" / "libkiv_client.so"))
    ap.add_argument("--window", type=float, default=1.0)
    a = ap.parse_args()
    os.environ.setdefault("KIV_CLIENT_LIB", a.library)
    sys.path.insert(0, str(TOP / "bindings" / "python"))
    import kiv_client

    broker = subprocess.Popen([a.broker, "--listen", "127.0.0.1:0", "--quiet"],
                              stdout=subprocess.PIPE, text=True)
    port = int(broker.stdout.readline().strip().rsplit(":", 1)[1])
    url = f"tcp://127.0.0.1:{port}"
    rows = []
    try:
        c = kiv_client.Client()
        c.connect(url, timeout=10)

        # Publishing, one call a message and in batches, to a subscriber that drains.
        Drain(port, b"bench.pub")  # its thread keeps it
        time.sleep(0.2)
        sent = [0]

        def pub(n):
            for _ in range(n):
                c.publish("bench.pub", PAYLOAD)
            sent[0] += n
        lib_pub = rate(pub, a.window)
        raw = Raw(port)
        req = frame(REQ, b"bench.pub", PAYLOAD)

        def raw_pub(n):
            for _ in range(n):
                raw.s.send(req)
        raw_pub_rate = rate(raw_pub, a.window)
        rows.append(("publish 16 B, one call a message", lib_pub, raw_pub_rate,
                     "one send() a frame"))
        batch = [("bench.pub", PAYLOAD)] * 256

        def pub_batch(n):
            for _ in range(n // 256):
                c.publish_batch(batch)
        lib_batch = rate(pub_batch, a.window)
        raw_batch_bytes = req * 256

        def raw_batch(n):
            for _ in range(n // 256):
                raw.s.sendall(raw_batch_bytes)
        raw_batch_rate = rate(raw_batch, a.window)
        rows.append(("publish 16 B, batches of 256 (publish_batch)", lib_batch,
                     raw_batch_rate, "one sendall() a batch"))
        c.set_send_buffer(64 << 10)
        lib_buffered = rate(pub, a.window)
        c.flush()
        c.set_send_buffer(0)
        rows.append(("publish 16 B, one call a message, send_buffer of 64 KiB", lib_buffered,
                     raw_batch_rate, "one sendall() a batch of 256"))

        # Taking messages that wait: the ring filled (1,000 of its 1,024), then emptied.
        c.subscribe("bench.take")
        filled = frame(REQ, b"bench.take", PAYLOAD) * 1000
        take_time = 0.0
        rounds = 0
        t_end = time.monotonic() + a.window
        while time.monotonic() < t_end or rounds < 3:
            raw.s.sendall(filled)
            while c.ring_stats("bench.take").held < 1000:
                time.sleep(0.0005)
            t0 = time.monotonic()
            for _ in range(1000):
                c.fetch("bench.take", timeout=0)
            take_time += time.monotonic() - t0
            rounds += 1
        lib_take = rounds * 1000 / take_time
        sub = Raw(port)
        sub.subscribe(b"bench.rawtake")
        time.sleep(0.1)
        raw_fill = frame(REQ, b"bench.rawtake", PAYLOAD) * 1000
        raw_time = 0.0
        for _ in range(rounds):
            raw.s.sendall(raw_fill)
            time.sleep(0.05)  # the frames wait in the socket, as in the ring
            t0 = time.monotonic()
            sub.frames(1000)
            raw_time += time.monotonic() - t0
        raw_take = rounds * 1000 / raw_time
        rows.append(("take waiting messages, 16 B (fetch, timeout 0)", lib_take, raw_take,
                     "recv() and parse of waiting frames"))
        batch_time = 0.0
        for _ in range(rounds):
            raw.s.sendall(filled)
            while c.ring_stats("bench.take").held < 1000:
                time.sleep(0.0005)
            t0 = time.monotonic()
            got = 0
            while got < 1000:
                got += len(c.fetch_batch("bench.take", max=256, timeout=0))
            batch_time += time.monotonic() - t0
        rows.append(("take waiting messages, 16 B (fetch_batch, up to 256)",
                     rounds * 1000 / batch_time, raw_take, "recv() and parse of waiting frames"))

        # An asyncio iterator over a stream, against a blocking reader of the same stream.
        c.subscribe("bench.aio")
        n_aio = 20000

        async def iterate():
            got = 0
            t0 = None
            async for _ in c.messages("bench.aio"):
                if t0 is None:
                    t0 = time.monotonic()
                got += 1
                if got == n_aio:
                    return (n_aio - 1) / (time.monotonic() - t0)

        def feed(topic):
            time.sleep(0.2)
            chunk = frame(REQ, topic, PAYLOAD) * 100
            for _ in range(n_aio // 100):
                raw.s.sendall(chunk)
                time.sleep(0.0002)  # kept below the ring's bound
        threading.Thread(target=feed, args=(b"bench.aio",), daemon=True).start()
        lib_aio = asyncio.run(iterate())
        sub2 = Raw(port)
        sub2.subscribe(b"bench.rawaio")
        time.sleep(0.1)
        threading.Thread(target=feed, args=(b"bench.rawaio",), daemon=True).start()
        sub2.frames(1)
        t0 = time.monotonic()
        sub2.frames(n_aio - 1)
        rows.append(("receive a stream, 16 B (async for ... in messages)", lib_aio,
                     (n_aio - 1) / (time.monotonic() - t0), "blocking recv() of the stream"))

        print(f"kiv_client Python package, {kiv_client.__version__}, library "
              f"{kiv_client.version()}, Python {sys.version.split()[0]}, {time.strftime('%F')}")
        print("| figure | package | plain socket | plain socket is | ratio |")
        print("|---|---|---|---|---|")
        for name, lib, lim, what in rows:
            print(f"| {name} | {lib / 1e3:.1f} k/s | {lim / 1e3:.1f} k/s | {what} | "
                  f"{lib / lim:.3f} |")

        # One waiting iterator beside 1,000 others.
        sys.path.insert(0, str(TOP / "bindings" / "python" / "tests"))
        from support import message_costs
        pub_client = kiv_client.Client()
        pub_client.connect(url, timeout=10)
        alone = message_costs(c, pub_client, 0)
        crowd = message_costs(c, pub_client, 1000)
        print()
        print("| waiters on other rings | library calls a message | loop CPU a message |")
        print("|---|---|---|")
        for n, (calls, cpu) in ((0, alone), (1000, crowd)):
            print(f"| {n} | {calls:.2f} | {cpu * 1e6:.0f} us |")
        pub_client.close()
        c.close()
    finally:
        broker.terminate()
        broker.wait()


if __name__ == "__main__":
    main()

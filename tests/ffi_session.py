#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A whole session driven through a foreign-function interface, as a Julia host drives it, or
as a host without a Julia runtime does.

The shared object is loaded by path and every call is made by symbol name with ctypes. With a
runtime stand-in, it is loaded first, with RTLD_GLOBAL, so that the library finds the runtime's
functions in the process as it finds Julia's, and messages are fetched as a String and a
Vector{UInt8} (and once as bytes). With --no-runtime nothing but the library is loaded: every
message is fetched with kiv_fetch_bytes, and the Julia fetches are seen to refuse without
consuming anything. The session runs against a real kivbroker: connect, subscribe, register a
method ring, publish, fetch, a timeout, a missing ring, a request nobody takes, the host going
down and up, the broker restarting (the subscription is sent again), disconnect; then the
counters are checked against the session. Everything the library prints on standard error is
captured and checked. Quiet on success.

Usage: ffi_session.py LIBKIV_CLIENT_SO (LIBKIV_JULIA_STANDIN_SO | --no-runtime) KIVBROKER

Exits 77 (skipped) when KIV_SANITIZE is set: a sanitized shared object cannot be loaded into an
uninstrumented python3 unless the sanitizer runtime is preloaded.
"""
import ctypes
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
KIV_OK, KIV_LIB_ERROR, KIV_NO_DATA, KIV_INVALID_ARGUMENT, KIV_NOT_ROUTABLE = 0, 1, 3, 4, 5
NO_RUNTIME = "--no-runtime"
KIND_STRING, KIND_VECTOR, KIND_NOTHING = 0, 1, 2

ECHO_QUEUE = "ffi.calc"   # answered by the broker's echo host
NEWS_QUEUE = "ffi.news"   # subscribed: requests to it come back as publications
VOID_QUEUE = "ffi.void"   # nobody takes requests to it


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_until(pred, seconds, what):
    deadline = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.005)


class Broker:
    """A kivbroker process on a loopback port (a free one unless given)."""

    def __init__(self, path, port=0):
        self.path = path
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [path, "--listen", "127.0.0.1:%d" % port, "--echo", ECHO_QUEUE],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log)
        line = self._first_line(10.0)
        prefix = "kivbroker listening on 127.0.0.1:"
        check(line.startswith(prefix), "kivbroker said %r" % line)
        self.port = int(line[len(prefix):])
        self.url = "tcp://127.0.0.1:%d" % self.port

    def _first_line(self, seconds):
        fd = self.proc.stdout.fileno()
        data = b""
        deadline = time.monotonic() + seconds
        while b"\n" not in data:
            left = deadline - time.monotonic()
            check(left > 0, "kivbroker did not report its port")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 256)
                check(chunk, "kivbroker ended before reporting its port")
                data += chunk
        return data.split(b"\n", 1)[0].decode()

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.proc.stdout.closed:
            self.proc.stdout.close()
        return self.proc.returncode


class StderrCapture:
    """Redirects file descriptor 2 of the process into a file: the library writes there."""

    def __enter__(self):
        sys.stderr.flush()
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)
        return False

    def lines(self):
        self.file.seek(0)
        return self.file.read().decode(errors="replace").splitlines()


STATS_FIELDS = ("frames_received", "bytes_received", "frames_sent", "bytes_sent",
                "messages_filed", "messages_fetched", "messages_evicted", "messages_dropped",
                "marks_stored", "links_established", "links_lost", "connect_attempts",
                "connect_failures", "pings_sent", "pongs_received")


class Stats(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in STATS_FIELDS]


def load(lib_path, standin_path):
    # The runtime first and global, as in a Julia process; then the library, by path.
    standin = None
    if standin_path is not None:
        standin = ctypes.CDLL(standin_path, mode=ctypes.RTLD_GLOBAL)
    lib = ctypes.CDLL(lib_path)
    c_int, c_char_p, c_void_p, c_size_t = ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t
    sigs = {
        "kiv_connect": (c_int, [c_char_p]),
        "kiv_disconnect": (None, []),
        "kiv_status_str": (c_char_p, []),
        "kiv_is_connected": (c_int, []),
        "kiv_is_host_connected": (c_int, []),
        "kiv_subscribe": (c_int, [c_char_p]),
        "kiv_unsubscribe": (c_int, [c_char_p]),
        "kiv_register_method_ring": (c_int, [c_char_p, c_char_p]),
        "kiv_unregister_method_ring": (c_int, [c_char_p, c_char_p]),
        "kiv_send_message": (c_int, [c_char_p, c_char_p, c_void_p, c_size_t, c_char_p]),
        "kiv_fetch_string": (c_void_p, [c_char_p, c_char_p, c_int, ctypes.POINTER(c_int)]),
        "kiv_fetch_vector": (c_void_p, [c_char_p, c_char_p, c_int]),
        "kiv_fetch_bytes": (c_int, [c_char_p, c_char_p, c_int, ctypes.POINTER(c_void_p),
                                    ctypes.POINTER(c_size_t)]),
        "kiv_bytes_free": (None, [c_void_p]),
        "kiv_get_stats": (c_int, [ctypes.POINTER(Stats), c_size_t]),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    if standin is None:
        return lib, None
    standin.standin_kind.restype, standin.standin_kind.argtypes = c_int, [c_void_p]
    standin.standin_len.restype, standin.standin_len.argtypes = c_size_t, [c_void_p]
    standin.standin_data.restype, standin.standin_data.argtypes = c_void_p, [c_void_p]
    return lib, standin


class Session:
    """The session's calls. Without a runtime (standin None) every fetch goes through
    kiv_fetch_bytes and gives what a String or Vector fetch would: a kind and the bytes."""

    def __init__(self, lib, standin):
        self.lib = lib
        self.standin = standin
        self.fetched = 0  # messages handed over, for the counters' check

    def stats(self):
        s = Stats()
        check(self.lib.kiv_get_stats(ctypes.byref(s), ctypes.sizeof(s)) == KIV_OK, "kiv_get_stats")
        return {name: getattr(s, name) for name in STATS_FIELDS}

    def fetch_bytes(self, queue, corr, tmo_us):
        """(status, bytes or None), the block released once copied out."""
        data, n = ctypes.c_void_p(1), ctypes.c_size_t(1)
        st = self.lib.kiv_fetch_bytes(queue.encode(), corr.encode() if corr else None, tmo_us,
                                      ctypes.byref(data), ctypes.byref(n))
        if st != KIV_OK:
            check(not data.value and n.value == 0,
                  "status %d left a block (%r, %d)" % (st, data.value, n.value))
            return st, None
        check(data.value, "KIV_OK with a null block")
        out = ctypes.string_at(data.value, n.value)
        self.lib.kiv_bytes_free(data)
        self.fetched += 1
        return st, out

    def status(self):
        return self.lib.kiv_status_str().decode()

    def send(self, topic, payload, reply_to=None):
        buf = ctypes.create_string_buffer(payload, len(payload))
        return self.lib.kiv_send_message(topic.encode(), reply_to.encode() if reply_to else None,
                                         buf, len(payload), None)

    def value(self, v):
        """(kind, bytes) of a value the library returned."""
        check(v is not None, "a fetch returned a null pointer")
        kind = self.standin.standin_kind(v)
        if kind in (KIND_STRING, KIND_VECTOR):
            n = self.standin.standin_len(v)
            return kind, ctypes.string_at(self.standin.standin_data(v), n) if n else b""
        return kind, None

    def fetch_string(self, queue, corr, tmo_us):
        if self.standin is None:
            st, data = self.fetch_bytes(queue, corr, tmo_us)
            return st, KIND_STRING if st == KIV_OK else KIND_NOTHING, data
        st = ctypes.c_int(-1)
        v = self.lib.kiv_fetch_string(queue.encode(), corr.encode() if corr else None, tmo_us,
                                      ctypes.byref(st))
        kind, data = self.value(v)
        if st.value == KIV_OK:
            self.fetched += 1
        return st.value, kind, data

    def fetch_vector(self, queue, corr, tmo_us):
        if self.standin is None:
            st, data = self.fetch_bytes(queue, corr, tmo_us)
            return (KIND_VECTOR, data) if st == KIV_OK else (KIND_NOTHING, None)
        v = self.lib.kiv_fetch_vector(queue.encode(), corr.encode() if corr else None, tmo_us)
        kind, data = self.value(v)
        if kind == KIND_VECTOR:
            self.fetched += 1
        return kind, data

    def expect_string(self, queue, corr, payload, what):
        st, kind, data = self.fetch_string(queue, corr, 5000000)
        check(st == KIV_OK and kind == KIND_STRING,
              "%s: fetch_string gave status %d, kind %d" % (what, st, kind))
        check(data == payload, "%s: String holds %r, not %r" % (what, data, payload))

    def expect_vector(self, queue, corr, payload, what):
        kind, data = self.fetch_vector(queue, corr, 5000000)
        check(kind == KIND_VECTOR, "%s: fetch_vector gave kind %d" % (what, kind))
        check(data == payload, "%s: Vector holds %r, not %r" % (what, data, payload))

    def round_trip(self, what):
        """A request to the echo queue, answered on its method ring; a publication on the
        subscribed queue, read as a Vector{UInt8}."""
        req = b'{"method":"add","args":[2,3]}'
        check(self.send(ECHO_QUEUE, req, reply_to=ECHO_QUEUE) == KIV_OK, what + ": publish to the echo queue")
        self.expect_string(ECHO_QUEUE, "add", req, what + ": reply on the method ring")
        news = bytes(range(256)) * 3  # every byte value, NUL included
        check(self.send(NEWS_QUEUE, news) == KIV_OK, what + ": publish to the subscribed queue")
        self.expect_vector(NEWS_QUEUE, None, news, what + ": publication")


def run(lib_path, standin_path, broker_path):
    if standin_path == NO_RUNTIME:
        standin_path = None
    lib, standin = load(lib_path, standin_path)
    s = Session(lib, standin)
    check(s.status() == "idle", "a fresh client says %r" % s.status())
    check(lib.kiv_is_connected() == 0, "a fresh client is connected")

    brokers = [Broker(broker_path)]
    with StderrCapture() as err:
        try:
            session(s, lib, brokers, broker_path)
        except Failure as e:
            raise Failure("%s\nthe library printed:\n%s" % (e, "\n".join(err.lines())))
        finally:
            for b in brokers:
                b.stop()
    lines = err.lines()
    for line in lines:
        check(line.startswith("ERROR: "), "the library printed %r" % line)
    wants = ["ERROR: No ring registered for %s:nope" % ECHO_QUEUE,
             "ERROR: No ring registered for %s" % NEWS_QUEUE]
    if standin is None:
        wants.append("ERROR: No Julia runtime found in this process; cannot fetch.")
    for want in wants:
        check(want in lines, "missing line %r among %r" % (want, lines))
    check(any(l.startswith("ERROR: Link lost: ") for l in lines),
          "no 'Link lost' line among %r" % lines)


def session(s, lib, brokers, broker_path):
    base = s.stats()
    broker = brokers[0]
    t0 = time.monotonic()
    check(lib.kiv_connect(broker.url.encode()) == KIV_OK, "kiv_connect to " + broker.url)
    check(time.monotonic() - t0 < 30, "kiv_connect took %.1f s" % (time.monotonic() - t0))
    check(lib.kiv_is_connected() == 1, "not connected after kiv_connect")
    check(s.status() == "connected (host up)", "after connect the status is %r" % s.status())
    check(lib.kiv_is_host_connected() == 1, "the broker's host is up but the flag is not")

    check(lib.kiv_subscribe(NEWS_QUEUE.encode()) == KIV_OK, "subscribe")
    check(lib.kiv_register_method_ring(ECHO_QUEUE.encode(), b"add") == KIV_OK, "register the method ring")
    s.round_trip("first exchange")

    if s.standin is None:
        # Without a runtime the Julia fetches refuse at once and take nothing from the ring.
        check(s.send(NEWS_QUEUE, b"kept") == KIV_OK, "publish")
        st = ctypes.c_int(-1)
        check(lib.kiv_fetch_string(NEWS_QUEUE.encode(), None, 5000000, ctypes.byref(st)) is None
              and st.value == KIV_LIB_ERROR, "kiv_fetch_string without a runtime gave status %d" % st.value)
        check(lib.kiv_fetch_vector(NEWS_QUEUE.encode(), None, 0) is None,
              "kiv_fetch_vector without a runtime gave a value")
        check(s.fetch_bytes(NEWS_QUEUE, None, 5000000) == (KIV_OK, b"kept"),
              "the message the Julia fetches refused was not kept")
    else:
        # Bytes work with a runtime too.
        check(s.send(NEWS_QUEUE, b"as bytes") == KIV_OK, "publish")
        check(s.fetch_bytes(NEWS_QUEUE, None, 5000000) == (KIV_OK, b"as bytes"), "kiv_fetch_bytes")
    check(s.fetch_bytes("", None, 0)[0] == KIV_INVALID_ARGUMENT, "an empty queue name for bytes")

    # A correlation id equal to the queue name reads the queue's own ring.
    check(s.send(NEWS_QUEUE, b"as text") == KIV_OK, "publish")
    s.expect_string(NEWS_QUEUE, NEWS_QUEUE, b"as text", "correlation id equal to the queue")

    # Nothing more arrives: nothing, with KIV_NO_DATA, not before the timeout.
    t0 = time.monotonic()
    st, kind, _ = s.fetch_string(ECHO_QUEUE, "add", 200000)
    elapsed = time.monotonic() - t0
    check(st == KIV_NO_DATA and kind == KIND_NOTHING, "an empty ring gave status %d, kind %d" % (st, kind))
    check(elapsed >= 0.2, "a 200 ms fetch ended after %.3f s" % elapsed)
    check(s.fetch_vector(ECHO_QUEUE, "add", 0)[0] == KIND_NOTHING, "an empty ring gave a Vector")

    # No ring under the key: at once, whatever the timeout.
    t0 = time.monotonic()
    st, kind, _ = s.fetch_string(ECHO_QUEUE, "nope", 10000000)
    check(st == KIV_LIB_ERROR and kind == KIND_NOTHING, "a missing ring gave status %d, kind %d" % (st, kind))
    check(time.monotonic() - t0 < 2.0, "a fetch on a missing ring waited")

    # A request nobody takes is reported once, on the queue's method ring.
    check(lib.kiv_register_method_ring(VOID_QUEUE.encode(), b"x") == KIV_OK, "register a ring")
    check(s.send(VOID_QUEUE, b'{"method":"x"}') == KIV_OK, "publish to a queue nobody takes")
    st, kind, _ = s.fetch_string(VOID_QUEUE, "x", 5000000)
    check(st == KIV_NOT_ROUTABLE and kind == KIND_NOTHING, "a request nobody takes gave status %d" % st)
    st, _, _ = s.fetch_string(VOID_QUEUE, "x", 0)
    check(st == KIV_NO_DATA, "a not-routable report came twice (status %d)" % st)

    # The broker's remote host goes down and comes back.
    broker.signal(signal.SIGUSR1)
    wait_until(lambda: s.status() == "connected (host down)", 10, "the host-down phrase")
    check(lib.kiv_is_host_connected() == 0, "the host is down but the flag is set")
    broker.signal(signal.SIGUSR1)
    wait_until(lambda: s.status() == "connected (host up)", 10, "the host-up phrase")

    # The broker restarts on the same port: the link is lost, found again, and the subscription
    # is sent again, so publications arrive as before.
    port = broker.port
    check(broker.stop() == 0, "kivbroker did not exit cleanly on SIGTERM")
    wait_until(lambda: s.status() == "reconnecting", 10, "the reconnecting phrase")
    check(lib.kiv_is_connected() == 0, "connected with the broker gone")
    check(s.send(NEWS_QUEUE, b"lost") == KIV_LIB_ERROR, "a publish without a link succeeded")
    brokers.append(Broker(broker_path, port))
    wait_until(lambda: s.status() == "connected (host up)", 30, "the link to come back")
    s.round_trip("after the restart")

    # Unsubscribing drops the queue's ring.
    check(lib.kiv_unsubscribe(NEWS_QUEUE.encode()) == KIV_OK, "unsubscribe")
    st, _, _ = s.fetch_string(NEWS_QUEUE, None, 0)
    check(st == KIV_LIB_ERROR, "a fetch after unsubscribe gave status %d" % st)

    lib.kiv_disconnect()
    check(s.status() == "disconnected", "after disconnect the status is %r" % s.status())
    check(lib.kiv_is_connected() == 0, "connected after disconnect")

    # Two links, one of them lost; every message that came back was fetched; one mark.
    moved = {k: v - base[k] for k, v in s.stats().items()}
    for name, want in (("links_established", 2), ("links_lost", 1), ("messages_fetched", s.fetched),
                       ("messages_filed", s.fetched), ("marks_stored", 1), ("messages_evicted", 0)):
        check(moved[name] == want, "%s moved %d, expected %d (%r)" % (name, moved[name], want, moved))
    check(moved["connect_attempts"] == 2 + moved["connect_failures"], "attempts %r" % moved)
    check(moved["frames_sent"] > 0 and moved["bytes_received"] > moved["frames_received"] > 0,
          "frames and bytes %r" % moved)


def main(argv):
    if os.environ.get("KIV_SANITIZE"):
        return SKIP
    if len(argv) != 4:
        print("usage: ffi_session.py LIBKIV_CLIENT_SO (LIBKIV_JULIA_STANDIN_SO | --no-runtime) KIVBROKER",
              file=sys.stderr)
        return 2
    try:
        run(argv[1], argv[2], argv[3])
    except Failure as e:
        print("ffi session: " + str(e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

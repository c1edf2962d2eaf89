# SPDX-License-Identifier: MIT
"""Client, its errors and its counters: the library's calls on one client handle."""
import ctypes
import enum
import json
import threading
import time
import weakref
from collections import namedtuple
from dataclasses import dataclass

from . import _lib
from ._lib import Capture

_INT_MAX = 2**31 - 1


class Status(enum.IntEnum):
    """kiv_status_t, the result of the library's calls."""

    OK = 0
    LIB_ERROR = 1          # local failure: no link (in time), frame not written, no such ring
    SERVER_ERROR = 2       # reserved for errors reported by the broker; never returned
    NO_DATA = 3            # nothing arrived before the timeout
    INVALID_ARGUMENT = 4   # an argument was rejected, or the subscription table is full
    NOT_ROUTABLE = 5       # the broker could not route a request to this queue

    @property
    def c_name(self):
        return "KIV_" + self.name


class KivError(Exception):
    """A library call failed.

    call: the C function ("kiv_client_subscribe"); status: its Status; lines: the lines the
    library printed during the call, without their newlines (often one, sometimes none);
    reason: the library's own account, its last line without "ERROR: " (for a connect that got
    no link, the link error), else the status in words; sent: for a batch, the leading messages
    written whole.
    """

    def __init__(self, call, status, lines=(), reason=None, sent=None):
        self.call = call
        self.status = Status(status)
        self.lines = tuple(lines)
        if reason is None:
            reason = (self.lines[-1][len("ERROR: "):] if self.lines
                      else _DESCRIPTIONS.get(self.status, "failed"))
        self.reason = reason
        self.sent = sent
        super().__init__(f"{call} returned {self.status.c_name}: {reason}")


_DESCRIPTIONS = {
    Status.LIB_ERROR: "local failure (no link, frame not written, or no such ring)",
    Status.SERVER_ERROR: "the broker reported an error",
    Status.NO_DATA: "nothing arrived in time",
    Status.INVALID_ARGUMENT: "an argument was rejected",
    Status.NOT_ROUTABLE: "the broker could not route a request to this queue",
}


@dataclass(frozen=True)
class Stats:
    """The library's counters (kiv_stats_t); nothing resets them, so compare two readings."""

    frames_received: int
    bytes_received: int
    frames_sent: int
    bytes_sent: int
    messages_filed: int
    messages_fetched: int
    messages_evicted: int
    messages_dropped: int
    marks_stored: int
    links_established: int
    links_lost: int
    connect_attempts: int
    connect_failures: int
    pings_sent: int
    pongs_received: int
    broker_errors_left_out: int

    @classmethod
    def _from(cls, raw):
        return cls(*(getattr(raw, name) for name in _lib.STATS_FIELDS))


RingStats = namedtuple("RingStats", "held evicted")
RingStats.__doc__ = "A ring's messages waiting now, and those a full ring pushed out unread."

Message = namedtuple("Message", "topic payload reply_to content_type", defaults=(None, None))
Message.__doc__ = ("One message of a batch: the arguments of Client.publish. A plain tuple "
                   "(topic, payload[, reply_to[, content_type]]) does as well.")


def _text(value, what):
    if value is None:
        return None
    b = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    if b"\0" in b:
        raise ValueError(f"{what} contains a NUL character: {value!r}")
    return b


def _payload(value):
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("utf-8")
    return bytes(value)


def _timeout_us(seconds):
    if seconds <= 0:
        return 0
    return min(int(seconds * 1e6), _INT_MAX)


def version():
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _lib.lib().kiv_version().decode()


def stats():
    """The process's counters: every client's summed, the default client's and those of
    clients already closed included."""
    raw = _lib.kiv_stats_t()
    with Capture() as cap:
        st = _lib.lib().kiv_get_stats(ctypes.byref(raw), ctypes.sizeof(raw))
    if st != Status.OK:
        raise KivError("kiv_get_stats", st, cap.lines)
    return Stats._from(raw)


def _free(lib, handle):
    lib.kiv_client_free(handle)


class Client:
    """One link to one broker, with its own consumer thread, subscriptions, rings, event
    descriptor and counters; clients never see each other.

    Every method may be called from any thread, but close(), which must not run at the same
    time as another call on the same client. A failed call raises KivError with the library's
    reason. Texts are str (UTF-8) or bytes; payloads are bytes-like or str.

        with kiv_client.Client() as c:
            c.connect("tcp://127.0.0.1:7800", timeout=5)
            c.subscribe("news")
            c.publish("news", b"hello")
            print(c.fetch("news", timeout=1))   # b'hello', or None
    """

    def __init__(self, *, _handle=None):
        lib = _lib.lib()
        self._lib = lib
        self._owned = _handle is None
        if self._owned:
            with Capture() as cap:
                handle = lib.kiv_client_new()
            if not handle:
                raise KivError("kiv_client_new", Status.LIB_ERROR, cap.lines)
            # Frees the handle if the object is dropped (or the interpreter ends) unclosed.
            self._finalizer = weakref.finalize(self, _free, lib, handle)
        else:
            handle = _handle
            self._finalizer = None
        self._handle = handle
        self._rings_lock = threading.Lock()  # guards _request_rings and _own_rings; taken alone
        self._request_rings = {}  # (queue, method) -> requests in flight that use the ring
        self._own_rings = set()   # (queue, method) registered through register_method_ring
        self._wakers = {}         # the asyncio loops waiting on this client: loop -> waker

    # --- calls ---------------------------------------------------------------------------

    def _check(self, name, *args):
        with Capture() as cap:
            st = getattr(self._lib, name)(self._handle, *args)
        if st != Status.OK:
            raise KivError(name, st, cap.lines)

    # --- lifetime ------------------------------------------------------------------------

    def connect(self, url, timeout=60.0):
        """Links to the broker at url ("tcp://host:port") and waits up to timeout seconds for
        the link (the first attempt begins 1 s after the call; 0: return once the consumer
        thread runs). Blocks the calling thread, not the GIL. Raises KivError:
        INVALID_ARGUMENT for a URL that does not parse, LIB_ERROR when no link came in time,
        with the link error as its reason (the client keeps trying until close or
        disconnect)."""
        u = _text(url, "url")
        ms = min(int(timeout * 1000), _INT_MAX) if timeout >= 0 else -1
        with Capture() as cap:
            st = self._lib.kiv_client_connect_timeout(self._handle, u, ms)
        if st != Status.OK:
            why = self.link_error if st == Status.LIB_ERROR and not cap.lines else None
            raise KivError("kiv_client_connect_timeout", st, cap.lines, reason=why or None)

    def disconnect(self):
        """Stops the consumer thread (within about 250 ms), closes the link and drops every
        ring; subscriptions stay listed, to be sent after the next connect."""
        self._lib.kiv_client_disconnect(self._handle)
        self._wake_all()

    def close(self):
        """Ends the client: disconnects and gives its handle back (the default client is only
        disconnected). Later calls raise KivError; closing again does nothing. Waiting
        asyncio consumers wake and raise. Close a client that asyncio waits on from its
        loop's thread."""
        if self._handle is None:
            return
        self._drop_wakers()
        if self._owned:
            self._handle = None
            self._finalizer()
        else:
            self._lib.kiv_client_disconnect(self._handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start_consumer(self):
        self._check("kiv_client_start_consumer")

    def stop_consumer(self):
        self._check("kiv_client_stop_consumer")

    def set_max_reconnect_duration(self, seconds):
        self._check("kiv_client_set_max_reconnect_duration", int(seconds))

    def set_fetch_spin(self, microseconds):
        self._check("kiv_client_set_fetch_spin", int(microseconds))

    # --- state ---------------------------------------------------------------------------

    @property
    def closed(self):
        return self._handle is None

    @property
    def is_connected(self):
        return self._lib.kiv_client_is_connected(self._handle) != 0

    @property
    def is_host_connected(self):
        return self._lib.kiv_client_is_host_connected(self._handle) != 0

    @property
    def status(self):
        """The link as a phrase: "idle", "connecting", "connected (host up)", ..."""
        return self._lib.kiv_client_status_str(self._handle).decode()

    @property
    def link_error(self):
        """Why the link is not up, in the library's words ("" while it is up)."""
        fn = self._lib.kiv_client_link_error
        need = fn(self._handle, None, 0)
        while need:
            buf = ctypes.create_string_buffer(need + 1)
            full = fn(self._handle, buf, len(buf))
            if full <= need:  # else the text grew between the two calls: ask again
                return buf.value.decode("utf-8", "replace")
            need = full
        return ""

    @property
    def event_fd(self):
        """The client's readiness descriptor (owned by the library: never close it)."""
        with Capture() as cap:
            fd = self._lib.kiv_client_event_fd(self._handle)
        if fd < 0:
            raise KivError("kiv_client_event_fd", Status.LIB_ERROR, cap.lines,
                           reason=None if cap.lines else "no event descriptor")
        return fd

    def stats(self):
        """This client's counters since it was made."""
        raw = _lib.kiv_stats_t()
        self._check("kiv_client_get_stats", ctypes.byref(raw), ctypes.sizeof(raw))
        return Stats._from(raw)

    def ring_stats(self, queue, method=None):
        """The counts of the ring a fetch of (queue, method) reads; KivError LIB_ERROR when
        there is no such ring."""
        held, evicted = ctypes.c_uint64(0), ctypes.c_uint64(0)
        q, m = _text(queue, "queue"), _text(method, "method")
        with Capture() as cap:
            st = self._lib.kiv_client_ring_stats(self._handle, q, m, ctypes.byref(held),
                                                 ctypes.byref(evicted))
        if st != Status.OK:
            # The library prints nothing for a missing ring: say which one.
            ring = repr(queue) if method is None else f"{queue!r} / {method!r}"
            why = f"no ring registered for {ring}" if st == Status.LIB_ERROR else None
            raise KivError("kiv_client_ring_stats", st, cap.lines, reason=why)
        return RingStats(held.value, evicted.value)

    # --- messaging -----------------------------------------------------------------------

    def publish(self, topic, payload, reply_to=None, content_type=None):
        """Publishes a request on topic (payload not empty; content type "application/json"
        unless given). Returns once the frame is in the socket."""
        p = _payload(payload)
        self._check("kiv_client_send_message", _text(topic, "topic"),
                    _text(reply_to, "reply_to"), p, len(p),
                    _text(content_type, "content_type"))

    def publish_batch(self, messages):
        """Publishes Message tuples in order, in as few writes as the socket takes; nothing is
        sent when one of them is refused. Returns how many were sent; a KivError's `sent`
        says how many went out whole before a failed write."""
        items = [m if isinstance(m, Message) else Message(*m) for m in messages]
        array = (_lib.kiv_message_t * max(len(items), 1))()
        keep = []  # the encoded texts and payloads, alive until the call returns
        for slot, m in zip(array, items):
            p = _payload(m.payload)
            keep.append(p)
            slot.topic = _text(m.topic, "topic")
            slot.reply_to = _text(m.reply_to, "reply_to")
            slot.content_type = _text(m.content_type, "content_type")
            slot.payload = ctypes.cast(ctypes.c_char_p(p), ctypes.c_void_p)
            slot.payload_len = len(p)
        sent = ctypes.c_size_t(0)
        with Capture() as cap:
            st = self._lib.kiv_client_send_messages(self._handle, array, len(items),
                                                    ctypes.byref(sent))
        if st != Status.OK:
            raise KivError("kiv_client_send_messages", st, cap.lines, sent=sent.value)
        return sent.value

    def subscribe(self, queue):
        """Subscribes to queue: makes its ring and tells the broker, now and after every
        reconnect."""
        self._check("kiv_client_subscribe", _text(queue, "queue"))

    def unsubscribe(self, queue):
        """Ends a subscription, dropping its ring with any unread messages."""
        self._check("kiv_client_unsubscribe", _text(queue, "queue"))

    def register_method_ring(self, queue, method):
        """Makes the ring for replies on queue whose correlation id is method."""
        self._check("kiv_client_register_method_ring", _text(queue, "queue"),
                    _text(method, "method"))
        with self._rings_lock:
            self._own_rings.add((queue, method))

    def unregister_method_ring(self, queue, method):
        """Drops that ring with any unread messages."""
        with self._rings_lock:
            self._own_rings.discard((queue, method))
        self._check("kiv_client_unregister_method_ring", _text(queue, "queue"),
                    _text(method, "method"))

    def fetch(self, queue, method=None, timeout=1.0):
        """The next message of queue (or of its method ring method) as bytes, waiting up to
        timeout seconds (0: one look; None: no limit) with the GIL released; None when nothing
        came. Raises KivError: NOT_ROUTABLE (reported once), LIB_ERROR when there is no such
        ring (or it was dropped during the wait), INVALID_ARGUMENT for an empty queue name."""
        q, m = _text(queue, "queue"), _text(method, "method")
        if timeout is None:
            while True:
                found, data = self._take(q, m, _INT_MAX)
                if found:
                    return data
        deadline = time.monotonic() + timeout
        while True:
            found, data = self._take(q, m, _timeout_us(deadline - time.monotonic()))
            if found or time.monotonic() >= deadline:
                return data

    def _take(self, q, m, timeout_us):
        """One fetch: (True, bytes), or (False, None) when nothing came in timeout_us."""
        data, length = ctypes.c_void_p(), ctypes.c_size_t(0)
        with Capture() as cap:
            st = self._lib.kiv_client_fetch_bytes(self._handle, q, m, timeout_us,
                                                  ctypes.byref(data), ctypes.byref(length))
        if st == Status.OK:
            try:
                return True, ctypes.string_at(data, length.value)
            finally:
                self._lib.kiv_bytes_free(data)
        if st == Status.NO_DATA:
            return False, None
        why = None
        if st == Status.NOT_ROUTABLE and not cap.lines:
            why = f"the broker could not route a request to {q.decode('utf-8', 'replace')!r}"
        raise KivError("kiv_client_fetch_bytes", st, cap.lines, reason=why)

    # --- asyncio -------------------------------------------------------------------------

    async def messages(self, queue, method=None):
        """Every message of queue (or its method ring), as bytes, as it comes, waiting in the
        running event loop on the client's descriptor; no thread is held. The ring must exist
        (subscribe first); the iteration raises KivError when it goes (unsubscribe,
        disconnect, close) or a request to the queue could not be routed."""
        from ._aio import waker_for
        q, m = _text(queue, "queue"), _text(method, "method")
        waker = waker_for(self)
        try:
            while True:
                seen = waker.generation
                found, data = self._take(q, m, 0)
                if found:
                    yield data
                else:
                    await waker.changed(seen, None)
        finally:
            waker.release()

    async def request(self, queue, method, payload, timeout=5.0, content_type=None):
        """Publishes a request on queue, replies to the queue's method ring method, and
        returns the reply's bytes, waiting in the running event loop up to timeout seconds
        (asyncio.TimeoutError after that).

        The reply is the message the broker's host sends back on queue with the correlation
        id method, so the payload names the method as the host expects it: a dict payload is
        sent as JSON with its "method" member set to method; bytes or str go as they are. The
        ring is registered for the request and dropped after the last request in flight on it
        (unless register_method_ring made it), so a late reply is not taken for the next
        request's. Requests for the same queue and method at the same time each get one
        reply, in the order the replies come."""
        from ._aio import waker_for
        if isinstance(payload, dict):
            if payload.get("method", method) != method:
                raise ValueError("the payload's \"method\" member differs from method")
            payload = json.dumps({**payload, "method": method})
        key = (queue, method)
        q, m = _text(queue, "queue"), _text(method, "method")
        waker = waker_for(self)
        self._use_ring(key)
        try:
            self.publish(queue, payload, reply_to=queue, content_type=content_type)
            deadline = waker.loop.time() + timeout
            while True:
                seen = waker.generation
                found, data = self._take(q, m, 0)
                if found:
                    return data
                remaining = deadline - waker.loop.time()
                if remaining <= 0:
                    raise _timeout(f"no reply to {queue!r} / {method!r} within {timeout} s")
                await waker.changed(seen, remaining)
        finally:
            waker.release()
            self._unuse_ring(key)

    def _use_ring(self, key):
        with self._rings_lock:
            count = self._request_rings.get(key, 0)
            if count == 0:
                self._check("kiv_client_register_method_ring", _text(key[0], "queue"),
                            _text(key[1], "method"))
            self._request_rings[key] = count + 1

    def _unuse_ring(self, key):
        with self._rings_lock:
            count = self._request_rings.pop(key) - 1
            if count:
                self._request_rings[key] = count
            elif key not in self._own_rings and self._handle is not None:
                self._lib.kiv_client_unregister_method_ring(
                    self._handle, _text(key[0], "queue"), _text(key[1], "method"))

    def _wake_all(self):
        for waker in list(self._wakers.values()):
            waker.wake_threadsafe()

    def _drop_wakers(self):
        for waker in list(self._wakers.values()):
            waker.shutdown()
        self._wakers.clear()


def _timeout(text):
    import asyncio
    return asyncio.TimeoutError(text)


_default = None
_default_lock = threading.Lock()  # makes the default Client once


def default_client():
    """The Client over the library's default client: never freed (close only disconnects
    it); every call of the library without a handle acts on it."""
    global _default
    with _default_lock:
        if _default is None:
            _default = Client(_handle=_lib.lib().kiv_default_client())
        return _default

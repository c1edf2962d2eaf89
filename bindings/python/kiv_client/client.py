# SPDX-License-Identifier: MIT
"""Client, its errors and its counters: the library's calls on one client handle."""
import asyncio
import ctypes
import enum
import functools
import json
import threading
import time
import weakref
from dataclasses import dataclass
from typing import (Any, AsyncIterator, Dict, Iterable, List, NamedTuple, Optional, Set, Tuple,
                    Union)

from . import _lib
from ._aio import Key, Turns, Waits

_INT_MAX = 2**31 - 1
_INT_MIN = -2**31
# The longest a call waits in the library before the package looks at the time and lets the
# interpreter run its signal handlers: Ctrl-C ends a fetch or a connect within about this much.
_SLICE_S = 0.2
_BATCH_MAX = 256  # messages a batch fetch takes at most: messages() takes batches of that many

Payload = Union[bytes, bytearray, memoryview, str, Dict[str, Any], List[Any]]


class Status(enum.IntEnum):
    """kiv_status_t, the result of the library's calls."""

    OK = 0
    LIB_ERROR = 1          # local failure: no link (in time), frame not written, no such ring
    SERVER_ERROR = 2       # reserved for errors reported by the broker; never returned
    NO_DATA = 3            # nothing arrived before the timeout
    INVALID_ARGUMENT = 4   # an argument was rejected, or the subscription table is full
    NOT_ROUTABLE = 5       # the broker could not route a request to this queue

    @property
    def c_name(self) -> str:
        """The status as the C header names it ("KIV_LIB_ERROR")."""
        return "KIV_" + self.name


class KivError(Exception):
    """A library call failed.

    call: the C function ("kiv_client_subscribe"); status: its Status; reason: the library's
    own account of the failure (its line without "ERROR: "; for a connect that got no link,
    the link error), else the status in words; lines: the library's line, as it printed it
    (empty when it printed none); sent: for a batch, the leading messages written whole.
    """

    def __init__(self, call: str, status: int, reason: Optional[str] = None,
                 sent: Optional[int] = None, line: Optional[str] = None) -> None:
        self.call = call
        self.status = Status(status)
        self.lines: Tuple[str, ...] = (line,) if line else ()
        self.reason = reason or _DESCRIPTIONS.get(self.status, "failed")
        self.sent = sent
        super().__init__(f"{call} returned {self.status.c_name}: {self.reason}")


class ClientClosed(KivError):
    """A call on a client that was closed (every call, properties included)."""

    def __init__(self, call: str) -> None:
        super().__init__(call, Status.INVALID_ARGUMENT, "the client is closed")


class LinkLost(KivError):
    """A request was in flight when the link to the broker went down (or was disconnected)."""

    def __init__(self, call: str, why: str) -> None:
        super().__init__(call, Status.LIB_ERROR, why)


_DESCRIPTIONS = {
    Status.LIB_ERROR: "local failure (no link, frame not written, or no such ring)",
    Status.SERVER_ERROR: "the broker reported an error",
    Status.NO_DATA: "nothing arrived in time",
    Status.INVALID_ARGUMENT: "an argument was rejected",
    Status.NOT_ROUTABLE: "the broker could not route a request to this queue",
}


def _error(call: str, status: int, **kw: Any) -> KivError:
    """The KivError of a call that just failed on this thread, with the library's line."""
    reason = _lib.last_error()
    return KivError(call, status, kw.pop("reason", None) or reason or None,
                    line=("ERROR: " + reason) if reason else None, **kw)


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
    messages_unsent: int = 0  # the send buffer's frames dropped unwritten (library 0.3 on)

    @classmethod
    def _from(cls, raw: _lib.kiv_stats_t) -> "Stats":
        return cls(*(getattr(raw, name) for name in _lib.STATS_FIELDS))


class RingStats(NamedTuple):
    """A ring's messages waiting now, and those a full ring pushed out unread (a ring holds
    1,024 messages; the next one pushes out the oldest)."""

    held: int
    evicted: int


class Message(NamedTuple):
    """One message of a batch: the arguments of Client.publish. A plain tuple
    (topic, payload[, reply_to[, content_type]]) does as well."""

    topic: str
    payload: Payload
    reply_to: Optional[str] = None
    content_type: Optional[str] = None


# --- Arguments ---------------------------------------------------------------------------------

def _text(value: Any, what: str, optional: bool = False) -> Optional[bytes]:
    """A name or URL for the library: a str without NUL characters, UTF-8 encoded."""
    if value is None and optional:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{what} contains a NUL character: {value!r}")
    return value.encode("utf-8")


def _payload(value: Any, what: str = "payload") -> bytes:
    """A payload: bytes-like as it is, a str as UTF-8, a dict or a list as JSON."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, (dict, list)):
        return json.dumps(value).encode("utf-8")
    raise TypeError(f"{what} must be bytes-like, a str, a dict or a list, not "
                    f"{type(value).__name__}")


def _int(value: Any, what: str, low: int = _INT_MIN, high: int = _INT_MAX) -> int:
    """An integer that the C call takes: refused (ValueError) outside its range, not cut."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what} must be within {low}..{high}, not {value}")
    return value


def _seconds(value: Any, what: str = "timeout") -> Optional[float]:
    """A timeout in seconds; None: no limit."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds or None, not {type(value).__name__}")
    if value != value:
        raise ValueError(f"{what} must be a number of seconds or None, not NaN")
    return float(value)


def version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _lib.lib().kiv_version().decode()


def stats() -> "Stats":
    """The process's counters: every client's summed, the default client's and those of
    clients already closed included."""
    raw = _lib.kiv_stats_t()
    st = _lib.lib().kiv_get_stats(ctypes.byref(raw), ctypes.sizeof(raw))
    if st != Status.OK:
        raise _error("kiv_get_stats", st)
    return Stats._from(raw)


@dataclass(frozen=True)
class Tls:
    """Settings for the tls:// entries of a connect's URL (kiv_tls_t). Paths are str; the files
    are read at each connect attempt. ca_file None: the system's certificate store; cert_file
    and key_file: a client certificate for brokers that ask for one (key_file None: the key is
    in cert_file); server_name None: the entry's host (an IP address is checked against the
    certificate's addresses); verify False: any certificate is taken, and the library says so
    at each connect."""

    ca_file: Optional[str] = None
    cert_file: Optional[str] = None
    key_file: Optional[str] = None
    server_name: Optional[str] = None
    verify: bool = True


def _tls_struct(tls: Any) -> "_lib.kiv_tls_t":
    """The library's form of a Tls (or of a mapping with its fields)."""
    if isinstance(tls, dict):
        unknown = set(tls) - set(Tls.__dataclass_fields__)
        if unknown:
            raise TypeError(f"tls has no setting {sorted(unknown)[0]!r}")
        tls = Tls(**tls)
    if not isinstance(tls, Tls):
        raise TypeError(f"tls must be a kiv_client.Tls or a dict, not {type(tls).__name__}")
    if not isinstance(tls.verify, bool):
        raise TypeError(f"tls.verify must be a bool, not {type(tls.verify).__name__}")
    return _lib.kiv_tls_t(_text(tls.ca_file, "tls.ca_file", True),
                          _text(tls.cert_file, "tls.cert_file", True),
                          _text(tls.key_file, "tls.key_file", True),
                          _text(tls.server_name, "tls.server_name", True), int(tls.verify))


def _free(lib: ctypes.CDLL, handle: int, tag: str) -> None:
    _lib._thread_names.pop(tag, None)
    lib.kiv_client_free(handle)


class Client:
    """One link to one broker, with its own consumer thread, subscriptions, rings, event
    descriptor and counters; clients never see each other.

    Every method may be called from any thread. A failed call raises KivError with the
    library's reason; a call on a closed client raises ClientClosed. Names and URLs are str;
    payloads are bytes-like, str, or a dict or list sent as JSON. Timeouts are seconds, None
    for no limit.

        with kiv_client.Client() as c:
            c.connect("tcp://127.0.0.1:7800", timeout=5)
            c.subscribe("news")
            c.publish("news", b"hello")
            print(c.fetch("news", timeout=1))   # b'hello', or None
    """

    def __init__(self, *, send_buffer: int = 0, linger: float = 0.0,
                 tls: Optional[Union[Tls, Dict[str, Any]]] = None,
                 _handle: Optional[int] = None) -> None:
        """send_buffer > 0 (bytes, at most 64 MiB) turns write-behind publishing on at once,
        as set_send_buffer(send_buffer, linger) does; tls sets the TLS settings, as
        set_tls(tls) does."""
        lib = _lib.lib()
        self._lib = lib
        self._owned = _handle is None
        if self._owned:
            handle = lib.kiv_client_new()
            if not handle:
                raise _error("kiv_client_new", Status.LIB_ERROR)
        else:
            handle = _handle
        self._handle: Optional[int] = handle
        self._tag = _lib.consumer_tag(handle)
        self._url: Optional[str] = None
        self._label = "Client@" + self._tag
        _lib._thread_names[self._tag] = f"kiv_client consumer of {self._label}"
        self._finalizer = (weakref.finalize(self, _free, lib, handle, self._tag)
                           if self._owned else None)
        self._state_lock = threading.Lock()  # guards the fields below; taken alone
        self._subscriptions: List[str] = []       # listed through subscribe()
        self._own_rings: Set[Tuple[str, str]] = set()  # made through register_method_ring()
        self._request_rings: Dict[Tuple[str, str], int] = {}  # in use by requests in flight
        self._rings_dropped = False  # a disconnect dropped every ring since the last connect
        self._connects = 0           # connect and disconnect calls, to end a connect's wait
        self._waits = Waits(self)
        self._turns = Turns()
        if send_buffer:
            self.set_send_buffer(send_buffer, linger)
        if tls is not None:
            self.set_tls(tls)

    # --- the handle ------------------------------------------------------------------------

    def _h(self, call: str) -> int:
        handle = self._handle
        if handle is None:
            raise ClientClosed(call)
        return handle

    def _check(self, name: str, *args: Any) -> None:
        st = getattr(self._lib, name)(self._h(name), *args)
        if st != Status.OK:
            raise _error(name, st)

    def __repr__(self) -> str:
        if self._handle is None:
            return "<kiv_client.Client closed>"
        return (f"<kiv_client.Client url={self._url!r} "
                f"status={self._lib.kiv_client_status_str(self._handle).decode()!r}>")

    # --- lifetime ------------------------------------------------------------------------

    def connect(self, url: str, timeout: Optional[float] = 60.0, *,
                tls: Optional[Union[Tls, Dict[str, Any]]] = None) -> None:
        """Links to the broker at url ("tcp://host:port", or a list of up to 16 of them separated
        by commas, tried in turn; link_url says which one linked; tls://host:port entries
        speak TLS with the settings of set_tls, or of tls when given, which sets them first) and
        waits up to timeout seconds (None:
        no limit; 0: return once the consumer thread runs) for the link, and for its
        subscriptions to be sent again. The first attempt begins about 1 s after the call, so a
        link takes at least that long. The wait lets Ctrl-C through. Rings that a disconnect()
        dropped are made again first, for every listed subscription and every method ring made
        with register_method_ring().

        Raises KivError: INVALID_ARGUMENT for a URL that does not parse, LIB_ERROR when no link
        came in time, with the link error as its reason (the client keeps trying until close or
        disconnect), or when another connect or a disconnect ended the wait."""
        u = _text(url, "url")
        wait = _seconds(timeout)
        handle = self._h("kiv_client_connect_timeout")
        if tls is not None:
            self.set_tls(tls)
        with self._state_lock:
            self._connects += 1
            mine = self._connects
            remake = self._rings_dropped
            self._rings_dropped = False
            subscriptions = list(self._subscriptions)
            own = list(self._own_rings)
            self._url = url
        if remake:
            for q in subscriptions:
                self._check("kiv_client_subscribe", _text(q, "queue"))
            for q, m in own:
                self._check("kiv_client_register_method_ring", _text(q, "queue"),
                            _text(m, "method"))
        fn = self._lib.kiv_client_connect_timeout
        if wait is not None and wait <= 0:  # no wait: the link comes later
            st = fn(handle, u, 0)
            if st != Status.OK:
                raise _error("kiv_client_connect_timeout", st)
            return
        deadline = None if wait is None else time.monotonic() + wait
        while True:
            # In slices: a call for the target being sought joins its attempts, so the slices
            # wait for the one link; the interpreter runs its signal handlers between them. A
            # slice is never 0 ms, which would not wait at all.
            left = _SLICE_S if deadline is None else min(_SLICE_S, deadline - time.monotonic())
            st = fn(handle, u, max(int(left * 1000), 1))
            if st == Status.OK:
                return
            if st != Status.LIB_ERROR or (deadline is not None and time.monotonic() >= deadline):
                why = self.link_error if st == Status.LIB_ERROR else None
                raise _error("kiv_client_connect_timeout", st, reason=why or None)
            with self._state_lock:
                if self._connects != mine:
                    raise KivError("kiv_client_connect_timeout", Status.LIB_ERROR,
                                   "another connect or a disconnect ended the wait")
            handle = self._h("kiv_client_connect_timeout")

    async def connect_async(self, url: str, timeout: Optional[float] = 60.0, *,
                            tls: Optional[Union[Tls, Dict[str, Any]]] = None) -> None:
        """connect() without blocking the running loop: it waits on a thread of the loop's
        default executor."""
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, functools.partial(self.connect, url, timeout, tls=tls))

    def disconnect(self) -> None:
        """Stops the consumer thread (within about 250 ms), closes the link and drops every
        ring; subscriptions stay listed, and the next connect() sends them again and makes their
        rings again. Message iterators end; requests in flight raise LinkLost."""
        handle = self._h("kiv_client_disconnect")
        with self._state_lock:
            self._connects += 1
            self._rings_dropped = True
        self._lib.kiv_client_disconnect(handle)

    def close(self) -> None:
        """Ends the client: disconnects and gives its handle back (the default client is only
        disconnected). Every later call, properties included, raises ClientClosed; waiting
        iterators and requests wake and raise it too. Closing again does nothing."""
        if self._handle is None:
            return
        if not self._owned:  # the default client stays: it is only disconnected
            self.disconnect()
            return
        self._handle = None
        self._waits.close()
        self._finalizer()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: Any) -> bool:
        self.close()
        return False

    async def __aenter__(self) -> "Client":
        """async with Client() as c: the client, closed at the end of the block."""
        return self

    async def __aexit__(self, *exc: Any) -> bool:
        # The free stops the consumer thread, which may take a moment: not on the loop's thread.
        await asyncio.get_running_loop().run_in_executor(None, self.close)
        return False

    def start_consumer(self) -> None:
        """Starts the consumer thread if it is not running; it works with the last connect's
        target."""
        self._check("kiv_client_start_consumer")

    def stop_consumer(self) -> None:
        """Stops the consumer thread if it runs and closes the link without reporting it lost;
        start_consumer() reconnects to the same target."""
        self._check("kiv_client_stop_consumer")

    def set_max_reconnect_duration(self, seconds: int) -> None:
        """How long an outage may last before it is reported given up (attempts go on); 7200
        unless set. KivError INVALID_ARGUMENT for a negative count."""
        self._check("kiv_client_set_max_reconnect_duration", _int(seconds, "seconds"))

    def set_fetch_spin(self, microseconds: int) -> None:
        """How long a fetch that finds nothing watches its ring without sleeping (0 to
        1,000,000 microseconds; 0, the default, sleeps at once)."""
        self._check("kiv_client_set_fetch_spin", _int(microseconds, "microseconds"))

    # --- state ---------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return self._handle is None

    @property
    def url(self) -> Optional[str]:
        """The URL of the last connect(), or None."""
        self._h("url")
        return self._url

    @property
    def is_connected(self) -> bool:
        """Whether a link to the broker is up now."""
        return self._lib.kiv_client_is_connected(self._h("kiv_client_is_connected")) != 0

    @property
    def is_host_connected(self) -> bool:
        """The broker's word on whether the remote host it serves is connected."""
        return self._lib.kiv_client_is_host_connected(
            self._h("kiv_client_is_host_connected")) != 0

    @property
    def status(self) -> str:
        """The link as a phrase: "idle", "connecting", "connected (host up)", ..."""
        return self._lib.kiv_client_status_str(self._h("kiv_client_status_str")).decode()

    @property
    def link_error(self) -> str:
        """Why the link is not up, in the library's words ("" while it is up)."""
        return self._text_of("kiv_client_link_error")

    @property
    def link_url(self) -> str:
        """The entry of the connect() URL list that the link that is up was made to, as given
        ("" while no link is up)."""
        return self._text_of("kiv_client_link_url")

    def _text_of(self, call: str) -> str:
        """A text that the library copies out, with its full length returned."""
        handle = self._h(call)
        fn = getattr(self._lib, call)
        need = fn(handle, None, 0)
        while need:
            buf = ctypes.create_string_buffer(need + 1)
            full = fn(handle, buf, len(buf))
            if full <= need:  # else the text grew between the two calls: ask again
                return buf.value.decode("utf-8", "replace")
            need = full
        return ""

    @property
    def event_fd(self) -> int:
        """The client's readiness descriptor (owned by the library: never close it, and leave
        it to the package's waits while they run)."""
        fd = self._lib.kiv_client_event_fd(self._h("kiv_client_event_fd"))
        if fd < 0:
            raise _error("kiv_client_event_fd", Status.LIB_ERROR)
        return fd

    def stats(self) -> Stats:
        """This client's counters since it was made."""
        raw = _lib.kiv_stats_t()
        self._check("kiv_client_get_stats", ctypes.byref(raw), ctypes.sizeof(raw))
        return Stats._from(raw)

    def ring_stats(self, queue: str, method: Optional[str] = None) -> RingStats:
        """The counts of the ring a fetch of (queue, method) reads; KivError LIB_ERROR when
        there is no such ring."""
        held, evicted = ctypes.c_uint64(0), ctypes.c_uint64(0)
        q, m = _text(queue, "queue"), _text(method, "method", True)
        st = self._lib.kiv_client_ring_stats(self._h("kiv_client_ring_stats"), q, m,
                                             ctypes.byref(held), ctypes.byref(evicted))
        if st != Status.OK:
            # The library prints nothing for a missing ring: say which one.
            ring = repr(queue) if method is None else f"{queue!r} / {method!r}"
            why = f"no ring registered for {ring}" if st == Status.LIB_ERROR else None
            raise _error("kiv_client_ring_stats", st, reason=why)
        return RingStats(held.value, evicted.value)

    # --- messaging -----------------------------------------------------------------------

    def publish(self, topic: str, payload: Payload, reply_to: Optional[str] = None,
                content_type: Optional[str] = None) -> None:
        """Publishes a request on topic (payload not empty; content type "application/json"
        unless given). Returns once the frame is in the socket: while the socket buffer is
        full, that may take a while (publish_async() waits elsewhere)."""
        p = _payload(payload)
        self._check("kiv_client_send_message", _text(topic, "topic"),
                    _text(reply_to, "reply_to", True), p, len(p),
                    _text(content_type, "content_type", True))

    async def publish_async(self, topic: str, payload: Payload, reply_to: Optional[str] = None,
                            content_type: Optional[str] = None) -> None:
        """publish() without blocking the running loop, however long the socket buffer stays
        full: the write is made on a thread of the loop's default executor."""
        p = _payload(payload)  # refused in the caller's task, not the executor's thread
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(
            None, functools.partial(self.publish, topic, p, reply_to, content_type))

    def publish_batch(self, messages: Iterable[Union[Message, Tuple]]) -> int:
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
            slot.reply_to = _text(m.reply_to, "reply_to", True)
            slot.content_type = _text(m.content_type, "content_type", True)
            slot.payload = ctypes.cast(ctypes.c_char_p(p), ctypes.c_void_p)
            slot.payload_len = len(p)
        sent = ctypes.c_size_t(0)
        st = self._lib.kiv_client_send_messages(self._h("kiv_client_send_messages"), array,
                                                len(items), ctypes.byref(sent))
        if st != Status.OK:
            raise _error("kiv_client_send_messages", st, sent=sent.value)
        return sent.value

    def set_tls(self, tls: Union[Tls, Dict[str, Any]]) -> None:
        """The settings of the tls:// entries of later connects: a Tls, or a dict of its
        fields. Raises KivError INVALID_ARGUMENT for a key_file without a cert_file."""
        settings = _tls_struct(tls)
        self._check("kiv_client_set_tls", ctypes.byref(settings))

    def set_send_buffer(self, size: int, linger: float = 0.0) -> None:
        """Write-behind publishing. size 0 (the default): publish() returns once its frame is
        in the socket. size > 0 (bytes, at most 64 MiB): publish() and publish_batch() copy
        their frames into a buffer of that size and return at once; the buffer is written when
        it is full, linger seconds after its first frame came (0: at once, from the client's
        consumer thread), by flush(), and before subscribe(), unsubscribe(), disconnect() and
        close(), so the broker sees every frame in the order of the calls. Frames still buffered
        when the link is lost are dropped and counted (stats().messages_unsent), and the
        library says so in one line. Changing the size writes what is buffered first. Raises
        ValueError for a size or linger out of bounds."""
        bytes_ = _int(size, "size", 0, 64 << 20)
        seconds = _seconds(linger, "linger")
        if seconds is None:
            raise TypeError("linger must be a number of seconds, not None")
        if not 0 <= seconds <= _INT_MAX / 1e6:
            raise ValueError(f"linger must be within 0..{_INT_MAX / 1e6:g} seconds, not {linger}")
        self._check("kiv_client_set_send_buffer", bytes_, round(seconds * 1e6))

    def flush(self, timeout: Optional[float] = None) -> bool:
        """Waits up to timeout seconds (None: no limit; 0: one look) for every frame buffered
        so far to be written to the socket; the consumer thread writes them at once. True when
        written (or nothing was buffered), False when the time ran out first (they stay
        buffered). The wait lets Ctrl-C through. Raises KivError LIB_ERROR when buffered
        messages were lost since the last flush(), or no link is up while frames are
        buffered."""
        wait = _seconds(timeout)
        deadline = None if wait is None else time.monotonic() + wait
        while True:
            left = _SLICE_S if deadline is None else min(_SLICE_S, deadline - time.monotonic())
            st = self._lib.kiv_client_flush(self._h("kiv_client_flush"), max(int(left * 1000), 0))
            if st == Status.OK:
                return True
            if st != Status.NO_DATA:
                raise _error("kiv_client_flush", st,
                             reason="buffered messages were lost, or no link is up")
            if deadline is not None and time.monotonic() >= deadline:
                return False

    def subscribe(self, queue: str) -> None:
        """Subscribes to queue: makes its ring (1,024 messages; the next one pushes out the
        oldest, see ring_stats()) and tells the broker, now and after every reconnect."""
        self._check("kiv_client_subscribe", _text(queue, "queue"))
        with self._state_lock:
            if queue not in self._subscriptions:
                self._subscriptions.append(queue)

    def unsubscribe(self, queue: str) -> None:
        """Ends a subscription, dropping its ring with any unread messages; its iterators end."""
        with self._state_lock:
            if queue in self._subscriptions:
                self._subscriptions.remove(queue)
        self._check("kiv_client_unsubscribe", _text(queue, "queue"))

    def register_method_ring(self, queue: str, method: str) -> None:
        """Makes the ring for replies on queue whose correlation id is method; a connect after
        a disconnect makes it again."""
        self._check("kiv_client_register_method_ring", _text(queue, "queue"),
                    _text(method, "method"))
        with self._state_lock:
            self._own_rings.add((queue, method))

    def unregister_method_ring(self, queue: str, method: str) -> None:
        """Drops that ring with any unread messages."""
        with self._state_lock:
            self._own_rings.discard((queue, method))
        self._check("kiv_client_unregister_method_ring", _text(queue, "queue"),
                    _text(method, "method"))

    def fetch(self, queue: str, method: Optional[str] = None,
              timeout: Optional[float] = 1.0) -> Optional[bytes]:
        """The next message of queue (or of its method ring method) as bytes, waiting up to
        timeout seconds (0 or less: one look; None: no limit) with the GIL released; None when
        nothing came. The wait lets Ctrl-C through. Raises KivError: NOT_ROUTABLE (reported
        once), LIB_ERROR when there is no such ring (or it was dropped during the wait),
        INVALID_ARGUMENT for an empty queue name."""
        q, m = _text(queue, "queue"), _text(method, "method", True)
        wait = _seconds(timeout)
        deadline = None if wait is None else time.monotonic() + wait
        while True:
            left = _SLICE_S if deadline is None else min(_SLICE_S, deadline - time.monotonic())
            found, data = self._take(q, m, int(left * 1e6) if left > 0 else 0)
            if found or (deadline is not None and time.monotonic() >= deadline):
                return data

    def fetch_batch(self, queue: str, method: Optional[str] = None, max: int = 256,
                    timeout: Optional[float] = 1.0) -> List[bytes]:
        """The next messages of queue (or of its method ring method): waits as fetch() does for
        the first, then takes what else the ring holds without waiting, up to max in all, in
        their order, in one call of the library. An empty list when nothing came. Raises as
        fetch() does, and ValueError for a max below 1."""
        q, m = _text(queue, "queue"), _text(method, "method", True)
        # A ring holds at most 1,024 messages, so no batch is longer.
        n = min(_int(max, "max", 1, 2**63 - 1), 1024)
        wait = _seconds(timeout)
        deadline = None if wait is None else time.monotonic() + wait
        while True:
            left = _SLICE_S if deadline is None else min(_SLICE_S, deadline - time.monotonic())
            got = self._take_batch(q, m, n, int(left * 1e6) if left > 0 else 0)
            if got or (deadline is not None and time.monotonic() >= deadline):
                return got

    def _take_batch(self, q: bytes, m: Optional[bytes], n: int, timeout_us: int) -> List[bytes]:
        """One batch fetch of up to n messages: their bytes, or [] when nothing came."""
        slices = (_lib.kiv_slice_t * n)()
        count, block = ctypes.c_size_t(0), ctypes.c_void_p()
        st = self._lib.kiv_client_fetch_batch(self._h("kiv_client_fetch_batch"), q, m,
                                              min(timeout_us, _INT_MAX), slices, n,
                                              ctypes.byref(count), ctypes.byref(block))
        if st == Status.OK:
            try:
                return [ctypes.string_at(slices[i].data, slices[i].len) if slices[i].len else b""
                        for i in range(count.value)]
            finally:
                self._lib.kiv_bytes_free(block)
        if st == Status.NO_DATA:
            return []
        why = None
        if st == Status.NOT_ROUTABLE:
            why = f"the broker could not route a request to {q.decode('utf-8', 'replace')!r}"
        raise _error("kiv_client_fetch_batch", st, reason=why)

    def _take(self, q: bytes, m: Optional[bytes], timeout_us: int) -> Tuple[bool, Optional[bytes]]:
        """One fetch: (True, bytes), or (False, None) when nothing came in timeout_us."""
        data, length = ctypes.c_void_p(), ctypes.c_size_t(0)
        st = self._lib.kiv_client_fetch_bytes(self._h("kiv_client_fetch_bytes"), q, m,
                                              min(timeout_us, _INT_MAX), ctypes.byref(data),
                                              ctypes.byref(length))
        if st == Status.OK:
            try:
                return True, ctypes.string_at(data, length.value)
            finally:
                self._lib.kiv_bytes_free(data)
        if st == Status.NO_DATA:
            return False, None
        why = None
        if st == Status.NOT_ROUTABLE:
            why = f"the broker could not route a request to {q.decode('utf-8', 'replace')!r}"
        raise _error("kiv_client_fetch_bytes", st, reason=why)

    # --- what the waits ask of the library (_aio.py) ----------------------------------------

    def _watch(self, key: Key, token: int) -> None:
        st = self._lib.kiv_client_watch_ring(self._h("kiv_client_watch_ring"), key[0], key[1],
                                             token)
        if st != Status.OK:
            ring = key[0].decode() + (":" + key[1].decode() if key[1] else "")
            raise KivError("kiv_client_watch_ring", st, f"No ring registered for {ring}")

    def _unwatch(self, key: Key) -> None:
        handle = self._handle
        if handle is not None:
            self._lib.kiv_client_unwatch_ring(handle, key[0], key[1])

    def _take_ready(self, tokens: Any, n: int) -> int:
        handle = self._handle
        return self._lib.kiv_client_take_ready(handle, tokens, n) if handle is not None else 0

    def _held(self, key: Key) -> Optional[int]:
        """Messages the ring holds now; None when it is gone."""
        handle = self._handle
        if handle is None:
            return None
        held = ctypes.c_uint64(0)
        st = self._lib.kiv_client_ring_stats(handle, key[0], key[1], ctypes.byref(held), None)
        return held.value if st == Status.OK else None

    def _linked_now(self) -> bool:
        handle = self._handle
        return handle is not None and self._lib.kiv_client_is_connected(handle) != 0

    def _link_counts(self) -> Tuple[int, int, bool, bool, str]:
        """Links made and lost so far, whether one is up, the broker's word on its host, and
        the status phrase."""
        handle = self._handle
        if handle is None:
            return (0, 0, False, False, "closed")
        raw = _lib.kiv_stats_t()
        self._lib.kiv_client_get_stats(handle, ctypes.byref(raw), ctypes.sizeof(raw))
        status = self._lib.kiv_client_status_str(handle).decode()
        return (raw.links_established, raw.links_lost, status.startswith("connected"),
                self._lib.kiv_client_is_host_connected(handle) != 0, status)

    # --- asyncio -------------------------------------------------------------------------

    async def messages(self, queue: str, method: Optional[str] = None) -> AsyncIterator[bytes]:
        """Every message of queue (or its method ring), as bytes, as it comes, waiting in the
        running event loop; no thread of the loop's is held. The ring must exist (subscribe
        first): KivError LIB_ERROR otherwise. The iteration ends, quietly, once the ring goes
        (unsubscribe, disconnect); it raises ClientClosed when the client is closed and KivError
        NOT_ROUTABLE when a request to the queue could not be routed. Any number of iterators
        and requests, in any number of loops on any threads, may wait on one client."""
        q, m = _text(queue, "queue"), _text(method, "method", True)
        found, data = self._take(q, m, 0)  # raises when there is no ring at all
        if found:
            yield data
        key: Key = (q, m)
        waits = self._waits
        waits.use_ring(key)
        try:
            seen = waits.seq(key)
            budget: Optional[int] = None  # messages the last wake found, not yet taken
            while True:
                if budget == 0:
                    # All that the wake found is taken: park without a look unless the ring
                    # changed since (then the wait returns at once).
                    await waits.wait(key, seen, None, None)
                    seen, budget = self._woken(key)
                    continue
                try:
                    # Whatever the wake found, in one call (a stream: one call a batch).
                    got = self._take_batch(q, m, budget or _BATCH_MAX, 0)
                except KivError as e:
                    if e.status == Status.LIB_ERROR and not isinstance(e, ClientClosed):
                        return  # the ring went: the iteration is over
                    raise
                if got:
                    if budget is not None:
                        budget = max(budget - len(got), 0)
                    for data in got:
                        yield data
                else:
                    await waits.wait(key, seen, None, None)
                    seen, budget = self._woken(key)
        finally:
            waits.release_ring(key)

    def _woken(self, key: Key) -> Tuple[int, Optional[int]]:
        """After a wait: the ring's sequence, and how many messages a look may take before the
        next park needs none (None: look; the wake was for a report or a ring gone)."""
        self._h("messages")
        seen, held = self._waits.snapshot(key)
        return seen, held if held else None

    async def link_changes(self) -> AsyncIterator[str]:
        """The link's state (a status phrase) at each change of the link from now on: once it
        comes up ("connected (host up)") and once it goes down ("reconnecting", or
        "disconnected" after disconnect()), every change in its order, also those that fall
        between two looks. It ends when the client is closed."""
        self._h("link_changes")
        waits = self._waits
        waits.use_link()
        try:
            seq = waits.link_seq
            while True:
                with waits.lock:
                    news = [e for e in waits.link_log if e[0] > seq]
                    now = waits.link_seq
                for entry in news:
                    seq = entry[0]
                    yield entry[2]
                if self._handle is None:
                    return
                if not news:
                    await waits.wait(None, 0, now, None)
        finally:
            waits.release_link()

    async def request(self, queue: str, method: str, payload: Payload,
                      timeout: Optional[float] = 5.0,
                      content_type: Optional[str] = None) -> bytes:
        """Publishes a request on queue, replies to the queue's method ring method, and
        returns the reply's bytes, waiting in the running event loop up to timeout seconds
        (None: no limit; asyncio.TimeoutError after that).

        The reply is the message the broker's host sends back on queue with the correlation
        id method, so the payload names the method as the host expects it: a dict payload is
        sent as JSON with its "method" member set to method; a list is sent as JSON, and bytes
        or str as they are. The ring is registered for the request and dropped after the last
        request in flight on it (unless register_method_ring made it), so a late reply is not
        taken for the next request's.

        Replies carry no more than the method's name, so two requests on one queue and method
        could not tell their replies apart: one request per (client, queue, method) is in
        flight at a time, and the others wait their turn in the order of their calls (the
        timeout counts that wait). Raises LinkLost when the link goes down while the request
        waits, KivError NOT_ROUTABLE when nobody takes requests on the queue, ClientClosed when
        the client is closed."""
        if isinstance(payload, dict):
            if payload.get("method", method) != method:
                raise ValueError("the payload's \"method\" member differs from method")
            payload = {**payload, "method": method}
        body = _payload(payload)
        q, m = _text(queue, "queue"), _text(method, "method")
        _text(content_type, "content_type", True)
        wait = _seconds(timeout)
        self._h("request")
        loop = asyncio.get_running_loop()
        deadline = None if wait is None else loop.time() + wait
        key: Key = (q, m)
        turn = await self._turns.take(key, wait)
        try:
            self._use_ring((queue, method))
            try:
                self._waits.use_ring(key)
                self._waits.use_link()
                try:
                    link_seen = self._waits.link_seq
                    downs = self._waits.downs
                    await self.publish_async(queue, body, reply_to=queue,
                                             content_type=content_type)
                    while True:
                        seen = self._waits.seq(key)
                        found, data = self._take(q, m, 0)
                        if found:
                            return data
                        if self._waits.downs != downs:
                            self._h("request")
                            raise LinkLost("request", "the link went down while the request "
                                           f"to {queue!r} / {method!r} waited for its reply")
                        remaining = None if deadline is None else deadline - loop.time()
                        if remaining is not None and remaining <= 0:
                            raise asyncio.TimeoutError(
                                f"no reply to {queue!r} / {method!r} within {timeout} s")
                        await self._waits.wait(key, seen, link_seen, remaining)
                        link_seen = self._waits.link_seq
                        self._h("request")
                finally:
                    self._waits.release_link()
                    self._waits.release_ring(key)
            except KivError as e:
                if e.status == Status.LIB_ERROR and e.call == "kiv_client_fetch_bytes":
                    # The ring went with the link: a disconnect while the request waited.
                    raise LinkLost("request", "the client was disconnected while the request "
                                   f"to {queue!r} / {method!r} waited for its reply") from None
                raise
            finally:
                self._unuse_ring((queue, method))
        finally:
            self._turns.give(key, turn)

    def _use_ring(self, key: Tuple[str, str]) -> None:
        with self._state_lock:
            count = self._request_rings.get(key, 0)
            if count == 0:
                self._check("kiv_client_register_method_ring", _text(key[0], "queue"),
                            _text(key[1], "method"))
            self._request_rings[key] = count + 1

    def _unuse_ring(self, key: Tuple[str, str]) -> None:
        with self._state_lock:
            count = self._request_rings.pop(key) - 1
            if count:
                self._request_rings[key] = count
            elif key not in self._own_rings and self._handle is not None:
                self._lib.kiv_client_unregister_method_ring(
                    self._handle, _text(key[0], "queue"), _text(key[1], "method"))


_default: Optional[Client] = None
_default_lock = threading.Lock()  # makes the default Client once


def default_client() -> Client:
    """The Client over the library's default client: never freed (close only disconnects
    it); every call of the library without a handle acts on it."""
    global _default
    with _default_lock:
        if _default is None:
            _default = Client(_handle=_lib.lib().kiv_default_client())
        return _default

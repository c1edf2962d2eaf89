# SPDX-License-Identifier: MIT
"""The Client over the library's calls against a real kivbroker: the link, messages both
ways, batches, method rings, counters, and failures raised with the library's reason."""
import ctypes
import re
import socket
import threading
import time

import pytest

import kiv_client
from kiv_client import KivError, Message, Status
from conftest import CHECKOUT, ECHO_QUEUE, wait_until
from kiv_client import _lib


def test_library_loads_and_reports_its_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+", kiv_client.version())
    assert kiv_client.version() == kiv_client.__version__
    assert kiv_client.library_path() is not None


def test_every_call_of_the_header_is_declared_or_left_out_with_a_reason():
    header = CHECKOUT / "src" / "kiv_client" / "kiv_client.h"
    if not header.exists():
        pytest.skip("no checkout's header beside the package")
    calls = set(re.findall(r"^KIV_API\b[^(]*?\b(kiv_\w+)\s*\(", header.read_text(), re.M))
    declared, left_out = set(_lib._PROTOTYPES), set(_lib.UNWRAPPED)
    assert calls, "no KIV_API call found in the header"
    assert not declared & left_out
    assert sorted(calls - declared - left_out) == [], "neither declared nor left out"
    assert sorted((declared | left_out) - calls) == [], "not in the header"
    assert all(_lib.UNWRAPPED.values())


def test_new_client_is_idle_and_not_connected(fresh):
    assert fresh.status == "idle"
    assert not fresh.is_connected
    assert fresh.link_error == "not connected"
    assert fresh.event_fd >= 0


def test_connect_links_and_close_ends_the_client(broker):
    with kiv_client.Client() as c:
        c.connect(broker.url, timeout=10)
        assert c.is_connected
        assert c.status == "connected (host up)"
        assert c.link_error == ""
    assert c.closed
    c.close()  # a second close does nothing
    with pytest.raises(kiv_client.ClientClosed) as e:
        c.subscribe("py.after_close")
    assert e.value.reason == "the client is closed"


def test_a_list_of_brokers_links_to_the_first_that_answers(broker, fresh):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as refusing:
        refusing.bind(("127.0.0.1", 0))
        dead = "tcp://127.0.0.1:%d" % refusing.getsockname()[1]
        assert fresh.link_url == ""
        fresh.connect(dead + "," + broker.url, timeout=10)
        assert fresh.link_url == broker.url
        assert fresh.url == dead + "," + broker.url
        with pytest.raises(KivError) as e:
            fresh.connect(dead + ",", timeout=0)
        assert e.value.status == Status.INVALID_ARGUMENT
        assert e.value.reason == ("Cannot parse URL '%s,' (expected tcp://host:port)" % dead)


def test_a_tls_link_is_verified_with_the_given_ca(tls_broker, tls_files, fresh):
    fresh.connect(tls_broker.url, timeout=10, tls=kiv_client.Tls(ca_file=str(tls_files / "ca.pem")))
    assert fresh.link_url == tls_broker.url
    fresh.subscribe("py.tls")
    fresh.publish("py.tls", b"x" * 70000)  # more than one TLS record
    assert fresh.fetch("py.tls", timeout=5) == b"x" * 70000
    with kiv_client.Client(tls={"ca_file": str(tls_files / "server.key")}) as wrong:
        with pytest.raises(KivError) as e:
            wrong.connect(tls_broker.url, timeout=1.5)
        assert e.value.reason.startswith("TLS handshake with 127.0.0.1:%d failed: "
                                         % tls_broker.port)
    with pytest.raises(TypeError):
        fresh.set_tls({"ca": "x"})
    with pytest.raises(KivError) as e:
        fresh.set_tls(kiv_client.Tls(key_file="k.pem"))
    assert e.value.reason == "TLS key file given without a certificate file."


def test_connect_without_a_broker_raises_with_the_link_error(fresh):
    # A port bound and not listening: connects to it are refused, and no other test's listener
    # can take it meanwhile (a port given back could be, by a test running beside this one).
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as refusing:
        refusing.bind(("127.0.0.1", 0))
        url = "tcp://127.0.0.1:%d" % refusing.getsockname()[1]
        with pytest.raises(KivError) as e:
            fresh.connect(url, timeout=1.5)
        assert e.value.status == Status.LIB_ERROR
        assert e.value.call == "kiv_client_connect_timeout"
        assert e.value.reason == fresh.link_error
        assert "127.0.0.1" in e.value.reason


@pytest.mark.parametrize("call, status, reason", [
    (lambda c: c.subscribe(""), Status.INVALID_ARGUMENT, "Queue name is empty."),
    (lambda c: c.register_method_ring("q", ""), Status.INVALID_ARGUMENT,
     "Queue name and method name are required."),
    (lambda c: c.publish("py.t", b"x"), Status.LIB_ERROR,
     "Not connected to broker; cannot send."),
    (lambda c: c.publish("py.t", b""), Status.INVALID_ARGUMENT,
     "Message content is empty. Nothing to send."),
    (lambda c: c.fetch("py.none", timeout=0), Status.LIB_ERROR, "No ring registered for py.none"),
    (lambda c: c.connect("tcp://127.0.0.1"), Status.INVALID_ARGUMENT,
     "Cannot parse URL 'tcp://127.0.0.1' (expected tcp://host:port)"),
    (lambda c: c.set_fetch_spin(-1), Status.INVALID_ARGUMENT,
     "Fetch spin must be 0 to 1000000 microseconds."),
    (lambda c: c.ring_stats("py.none", "m"), Status.LIB_ERROR,
     "no ring registered for 'py.none' / 'm'"),
    (lambda c: c.publish_batch([("py.t", b"x"), ("", b"y")]), Status.INVALID_ARGUMENT,
     "Message 1: Topic is empty."),
])
def test_failures_raise_with_the_library_reason(fresh, call, status, reason):
    with pytest.raises(KivError) as e:
        call(fresh)
    assert e.value.status == status
    assert e.value.reason == reason
    assert reason in str(e.value) and status.c_name in str(e.value)


def test_text_with_a_nul_is_refused_before_the_library(fresh):
    with pytest.raises(ValueError):
        fresh.subscribe("py.a\0b")


def test_publish_subscribe_fetch_round_trip(shared):
    shared.subscribe("py.round")
    for payload in (b"hello", b"with\0nul\xff", "text \u00e9"):
        shared.publish("py.round", payload)
        want = payload.encode() if isinstance(payload, str) else payload
        assert shared.fetch("py.round", timeout=5) == want
    start = time.monotonic()
    assert shared.fetch("py.round", timeout=0.2) is None
    assert time.monotonic() - start >= 0.19
    shared.unsubscribe("py.round")


def test_fetch_waits_for_a_message_published_meanwhile(shared):
    shared.subscribe("py.later")
    timer = threading.Timer(0.2, shared.publish, ("py.later", b"late"))
    timer.start()
    try:
        assert shared.fetch("py.later", timeout=10) == b"late"
    finally:
        timer.join()
        shared.unsubscribe("py.later")


def test_batch_goes_out_in_order(shared):
    shared.subscribe("py.batch")
    sent = shared.publish_batch([
        Message("py.batch", b"one"),
        ("py.batch", "two", None, "text/plain"),
        ("py.batch", bytearray(b"three")),
    ])
    assert sent == 3
    assert [shared.fetch("py.batch", timeout=5) for _ in range(3)] == [b"one", b"two", b"three"]
    assert shared.publish_batch([]) == 0


def test_refused_batch_sends_nothing(shared):
    shared.subscribe("py.refused")
    with pytest.raises(KivError) as e:
        shared.publish_batch([("py.refused", b"ok"), ("py.refused", b"")])
    assert e.value.sent == 0
    assert e.value.reason == "Message 1: Message content is empty. Nothing to send."
    shared.publish("py.refused", b"marker")
    assert shared.fetch("py.refused", timeout=5) == b"marker"  # "ok" never went out


def test_reply_comes_into_the_method_ring(shared):
    shared.register_method_ring(ECHO_QUEUE, "sync")
    request = b'{"method":"sync","args":[1]}'
    shared.publish(ECHO_QUEUE, request, reply_to=ECHO_QUEUE)
    assert shared.fetch(ECHO_QUEUE, "sync", timeout=5) == request
    assert shared.ring_stats(ECHO_QUEUE, "sync") == (0, 0)
    shared.unregister_method_ring(ECHO_QUEUE, "sync")
    with pytest.raises(KivError):
        shared.ring_stats(ECHO_QUEUE, "sync")


def test_request_nobody_takes_is_reported_not_routable(shared):
    shared.subscribe("py.void")
    shared.unsubscribe("py.void")  # no subscriber and no echo host: the broker cannot route it
    shared.register_method_ring("py.void", "m")
    shared.publish("py.void", b'{"method":"m"}', reply_to="py.void")
    with pytest.raises(KivError) as e:
        shared.fetch("py.void", "m", timeout=5)
    assert e.value.status == Status.NOT_ROUTABLE
    assert "py.void" in e.value.reason
    shared.unregister_method_ring("py.void", "m")


def test_counters_follow_the_session(broker, fresh):
    before = kiv_client.stats()
    assert fresh.stats().frames_sent == 0
    fresh.connect(broker.url, timeout=10)
    fresh.subscribe("py.stats")
    fresh.publish("py.stats", b"x")
    assert fresh.fetch("py.stats", timeout=5) == b"x"
    fresh.publish("py.stats", b"held")
    wait_until(lambda: fresh.ring_stats("py.stats").held == 1, 5, "the second message")
    s = fresh.stats()
    assert s.links_established == 1 and s.connect_attempts == 1
    assert s.messages_filed == 2 and s.messages_fetched == 1
    assert s.frames_sent >= 4  # HELLO, SUB and two REQ
    assert s.bytes_sent > 0 and s.bytes_received > 0
    process = kiv_client.stats()
    assert process.messages_fetched >= before.messages_fetched + 1
    with pytest.raises(AttributeError):
        s.frames_sent = 0  # a reading, not a live view


def test_two_clients_keep_their_own_rings(broker):
    a, b = kiv_client.Client(), kiv_client.Client()
    try:
        linkers = [threading.Thread(target=c.connect, args=(broker.url, 10)) for c in (a, b)]
        for t in linkers:
            t.start()
        for t in linkers:
            t.join()
        assert a.is_connected and b.is_connected
        for c in (a, b):
            c.register_method_ring(ECHO_QUEUE, "two")
        a.publish(ECHO_QUEUE, b'{"method":"two","from":"a"}', reply_to=ECHO_QUEUE)
        assert a.fetch(ECHO_QUEUE, "two", timeout=5) == b'{"method":"two","from":"a"}'
        assert b.fetch(ECHO_QUEUE, "two", timeout=0.2) is None
        assert a.stats().messages_fetched == 1 and b.stats().messages_fetched == 0
    finally:
        a.close()
        b.close()


def test_default_client_is_the_library_default(broker):
    d = kiv_client.default_client()
    assert d is kiv_client.default_client()
    lib = ctypes.CDLL(kiv_client.library_path())
    lib.kiv_default_client.restype = ctypes.c_void_p
    lib.kiv_is_connected.restype = ctypes.c_int
    d.connect(broker.url, timeout=10)
    assert lib.kiv_is_connected() == 1  # the call without a handle sees the same link
    d.close()
    assert lib.kiv_is_connected() == 0
    assert not d.closed and d.status == "disconnected"  # never freed, only disconnected

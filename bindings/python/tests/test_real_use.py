# SPDX-License-Identifier: MIT
"""The package as a Python user meets it: concurrent requests, several event loops, Ctrl-C,
argument types, a closed client, reconnects, waits woken per ring, the asyncio calls, and what
the package says about itself."""
import asyncio
import inspect
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import kiv_client
from kiv_client import ClientClosed, KivError, LinkLost
from conftest import CHECKOUT, ECHO_QUEUE
from support import message_costs

PACKAGE = CHECKOUT / "bindings" / "python"


def run(coro, seconds=30):
    return asyncio.run(asyncio.wait_for(coro, seconds))


# --- 1. Concurrent requests on one queue and method -------------------------------------------

def test_concurrent_requests_on_one_method_each_get_their_own_reply(shared):
    async def main():
        return await asyncio.gather(*(
            shared.request(ECHO_QUEUE, "add", {"args": [i, i]}, timeout=20) for i in range(200)))

    replies = run(main(), 60)
    assert [json.loads(r)["args"] for r in replies] == [[i, i] for i in range(200)]


def test_requests_on_one_method_go_in_call_order(shared):
    order = []

    async def one(i):
        r = await shared.request(ECHO_QUEUE, "seq", {"i": i}, timeout=20)
        order.append(json.loads(r)["i"])

    async def main():
        await asyncio.gather(*(one(i) for i in range(20)))

    run(main())
    assert order == list(range(20))


# --- 2. One client, several loops -------------------------------------------------------------

def test_two_loops_on_two_threads_lose_no_wake_up(shared):
    shared.subscribe("py.loop_a")
    shared.subscribe("py.loop_b")
    n = 150
    got = {"py.loop_a": [], "py.loop_b": []}

    def consume(queue, busy):
        async def main():
            if busy:  # the loop is held up now and then, as a busy loop is
                asyncio.get_running_loop().call_later(0.05, time.sleep, 0.3)
            async for m in shared.messages(queue):
                got[queue].append(m)
                if len(got[queue]) == n:
                    return
        run(main(), 30)

    threads = [threading.Thread(target=consume, args=("py.loop_a", True)),
               threading.Thread(target=consume, args=("py.loop_b", False))]
    for t in threads:
        t.start()
    time.sleep(0.1)
    for i in range(n):
        shared.publish("py.loop_a", b"a%d" % i)
        shared.publish("py.loop_b", b"b%d" % i)
    for t in threads:
        t.join()
    try:
        assert got["py.loop_a"] == [b"a%d" % i for i in range(n)]
        assert got["py.loop_b"] == [b"b%d" % i for i in range(n)]
    finally:
        shared.unsubscribe("py.loop_a")
        shared.unsubscribe("py.loop_b")


# --- 3. Ctrl-C in a blocking call -------------------------------------------------------------

@pytest.mark.parametrize("call", [
    "c.fetch('py.sigint', timeout=None)",
    "c.connect(URL, timeout=None)",
])
def test_sigint_ends_a_blocking_call_within_a_third_of_a_second(broker, call):
    refusing = socket.socket()
    refusing.bind(("127.0.0.1", 0))
    url = broker.url if "fetch" in call else "tcp://127.0.0.1:%d" % refusing.getsockname()[1]
    script = f"""
import sys, time
sys.path.insert(0, {str(PACKAGE)!r})
import kiv_client
URL = {url!r}
c = kiv_client.Client()
if "fetch" in {call!r}:
    c.connect(URL, timeout=10)
    c.subscribe("py.sigint")
print("waiting", flush=True)
try:
    {call}
except KeyboardInterrupt:
    print("interrupted %.3f" % time.monotonic(), flush=True)
"""
    with refusing:
        p = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
        try:
            assert p.stdout.readline() == "waiting\n"
            time.sleep(0.5)  # well into the wait
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            line = p.stdout.readline()
            assert line.startswith("interrupted "), line
            assert float(line.split()[1]) - sent < 0.3
        finally:
            p.kill()
            p.wait()


# --- 4. Argument types ----------------------------------------------------------------------

@pytest.mark.parametrize("call, error, names", [
    (lambda c: c.publish("py.t", 5), TypeError, "payload"),
    (lambda c: c.publish("py.t", None), TypeError, "payload"),
    (lambda c: c.publish(3, b"x"), TypeError, "topic"),
    (lambda c: c.publish(b"py.t", b"x"), TypeError, "topic"),
    (lambda c: c.publish("py.t", b"x", reply_to=7), TypeError, "reply_to"),
    (lambda c: c.connect(None), TypeError, "url"),
    (lambda c: c.subscribe(None), TypeError, "queue"),
    (lambda c: c.fetch("py.t", 5), TypeError, "method"),
    (lambda c: c.fetch("py.t", timeout="1"), TypeError, "timeout"),
    (lambda c: c.set_max_reconnect_duration(2**32 + 5), ValueError, "seconds"),
    (lambda c: c.set_max_reconnect_duration(1.5), TypeError, "seconds"),
    (lambda c: c.set_fetch_spin(2**31), ValueError, "microseconds"),
])
def test_a_wrong_argument_raises_naming_it(fresh, call, error, names):
    with pytest.raises(error) as e:
        call(fresh)
    assert names in str(e.value)


def test_payloads_are_bytes_like_text_or_json(shared):
    shared.subscribe("py.kinds")
    try:
        for payload, wire in [(b"raw", b"raw"), (bytearray(b"ba"), b"ba"),
                              (memoryview(b"mv"), b"mv"), ("t\u00e9", "t\u00e9".encode()),
                              ({"a": 1}, b'{"a": 1}'), ([104, 105], b"[104, 105]")]:
            shared.publish("py.kinds", payload)
            assert shared.fetch("py.kinds", timeout=5) == wire
    finally:
        shared.unsubscribe("py.kinds")


def test_timeout_none_means_no_limit(shared):
    shared.subscribe("py.forever")
    timer = threading.Timer(0.3, shared.publish, ("py.forever", b"late"))
    timer.start()
    try:
        assert shared.fetch("py.forever", timeout=None) == b"late"
    finally:
        timer.join()
        shared.unsubscribe("py.forever")


# --- 6. A closed client ---------------------------------------------------------------------

CALLS_ON_A_CLOSED_CLIENT = [
    lambda c: c.subscribe("q"), lambda c: c.unsubscribe("q"), lambda c: c.publish("q", b"x"),
    lambda c: c.fetch("q", timeout=0), lambda c: c.connect("tcp://127.0.0.1:1"),
    lambda c: c.disconnect(), lambda c: c.register_method_ring("q", "m"),
    lambda c: c.ring_stats("q"), lambda c: c.stats(), lambda c: c.set_fetch_spin(0),
    lambda c: c.start_consumer(), lambda c: c.stop_consumer(),
    lambda c: c.publish_batch([("q", b"x")]), lambda c: c.is_connected,
    lambda c: c.is_host_connected, lambda c: c.status, lambda c: c.link_error,
    lambda c: c.event_fd, lambda c: c.url,
    lambda c: run(c.request("q", "m", b"x")), lambda c: run(c.messages("q").__anext__()),
]


@pytest.mark.parametrize("call", CALLS_ON_A_CLOSED_CLIENT)
def test_every_call_on_a_closed_client_raises_client_closed(call):
    c = kiv_client.Client()
    c.close()
    with pytest.raises(ClientClosed) as e:
        call(c)
    assert isinstance(e.value, KivError)
    assert c.closed
    assert repr(c) == "<kiv_client.Client closed>"


def test_closing_the_client_wakes_a_waiting_iterator_with_client_closed(broker):
    c = kiv_client.Client()
    c.connect(broker.url, timeout=10)
    c.subscribe("py.closing")

    async def main():
        async def consume():
            async for _ in c.messages("py.closing"):
                pass

        task = asyncio.create_task(consume())
        await asyncio.sleep(0.1)
        c.close()
        await task

    with pytest.raises(ClientClosed):
        run(main())


# --- 7. A connect after a disconnect ---------------------------------------------------------

def test_connect_after_disconnect_makes_the_rings_again(broker, fresh):
    fresh.connect(broker.url, timeout=10)
    fresh.subscribe("py.again")
    fresh.register_method_ring(ECHO_QUEUE, "again")
    fresh.disconnect()
    fresh.connect(broker.url, timeout=10)
    fresh.publish("py.again", b"after")
    assert fresh.fetch("py.again", timeout=5) == b"after"
    fresh.publish(ECHO_QUEUE, b'{"method":"again"}', reply_to=ECHO_QUEUE)
    assert fresh.fetch(ECHO_QUEUE, "again", timeout=5) == b'{"method":"again"}'


# --- 8. Waits woken per ring -------------------------------------------------------------------

def test_a_message_wakes_its_own_rings_waiter_only(broker):
    with kiv_client.Client() as client, kiv_client.Client() as publisher:
        client.connect(broker.url, timeout=10)
        publisher.connect(broker.url, timeout=10)
        calls_alone, cpu_alone = message_costs(client, publisher, 0)
        calls_crowd, cpu_crowd = message_costs(client, publisher, 1000)
    # Three a message: the reader's take and the ring's count, the waiter's fetch. Now and then a
    # wake finds the list empty, when a second message was filed before the first was taken and
    # both came with one token: a few takes more over the run, however many others wait.
    assert calls_crowd <= 3.1, calls_crowd
    assert calls_alone <= 3.1, calls_alone
    assert cpu_crowd <= 2 * max(cpu_alone, 20e-6), (cpu_crowd, cpu_alone)


# --- 10. The rest a Python user expects ------------------------------------------------------

def test_async_with_and_connect_async_never_block_the_loop(broker):
    async def main():
        ticks = []

        async def tick():
            while True:
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)

        ticker = asyncio.create_task(tick())
        async with kiv_client.Client() as c:
            await c.connect_async(broker.url, timeout=10)  # takes about a second
            assert c.is_connected
            c.subscribe("py.async_with")
            await c.publish_async("py.async_with", b"x" * (8 << 20))  # far more than a buffer
        ticker.cancel()
        gaps = [b - a for a, b in zip(ticks, ticks[1:])]
        return c, max(gaps)

    c, worst = run(main())
    assert c.closed
    assert worst < 0.25, worst


def test_messages_end_quietly_on_unsubscribe_and_on_disconnect(broker, fresh):
    fresh.connect(broker.url, timeout=10)

    async def drain(queue, end):
        got = []

        async def consume():
            async for m in fresh.messages(queue):
                got.append(m)

        task = asyncio.create_task(consume())
        await asyncio.sleep(0.1)
        fresh.publish(queue, b"one")
        await asyncio.sleep(0.2)
        end()
        await asyncio.wait_for(task, 5)  # ends, and raises nothing
        return got

    fresh.subscribe("py.end1")
    assert run(drain("py.end1", lambda: fresh.unsubscribe("py.end1"))) == [b"one"]
    fresh.subscribe("py.end2")
    assert run(drain("py.end2", fresh.disconnect)) == [b"one"]


def test_a_request_in_flight_when_the_link_is_lost_fails_at_once(own_broker, fresh):
    fresh.connect(own_broker.url, timeout=10)
    fresh.subscribe("py.silent")  # the request is routed to the client itself, which never answers

    async def main():
        task = asyncio.create_task(fresh.request("py.silent", "m", {}, timeout=30))
        await asyncio.sleep(0.3)
        start = time.monotonic()
        own_broker.stop()
        with pytest.raises(LinkLost):
            await task
        return time.monotonic() - start

    assert run(main()) < 3


def test_link_changes_come_as_they_happen(own_broker, fresh):
    async def main():
        states = []

        async def watch():
            async for s in fresh.link_changes():
                states.append(s)
                if len(states) == 2:
                    return

        task = asyncio.create_task(watch())
        await asyncio.sleep(0.05)
        await fresh.connect_async(own_broker.url, timeout=10)
        own_broker.stop()
        await asyncio.wait_for(task, 10)
        return states

    assert run(main()) == ["connected (host up)", "reconnecting"]


def test_repr_names_the_url_and_the_state(broker, fresh):
    assert repr(fresh) == "<kiv_client.Client url=None status='idle'>"
    fresh.connect(broker.url, timeout=10)
    assert repr(fresh) == f"<kiv_client.Client url={broker.url!r} status='connected (host up)'>"


def public_callables():
    for name in kiv_client.__all__:
        obj = getattr(kiv_client, name)
        yield name, obj
        if inspect.isclass(obj):
            for attr, member in vars(obj).items():
                if attr.startswith("_") and attr not in ("__init__", "__aenter__"):
                    continue
                yield f"{name}.{attr}", member


def test_every_public_name_has_a_docstring_and_every_function_type_hints():
    missing_doc, missing_hints = [], []
    for name, obj in public_callables():
        target = obj.fget if isinstance(obj, property) else obj
        if isinstance(obj, str) or name in ("LIBRARY_ENV", "Payload"):
            continue
        if not inspect.isclass(target) and not callable(target):
            continue
        if name != "Client.__init__" and not (inspect.getdoc(target) or "").strip():
            missing_doc.append(name)
        if inspect.isfunction(target) or inspect.ismethod(target):
            sig = inspect.signature(target)
            unhinted = [p for p in sig.parameters.values()
                        if p.name not in ("self", "cls") and p.kind not in (p.VAR_POSITIONAL,
                                                                            p.VAR_KEYWORD)
                        and p.annotation is inspect.Parameter.empty]
            if unhinted or sig.return_annotation is inspect.Signature.empty:
                missing_hints.append(name)
    assert missing_doc == []
    assert missing_hints == []
    assert (PACKAGE / "kiv_client" / "py.typed").is_file()


def test_the_version_is_written_once():
    pyproject = (PACKAGE / "pyproject.toml").read_text()
    assert 'dynamic = ["version"]' in pyproject
    assert 'version = {attr = "kiv_client.__version__"}' in pyproject
    assert kiv_client.__version__ == kiv_client.version()


def test_a_missing_library_is_reported_with_every_place_tried(tmp_path):
    script = f"""
import sys
sys.path.insert(0, {str(PACKAGE)!r})
import kiv_client
try:
    kiv_client.version()
except kiv_client.LibraryNotFound as e:
    print(e)
"""
    missing = str(tmp_path / "nowhere" / "libkiv_client.so")
    env = dict(os.environ, KIV_CLIENT_LIB=missing)
    r = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                       timeout=60)
    assert missing + ": no such file" in r.stdout
    assert "KIV_CLIENT_LIB" in r.stdout

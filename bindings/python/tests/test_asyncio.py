# SPDX-License-Identifier: MIT
"""Waiting in an asyncio loop on the client's event descriptor: the message iterator and
requests answered through a method ring."""
import asyncio
import json
import threading

import pytest

from kiv_client import KivError, Status
from conftest import ECHO_QUEUE


def run(coro, seconds=20):
    return asyncio.run(asyncio.wait_for(coro, seconds))


def test_messages_yields_waiting_and_later_messages_in_order(shared):
    shared.subscribe("py.aio")
    shared.publish("py.aio", b"first")  # waiting before the iteration begins

    async def main():
        loop = asyncio.get_running_loop()
        # From another thread, while the loop sleeps on the descriptor.
        loop.call_later(0.1, lambda: threading.Thread(
            target=lambda: [shared.publish("py.aio", m) for m in (b"second", b"third")]).start())
        got = []
        async for m in shared.messages("py.aio"):
            got.append(m)
            if len(got) == 3:
                break
        return got

    try:
        assert run(main()) == [b"first", b"second", b"third"]
    finally:
        shared.unsubscribe("py.aio")


def test_two_iterators_in_one_loop_share_the_descriptor(shared):
    for q in ("py.aio_a", "py.aio_b"):
        shared.subscribe(q)

    async def take(q, n):
        got = []
        async for m in shared.messages(q):
            got.append(m)
            if len(got) == n:
                return got

    async def main():
        tasks = [asyncio.create_task(take("py.aio_a", 2)), asyncio.create_task(take("py.aio_b", 2))]
        await asyncio.sleep(0.05)
        for i in range(2):
            shared.publish("py.aio_a", b"a%d" % i)
            shared.publish("py.aio_b", b"b%d" % i)
        return await asyncio.gather(*tasks)

    try:
        assert run(main()) == [[b"a0", b"a1"], [b"b0", b"b1"]]
        assert shared._waits.waiting() == 0  # nothing parked once the iterators are done
    finally:
        for q in ("py.aio_a", "py.aio_b"):
            shared.unsubscribe(q)


def test_request_returns_the_reply_of_its_method(shared):
    async def main():
        return await asyncio.gather(
            shared.request(ECHO_QUEUE, "add", {"args": [1, 2]}, timeout=5),
            shared.request(ECHO_QUEUE, "mul", b'{"method":"mul","args":[3]}', timeout=5))

    add, mul = run(main())
    assert json.loads(add) == {"args": [1, 2], "method": "add"}
    assert mul == b'{"method":"mul","args":[3]}'
    with pytest.raises(KivError):  # the ring went with the request
        shared.ring_stats(ECHO_QUEUE, "add")


def test_request_keeps_a_ring_the_caller_registered(shared):
    shared.register_method_ring(ECHO_QUEUE, "kept")
    try:
        run(shared.request(ECHO_QUEUE, "kept", {}, timeout=5))
        assert shared.ring_stats(ECHO_QUEUE, "kept") == (0, 0)
    finally:
        shared.unregister_method_ring(ECHO_QUEUE, "kept")


def test_request_without_a_reply_times_out(shared):
    shared.subscribe("py.silent")  # routed to this very subscriber, which never replies
    try:
        with pytest.raises(asyncio.TimeoutError):
            run(shared.request("py.silent", "m", {}, timeout=0.3))
        with pytest.raises(KivError):
            shared.ring_stats("py.silent", "m")
    finally:
        shared.unsubscribe("py.silent")


def test_request_nobody_takes_raises_not_routable(shared):
    with pytest.raises(KivError) as e:
        run(shared.request("py.nobody", "m", {}, timeout=5))
    assert e.value.status == Status.NOT_ROUTABLE


def test_method_payload_conflict_is_refused(shared):
    with pytest.raises(ValueError):
        run(shared.request(ECHO_QUEUE, "add", {"method": "sub"}))


def test_iterator_of_an_unsubscribed_queue_raises(fresh):
    async def main():
        async for _ in fresh.messages("py.never"):
            pass

    with pytest.raises(KivError) as e:
        run(main())
    assert e.value.status == Status.LIB_ERROR

# SPDX-License-Identifier: MIT
"""Helpers of the tests that need no pytest, so that the benchmarks can use them too."""
import asyncio
import time


def wait_until(pred, seconds, what):
    deadline = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.005)


class Counting:
    """The library's functions, counting the calls made through them (but kiv_bytes_free, the
    fetch's giving back of the block it handed out, which counts with its fetch)."""

    def __init__(self, lib):
        self._lib = lib
        self.calls = 0

    def __getattr__(self, name):
        fn = getattr(self._lib, name)

        if name == "kiv_bytes_free":
            return fn

        def counted(*args):
            self.calls += 1
            return fn(*args)
        return counted


def message_costs(client, publisher, others):
    """Library calls and CPU seconds of the loop's thread per message for one waiter, with
    `others` more waiters parked on method rings of their own."""
    n = 200
    client.subscribe("py.one")
    for i in range(others):
        client.register_method_ring("py.other", f"m{i}")
    counting = Counting(client._lib)

    async def main():
        async def park(i):
            async for _ in client.messages("py.other", f"m{i}"):
                pass

        parked = [asyncio.create_task(park(i)) for i in range(others)]
        await asyncio.sleep(0.2)
        wait_until(lambda: client._waits.waiting() >= others, 10, "the waiters to park")
        it = client.messages("py.one")
        publisher.publish("py.one", b"first")  # the iterator's start (its watch, its first
        assert await it.__anext__() == b"first"  # look) is not a message's cost
        client._lib = counting
        cpu = time.thread_time()
        for i in range(n):
            publisher.publish("py.one", b"m%d" % i)
            assert await it.__anext__() == b"m%d" % i
        cpu = time.thread_time() - cpu
        client._lib = counting._lib
        await it.aclose()
        for t in parked:
            t.cancel()
        await asyncio.gather(*parked, return_exceptions=True)
        return cpu

    try:
        cpu = asyncio.run(asyncio.wait_for(main(), 120))
    finally:
        client._lib = counting._lib
        for i in range(others):
            client.unregister_method_ring("py.other", f"m{i}")
        client.unsubscribe("py.one")
    return counting.calls / n, cpu / n

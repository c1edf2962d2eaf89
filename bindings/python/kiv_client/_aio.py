# SPDX-License-Identifier: MIT
"""Waiting for a client's messages in an asyncio event loop, on its event descriptor.

One waker per client and loop watches the descriptor with loop.add_reader while anything waits
(a loop has room for one reader per descriptor). Each time the descriptor is readable the
waker clears it first and only then moves `generation` on and wakes every waiter, which looks
again with a fetch that does not wait. A waiter reads the generation before it looks, so a
message filed after its look moves the generation (the clearing comes after the filing, or the
descriptor is readable again) and its wait returns at once: no wake-up is lost.
"""
import asyncio
import os
import threading


class Waker:
    def __init__(self, client, loop, fd):
        self.client = client
        self.loop = loop
        self.fd = fd
        self.generation = 0
        self.users = 0
        self.closed = False
        self._futures = set()
        self._thread = threading.get_ident()  # the loop's thread, where the reader is handled

    def acquire(self):
        if self.users == 0:
            self.loop.add_reader(self.fd, self._ready)
        self.users += 1

    def release(self):
        self.users -= 1
        if self.users == 0 and not self.closed:
            self.loop.remove_reader(self.fd)
            if self.client._wakers.get(self.loop) is self:
                del self.client._wakers[self.loop]

    def _ready(self):
        try:
            os.read(self.fd, 8)
        except (BlockingIOError, InterruptedError):
            pass  # already clear
        self._bump()

    def _bump(self):
        self.generation += 1
        for fut in self._futures:
            if not fut.done():
                fut.set_result(None)
        self._futures.clear()

    async def changed(self, seen, timeout):
        """Returns once the generation is no longer `seen`, or after timeout seconds (None: no
        limit), or at once when the client is closed; callers look again after every return."""
        if self.generation != seen or self.closed:
            return
        fut = self.loop.create_future()
        self._futures.add(fut)
        try:
            if timeout is None:
                await fut
            else:
                await asyncio.wait({fut}, timeout=timeout)
        finally:
            self._futures.discard(fut)
            fut.cancel()

    def wake_threadsafe(self):
        if self.loop.is_closed():
            return
        if threading.get_ident() == self._thread:
            self._bump()
        else:
            self.loop.call_soon_threadsafe(self._bump)

    def shutdown(self):
        # Before the client's descriptor is closed: a reader left on a closed descriptor would
        # watch whatever file later gets its number.
        self.closed = True

        def stop():
            if self.users > 0:
                self.loop.remove_reader(self.fd)
            self._bump()

        if self.loop.is_closed():
            return
        if threading.get_ident() == self._thread or not self.loop.is_running():
            stop()
        else:
            self.loop.call_soon_threadsafe(stop)


def waker_for(client):
    """The waker of client in the running loop, counted as used until release()."""
    loop = asyncio.get_running_loop()
    waker = client._wakers.get(loop)
    if waker is None or waker.closed:
        waker = Waker(client, loop, client.event_fd)
        client._wakers[loop] = waker
    waker.acquire()
    return waker

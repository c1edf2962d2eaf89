# SPDX-License-Identifier: MIT
"""The asyncio waits of a client, woken per ring through the library's ready list.

One reader thread per client (started by the first wait, ended by close) is the only reader of
the client's event descriptor. Each time the descriptor is readable, it clears it, takes the
tokens of the rings that changed off the ready list (kiv_client_take_ready) and, for each, asks
the ring how many messages it holds (kiv_client_ring_stats) and wakes that many of its waiters
(all of them when the ring is gone, one when it holds none: a not-routable report). A wake is a
future set in the waiter's own loop (call_soon_threadsafe), so any number of loops on any
threads may wait on one client, and none of them reads the descriptor or misses a wake-up
because another is busy. A message thus costs the library three calls whatever the number of
waiters: the take, the ring's count, and the woken waiter's fetch. (A waiter that has taken as
many messages as the ring held when it was woken parks again without looking: a message filed
since has moved the sequence on, and the wait then returns at once.)

While something follows the link (a request, link_changes()), each wake also reads the client's
counters of links made and lost and the link's state, so that every change is seen, also two that
fall between two wakes.

A ring is watched (kiv_client_watch_ring) while something uses it: an iterator over its messages
or a request waiting for its reply. A waiter reads its ring's sequence before it looks, and the
reader moves the sequence on before it wakes: a message filed after the look either finds the
waiter parked or moves the sequence it is about to park on, so no wake-up is lost.
"""
import asyncio
import ctypes
import os
import select
import threading
from collections import deque
from typing import Deque, Dict, List, Optional, Tuple

Key = Tuple[bytes, Optional[bytes]]  # a ring: the queue and the method, encoded
_TOKENS = 256  # tokens taken in one call


def _resolve(fut: "asyncio.Future[None]") -> None:
    if not fut.done():
        fut.set_result(None)


class _Ring:
    __slots__ = ("key", "token", "seq", "held", "waiters", "users")

    def __init__(self, key: Key, token: int) -> None:
        self.key = key
        self.token = token
        self.seq = 0
        self.held: Optional[int] = None  # what the ring held when the reader last looked
        self.waiters: Deque[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = deque()
        self.users = 0


class Waits:
    """The waits of one client in every loop that waits on it."""

    def __init__(self, client) -> None:
        self.client = client
        self.lock = threading.Lock()  # guards everything below; never held across a wait
        self.rings: Dict[Key, _Ring] = {}
        self.by_token: Dict[int, _Ring] = {}
        self.next_token = 1
        # The link as the reader last saw it: links made and lost so far (the client's counters)
        # and whether one is up; the changes since, each with the link's state, are logged.
        self.link_users = 0        # waits that want link changes (requests, link_changes())
        self.link_waiters: List[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = []
        self.link_seen: Tuple[int, int, bool] = (0, 0, False)
        self.link_log: Deque[Tuple[int, bool, str]] = deque(maxlen=256)  # (seq, up, state)
        self.link_seq = 0          # changes logged so far
        self.downs = 0             # of them, the link going down
        self.closed = False
        self.thread: Optional[threading.Thread] = None
        self._stop_r, self._stop_w = os.pipe()
        self.wakes = 0             # waiters woken, for the tests
        self.library_calls = 0     # the reader's calls of the library, for the tests

    # --- users of a ring and of the link ----------------------------------------------------

    def use_ring(self, key: Key) -> None:
        """Watches the ring for its first user. Raises the library's error when it has none."""
        with self.lock:
            ring = self.rings.get(key)
            if ring is None:
                ring = _Ring(key, self.next_token)
                self.next_token += 1
                self.rings[key] = ring
                self.by_token[ring.token] = ring
            ring.users += 1
            first = ring.users == 1
        if first:
            try:
                self.client._watch(key, ring.token)
            except BaseException:
                self.release_ring(key, unwatch=False)
                raise
        self._ensure_reader()

    def release_ring(self, key: Key, unwatch: bool = True) -> None:
        with self.lock:
            ring = self.rings.get(key)
            if ring is None:
                return
            ring.users -= 1
            last = ring.users == 0 and not ring.waiters
            if last:
                del self.rings[key]
                del self.by_token[ring.token]
        if last and unwatch:
            self.client._unwatch(key)

    def use_link(self) -> None:
        """Follows the link's changes from now on for one more user."""
        first = False
        with self.lock:
            self.link_users += 1
            first = self.link_users == 1
        if first:
            counts = self.client._link_counts()
            with self.lock:
                self.link_seen = counts[:3]
        self._ensure_reader()

    def release_link(self) -> None:
        with self.lock:
            self.link_users -= 1

    def seq(self, key: Key) -> int:
        with self.lock:
            ring = self.rings.get(key)
            return ring.seq if ring is not None else -1

    def snapshot(self, key: Key) -> Tuple[int, Optional[int]]:
        """The ring's sequence and the messages it held when the reader last moved it on (None:
        gone, or not looked at)."""
        with self.lock:
            ring = self.rings.get(key)
            return (ring.seq, ring.held) if ring is not None else (-1, None)

    # --- waiting ------------------------------------------------------------------------------

    async def wait(self, key: Optional[Key], seen: int, link_seen: Optional[int],
                   timeout: Optional[float]) -> None:
        """Returns once the ring's sequence is no longer `seen` (key None: no ring), or the link's
        is no longer `link_seen` (None: the link does not matter), after timeout seconds (None:
        no limit), or at once when the client is closed; callers look again after every return."""
        loop = asyncio.get_running_loop()
        fut: "asyncio.Future[None]" = loop.create_future()
        entry = (loop, fut)
        with self.lock:
            if self.closed:
                return
            ring = self.rings.get(key) if key is not None else None
            if key is not None and (ring is None or ring.seq != seen):
                return
            if link_seen is not None and self.link_seq != link_seen:
                return
            if ring is not None:
                ring.waiters.append(entry)
            if link_seen is not None:
                self.link_waiters.append(entry)
        try:
            if timeout is None:
                await fut
            else:
                await asyncio.wait({fut}, timeout=timeout)
        finally:
            fut.cancel()
            with self.lock:
                if ring is not None:
                    try:
                        ring.waiters.remove(entry)
                    except ValueError:
                        pass
                if link_seen is not None:
                    try:
                        self.link_waiters.remove(entry)
                    except ValueError:
                        pass

    # --- the reader ---------------------------------------------------------------------------

    def _ensure_reader(self) -> None:
        with self.lock:
            if self.thread is not None or self.closed:
                return
            fd = self.client.event_fd
            self.thread = threading.Thread(target=self._read, args=(fd,),
                                           name=f"kiv_client waits {self.client._label}",
                                           daemon=True)
            self.thread.start()

    def _wake_locked(self, waiters, n: int) -> None:
        while n > 0 and waiters:
            loop, fut = waiters.popleft() if isinstance(waiters, deque) else waiters.pop(0)
            n -= 1
            self.wakes += 1
            try:
                loop.call_soon_threadsafe(_resolve, fut)
            except RuntimeError:  # the loop is closed: nobody waits there any more
                pass

    def _read(self, fd: int) -> None:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        poller.register(self._stop_r, select.POLLIN)
        tokens = (ctypes.c_uint64 * _TOKENS)()
        while True:
            events = poller.poll()
            if any(f == self._stop_r for f, _ in events):
                return
            try:
                os.read(fd, 8)  # clear first: what is filed from now on makes it readable again
            except (BlockingIOError, InterruptedError):
                pass
            self._serve(tokens)

    def _serve(self, tokens) -> None:
        client = self.client
        while True:
            n = client._take_ready(tokens, _TOKENS)
            self.library_calls += 1
            for i in range(n):
                with self.lock:
                    ring = self.by_token.get(tokens[i])
                    if ring is None:
                        continue
                    ring.seq += 1
                    if not ring.waiters:
                        ring.held = None  # not looked at: whoever comes next looks
                        continue
                    key = ring.key
                held = client._held(key)
                self.library_calls += 1
                with self.lock:
                    ring.held = held
                    # Gone (None): every waiter learns it; a report: one takes it.
                    want = len(ring.waiters) if held is None else max(held, 1)
                    self._wake_locked(ring.waiters, want)
            if n < _TOKENS:
                break
        with self.lock:
            watching = self.link_users > 0
        if watching:
            self._follow_link(client._link_counts())

    def _follow_link(self, counts: Tuple[int, int, bool, bool, str]) -> None:
        """Logs the changes of the link since the last look, each one, in their order: links
        made and lost alternate, so the counters tell how many came and which was first even
        when several fell between two looks; a link ended by the client itself (a disconnect, a
        stop) is no loss, and shows as the one step the counters leave out."""
        made, lost, up, host_up, status = counts
        with self.lock:
            made0, lost0, up0 = self.link_seen
            steps = (made - made0) + (lost - lost0)
            if (up0 ^ (steps % 2 == 1)) != up:
                steps += 1
            self.link_seen = (made, lost, up)
            state = up0
            for i in range(steps):
                state = not state
                if i == steps - 1:
                    phrase = status
                elif state:
                    phrase = "connected (host up)" if host_up else "connected (host down)"
                else:
                    phrase = "reconnecting"
                self.link_seq += 1
                if not state:
                    self.downs += 1
                self.link_log.append((self.link_seq, state, phrase))
            if steps:
                self._wake_locked(self.link_waiters, len(self.link_waiters))

    def close(self) -> None:
        """Ends the reader and wakes every waiter, before the client's descriptor is closed."""
        with self.lock:
            self.closed = True
            thread = self.thread
            everyone = [e for r in self.rings.values() for e in r.waiters] + self.link_waiters
            for r in self.rings.values():
                r.waiters.clear()
            self.link_waiters = []
        os.write(self._stop_w, b"x")
        if thread is not None and thread is not threading.current_thread():
            thread.join()
        for loop, fut in everyone:
            try:
                loop.call_soon_threadsafe(_resolve, fut)
            except RuntimeError:
                pass
        os.close(self._stop_r)
        os.close(self._stop_w)

    def waiting(self) -> int:
        """Waiters parked now, in every loop."""
        with self.lock:
            return sum(len(r.waiters) for r in self.rings.values()) + len(self.link_waiters)


class Turns:
    """One request at a time per (queue, method), the others in call order: the broker's host
    answers on the ring named by the method, so two requests in flight on one ring could not
    tell their replies apart."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.queues: Dict[Key, Deque[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]]] = {}

    async def take(self, key: Key, timeout: Optional[float]) -> Tuple:
        loop = asyncio.get_running_loop()
        fut: "asyncio.Future[None]" = loop.create_future()
        entry = (loop, fut)
        with self.lock:
            q = self.queues.setdefault(key, deque())
            q.append(entry)
            if len(q) == 1:
                fut.set_result(None)
        try:
            if timeout is None:
                await fut
            else:
                done, _ = await asyncio.wait({fut}, timeout=timeout)
                if not done:
                    raise asyncio.TimeoutError("waited too long for the requests before it")
        except BaseException:
            self.give(key, entry)
            raise
        return entry

    def give(self, key: Key, entry: Tuple) -> None:
        """Ends a turn (or gives up a place in the queue), handing the turn to the next."""
        with self.lock:
            q = self.queues.get(key)
            if q is None:
                return
            had_turn = bool(q) and q[0] is entry
            try:
                q.remove(entry)
            except ValueError:
                return
            if not q:
                del self.queues[key]
            elif had_turn:
                loop, fut = q[0]
                try:
                    loop.call_soon_threadsafe(_resolve, fut)
                except RuntimeError:
                    pass

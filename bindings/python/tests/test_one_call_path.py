# SPDX-License-Identifier: MIT
"""Write-behind publishing (send_buffer, flush) and batch fetches (fetch_batch, and messages()
taking batches underneath), against a real kivbroker."""
import asyncio

import pytest

import kiv_client
from kiv_client import KivError, Status
from conftest import wait_until


def test_a_buffered_stream_arrives_whole_and_in_order(broker):
    with kiv_client.Client(send_buffer=64 << 10) as pub, kiv_client.Client() as sub:
        sub.connect(broker.url, timeout=10)
        sub.subscribe("py.wb")
        pub.connect(broker.url, timeout=10)
        for i in range(1000):  # within the subscriber's ring of 1,024
            pub.publish("py.wb", b"%d" % i)
        assert pub.flush(timeout=10) is True
        got = []
        while len(got) < 1000:
            batch = sub.fetch_batch("py.wb", max=300, timeout=5)
            assert batch, f"only {len(got)} of 1000 came"
            assert len(batch) <= 300
            got += batch
        assert got == [b"%d" % i for i in range(1000)]
        assert pub.stats().messages_unsent == 0
        assert sub.fetch_batch("py.wb", timeout=0) == []


def test_a_long_linger_holds_frames_until_flush(broker):
    with kiv_client.Client() as pub, kiv_client.Client() as sub:
        sub.connect(broker.url, timeout=10)
        sub.subscribe("py.linger")
        pub.connect(broker.url, timeout=10)
        pub.set_send_buffer(4096, linger=60)
        sent = pub.stats().frames_sent
        pub.publish("py.linger", b"held")
        assert pub.stats().frames_sent == sent  # taken, not written
        assert sub.fetch("py.linger", timeout=0.3) is None
        assert pub.flush() is True
        assert sub.fetch("py.linger", timeout=5) == b"held"


def test_a_lost_link_with_frames_buffered_is_reported_by_flush(own_broker):
    with kiv_client.Client(send_buffer=4096, linger=60) as pub:
        pub.connect(own_broker.url, timeout=10)
        for i in range(3):
            pub.publish("py.lost", b"x%d" % i)
        own_broker.stop()
        wait_until(lambda: pub.stats().messages_unsent == 3, 10, "the loss to be counted")
        with pytest.raises(KivError) as e:
            pub.flush(timeout=1)
        assert e.value.status == Status.LIB_ERROR
        assert pub.flush(timeout=0) is True  # reported once; nothing buffered since


@pytest.mark.parametrize("kwargs, error", [
    ({"size": (64 << 20) + 1}, ValueError), ({"size": -1}, ValueError),
    ({"size": 4096, "linger": -0.001}, ValueError), ({"size": 4096, "linger": None}, TypeError),
    ({"size": "4096"}, TypeError),
])
def test_send_buffer_arguments_out_of_bounds_are_refused(kwargs, error):
    with kiv_client.Client() as c:
        with pytest.raises(error):
            c.set_send_buffer(**kwargs)


def test_fetch_batch_arguments_and_statuses(broker):
    with kiv_client.Client() as c:
        c.connect(broker.url, timeout=10)
        with pytest.raises(ValueError):
            c.fetch_batch("py.none", max=0)
        with pytest.raises(KivError) as e:
            c.fetch_batch("py.none", timeout=0)
        assert e.value.status == Status.LIB_ERROR


def test_messages_takes_a_stream_in_batches(broker):
    async def main(c, pub):
        it = c.messages("py.stream")
        for i in range(500):
            pub.publish("py.stream", b"s%d" % i)
        got = []
        async for m in it:
            got.append(m)
            if len(got) == 500:
                break
        return got

    with kiv_client.Client() as c, kiv_client.Client() as pub:
        c.connect(broker.url, timeout=10)
        pub.connect(broker.url, timeout=10)
        c.subscribe("py.stream")
        got = asyncio.run(asyncio.wait_for(main(c, pub), 30))
        assert got == [b"s%d" % i for i in range(500)]

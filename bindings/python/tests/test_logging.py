# SPDX-License-Identifier: MIT
"""The library's lines reach the "kiv_client" logger, from the caller's thread and from the
library's own, and never escape as a Python error from the callback."""
import ctypes
import logging
import threading

import pytest

import kiv_client
from kiv_client import KivError
from conftest import wait_until

NULL_HANDLE_LINE = "ERROR: No client given (null handle)."


def raw_library():
    lib = ctypes.CDLL(kiv_client.library_path())
    lib.kiv_client_subscribe.argtypes = (ctypes.c_void_p, ctypes.c_char_p)
    return lib


def records(caplog):
    return [r for r in caplog.records if r.name == "kiv_client"]


def test_line_of_a_direct_call_reaches_logging_without_its_newline(caplog):
    caplog.set_level(logging.ERROR, logger="kiv_client")
    assert raw_library().kiv_client_subscribe(None, b"q") == kiv_client.Status.INVALID_ARGUMENT
    [r] = records(caplog)
    assert r.getMessage() == NULL_HANDLE_LINE
    assert r.levelno == logging.ERROR


def test_line_of_a_failing_call_is_logged_and_carried_by_its_error(caplog, fresh):
    caplog.set_level(logging.ERROR, logger="kiv_client")
    with pytest.raises(KivError) as e:
        fresh.fetch("py.no_ring", timeout=0)
    assert e.value.lines == ("ERROR: No ring registered for py.no_ring",)
    assert [r.getMessage() for r in records(caplog)] == list(e.value.lines)


def test_line_of_the_consumer_thread_reaches_logging(caplog, own_broker, fresh):
    caplog.set_level(logging.ERROR, logger="kiv_client")
    fresh.connect(own_broker.url, timeout=10)
    own_broker.stop()
    wait_until(lambda: any(r.getMessage().startswith("ERROR: Link lost: ")
                           for r in records(caplog)), 10, "the link-lost line")
    r = next(r for r in records(caplog) if r.getMessage().startswith("ERROR: Link lost: "))
    assert r.thread != threading.get_ident()


def test_lines_of_one_thread_are_not_taken_by_another_threads_error(fresh):
    # Each thread's failing call keeps only its own line, however the calls interleave.
    errors = {}

    def fail(name):
        for _ in range(200):
            try:
                fresh.fetch(name, timeout=0)
            except KivError as e:
                if e.lines != (f"ERROR: No ring registered for {name}",):
                    errors[name] = e.lines
                    return

    threads = [threading.Thread(target=fail, args=(f"py.t{i}",)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == {}


def test_lines_go_to_standard_error_when_routing_is_off(caplog, capfd, fresh):
    caplog.set_level(logging.ERROR, logger="kiv_client")
    kiv_client.route_lines_to_logging(False)
    try:
        with pytest.raises(KivError) as e:
            fresh.subscribe("")
    finally:
        kiv_client.route_lines_to_logging(True)
    assert e.value.reason == "Queue name is empty."  # the error still has the line
    assert capfd.readouterr().err == "ERROR: Queue name is empty.\n"
    assert records(caplog) == []


def test_a_raising_log_handler_does_not_break_the_call(fresh, capfd):
    class Raising(logging.Filter):
        def filter(self, record):
            raise RuntimeError("handler fault")

    log = logging.getLogger("kiv_client")
    bad = Raising()
    log.addFilter(bad)
    try:
        with pytest.raises(KivError) as e:
            fresh.subscribe("")
    finally:
        log.removeFilter(bad)
    assert e.value.reason == "Queue name is empty."
    assert "handler fault" not in capfd.readouterr().err

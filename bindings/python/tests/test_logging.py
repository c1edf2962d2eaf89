# SPDX-License-Identifier: MIT
"""Where the library's lines go: a failing call's line into its exception and to the
"kiv_client" logger at DEBUG only; a client's own thread's lines at WARNING, from a thread named
after the client; standard error when routing is off; and never a Python error out of the
callback."""
import ctypes
import logging
import subprocess
import sys
import threading

import pytest

import kiv_client
from kiv_client import KivError
from conftest import CHECKOUT, wait_until

NULL_HANDLE_LINE = "ERROR: No client given (null handle)."


def raw_library():
    lib = ctypes.CDLL(kiv_client.library_path())
    lib.kiv_client_subscribe.argtypes = (ctypes.c_void_p, ctypes.c_char_p)
    return lib


def records(caplog):
    return [r for r in caplog.records if r.name == "kiv_client"]


def test_line_of_a_failing_call_goes_into_its_error_and_to_debug_only(caplog, fresh):
    caplog.set_level(logging.DEBUG, logger="kiv_client")
    with pytest.raises(KivError) as e:
        fresh.fetch("py.no_ring", timeout=0)
    assert e.value.reason == "No ring registered for py.no_ring"
    assert e.value.lines == ("ERROR: No ring registered for py.no_ring",)
    [r] = records(caplog)
    assert r.getMessage() == "ERROR: No ring registered for py.no_ring"
    assert r.levelno == logging.DEBUG
    # A direct call of the library on a caller's thread is a caller's line too.
    assert raw_library().kiv_client_subscribe(None, b"q") == kiv_client.Status.INVALID_ARGUMENT
    assert records(caplog)[-1].getMessage() == NULL_HANDLE_LINE
    assert records(caplog)[-1].levelno == logging.DEBUG


def test_a_caught_error_prints_nothing_with_logging_left_unconfigured():
    # A fresh interpreter, logging never configured (Python's last resort prints WARNING and
    # above): 200 failing calls, every error caught, print nothing.
    script = f"""
import sys, time
sys.path.insert(0, {str(CHECKOUT / "bindings" / "python")!r})
import kiv_client
c = kiv_client.Client()
for _ in range(200):
    try:
        c.fetch("py.none", timeout=0)
    except kiv_client.KivError:
        pass
c.close()
print("done", flush=True)
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "done\n"
    assert r.stderr == ""


def test_line_of_the_consumer_thread_is_a_warning_from_a_thread_named_after_its_client(
        caplog, own_broker, fresh):
    caplog.set_level(logging.DEBUG, logger="kiv_client")
    fresh.connect(own_broker.url, timeout=10)
    own_broker.stop()
    wait_until(lambda: any(r.getMessage().startswith("ERROR: Link lost: ")
                           for r in records(caplog)), 10, "the link-lost line")
    r = next(r for r in records(caplog) if r.getMessage().startswith("ERROR: Link lost: "))
    assert r.levelno == logging.WARNING
    assert r.thread != threading.get_ident()
    assert r.threadName == "kiv_client consumer of " + fresh._label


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
    caplog.set_level(logging.DEBUG, logger="kiv_client")
    kiv_client.route_lines_to_logging(False)
    try:
        with pytest.raises(KivError) as e:
            fresh.subscribe("")
    finally:
        kiv_client.route_lines_to_logging(True)
    assert e.value.reason == "Queue name is empty."  # the error still has the line
    assert capfd.readouterr().err == "ERROR: Queue name is empty.\n"
    assert records(caplog) == []


def test_a_raising_log_handler_does_not_break_the_call(caplog, fresh, capfd):
    class Raising(logging.Filter):
        def filter(self, record):
            raise RuntimeError("handler fault")

    caplog.set_level(logging.DEBUG, logger="kiv_client")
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

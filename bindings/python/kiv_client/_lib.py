# SPDX-License-Identifier: MIT
"""Opening libkiv_client, the prototypes of its calls, and where its lines go.

Every call is made through ctypes.CDLL, which lets go of the GIL for the length of the call.
That matters beyond speed: the library calls the log function below while it may hold its own
locks, and the function needs the GIL; were a caller to keep the GIL while waiting in the
library for one of those locks, the two threads would wait for each other for ever.
"""
import ctypes
import ctypes.util
import logging
import os
import sys
import threading
from pathlib import Path

LIBRARY_ENV = "KIV_CLIENT_LIB"
LIBRARY_FILE = "libkiv_client.so"

# The builds a checkout makes that a plain interpreter can load: sanitizer builds are left out,
# since their shared object needs its runtime loaded before the interpreter starts.
_BUILD_DIRS = ("build", "build/plain", "build/release")

logger = logging.getLogger("kiv_client")


class LibraryNotFound(OSError):
    """The library could not be opened from any of the places searched."""


class kiv_message_t(ctypes.Structure):
    _fields_ = [
        ("topic", ctypes.c_char_p),
        ("reply_to", ctypes.c_char_p),
        ("payload", ctypes.c_void_p),
        ("payload_len", ctypes.c_size_t),
        ("content_type", ctypes.c_char_p),
    ]


STATS_FIELDS = (
    "frames_received", "bytes_received", "frames_sent", "bytes_sent", "messages_filed",
    "messages_fetched", "messages_evicted", "messages_dropped", "marks_stored",
    "links_established", "links_lost", "connect_attempts", "connect_failures", "pings_sent",
    "pongs_received", "broker_errors_left_out",
)


class kiv_stats_t(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in STATS_FIELDS]


LOG_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)

_h = ctypes.c_void_p  # a client handle
_s = ctypes.c_char_p  # a NUL-terminated text, or None for a null pointer
_st = ctypes.c_int    # kiv_status_t
_sz = ctypes.c_size_t
_p = ctypes.c_void_p
_PROTOTYPES = {
    "kiv_version": (_s, ()),
    "kiv_bytes_free": (None, (_p,)),
    "kiv_set_log_handler": (None, (LOG_FN, _p)),
    "kiv_get_stats": (_st, (ctypes.POINTER(kiv_stats_t), _sz)),
    "kiv_client_new": (_h, ()),
    "kiv_client_free": (None, (_h,)),
    "kiv_default_client": (_h, ()),
    "kiv_client_connect_timeout": (_st, (_h, _s, ctypes.c_int)),
    "kiv_client_disconnect": (None, (_h,)),
    "kiv_client_start_consumer": (_st, (_h,)),
    "kiv_client_stop_consumer": (_st, (_h,)),
    "kiv_client_is_connected": (ctypes.c_int, (_h,)),
    "kiv_client_is_host_connected": (ctypes.c_int, (_h,)),
    "kiv_client_status_str": (_s, (_h,)),
    "kiv_client_set_max_reconnect_duration": (_st, (_h, ctypes.c_int)),
    "kiv_client_send_message": (_st, (_h, _s, _s, _s, _sz, _s)),
    "kiv_client_send_messages": (_st, (_h, ctypes.POINTER(kiv_message_t), _sz,
                                       ctypes.POINTER(_sz))),
    "kiv_client_set_fetch_spin": (_st, (_h, ctypes.c_int)),
    "kiv_client_subscribe": (_st, (_h, _s)),
    "kiv_client_unsubscribe": (_st, (_h, _s)),
    "kiv_client_register_method_ring": (_st, (_h, _s, _s)),
    "kiv_client_unregister_method_ring": (_st, (_h, _s, _s)),
    "kiv_client_fetch_bytes": (_st, (_h, _s, _s, ctypes.c_int, ctypes.POINTER(_p),
                                     ctypes.POINTER(_sz))),
    "kiv_client_event_fd": (ctypes.c_int, (_h,)),
    "kiv_client_get_stats": (_st, (_h, ctypes.POINTER(kiv_stats_t), _sz)),
    "kiv_client_ring_stats": (_st, (_h, _s, _s, ctypes.POINTER(ctypes.c_uint64),
                                    ctypes.POINTER(ctypes.c_uint64))),
    "kiv_client_link_error": (_sz, (_h, ctypes.c_char_p, _sz)),
}

# The calls of kiv_client.h that the package does not declare, each with the reason. Every call
# the package makes acts on a client handle, so the calls without one, which are the same calls
# on the default client, are reached through default_client().
_DEFAULT_FORM = "the handle form serves, on default_client()"
UNWRAPPED = {
    "kiv_connect": _DEFAULT_FORM, "kiv_connect_timeout": _DEFAULT_FORM,
    "kiv_disconnect": _DEFAULT_FORM, "kiv_start_consumer": _DEFAULT_FORM,
    "kiv_stop_consumer": _DEFAULT_FORM, "kiv_is_connected": _DEFAULT_FORM,
    "kiv_is_host_connected": _DEFAULT_FORM, "kiv_status_str": _DEFAULT_FORM,
    "kiv_set_max_reconnect_duration": _DEFAULT_FORM, "kiv_send_message": _DEFAULT_FORM,
    "kiv_send_messages": _DEFAULT_FORM, "kiv_set_fetch_spin": _DEFAULT_FORM,
    "kiv_subscribe": _DEFAULT_FORM, "kiv_unsubscribe": _DEFAULT_FORM,
    "kiv_register_method_ring": _DEFAULT_FORM, "kiv_unregister_method_ring": _DEFAULT_FORM,
    "kiv_fetch_bytes": _DEFAULT_FORM, "kiv_event_fd": _DEFAULT_FORM,
    "kiv_ring_stats": _DEFAULT_FORM, "kiv_link_error": _DEFAULT_FORM,
    "kiv_client_connect": "kiv_client_connect_timeout serves, with the caller's timeout",
    "kiv_fetch_string": "builds a Julia String: it needs a Julia runtime in the process",
    "kiv_fetch_vector": "builds a Julia Vector: it needs a Julia runtime in the process",
    "kiv_client_fetch_string": "builds a Julia String: it needs a Julia runtime in the process",
    "kiv_client_fetch_vector": "builds a Julia Vector: it needs a Julia runtime in the process",
}


def candidates():
    """The paths tried, in order: the environment variable, the build tree, the system."""
    env = os.environ.get(LIBRARY_ENV, "")
    if env:
        return [env]
    package = Path(__file__).resolve().parent
    found = [package / "lib" / LIBRARY_FILE, package / LIBRARY_FILE]
    checkout = package.parent.parent.parent  # bindings/python/kiv_client -> the checkout
    found += [checkout / d / LIBRARY_FILE for d in _BUILD_DIRS]
    paths = [str(p) for p in found if p.is_file()]
    system = ctypes.util.find_library("kiv_client")
    paths.append(system or LIBRARY_FILE + ".0")
    return paths


# --- Where the lines go ---------------------------------------------------------------------
#
# A line comes on whichever thread produced it. On a caller's thread it belongs to the call in
# progress there, which keeps it (the thread's `capture` list) for the exception it may raise;
# a consumer thread's line belongs to no call. Either way it is passed on to logging, or to
# standard error as the library would have written it.

_local = threading.local()
_to_logging = True
_level = logging.ERROR


def _on_line(line, length, _user):
    # Runs on the library's threads as well as the caller's, inside the library's own locks: it
    # must never raise (ctypes would print the error) and never call the library.
    try:
        raw = ctypes.string_at(line, length)
        text = raw.decode("utf-8", "replace").rstrip("\n")
        capture = getattr(_local, "capture", None)
        if capture is not None:
            capture.append(text)
        if _to_logging:
            logger.log(_level, "%s", text)
        else:
            os.write(2, raw)
    except BaseException:  # noqa: B036 - nothing may leave a foreign callback
        pass


# Kept for as long as the library may call it: the library holds only the address.
_LOG_CALLBACK = LOG_FN(_on_line)


def route_lines_to_logging(enabled=True, level=logging.ERROR):
    """Sends the library's lines to the "kiv_client" logger at `level` (the default), or, with
    enabled=False, to standard error as the library writes them. Either way a failing call's
    exception carries the lines it printed."""
    global _to_logging, _level
    _level = level
    _to_logging = bool(enabled)


class Capture:
    """Collects the lines that the calling thread's library calls print while it is open."""

    __slots__ = ("lines", "_outer")

    def __enter__(self):
        self._outer = getattr(_local, "capture", None)
        self.lines = []
        _local.capture = self.lines
        return self

    def __exit__(self, *exc):
        _local.capture = self._outer
        if self._outer is not None:
            self._outer.extend(self.lines)
        return False


# --- Opening ----------------------------------------------------------------------------------

_open_lock = threading.Lock()  # guards _lib and _path while the library is being opened
_lib = None
_path = None


def _open(path):
    global _lib, _path
    lib = ctypes.CDLL(path)
    for name, (restype, argtypes) in _PROTOTYPES.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            raise LibraryNotFound(
                f"kiv_client: the library '{path}' has no {name}; it is older than this "
                "package") from None
        fn.restype = restype
        fn.argtypes = argtypes
    lib.kiv_set_log_handler(_LOG_CALLBACK, None)
    _lib, _path = lib, path


def load(path=None):
    """Opens the library (at `path`, or from the places searched) unless it is open already;
    returns its path. A different path once one is open raises RuntimeError: the library's
    clients and counters live in the one that is loaded."""
    with _open_lock:
        if _lib is not None:
            if path is not None and os.path.realpath(path) != os.path.realpath(_path):
                raise RuntimeError(
                    f"kiv_client: the library is already open from '{_path}'")
            return _path
        tried = [path] if path is not None else candidates()
        errors = []
        for p in tried:
            try:
                _open(p)
                return p
            except LibraryNotFound:
                raise
            except OSError as e:
                errors.append(f"{p}: {e}")
        raise LibraryNotFound(
            "kiv_client: cannot open libkiv_client (" + "; ".join(errors) + "). Point at it "
            f"with the environment variable {LIBRARY_ENV} or kiv_client.load(path).")


def lib():
    """The opened library, opening it on first use."""
    if _lib is None:
        load()
    return _lib


def library_path():
    """The path of the open library, or None before it is open."""
    return _path


def try_load_at_import():
    # A library that cannot be found now is looked for again at the first call, which raises
    # with the places tried; until then kiv_client.load(path) may still point at one.
    try:
        load()
    except OSError:
        pass


def _unroute():
    # Before the interpreter goes away: a consumer thread's line after this goes to standard
    # error, not into a callback of an interpreter that is shutting down.
    if _lib is not None:
        _lib.kiv_set_log_handler(LOG_FN(), None)  # a null function
        sys.stderr.flush()

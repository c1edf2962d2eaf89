# SPDX-License-Identifier: MIT
"""Opening libkiv_client, the prototypes of its calls, and where its lines go.

Every call is made through ctypes.CDLL, which lets go of the GIL for the length of the call, so
a call that waits never holds up the interpreter's other threads, and the log function below
(which needs the GIL) can run on the library's threads while a caller waits in the library.
"""
import ctypes
import ctypes.util
import logging
import os
import sys
import threading
from pathlib import Path
from typing import Dict, List, Optional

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
    "pongs_received", "broker_errors_left_out", "messages_unsent",
)


class kiv_stats_t(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in STATS_FIELDS]


class kiv_slice_t(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("len", ctypes.c_size_t)]


class kiv_tls_t(ctypes.Structure):
    _fields_ = [
        ("ca_file", ctypes.c_char_p),
        ("cert_file", ctypes.c_char_p),
        ("key_file", ctypes.c_char_p),
        ("server_name", ctypes.c_char_p),
        ("verify", ctypes.c_int),
    ]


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
    "kiv_client_link_url": (_sz, (_h, ctypes.c_char_p, _sz)),
    "kiv_client_set_tls": (_st, (_h, ctypes.POINTER(kiv_tls_t))),
    "kiv_client_watch_ring": (_st, (_h, _s, _s, ctypes.c_uint64)),
    "kiv_client_unwatch_ring": (_st, (_h, _s, _s)),
    "kiv_client_take_ready": (_sz, (_h, ctypes.POINTER(ctypes.c_uint64), _sz)),
    "kiv_last_error": (_sz, (ctypes.c_char_p, _sz)),
    "kiv_client_set_send_buffer": (_st, (_h, _sz, ctypes.c_int)),
    "kiv_client_flush": (_st, (_h, ctypes.c_int)),
    "kiv_client_fetch_batch": (_st, (_h, _s, _s, ctypes.c_int, ctypes.POINTER(kiv_slice_t), _sz,
                                     ctypes.POINTER(_sz), ctypes.POINTER(_p))),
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
    "kiv_link_url": _DEFAULT_FORM, "kiv_set_tls": _DEFAULT_FORM,
    "kiv_watch_ring": _DEFAULT_FORM, "kiv_unwatch_ring": _DEFAULT_FORM,
    "kiv_take_ready": _DEFAULT_FORM, "kiv_set_send_buffer": _DEFAULT_FORM,
    "kiv_flush": _DEFAULT_FORM, "kiv_fetch_batch": _DEFAULT_FORM,
    "kiv_client_connect": "kiv_client_connect_timeout serves, with the caller's timeout",
    "kiv_fetch_string": "builds a Julia String: it needs a Julia runtime in the process",
    "kiv_fetch_vector": "builds a Julia Vector: it needs a Julia runtime in the process",
    "kiv_client_fetch_string": "builds a Julia String: it needs a Julia runtime in the process",
    "kiv_client_fetch_vector": "builds a Julia Vector: it needs a Julia runtime in the process",
}


def places() -> List[str]:
    """Every place the library is looked for, in order: the path in the environment variable
    alone when it is set; else the package's lib/ folder and its own folder, the checkout's
    build folders, and the system's loader path."""
    env = os.environ.get(LIBRARY_ENV, "")
    if env:
        return [env]
    package = Path(__file__).resolve().parent
    found = [package / "lib" / LIBRARY_FILE, package / LIBRARY_FILE]
    checkout = package.parent.parent.parent  # bindings/python/kiv_client -> the checkout
    found += [checkout / d / LIBRARY_FILE for d in _BUILD_DIRS]
    system = ctypes.util.find_library("kiv_client")
    return [str(p) for p in found] + [system or LIBRARY_FILE + ".0"]


def candidates() -> List[str]:
    """The places worth trying: those of places() that exist, and the system's loader path."""
    all_places = places()
    if os.environ.get(LIBRARY_ENV, ""):
        return all_places
    return [p for p in all_places[:-1] if os.path.isfile(p)] + all_places[-1:]


# --- Where the lines go ---------------------------------------------------------------------
#
# A line comes on whichever thread produced it. On a caller's thread it belongs to the call in
# progress there: the call's exception carries it (kiv_last_error, read after the call), and it
# is logged at DEBUG only, so that a failure the caller handles prints nothing. A consumer
# thread's line belongs to no call: it is logged at WARNING, from a thread named after its
# client. Or, with route_lines_to_logging(False), every line goes to standard error as the
# library writes it.

_to_logging = True
_caller_level = logging.DEBUG
_consumer_level = logging.WARNING
# The library names each consumer thread "kiv-" and 11 hex digits of its client's handle; the
# package maps those to the name of the Client that owns the handle (client.py registers it).
_thread_names: Dict[str, str] = {}
_CONSUMER_PREFIX = "kiv-"


def consumer_tag(handle: int) -> str:
    """What the library names the consumer thread of a handle after it."""
    return "%011x" % (handle & 0xFFFFFFFFFFF)


def _consumer_name() -> Optional[str]:
    """The name of the Client whose consumer thread this is, or None on any other thread."""
    thread = threading.current_thread()
    cached = getattr(thread, "_kiv_client_name", None)
    if cached is not None:
        return cached or None
    name = ""
    if isinstance(thread, threading._DummyThread):  # a thread that Python did not start
        try:
            with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
                comm = f.read().strip()
        except OSError:
            comm = ""
        if comm.startswith(_CONSUMER_PREFIX):
            name = _thread_names.get(comm[len(_CONSUMER_PREFIX):], "kiv_client consumer")
            thread.name = name
    thread._kiv_client_name = name
    return name or None


def _on_line(line, length, _user):
    # Runs on the library's threads as well as the caller's, after the library has let go of its
    # locks: it must never raise (ctypes would print the error).
    try:
        raw = ctypes.string_at(line, length)
        if not _to_logging:
            os.write(2, raw)
            return
        text = raw.decode("utf-8", "replace").rstrip("\n")
        level = _consumer_level if _consumer_name() is not None else _caller_level
        logger.log(level, "%s", text)
    except BaseException:  # noqa: B036 - nothing may leave a foreign callback
        pass


# Kept for as long as the library may call it: the library holds only the address.
_LOG_CALLBACK = LOG_FN(_on_line)


def route_lines_to_logging(enabled: bool = True, level: int = logging.WARNING,
                           caller_level: int = logging.DEBUG) -> None:
    """Sends the library's lines to the "kiv_client" logger: those of a client's own thread
    (links lost, broker errors) at `level`, those of a failing call, which its exception
    carries, at `caller_level`. With enabled=False they go to standard error instead, as the
    library writes them. Exceptions carry the reason either way."""
    global _to_logging, _consumer_level, _caller_level
    _consumer_level = level
    _caller_level = caller_level
    _to_logging = bool(enabled)


def last_error() -> str:
    """The last line that the library's last call on this thread printed, without "ERROR: ",
    or "" (kiv_last_error)."""
    fn = lib().kiv_last_error
    need = fn(None, 0)
    if need == 0:
        return ""
    buf = ctypes.create_string_buffer(need + 1)
    fn(buf, len(buf))
    text = buf.value.decode("utf-8", "replace")
    return text[len("ERROR: "):] if text.startswith("ERROR: ") else text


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


def load(path: Optional[str] = None) -> str:
    """Opens the library (at `path`, or from the places searched) unless it is open already;
    returns its path. A different path once one is open raises RuntimeError: the library's
    clients and counters live in the one that is loaded."""
    with _open_lock:
        if _lib is not None:
            if path is not None and os.path.realpath(path) != os.path.realpath(_path):
                raise RuntimeError(
                    f"kiv_client: the library is already open from '{_path}'")
            return _path
        tried = [path] if path is not None else places()
        errors = []
        for i, p in enumerate(tried):
            system = path is None and i == len(tried) - 1 and not os.environ.get(LIBRARY_ENV)
            if not system and not os.path.isfile(p):
                errors.append(f"{p}: no such file")
                continue
            try:
                _open(p)
                return p
            except LibraryNotFound:
                raise
            except OSError as e:
                errors.append(f"{p}: {e}")
        raise LibraryNotFound(
            "kiv_client: cannot open libkiv_client; tried " + "; ".join(errors) + ". Point at "
            f"it with the environment variable {LIBRARY_ENV} or kiv_client.load(path).")


def lib() -> ctypes.CDLL:
    """The opened library, opening it on first use."""
    if _lib is None:
        load()
    return _lib


def library_path() -> Optional[str]:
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

# SPDX-License-Identifier: MIT
"""Python binding of libkiv_client, the client library for the kivbroker message broker.

Pure ctypes, standard library only. The library is opened at import from, in order: the path
in the environment variable KIV_CLIENT_LIB; libkiv_client.so in this package's lib/ directory
or beside it, or in the checkout's build directories (build/, build/plain/, build/release/);
libkiv_client.so.0 from the system's loader path. When none opens, the first call raises
LibraryNotFound naming what was tried, and kiv_client.load(path) may still point at one.

A failing call raises KivError carrying the library's reason, and its line goes to the logger
"kiv_client" at DEBUG only; the lines of a client's own thread (a link lost, a broker's error)
go to that logger at WARNING, from a thread named after the client. route_lines_to_logging()
changes the levels, or with False sends every line to standard error as the library writes it.
"""
import atexit

from . import _lib
from ._lib import LIBRARY_ENV, LibraryNotFound, library_path, load, route_lines_to_logging
from .client import (Client, ClientClosed, KivError, LinkLost, Message, Payload, RingStats,
                     Stats, Status, Tls, default_client, stats, version)

__version__ = "0.3.0"

__all__ = [
    "Client", "ClientClosed", "KivError", "LIBRARY_ENV", "LibraryNotFound", "LinkLost",
    "Message", "Payload", "RingStats", "Stats", "Status", "Tls", "default_client", "library_path",
    "load", "route_lines_to_logging", "stats", "version",
]

_lib.try_load_at_import()
atexit.register(_lib._unroute)

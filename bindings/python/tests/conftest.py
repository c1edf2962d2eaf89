# SPDX-License-Identifier: MIT
"""Fixtures: a kivbroker on a loopback port, and clients linked to it.

The broker is the one in KIVBROKER, else the checkout's build tree, else the one on PATH; the
library is found as the package finds it (KIV_CLIENT_LIB first). Each test uses queue names of
its own, so tests that share the session's broker and client never see each other's messages.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import kiv_client  # noqa: E402
from support import wait_until  # noqa: E402,F401  (the tests import it from here)

CHECKOUT = Path(__file__).resolve().parents[3]
ECHO_QUEUE = "py.calc"  # answered by the broker's echo host


def broker_path():
    env = os.environ.get("KIVBROKER")
    if env:
        return env
    for d in ("build", "build/plain", "build/release"):
        p = CHECKOUT / d / "kivbroker" / "kivbroker"
        if p.is_file():
            return str(p)
    found = shutil.which("kivbroker")
    if found is None:
        pytest.exit("kivbroker not found: set KIVBROKER or build the checkout", returncode=1)
    return found


class Broker:
    """A kivbroker process on a free loopback port."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [broker_path(), "--listen", "127.0.0.1:0", "--echo", ECHO_QUEUE, "--quiet", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()  # its first line names the port
        prefix = "kivbroker listening on 127.0.0.1:"
        if not line.startswith(prefix):
            try:  # a broker that refused its options has ended, saying why on stderr
                self.proc.wait(timeout=2)
                why = self.proc.stderr.read().strip()
            except subprocess.TimeoutExpired:
                why = ""
            self.stop()
            raise RuntimeError(f"kivbroker did not report its port: {line!r} {why}")
        self.port = int(line[len(prefix):])
        self.url = f"tcp://127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    """A CA and a server certificate for 127.0.0.1 and localhost that it signed, made now."""
    d = tmp_path_factory.mktemp("tls")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem"),
             "-days", "2", "-subj", "/CN=kiv-py-test-ca")
    _openssl("req", *ec, "-keyout", str(d / "server.key"), "-out", str(d / "server.csr"),
             "-subj", "/CN=localhost")
    (d / "server.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    _openssl("x509", "-req", "-in", str(d / "server.csr"), "-CA", str(d / "ca.pem"), "-CAkey",
             str(d / "ca.key"), "-set_serial", "2", "-days", "2", "-out", str(d / "server.pem"),
             "-extfile", str(d / "server.ext"))
    return d


@pytest.fixture(scope="session")
def tls_broker(tls_files):
    """A broker whose listener speaks TLS only, with the certificate of tls_files."""
    try:
        b = Broker("--tls-cert", str(tls_files / "server.pem"), "--tls-key",
                   str(tls_files / "server.key"))
    except RuntimeError as e:
        if "built without TLS" in str(e):  # a build with -DKIV_WITH_TLS=OFF
            pytest.skip("kivbroker was built without TLS")
        raise
    b.url = f"tls://127.0.0.1:{b.port}"
    yield b
    b.stop()


@pytest.fixture(scope="session")
def broker():
    b = Broker()
    yield b
    b.stop()


@pytest.fixture
def own_broker():
    """A broker for one test, free to stop."""
    b = Broker()
    yield b
    b.stop()


@pytest.fixture(scope="session")
def shared(broker):
    """One client linked to the session's broker, for the tests that only need a link."""
    c = kiv_client.Client()
    c.connect(broker.url, timeout=10)
    yield c
    c.close()


@pytest.fixture
def fresh():
    """A client of the test's own, closed afterwards."""
    c = kiv_client.Client()
    yield c
    c.close()

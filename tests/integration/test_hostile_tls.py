"""Hostile input against the real program: TLS. Old protocol versions, plain HTTP on
the TLS port, a ClientHello on the plain port, garbage and a half-sent handshake."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from mwtest import free_port
from servingkit import raw_request
import test_hostile_framing as kit


def make_cert(folder):
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-nodes",
                    "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def https_get(port, path=b"/index.html", version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if version is not None:
        ctx.minimum_version = ctx.maximum_version = version
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        with ctx.wrap_socket(raw) as c:
            c.sendall(b"GET " + path + b" HTTP/1.0\r\n\r\n")
            out = b""
            while True:
                b = c.recv(65536)
                if not b:
                    return c.version(), out
                out += b


class TlsTest(kit.HostileCase):
    def start_tls(self):
        folder = tempfile.mkdtemp(prefix="mwtls-")
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = make_cert(folder)
        self.tls_port = free_port()
        s = self.start(settings={"certhttps": 1, "httpsport": self.tls_port, "certroot": cert,
                                 "certcert": cert, "certkey": key, "certpassword": ""})
        s.wait_ready(port=self.tls_port)
        return s

    def test_versions_and_foreign_bytes(self):
        s = self.start_tls()
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            got, answer = https_get(self.tls_port, version=version)
            self.assertEqual(got, version.name.replace("v1_", "v1."))
            self.assertEqual(kit.body_of(answer), b"home")
        for flag in ("-tls1", "-tls1_1"):
            r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.tls_port,
                                flag], input="", capture_output=True, text=True, timeout=30)
            self.assertNotEqual(r.returncode, 0, flag)
        # Plain HTTP, garbage and a ClientHello on the wrong ports: closed, no crash.
        hello = bytes.fromhex("16030100a5010000a10303") + bytes(32) + b"\x00\x20"
        self.assertEqual(kit.status_of(raw_request(s.port, hello)), 400)
        for junk in (b"GET / HTTP/1.0\r\n\r\n", bytes(range(256)) * 8,
                     b"\x16\x03\x01\x00\x05\x00\x00\x00\x00\x00"):
            self.assertNotIn(b"home", raw_request(self.tls_port, junk, timeout=30))
        self.assertEqual(kit.body_of(https_get(self.tls_port)[1]), b"home")
        self.assertHealthy(s, "tls versions and junk")

    def test_half_sent_handshakes_are_ended(self):
        s = self.start_tls()
        stalled = []
        for n in (1, 5, 11):
            c = socket.create_connection(("127.0.0.1", self.tls_port))
            c.sendall(bytes.fromhex("1603010200010001fc0303")[:n])
            stalled.append(c)
        # Others are served while the handshakes hang...
        for _ in range(3):
            self.assertEqual(kit.body_of(https_get(self.tls_port)[1]), b"home")
        # ...and each hanging one is closed by the handshake time-out (30 s), not held
        # for the whole read time-out.
        for c in stalled:
            c.settimeout(60)
            try:
                self.assertEqual(c.recv(100), b"")
            except ConnectionResetError:
                pass
            c.close()
        self.assertHealthy(s, "half-sent handshakes")


if __name__ == "__main__":
    unittest.main()

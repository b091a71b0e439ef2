"""Persistent connections: with the setting keepalive off (the default) every answer says
"Connection: close" and ends its connection; with it on, connections stay open by the
request's version and Connection header, pipelined requests are answered in order, a
silent connection is closed after keepalivetimeout, and idle connections hold no
thread. HTTPS connections are kept the same way and resume their TLS sessions."""

import os
import resource
import select
import shutil
import socket
import ssl
import tempfile
import time
import unittest

from mwtest import free_port
from servingkit import SiteTestCase
from test_hostile_tls import make_cert

SITE = {"a.txt": "first file", "b.txt": "second file", "c.txt": "third file"}


def read_head(f):
    """The status line and headers (lower-case names) of an answer from a buffered
    socket file; None when the connection has ended."""
    status = f.readline().decode("latin-1").rstrip("\r\n")
    if not status:
        return None
    headers = {}
    while True:
        line = f.readline().decode("latin-1").rstrip("\r\n")
        if not line:
            break
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers


def read_answer(f):
    """Reads one answer from a buffered socket file: (status line, headers dict with
    lower-case names, body). The body is read by its Content-Length."""
    head = read_head(f)
    if head is None:
        return None
    status, headers = head
    body = f.read(int(headers.get("content-length", "0")))
    return status, headers, body


def closed_by_server(sock):
    """True when the server ends the connection (waits up to 60 s for it)."""
    sock.settimeout(60)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class KeepAliveTest(SiteTestCase):
    def test_connection_header_and_close_rule(self):
        # request version, Connection header -> the connection stays open (keepalive 1)
        cases = [
            ("HTTP/1.1", None, True),
            ("HTTP/1.1", "close", False),
            ("HTTP/1.1", "Keep-Alive", True),
            ("HTTP/1.0", None, False),
            ("HTTP/1.0", "keep-alive", True),
            ("HTTP/1.0", "close", False),
        ]
        for keepalive in (0, 1):
            s = self.start(settings={"keepalive": keepalive}, site=SITE)
            for version, connection, kept in cases:
                with self.subTest(keepalive=keepalive, version=version, connection=connection):
                    stays = kept and keepalive == 1
                    with socket.create_connection(("127.0.0.1", s.port), timeout=60) as c:
                        f = c.makefile("rb")
                        head = "GET /a.txt %s\r\nHost: x\r\n" % version
                        if connection:
                            head += "Connection: %s\r\n" % connection
                        c.sendall((head + "\r\n").encode())
                        status, headers, body = read_answer(f)
                        self.assertEqual(status, "HTTP/1.1 200 OK")
                        self.assertEqual(body, b"first file")
                        self.assertEqual(headers["connection"], "keep-alive" if stays else "close")
                        if stays:
                            c.sendall(("GET /b.txt %s\r\nHost: x\r\nConnection: close\r\n\r\n"
                                       % version).encode())
                            status, headers, body = read_answer(f)
                            self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"second file"))
                            self.assertEqual(headers["connection"], "close")
                        self.assertTrue(closed_by_server(c))
            s.stop()

    def test_pipelined_requests_are_answered_in_order(self):
        pipeline = b"".join(b"GET /%s HTTP/1.1\r\nHost: x\r\n\r\n" % n for n in
                            (b"a.txt", b"b.txt", b"missing.txt", b"c.txt"))
        for keepalive, expected in ((1, [b"first file", b"second file", None, b"third file"]),
                                    (0, [b"first file"])):
            s = self.start(settings={"keepalive": keepalive, "keepalivetimeout": 600000},
                           site=SITE)
            with self.subTest(keepalive=keepalive), \
                    socket.create_connection(("127.0.0.1", s.port), timeout=60) as c:
                f = c.makefile("rb")
                c.sendall(pipeline)
                for want in expected:
                    status, headers, body = read_answer(f)
                    if want is None:
                        self.assertEqual(status, "HTTP/1.1 404 Not Found")
                    else:
                        self.assertEqual((status, body), ("HTTP/1.1 200 OK", want))
                if keepalive:
                    # Everything asked is answered; the connection waits for more.
                    c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    status, headers, body = read_answer(f)
                    self.assertEqual((body, headers["connection"]), (b"first file", "close"))
                self.assertTrue(closed_by_server(c))
            s.stop()

    def test_last_of_a_thousand_requests_closes(self):
        s = self.start(settings={"keepalive": 1}, site=SITE)
        with socket.create_connection(("127.0.0.1", s.port), timeout=60) as c:
            f = c.makefile("rb")
            c.sendall(b"HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n" * 1000)
            answers = []
            for _ in range(1000):
                status, headers, _ = read_answer_head(f)
                answers.append((status, headers["connection"]))
            self.assertEqual(answers[:999], [("HTTP/1.1 200 OK", "keep-alive")] * 999)
            self.assertEqual(answers[999], ("HTTP/1.1 200 OK", "close"))
            self.assertTrue(closed_by_server(c))

    def test_idle_timeout_closes_a_silent_connection(self):
        s = self.start(settings={"keepalive": 1, "keepalivetimeout": 1000}, site=SITE)
        with socket.create_connection(("127.0.0.1", s.port), timeout=60) as c:
            f = c.makefile("rb")
            c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            start = time.monotonic()
            status, headers, _ = read_answer(f)
            self.assertEqual(headers["connection"], "keep-alive")
            self.assertTrue(closed_by_server(c))
            self.assertGreaterEqual(time.monotonic() - start, 0.9)
        # A connection that never sends a request is not a kept-alive one: it still
        # has the whole read time-out, and the server serves others meanwhile.
        status, _, body = s.request("GET", "/b.txt")
        self.assertEqual((status, body), (200, b"second file"))

    def test_kept_connection_of_a_newly_banned_address_ends(self):
        s = self.start(settings={"keepalive": 1, "aban_enable": 1, "aban_filenotfound": 2,
                                 "aban_minutes": 5}, site=SITE)
        with socket.create_connection(("127.0.0.1", s.port), timeout=60) as c:
            f = c.makefile("rb")
            statuses = []
            for _ in range(3):
                c.sendall(b"GET /missing.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                status, headers, _ = read_answer(f)
                statuses.append((status.split()[1], headers["connection"]))
            self.assertEqual(statuses, [("404", "keep-alive"), ("404", "keep-alive"),
                                        ("500", "keep-alive")])
            # Banned by the third miss: the next request gets no answer.
            c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(closed_by_server(c))

    def test_thousand_idle_connections_hold_no_threads(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        s = self.start(settings={"keepalive": 1, "keepalivetimeout": 600000}, site=SITE)
        pid = s.proc.pid
        conns = []
        try:
            for _ in range(1000):
                c = socket.create_connection(("127.0.0.1", s.port), timeout=60)
                f = c.makefile("rb")
                c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                status, headers, body = read_answer(f)
                self.assertEqual((body, headers["connection"]), (b"first file", "keep-alive"))
                conns.append((c, f))
            threads = thread_count(pid)
            print("\nthreads with 1000 idle kept-alive connections: %d" % threads)
            # The pool keeps a few dozen idle threads at most; the connections none.
            self.assertLess(threads, 200)
            # Every one of them is still open and answers its next request.
            for c, f in conns:
                c.sendall(b"GET /b.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            for c, f in conns:
                status, headers, body = read_answer(f)
                self.assertEqual(body, b"second file")
        finally:
            for c, f in conns:
                f.close()
                c.close()


def read_answer_head(f):
    """The status line and headers of an answer to HEAD (no body follows)."""
    status, headers = read_head(f)
    return status, headers, b""


class KeepAliveTlsTest(SiteTestCase):
    def start_tls(self, keepalive):
        folder = tempfile.mkdtemp(prefix="mwtls-")
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = make_cert(folder)
        self.tls_port = free_port()
        s = self.start(settings={"certhttps": 1, "httpsport": self.tls_port, "certroot": cert,
                                 "certcert": cert, "certkey": key, "certpassword": "",
                                 "keepalive": keepalive, "keepalivetimeout": 600000},
                       site=SITE)
        s.wait_ready(port=self.tls_port)
        return s

    def test_tls_connections_are_kept_and_sessions_resumed(self):
        s = self.start_tls(1)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        session = None
        for attempt in range(2):
            with socket.create_connection(("127.0.0.1", self.tls_port), timeout=60) as raw, \
                    ctx.wrap_socket(raw, session=session) as c:
                f = c.makefile("rb")
                # Two requests in one write: the second waits inside TLS, already read
                # from the socket, and is answered without a new byte arriving.
                c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                          b"GET /b.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                got = [read_answer(f) for _ in range(2)]
                self.assertEqual([(h["connection"], b) for _, h, b in got],
                                 [("keep-alive", b"first file"), ("keep-alive", b"second file")])
                # After a pause the connection still serves.
                time.sleep(0.2)
                c.sendall(b"GET /c.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                _, headers, body = read_answer(f)
                self.assertEqual((headers["connection"], body), ("close", b"third file"))
                if attempt == 1:
                    self.assertTrue(c.session_reused)
                session = c.session

    def test_tls_without_keepalive_closes_after_each_answer(self):
        s = self.start_tls(0)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.tls_port), timeout=60) as raw, \
                ctx.wrap_socket(raw) as c:
            f = c.makefile("rb")
            c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            _, headers, body = read_answer(f)
            self.assertEqual((headers["connection"], body), ("close", b"first file"))
            self.assertEqual(f.read(), b"")

    def test_handshakes_waiting_for_the_client_hold_no_threads(self):
        # With or without persistent connections, a TLS handshake waiting for the
        # client's next flight, and then for the first request, waits in the idle
        # watch, not on a thread.
        s = self.start_tls(0)
        pid = s.proc.pid
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        pending = []
        try:
            for _ in range(300):
                raw = socket.create_connection(("127.0.0.1", self.tls_port), timeout=60)
                c = ctx.wrap_socket(raw, do_handshake_on_connect=False)
                c.setblocking(False)
                try:
                    c.do_handshake()  # sends the ClientHello, then would wait
                except ssl.SSLWantReadError:
                    pass
                pending.append(c)
            # The server has answered every ClientHello once its flight can be read
            # on each socket; it then waits for the clients' Finished.
            for c in pending:
                raw_ready = select.select([c], [], [], 60)[0]
                self.assertTrue(raw_ready)
            threads = thread_count(pid)
            print("\nthreads with 300 handshakes waiting for the client: %d" % threads)
            self.assertLess(threads, 100)
            # Each handshake then ends; the first requests are still to come, and are
            # waited for without threads as well...
            for c in pending:
                c.setblocking(True)
                c.settimeout(60)
                c.do_handshake()
            threads = thread_count(pid)
            print("threads with 300 connections waiting for their first request: %d" % threads)
            self.assertLess(threads, 100)
            # ...and each is answered when it comes.
            for c in pending:
                c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            for c in pending:
                _, headers, body = read_answer(c.makefile("rb"))
                self.assertEqual(body, b"first file")
        finally:
            for c in pending:
                c.close()


if __name__ == "__main__":
    unittest.main()

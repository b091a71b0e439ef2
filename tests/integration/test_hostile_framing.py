"""Hostile input against the real program, part one: request framing and parsing
(smuggling, lengths, codings, chunk sizes, header and request-line garbage, size caps,
split points, foreign protocols on the plain port).

This module also holds HostileCase, the base of every test_hostile_* module: a site
with a secret file beside it, and a health check run after each group of attacks (the
process is alive, its descriptors are back to their count before the attack, its
threads are back near it, nothing new was written outside the site)."""

import os
import random
import socket
import time

from servingkit import Client, SiteTestCase, raw_request

SECRET = "TOPSECRET-7f3a"
# Idle connection threads the pool may keep after a burst (they end after a minute).
POOL_IDLE_THREADS = 64
# Files the program itself writes in its data folder while it runs.
DATA_FILES = {"Marrowick.Stat", "httpspecialfiles.lst", "httpmembers.lst", "httpsettings.lst",
              "httpdomainaliases.lst", "httprootaliases.lst", "mainhttpsettings.lst",
              "Marrowick.sock", "Marrowick.lock"}

ECHO_CGI = ("#!/bin/sh\n"
            "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
            "printf 'len=%s;' \"$CONTENT_LENGTH\"\n"
            "cat\n")


def proc_count(pid, what):
    return len(os.listdir("/proc/%d/%s" % (pid, what)))


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def status_of(answer):
    """The status code of a raw answer, 0 when there is none."""
    if not answer.startswith(b"HTTP/1.1 "):
        return 0
    return int(answer[9:12])


def answers_in(answer):
    return answer.count(b"HTTP/1.1 ")


def body_of(answer):
    return answer.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in answer else b""


class HostileCase(SiteTestCase):
    """A site under attack: `start` adds the secret beside the site and takes the
    baseline; `assertHealthy` checks the process after a group of attacks."""

    def start(self, settings=None, site=None, files=None, env=None):
        values = {"unauthorized": "", "filenotfound": "", "uploadfailed": "", "uploadok": ""}
        values.update(settings or {})
        all_files = {"secret.txt": SECRET, "outside/keep.txt": "outside"}
        all_files.update(files or {})
        site = dict(site or {})
        site.setdefault("index.html", "home")
        s = super().start(settings=values, site=site, files=all_files, env=env)
        # One ordinary request first, so that whatever the program opens once (the
        # log file, caches) is part of the baseline; its log line coming out shows
        # that the log drain has run too.
        self.assertEqual(raw_request(s.port, b"GET / HTTP/1.0\r\n\r\n")[:9], b"HTTP/1.1 ")
        s.wait_for_log("> 127.0.0.1, Anonymous> ")  # served or replaced
        s.baseline = (proc_count(s.proc.pid, "fd"), proc_count(s.proc.pid, "task"))
        s.outside_before = self.outside_files()
        return s

    def outside_files(self):
        """Every file of the data folder outside the site and the program's own files."""
        found = set()
        for folder, dirs, names in os.walk(self.data):
            rel = os.path.relpath(folder, self.data)
            if rel == "site" or rel.startswith("site" + os.sep):
                continue
            for n in names:
                if rel == "." and (n in DATA_FILES or n.endswith(".bak")):
                    continue
                found.add(os.path.normpath(os.path.join(rel, n)))
        return found

    def assertHealthy(self, s, what=""):
        """Alive, descriptors back to the baseline, threads near it, nothing new
        written outside the site, and still serving."""
        self.assertIsNone(s.proc.poll(), "the program ended %s:\n%s" % (what, "\n".join(s.log())))
        fds, threads = s.baseline
        deadline = time.time() + 60
        while True:
            now_fds = proc_count(s.proc.pid, "fd")
            now_threads = proc_count(s.proc.pid, "task")
            if now_fds <= fds and now_threads <= threads + POOL_IDLE_THREADS:
                break
            if time.time() > deadline:
                self.fail("%s: %d descriptors (baseline %d), %d threads (baseline %d)"
                          % (what, now_fds, fds, now_threads, threads))
            time.sleep(0.2)
        self.assertEqual(self.outside_files() - s.outside_before, set(), what)
        with open(self.data + "secret.txt") as f:
            self.assertEqual(f.read(), SECRET)
        status, _, body = Client(s).get("/index.html")
        self.assertEqual((status, body.strip()), (200, b"home"), what)

    def assertNoSecret(self, data, what=""):
        self.assertNotIn(SECRET.encode(), data, what)


def post(path, body, headers=b"Content-Type: text/plain\r\n"):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: t\r\n" + headers +
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


class FramingTest(HostileCase):
    def start_site(self):
        s = self.start(site={"index.html": "home", "cgi-bin/echo.cgi": ECHO_CGI,
                             "smuggled.html": "SMUGGLED"})
        os.chmod(self.site + "cgi-bin/echo.cgi", 0o755)
        return s

    def test_bodies_are_framed_once_and_strictly(self):
        s = self.start_site()
        smuggled = b"GET /smuggled.html HTTP/1.1\r\nHost: t\r\n\r\n"
        echo = b"POST /cgi-bin/echo.cgi HTTP/1.1\r\nHost: t\r\n"
        cases = [
            # (what, request, status, body the program read, or None)
            ("chunked wins over a length; smuggled bytes never run",
             echo + b"Content-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n"
                    b"3\r\nabc\r\n0\r\n\r\n" + smuggled, 200, b"abc"),
            ("length 0 and a smuggled request behind it",
             echo + b"Content-Length: 0\r\n\r\n" + smuggled, 200, b""),
            ("two different lengths", echo + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
             400, None),
            ("a list of lengths", echo + b"Content-Length: 1, 0\r\n\r\nx", 400, None),
            ("leading zeros are decimal", echo + b"Content-Length: 010\r\n\r\n0123456789",
             200, b"0123456789"),
            ("Chunked in any case", echo + b"Transfer-Encoding: cHuNkEd\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
             200, b"abc"),
            ("chunk extensions are skipped",
             echo + b"Transfer-Encoding: chunked\r\n\r\n3;x=\"1\"\r\nabc\r\n0\r\nT: 1\r\n\r\n",
             200, b"abc"),
        ]
        for value in (b"+5", b"-1", b"0x10", b"1Z", b"1 2", b"", b"99999999999999999999", b"5."):
            cases.append(("length " + repr(value), echo + b"Content-Length: " + value +
                          b"\r\n\r\n0123456789", 400, None))
        for coding in (b"gzip", b"chunked, gzip", b"gzip, chunked", b"chunked, chunked", b"x"):
            cases.append(("coding " + repr(coding), echo + b"Transfer-Encoding: " + coding +
                          b"\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, None))
        for size in (b"Z", b" 5", b"+5", b"5_0", b"", b"fffffffffffffffff", b"-1", b"0x5"):
            cases.append(("chunk size " + repr(size), echo + b"Transfer-Encoding: chunked\r\n\r\n"
                          + size + b"\r\nhello\r\n0\r\n\r\n", 400, None))
        cases += [
            ("chunk data without its CR LF", echo + b"Transfer-Encoding: chunked\r\n\r\n"
             b"5\r\nhelloXX0\r\n\r\n", 400, None),
            ("a chunk larger than the body cap is refused before its data",
             echo + b"Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nab", 413, None),
            ("a length larger than the body cap", echo + b"Content-Length: 9999999999999\r\n\r\nab",
             413, None),
        ]
        for what, request, status, seen in cases:
            answer = raw_request(s.port, request)
            self.assertEqual(status_of(answer), status, what)
            self.assertEqual(answers_in(answer), 1, what)
            if seen is not None:
                self.assertTrue(body_of(answer).endswith(seen), (what, answer))
        self.assertNotLogged(s, "smuggled")
        self.assertHealthy(s, "framing")

    def test_garbage_heads_get_an_error_answer(self):
        s = self.start_site()
        get = b"GET /index.html HTTP/1.1\r\nHost: t\r\n"
        cases = [
            ("bare CR inside a header", get + b"X: a\rb\r\n\r\n", 400),
            ("NUL inside a header", get + b"X: a\x00b\r\n\r\n", 400),
            ("blank before the colon", get + b"X : a\r\n\r\n", 400),
            ("header name with a slash", get + b"X/Y: a\r\n\r\n", 400),
            ("folded line before any header", b"GET / HTTP/1.1\r\n folded\r\nHost: t\r\n\r\n", 400),
            ("two Host headers", get + b"Host: u\r\n\r\n", 400),
            ("HTTP/1.1 without Host", b"GET /index.html HTTP/1.1\r\n\r\n", 400),
            ("tab as separator", b"GET\t/index.html HTTP/1.1\r\nHost: t\r\n\r\n", 400),
            ("double blank", b"GET  /index.html HTTP/1.1\r\nHost: t\r\n\r\n", 400),
            ("no version", b"GET /index.html\r\nHost: t\r\n\r\n", 400),
            ("version out of range", b"GET /index.html HTTP/4294967295.255\r\nHost: t\r\n\r\n", 400),
            ("minor version out of range", b"GET / HTTP/1.4294967296\r\nHost: t\r\n\r\n", 400),
            ("version 2", b"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505),
            ("relative target", b"GET index.html HTTP/1.1\r\nHost: t\r\n\r\n", 400),
            ("method outside the token set", b"G{T / HTTP/1.1\r\nHost: t\r\n\r\n", 400),
            ("unsupported authorization", get + b"Authorization: Digest x\r\n\r\n", 400),
            ("unmeetable expectation", get + b"Expect: teapot\r\n\r\n", 417),
            ("binary junk", b"\xff\xfe\xfd\xfc\r\n\r\n", 400),
            ("HTTP/1.0 without Host is served", b"GET /index.html HTTP/1.0\r\n\r\n", 200),
            ("empty lines before the request", b"\r\n\r\n" + get + b"\r\n", 200),
            ("broken Basic credentials are no error", get + b"Authorization: Basic !!\r\n\r\n", 200),
            ("cookie garbage", get + b"Cookie: ;;=;=x;\";IDHTTPSESSIONID=\r\n\r\n", 200),
            ("absolute target", b"GET http://t/index.html HTTP/1.1\r\n\r\n", 200),
        ]
        for what, request, status in cases:
            answer = raw_request(s.port, request)
            self.assertEqual(status_of(answer), status, (what, answer[:80]))
            self.assertEqual(answers_in(answer), 1, what)
        self.assertHealthy(s, "garbage heads")

    def test_size_caps_are_exact_and_early(self):
        s = self.start_site()
        for length, status in ((8192, 200), (8193, 414)):
            line = b"GET /index.html?" + b"a" * (length - 25) + b" HTTP/1.1"
            self.assertEqual(len(line), length)
            self.assertEqual(status_of(raw_request(s.port, line + b"\r\nHost: t\r\n\r\n")), status)
        for length, status in ((8192, 200), (8193, 400)):
            header = b"X: " + b"v" * (length - 3)
            answer = raw_request(s.port, b"GET /index.html HTTP/1.1\r\nHost: t\r\n" + header +
                                 b"\r\n\r\n")
            self.assertEqual(status_of(answer), status, length)
        for count, status in ((1023, 200), (1024, 400)):
            answer = raw_request(s.port, b"GET /index.html HTTP/1.1\r\nHost: t\r\n" +
                                 b"X: y\r\n" * count + b"\r\n")
            self.assertEqual(status_of(answer), status, count)
        # A parameter text of more pieces than the cap is refused before decoding.
        for pieces, status in ((10000, 200), (10001, 400)):
            body = b"&".join([b"a"] * pieces)
            answer = raw_request(s.port, post(b"/index.html", body, b"Content-Type: "
                                              b"application/x-www-form-urlencoded\r\n"))
            self.assertEqual(status_of(answer), status, pieces)

        # A client streaming header bytes without end is cut off early; memory stays flat.
        before = resident_kb(s.proc.pid)
        for chunk in (b"X-a: " + b"b" * 1000 + b"\r\n", b"b" * 4096):
            with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
                c.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n")
                sent = 0
                try:
                    while sent < (256 << 20):
                        c.sendall(chunk)
                        sent += len(chunk)
                except OSError:
                    pass
                self.assertLess(sent, 16 << 20)
        self.assertLess(resident_kb(s.proc.pid) - before, 32 * 1024)
        self.assertHealthy(s, "size caps")

    def test_any_split_gives_the_same_answer(self):
        s = self.start_site()
        request = (b"POST /cgi-bin/echo.cgi?q=1 HTTP/1.1\r\nHost: t\r\nUser-Agent: split\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n2;e=1\r\nef\r\n0\r\n\r\n")

        def exchange(pieces):
            with socket.create_connection(("127.0.0.1", s.port), timeout=20) as c:
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for p in pieces:
                    c.sendall(p)
                    time.sleep(0.001)
                out = b""
                while True:
                    b = c.recv(65536)
                    if not b:
                        return out
                    out += b

        def cut(points):
            points = sorted(set(points))
            return [request[a:b] for a, b in zip([0] + points, points + [len(request)])]

        whole = exchange([request])
        self.assertEqual(status_of(whole), 200)
        self.assertTrue(body_of(whole).endswith(b"abcdef"))
        rng = random.Random(9)
        splits = [list(range(1, len(request)))]  # byte by byte
        splits += [[rng.randrange(1, len(request)) for _ in range(rng.randrange(1, 6))]
                   for _ in range(12)]
        for points in splits:
            answer = exchange(cut(points))
            self.assertEqual((status_of(answer), body_of(answer)),
                             (status_of(whole), body_of(whole)), points)
        self.assertHealthy(s, "split points")

    def test_foreign_protocol_on_the_plain_port_is_answered_at_once(self):
        s = self.start_site()
        hello = bytes.fromhex("16030100a5010000a10303") + bytes(range(32)) + b"\x00\x20"
        for data in (hello, hello[:5], b"\x00\x00\x00\x00", b"GET /\x01"):
            with socket.create_connection(("127.0.0.1", s.port), timeout=20) as c:
                c.sendall(data)
                # The answer comes without waiting for a line end that never arrives
                # (the read time-out is five minutes).
                answer = c.recv(4096)
            self.assertEqual(status_of(answer), 400, data)
        self.assertHealthy(s, "foreign protocol")


if __name__ == "__main__":
    import unittest
    unittest.main()

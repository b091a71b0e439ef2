"""The server as other programs see it: IPv6 clients (curl), the access log read by
goaccess and rotated with "marrowick log reopen", and a listing with non-ASCII names in
headless Chromium."""

import json
import os
import shutil
import socket
import subprocess
import time
import unittest

from mwtest import BIN
from servingkit import Client, SiteTestCase, members_text, raw_request


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def wait_for_lines(path, count, timeout=60):
    """The file's lines once it has `count` of them (the log is written every second)."""
    deadline = time.time() + timeout
    lines = []
    while time.time() < deadline:
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            if len(lines) >= count:
                return lines
        time.sleep(0.05)
    raise AssertionError("%s has %d lines, not %d:\n%s" % (path, len(lines), count, "\n".join(lines)))


class Ipv6Test(SiteTestCase):
    @unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback address")
    def test_ipv6_clients_and_plain_ipv4_peers(self):
        s = self.start(site={"index.html": "home"}, settings={"accesslog": "access.log"})
        r = subprocess.run(["curl", "-sg", "-o", "-", "-w", " %{http_code}",
                            "http://[::1]:%d/" % s.port], capture_output=True, timeout=60)
        self.assertEqual(r.stdout, b"home 200")
        self.assertEqual(Client(s).get("/")[0], 200)
        # The event log and the access log show ::1 for the IPv6 client and the plain
        # dotted address (no ::ffff:) for the IPv4 one.
        self.assertTrue(s.wait_for_log("> ::1, Anonymous> Served /index.html"))
        self.assertTrue(s.wait_for_log("> 127.0.0.1, Anonymous> Served /index.html"))
        lines = wait_for_lines(self.data + "access.log", 2)
        self.assertEqual(sorted(l.split(" ")[0] for l in lines), ["127.0.0.1", "::1"])
        self.assertFalse([l for l in s.log() if "::ffff:" in l])
        s.stop()
        # A ban pattern names IPv6 addresses and prefixes; IPv4 clients are unaffected.
        for pattern in ("::1", "::1/128"):
            s = self.start(site={"index.html": "home"},
                           settings={"banned": "%s||test||;" % pattern, "dontlogbannedips": 0})
            r = subprocess.run(["curl", "-sg", "-o", "/dev/null", "-w", "%{http_code}",
                                "http://[::1]:%d/" % s.port], capture_output=True, timeout=60)
            self.assertEqual(r.stdout, b"000", pattern)  # closed without an answer
            self.assertTrue(s.wait_for_log("- Connection to ::1 not allowed"), pattern)
            self.assertEqual(Client(s).get("/")[0], 200, pattern)
            s.stop()


class AccessLogTest(SiteTestCase):
    def test_goaccess_reads_the_access_log_and_log_reopen_rotates_it(self):
        s = self.start(site={"index.html": "home", "page.html": "<p>||DOCUMENT</p>"},
                       settings={"accesslog": "{data}logs/access.log", "replacedata": 1,
                                 "filenotfound": ""},
                       files={"logs/.keep": "",
                              "httpmembers.lst": members_text([("anna", "pw", "{data}site/", False)])})
        log = self.data + "logs/access.log"
        anna = Client(s)
        requests = [
            (Client(s), "GET", "/", {"Referer": "http://example.test/from", "User-Agent": "Mozilla/5.0 (X11)"}),
            (Client(s), "GET", "/missing.html", {"User-Agent": 'agent with "quotes"'}),
            (Client(s), "HEAD", "/page.html", {}),
            (Client(s), "PUT", "/x", {}),
            (anna, "GET", "/?user=anna&pass=pw", {}),
            (anna, "GET", "/page.html", {}),
        ]
        for client, method, path, headers in requests:
            client.request(method, path, headers=headers)
        # A head that cannot be read is logged as well.
        self.assertTrue(raw_request(s.port, b"NONSENSE\r\n\r\n").startswith(b"HTTP/1.1 400 "))
        lines = wait_for_lines(log, len(requests) + 1)

        def line_with(text):
            found = [l for l in lines if text in l]
            self.assertEqual(len(found), 1, (text, lines))
            return found[0]

        self.assertRegex(line_with('"GET / '),
                         r'^127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                         r'"GET / HTTP/1\.1" 200 4 "http://example\.test/from" "Mozilla/5\.0 \(X11\)"$')
        self.assertIn('" 404 104 "-" "agent with \\"quotes\\""', line_with("/missing.html"))
        self.assertIn('"HEAD /page.html HTTP/1.1" 200 - ', line_with("HEAD "))
        self.assertIn('"PUT /x HTTP/1.1" 405 55 ', line_with("PUT "))
        self.assertIn(' - anna [', line_with("GET /page.html"))  # the member who is logged in
        self.assertIn(' 400 25 ', line_with('] "-" '))

        report = self.data + "report.json"
        r = subprocess.run(["goaccess", log, "--log-format=COMBINED", "-o", report],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(report) as f:
            general = json.load(f)["general"]
        self.assertEqual(general["total_requests"], len(requests) + 1)
        self.assertEqual(general["failed_requests"], 0)

        # logrotate moves the file, then asks for a reopen.
        os.rename(log, log + ".1")
        Client(s).get("/index.html")
        # The open file is the moved one: the line lands there.
        rotated = wait_for_lines(log + ".1", len(requests) + 2)
        self.assertIn('"GET /index.html HTTP/1.1" 200', rotated[-1])
        r = subprocess.run([BIN, "log", "reopen", "--data", self.data], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        s.wait_for_log("- Log files reopened")
        Client(s).get("/page.html")
        fresh = wait_for_lines(log, 1)
        self.assertEqual(len(fresh), 1)
        self.assertIn('"GET /page.html HTTP/1.1" 200', fresh[0])
        self.assertEqual(len(wait_for_lines(log + ".1", 0)), len(requests) + 2)
        # At shut-down the last lines are written.
        for _ in range(3):
            Client(s).get("/index.html")
        self.assertEqual(s.stop(), 0)
        self.assertEqual(len(wait_for_lines(log, 4, timeout=1)), 4)
        # Without a server the command has nothing to reopen.
        r = subprocess.run([BIN, "log", "reopen", "--data", self.data], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("No server is running", r.stdout)


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class BrowserTest(SiteTestCase):
    @unittest.skipUnless(chromium(), "Chromium is not installed (scripts/deps.sh test installs it)")
    def test_a_listing_of_non_ascii_names_reads_right_in_chromium(self):
        names = ["rép ört.html", "Ærø.txt", "日本語.txt"]
        s = self.start(settings={"browsefolders": 1}, site={"folder/" + n: "x" for n in names})
        profile = self.data + "chromium-profile"
        r = subprocess.run([chromium(), "--headless", "--no-sandbox", "--disable-gpu",
                            "--user-data-dir=" + profile, "--dump-dom",
                            "http://127.0.0.1:%d/folder/" % s.port],
                           capture_output=True, timeout=300)
        dom = r.stdout.decode("utf-8")
        # The text of the links as the browser decoded it: every name as it is on disk.
        for n in names:
            self.assertIn(">%s</a>" % n, dom)
        self.assertNotIn("Ã", dom)


if __name__ == "__main__":
    unittest.main()

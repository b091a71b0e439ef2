"""Hostile input against the real program: sessions, cookies and the log. Session IDs
in bulk, a session cookie replayed from another address, line breaks aimed at the
Set-Cookie header, and line breaks or escape sequences aimed at the log and at the
operator's terminal."""

import base64
import collections
import http.client
import json
import os
import re
import socket
import subprocess
import threading
import unittest

from mwtest import BIN
from servingkit import ANON, Client, members_text
import test_hostile_framing as kit

ALPHABET = "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM123456789"
SESSION = re.compile(rb"Set-Cookie: IDHTTPSESSIONID=([^;\r\n]*)")


def request_from(port, source, path, cookies=None, host="t"):
    """GET from a chosen local address; returns (status, headers list, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    headers = {"Host": host}
    if cookies:
        headers["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    out = (r.status, r.getheaders(), r.read())
    conn.close()
    return out


def cookies_of(headers):
    out = {}
    for name, value in headers:
        if name.lower() == "set-cookie":
            k, v = value.split(";", 1)[0].split("=", 1)
            out[k] = v
    return out


class SessionsTest(kit.HostileCase):
    def start_site(self, settings=None):
        values = {"uselogincookies": 1, "loginsuccesfull": "", "loginfailed": ""}
        values.update(settings or {})
        return self.start(settings=values, site={"index.html": "home"},
                          files={"bobhome/index.html": "bob home",
                                 "httpmembers.lst": members_text(
                                     [("bob", "pw", "{data}bobhome/", False)])})

    def test_ten_thousand_session_ids_are_distinct_and_random(self):
        s = self.start_site()
        ids = []
        lock = threading.Lock()

        def worker(n):
            got = []
            for _ in range(n):
                with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
                    c.sendall(b"HEAD /index.html HTTP/1.0\r\n\r\n")
                    answer = b""
                    while b"\r\n\r\n" not in answer:
                        b = c.recv(4096)
                        if not b:
                            break
                        answer += b
                m = SESSION.search(answer)
                got.append(m.group(1).decode() if m else "")
            with lock:
                ids.extend(got)

        threads = [threading.Thread(target=worker, args=(1250,)) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(ids), 10000)
        self.assertEqual(len(set(ids)), 10000)
        for i in ids:
            self.assertEqual(len(i), 15, i)
            self.assertTrue(set(i) <= set(ALPHABET), i)
        # IDs made in the same instant share nothing: every position spreads over the
        # whole alphabet, and no two IDs share their first eight characters.
        for pos in range(15):
            counts = collections.Counter(i[pos] for i in ids)
            self.assertEqual(len(counts), 61, pos)
            self.assertLess(max(counts.values()), 3 * 10000 / 61, pos)
        self.assertEqual(len({i[:8] for i in ids}), 10000)
        self.assertHealthy(s, "session ids")

    def test_a_session_cookie_from_another_address_is_not_adopted(self):
        s = self.start_site()
        status, headers, body = request_from(s.port, "127.0.0.1", "/?user=bob&pass=pw")
        self.assertEqual(status, 200)
        session = cookies_of(headers)["IDHTTPSESSIONID"]
        self.assertEqual(request_from(s.port, "127.0.0.1", "/", {"IDHTTPSESSIONID": session})[2],
                         b"bob home")
        # The same cookie from 127.0.0.2: a fresh anonymous session.
        status, headers, body = request_from(s.port, "127.0.0.2", "/",
                                             {"IDHTTPSESSIONID": session})
        self.assertEqual(body, b"home")
        fresh = cookies_of(headers).get("IDHTTPSESSIONID")
        self.assertTrue(fresh and fresh != session)
        # Case games with the ID do not help either.
        self.assertEqual(request_from(s.port, "127.0.0.2", "/",
                                      {"IDHTTPSESSIONID": session.swapcase()})[2], b"home")
        self.assertHealthy(s, "session replay")

    def test_line_breaks_never_split_the_cookie_headers(self):
        s = self.start_site()
        # Host texts that would change the meaning of a login cookie's name get none.
        for host in ("t;Path=/evil", "t Domain", "t=x", "t,y", 't"'):
            status, headers, _ = request_from(s.port, "127.0.0.1",
                                              "/?user=bob&pass=pw&remember=on", host=host)
            names = [v.split("=", 1)[0] for n, v in headers if n.lower() == "set-cookie"]
            self.assertEqual(names, ["IDHTTPSESSIONID"], host)
        # Encoded line breaks in the credentials reach the cookies only Base64-encoded.
        user = "bob\r\nSet-Cookie: evil=1"
        c = Client(s)
        status, headers, _ = c.get("/?user=bob%0d%0aSet-Cookie:%20evil=1&pass=pw%0d%0aX:%201"
                                   "&remember=on")
        self.assertNotIn("evil", c.cookies)
        self.assertEqual(headers.get("set-cookie", "").count("\n"), 0)
        c.get("/?user=bob&pass=pw&remember=on")
        self.assertEqual(c.cookies["t_username"], base64.b64encode(b"bob").decode().rstrip("="))
        for line in c.last_headers.get("set-cookie", "").split("\n"):
            self.assertNotIn("\r", line)
        self.assertNotIn(user, "\n".join(s.log()))
        self.assertHealthy(s, "cookie headers")

    def test_line_breaks_and_escapes_never_forge_log_lines(self):
        s = self.start_site(settings={"logtofile": 1, "logfilename": "{data}web.txt",
                                      "newlogfileondaychange": 0})
        forged = "12:00:00 - HTTP Server Started"
        c = Client(s)
        c.get("/?user=eve%0d%0a" + forged.replace(" ", "%20") + "&pass=x")
        c.get("/nothing%0d%0a" + forged.replace(" ", "%20") + "%1b[2J%c2%9b2J")
        c.get("/%0a" + forged.replace(" ", "%20"))
        c.request("GET", "/index.html", headers={"User-Agent": "ua\x1b[2J\x1b]0;title\x07"})
        raw = kit.raw_request(s.port, b"GET /x HTTP/1.1\r\nHost: h\x1b[31m\xc2\x9b31m\r\n\r\n")
        self.assertEqual(kit.status_of(raw), 404)
        self.assertLogged(s, "> Login failed")
        self.assertLogged(s, "HTTP://h [31m 31m> 127.0.0.1, Anonymous> File not Found /x")
        s.stop()
        with open(self.data + "web.txt", "rb") as f:
            lines = f.read().split(b"\r\n")
        for line in lines + [l.encode() for l in s.log()]:
            self.assertFalse(line.startswith(forged.encode()), line)
            self.assertNotIn(b"\x1b", line)
            self.assertNotIn(b"\xc2\x9b", line)
            self.assertNotIn(b"\x07", line)
        self.assertEqual(len([l for l in lines if b"Login failed" in l]), 1)
        self.assertEqual(len([l for l in lines if b"Access denied /nothing" in l]), 1)

    def test_request_text_reaches_the_operator_terminal_without_control_characters(self):
        s = self.start_site()
        bob = Client(s)
        bob.get("/?user=bob&pass=pw")
        hostile = "/x%1b[2J%0d%0aForged%20row%07%c2%9b31m%08"
        raw = "/x\x1b[2J\r\nForged row\x07\u009b31m\x08"
        shown = b"/x [2J  Forged row  31m"  # a blank at the end of a row is cut
        bob.get(hostile)  # the member's last document and his client's document
        Client(s).get(hostile)  # an anonymous client's document
        cases = [(["status"], lambda j: [c["document"] for c in j["clients"]]),
                 (["member", "list"], lambda j: [m["lastdoc"] for m in j["members"]])]
        for args, values in cases:
            r = subprocess.run([BIN] + args + ["--data", self.data], capture_output=True,
                               timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(shown, r.stdout, args)
            self.assertFalse(re.search(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", r.stdout),
                             r.stdout)
            for line in r.stdout.split(b"\n"):
                self.assertFalse(line.lstrip().startswith(b"Forged"), line)
            # JSON keeps the value exactly, its control characters escaped.
            r = subprocess.run([BIN] + args + ["--json", "--data", self.data],
                               capture_output=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn(b"\x1b", r.stdout)
            self.assertTrue(any(v.endswith(raw) for v in values(json.loads(r.stdout))), args)
        self.assertHealthy(s, "request text shown to the operator")


if __name__ == "__main__":
    unittest.main()

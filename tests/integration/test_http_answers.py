"""Statuses, methods, bodiless requests and HEAD, seen by real clients (curl, Python's
http.client and raw sockets) against the real program."""

import os
import socket
import subprocess
import unittest

from servingkit import (BOUNDARY, Client, SiteTestCase, members_text, multipart, multipart_headers,
                        raw_request)

ALLOW = "GET, HEAD, POST, OPTIONS"


def parse_answer(raw):
    """(status, {lower-case name: value}, body) of one raw answer."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split(" ")[1]), headers, body


def get_and_head(port, path, extra=b""):
    """The GET answer and the HEAD answer of one path, read to the server's close."""
    answers = []
    for method in (b"GET", b"HEAD"):
        raw = raw_request(port, method + b" " + path.encode() + b" HTTP/1.1\r\nHost: t\r\n" + extra + b"\r\n")
        answers.append((raw, parse_answer(raw)))
    return answers


class StatusTest(SiteTestCase):
    """Outcome x built-in page / template -> status: failures are never 200."""

    OUTCOMES = {  # setting: (template name, status)
        "filenotfound": ("nf", 404),
        "unauthorized": ("denied", 403),
        "loginsuccesfull": ("in", 200),
        "loginfailed": ("infail", 403),
        "logoutsuccesfull": ("out", 200),
        "passwordchanged": ("pw", 200),
        "passwordchangefailed": ("pwfail", 403),
        "uploadok": ("up", 200),
        "uploadfailed": ("upfail", None),  # by the failure's cause
    }

    def start_variant(self, templates):
        settings = {"upload_anonymous": 1, "replacedata": 1}
        files = {"httpmembers.lst": members_text([("bob", "pw", "{data}site/", False)])}
        for key, (name, _) in self.OUTCOMES.items():
            if templates:
                # Templates with a tag: the page goes through the tag processor and keeps
                # the outcome's status all the same.
                files["tpl/%s.html" % name] = "<p>%s ||DOCUMENT</p>" % name
                settings[key] = "{data}tpl/%s.html" % name
            else:
                settings[key] = "{data}tpl/none.html"  # missing: the built-in page
        return self.start(settings=settings, site={"index.html": "home", "in/.keep": ""}, files=files)

    def test_outcome_statuses_with_built_in_pages_and_templates(self):
        for templates in (False, True):
            s = self.start_variant(templates)
            member = Client(s)
            rows = [
                ("filenotfound", lambda: Client(s).get("/nothing.html"), 404),
                ("unauthorized", lambda: Client(s).get("/a..b.html"), 403),
                ("loginfailed", lambda: Client(s).get("/?user=bob&pass=wrong"), 403),
                ("loginsuccesfull", lambda: member.get("/?user=bob&pass=pw"), 200),
                ("passwordchangefailed", lambda: member.get("/?user=bob&oldpass=bad&newpass=x"), 403),
                ("passwordchanged", lambda: member.get("/?user=bob&oldpass=pw&newpass=pw"), 200),
                ("logoutsuccesfull", lambda: member.get("/?action=logout"), 200),
                ("uploadok", lambda: Client(s).request(
                    "POST", "/", body=multipart(self.site + "in", "a.txt", "x"),
                    headers=multipart_headers()), 200),
                ("uploadfailed", lambda: Client(s).request(
                    "POST", "/", body=b"no form at all", headers=multipart_headers()), 400),
                ("uploadfailed", lambda: Client(s).request(
                    "POST", "/", body=multipart(self.site + "in", "Setup.EXE", "x"),
                    headers=multipart_headers()), 403),
                ("uploadfailed", lambda: Client(s).request(
                    "POST", "/", body=multipart("/", "a.txt", "x"), headers=multipart_headers()), 403),
            ]
            for key, ask, expected in rows:
                what = "%s, %s" % (key, "template" if templates else "built-in page")
                status, headers, body = ask()
                self.assertEqual(status, expected, what)
                name = self.OUTCOMES[key][0]
                if templates:
                    self.assertTrue(body.startswith(b"<p>" + name.encode() + b" "), (what, body))
                else:
                    self.assertNotIn(b"<p>", body, what)
                # Both kinds are pages the server wrote: UTF-8 and saying so.
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8", what)
            self.assertFalse(os.path.exists(self.site + "in/Setup.EXE"))
            s.stop()

    def test_curl_and_wget_style_clients_see_the_failure(self):
        s = self.start(site={"index.html": "home"})
        url = "http://127.0.0.1:%d/" % s.port
        found = subprocess.run(["curl", "-sf", "-o", "/dev/null", url + "index.html"], timeout=60)
        missing = subprocess.run(["curl", "-sf", "-o", "/dev/null", url + "missing.html"], timeout=60)
        self.assertEqual(found.returncode, 0)
        self.assertEqual(missing.returncode, 22)  # curl -f: the server answered 400 or more


class MethodTest(SiteTestCase):
    def test_method_table(self):
        s = self.start(site={"index.html": "home"})
        rows = [  # method, body, status, Allow header expected
            ("GET", None, 200, False),
            ("HEAD", None, 200, False),
            ("POST", b"a=1", 200, False),
            ("OPTIONS", None, 200, True),
            ("PUT", b"data", 405, True),
            ("DELETE", None, 405, True),
            ("PROPFIND", b"<propfind/>", 405, True),
            ("PATCH", b"x", 405, True),
            ("FOO", None, 405, True),
        ]
        for method, body, status, allow in rows:
            headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
            got, h, data = Client(s).request(method, "/index.html", body=body, headers=headers)
            self.assertEqual(got, status, method)
            self.assertEqual(h.get("allow"), ALLOW if allow else None, method)
            if method != "HEAD":
                self.assertEqual(h["content-length"], str(len(data)), method)
            if status == 405:
                self.assertEqual(data, b"<HTML><BODY><B>405 Method not allowed</B></BODY></HTML>", method)
            if method == "OPTIONS":
                self.assertEqual(data, b"", method)
        # curl -T stores nothing and no longer reports success.
        upload = os.path.join(self.data, "payload.txt")
        with open(upload, "w") as f:
            f.write("payload")
        r = subprocess.run(["curl", "-sf", "-T", upload, "http://127.0.0.1:%d/stored.txt" % s.port],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 22)
        self.assertFalse(os.path.exists(self.site + "stored.txt"))
        # OPTIONS * asks about the server as a whole.
        status, headers, body = parse_answer(raw_request(s.port, b"OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"))
        self.assertEqual((status, headers.get("allow"), body), (200, ALLOW, b""))


class BodilessRequestTest(SiteTestCase):
    """A request without a body is never refused for "unread input" (raw exchanges)."""

    def exchange(self, port, parts):
        """Sends the parts one by one (each in its own segment where the timing allows)
        and reads the answer to the close. A part that arrives after the server has
        answered and closed may be refused with a reset; what came before it stays
        readable."""
        with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                for part in parts:
                    c.sendall(part)
                c.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            chunks = []
            while True:
                try:
                    b = c.recv(65536)
                except ConnectionResetError:
                    break
                if not b:
                    break
                chunks.append(b)
            return b"".join(chunks)

    def test_raw_exchanges(self):
        s = self.start(site={"index.html": "home", "two.html": "second"})
        get = b"GET /index.html HTTP/1.1\r\nHost: t\r\n\r\n"
        rows = [  # description, parts sent one after another, status
            ("one packet", [get], 200),
            ("split inside the head", [get[:9], get[9:25], get[25:]], 200),
            ("split before the empty line", [get[:-2], get[-2:]], 200),
            ("two pipelined GETs in one packet", [get + b"GET /two.html HTTP/1.1\r\nHost: t\r\n\r\n"], 200),
            ("pipelined in two packets", [get, b"GET /two.html HTTP/1.1\r\nHost: t\r\n\r\n"], 200),
            ("a trailing CR LF", [get + b"\r\n"], 200),
            ("a trailing CR LF in its own packet", [get, b"\r\n"], 200),
            ("HEAD with bytes behind it", [b"HEAD /index.html HTTP/1.0\r\n\r\nEXTRA"], 200),
            ("a POST without a length but with input", [b"POST /index.html HTTP/1.0\r\n\r\nEXTRA"], 411),
        ]
        for description, parts, status in rows:
            answer = self.exchange(s.port, parts)
            self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), (description, answer[:60]))
            self.assertEqual(answer.count(b"HTTP/1.1 "), 1, description)  # one answer, then the close
            if status == 200 and not parts[0].startswith(b"HEAD"):
                self.assertTrue(answer.endswith(b"\r\n\r\nhome"), description)


class HeadTest(SiteTestCase):
    def test_head_of_every_kind_of_answer_has_no_body(self):
        cgi = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nthe output'\n"
        # A folder whose listing is larger than 1 KiB (compressed for clients that accept it).
        big = {"big/file-with-a-long-name-%03d.txt" % i: "" for i in range(100)}
        s = self.start(settings={"replacedata": 1, "browsefolders": 1, "filenotfound": "",
                                 "enablecgiapplications": 1},
                       site={"index.html": "home", "page.html": "<p>||DOCUMENT</p>",
                             "plain.txt": "plain\n", "folder/a.txt": "a", "cgi-bin/t.cgi": cgi, **big},
                       files={"tpl/nf.html": "<p>missing ||DOCUMENT</p>"})
        os.chmod(self.site + "cgi-bin/t.cgi", 0o755)
        kinds = [
            ("a file", "/index.html", 200),
            ("a text file without tags", "/plain.txt", 200),
            ("a tag page", "/page.html", 200),
            ("a listing", "/folder/", 200),
            ("the built-in not-found page", "/missing.html", 404),
            ("the access-denied page", "/a..b", 403),
            ("gateway output", "/cgi-bin/t.cgi", 200),
        ]
        for what, path, status in kinds:
            (get_raw, (get_status, get_h, get_body)), (head_raw, (head_status, head_h, head_body)) = \
                get_and_head(s.port, path)
            self.assertEqual((get_status, head_status), (status, status), what)
            self.assertEqual(head_body, b"", what)
            self.assertTrue(head_raw.endswith(b"\r\n\r\n"), what)
            # The length of the GET answer.
            self.assertEqual(int(head_h["content-length"]), len(get_body), what)
            self.assertEqual(int(get_h["content-length"]), len(get_body), what)
        # A template page and the session-failure page.
        s2 = self.start(settings={"filenotfound": "{data}tpl/nf.html", "replacedata": 1},
                        files={"tpl/nf.html": "<p>missing ||DOCUMENT</p>"})
        s3 = self.start(settings={"sessiontimeout": 0})
        for server, path, status in ((s2, "/gone.html", 404), (s3, "/", 500)):
            (_, (gs, gh, gb)), (_, (hs, hh, hb)) = get_and_head(server.port, path)
            self.assertEqual((gs, hs, hb), (status, status, b""), path)
            self.assertEqual(int(hh["content-length"]), len(gb), path)
        # With gzip the length is the compressed one.
        (_, (gs, gh, gb)), (_, (hs, hh, hb)) = get_and_head(s.port, "/big/", b"Accept-Encoding: gzip\r\n")
        self.assertEqual((gs, gh.get("content-encoding"), hh.get("content-encoding")), (200, "gzip", "gzip"),
                         (gh, gb[:200]))
        self.assertEqual(int(hh["content-length"]), len(gb))
        self.assertEqual(hb, b"")


if __name__ == "__main__":
    unittest.main()

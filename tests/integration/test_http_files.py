"""Files as download tools and browsers fetch them: text files byte for byte with their
own Last-Modified (exact in every hour of the year) and 304, byte ranges with curl,
resumed downloads, the transfer list and the byte counters."""

import email.utils
import gzip
import json
import os
import subprocess
import time
import unittest

from mwtest import BIN
from servingkit import Client, SiteTestCase, read_values

# One text file for every way a file can be written; none holds "||".
TEXTS = {
    "lf.txt": b"first line\nsecond line\n",
    "crlf.txt": b"first line\r\nsecond line\r\n",
    "latin1.txt": b"caf\xe9 cr\xe8me br\xfbl\xe9e\n",
    "utf16.txt": "\ufeffgrüße aus köln\n".encode("utf-16-le"),
    "nofinal.txt": b"no final newline",
    "page.html": b"<html><body>\xc3\xa9t\xc3\xa9</body></html>\n",
}


def curl(*args, timeout=120):
    return subprocess.run(["curl", "-s"] + list(args), capture_output=True, timeout=timeout)


def stat_values(data):
    return read_values(os.path.join(data, "Marrowick.Stat"))


class TextFileTest(SiteTestCase):
    def test_text_files_without_tags_arrive_byte_identical_and_can_be_cached(self):
        s = self.start(settings={"replacedata": 1}, site=dict(TEXTS, **{"tags.html": "<p>||DOCUMENT</p>"}))
        base = "http://127.0.0.1:%d/" % s.port
        c = Client(s)
        for name, content in TEXTS.items():
            r = curl("-D", "-", "-o", os.path.join(self.data, "got"), base + name)
            with open(os.path.join(self.data, "got"), "rb") as f:
                self.assertEqual(f.read(), content, name)
            headers = r.stdout.decode("latin-1")
            mtime = os.stat(self.site + name).st_mtime
            stamp = email.utils.formatdate(int(mtime), usegmt=True)
            self.assertIn("\r\nLast-Modified: %s\r\n" % stamp, headers, name)
            # The table's type as it is: the bytes were not re-encoded.
            ctype = "text/html" if name.endswith(".html") else "text/plain"
            self.assertIn("\r\nContent-Type: %s\r\n" % ctype, headers, name)
            status, _, body = c.get("/" + name, {"If-Modified-Since": stamp})
            self.assertEqual((status, body), (304, b""), name)
            # Still a text page to the log, as before.
            self.assertLogged(s, "Replaced /%s (" % name)
        # A page with tags is still processed and never 304.
        status, h, body = c.get("/tags.html")
        self.assertEqual((status, body, h["content-type"]),
                         (200, b"<p>/tags.html</p>\r\n", "text/html; charset=utf-8"))
        status, _, _ = c.get("/tags.html", {"If-Modified-Since": h["last-modified"]})
        self.assertEqual(status, 200)
        s.stop()
        # Every text page counts as a document: 6 files plus the tag page, twice.
        self.assertEqual(int(stat_values(self.data)["documents"]), 2 * len(TEXTS) + 2)

    def test_last_modified_is_exact_in_the_repeated_hour(self):
        # 00:30 and 01:30 UTC on 29 October 2023 are both 02:30 in Berlin (summer
        # time, then standard time).
        files = {"first.bin": b"1", "second.bin": b"2", "summer.bin": b"3", "winter.bin": b"4"}
        s = self.start(site=files, env={"TZ": "Europe/Berlin"})
        times = {"first.bin": 1698539400, "second.bin": 1698543000,
                 "summer.bin": 1690000000, "winter.bin": 1700000000}
        for name, t in times.items():
            os.utime(self.site + name, (t, t))
        c = Client(s)
        for name, t in times.items():
            status, h, _ = c.get("/" + name)
            self.assertEqual(h["last-modified"], email.utils.formatdate(t, usegmt=True), name)
            # A browser echoes it back and gets 304.
            status, _, _ = c.get("/" + name, {"If-Modified-Since": h["last-modified"]})
            self.assertEqual(status, 304, name)


class RangeTest(SiteTestCase):
    def test_ranges_with_curl(self):
        data = bytes((i * 7 + i // 256) % 256 for i in range(100000))
        s = self.start(site={"file.bin": data, "page.html": "<p>||DOCUMENT</p>"},
                       settings={"replacedata": 1})
        url = "http://127.0.0.1:%d/file.bin" % s.port
        old = "Tue, 14 Nov 2023 22:13:20 GMT"
        stamp = email.utils.formatdate(int(os.stat(self.site + "file.bin").st_mtime), usegmt=True)
        rows = [  # curl arguments, status, body, Content-Range
            (["-r", "0-99"], 206, data[:100], "bytes 0-99/100000"),
            (["-r", "99990-"], 206, data[99990:], "bytes 99990-99999/100000"),
            (["-r", "-10"], 206, data[-10:], "bytes 99990-99999/100000"),
            (["-r", "99995-200000"], 206, data[99995:], "bytes 99995-99999/100000"),
            (["-r", "100000-"], 416, None, "bytes */100000"),
            (["-r", "0-1,5-6"], 200, data, None),
            (["-r", "10-19", "-H", "If-Range: " + stamp], 206, data[10:20], "bytes 10-19/100000"),
            (["-r", "10-19", "-H", "If-Range: " + old], 200, data, None),
            ([], 200, data, None),
        ]
        out = os.path.join(self.data, "got")
        for args, status, body, content_range in rows:
            r = curl("-D", "-", "-o", out, "-w", "%{http_code}", *args, url)
            headers = r.stdout.decode("latin-1")
            self.assertTrue(headers.endswith(str(status)), (args, headers))
            self.assertIn("\r\nAccept-Ranges: bytes\r\n", headers, args)
            if content_range:
                self.assertIn("\r\nContent-Range: %s\r\n" % content_range, headers, args)
            else:
                self.assertNotIn("Content-Range", headers, args)
            if body is not None:
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), body, args)
        # A tag page is always sent whole.
        r = curl("-r", "0-2", "-o", "-", "-w", "\n%{http_code}",
                 "http://127.0.0.1:%d/page.html" % s.port)
        self.assertEqual(r.stdout, b"<p>/page.html</p>\r\n\n200")

    def test_curl_resumes_a_cut_download_to_the_same_bytes(self):
        data = os.urandom(32 * 1024 * 1024)
        s = self.start(site={"big.bin": data})
        url = "http://127.0.0.1:%d/big.bin" % s.port
        out = os.path.join(self.data, "download.bin")
        # A download cut part way: curl at a slow rate (after what the socket buffers
        # held at once), ended once it has some bytes.
        slow = subprocess.Popen(["curl", "-s", "--limit-rate", "100k", "-o", out, url])
        try:
            deadline = time.time() + 120
            while time.time() < deadline and (not os.path.exists(out) or os.path.getsize(out) < 100000):
                self.assertIsNone(slow.poll(), "the slow download ended before it was cut")
                time.sleep(0.05)
        finally:
            slow.terminate()
            slow.wait()
        cut = os.path.getsize(out)
        self.assertGreater(cut, 0)
        self.assertLess(cut, len(data))
        r = curl("-C", "-", "-o", out, "-w", "%{http_code}", url)
        self.assertEqual(r.stdout, b"206")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_throttled_range_in_the_transfer_list_and_the_byte_counters(self):
        data = os.urandom(400000)
        s = self.start(site={"big.bin": data}, settings={"readspeed": 40000})
        url = "http://127.0.0.1:%d/big.bin" % s.port
        # 200000 bytes at 40000 bytes a second, read 64 KiB at a time: listed from the
        # first read's pause on for about three seconds.
        ranged = subprocess.Popen(["curl", "-s", "-r", "100000-299999", "-o", "-", url],
                                  stdout=subprocess.PIPE)
        try:
            deadline = time.time() + 120
            listed = None
            while time.time() < deadline and listed is None and ranged.poll() is None:
                r = subprocess.run([BIN, "status", "--json", "--data", self.data], capture_output=True,
                                   text=True, timeout=120)
                for t in json.loads(r.stdout).get("transfers", []):
                    if t["rangefirst"] is not None:
                        listed = t
            self.assertIsNotNone(listed, "the range never showed in the transfer list")
            self.assertTrue(listed["file"].endswith("big.bin"), listed)
            self.assertEqual((listed["rangefirst"], listed["rangelast"]), (100000, 299999))
            self.assertEqual(listed["size"], 400000)
            body, _ = ranged.communicate(timeout=120)
        finally:
            if ranged.poll() is None:
                ranged.kill()
                ranged.wait()
        self.assertEqual(body, data[100000:300000])
        s.stop()
        # The counters count the bytes sent, not the file's size.
        self.assertEqual(int(stat_values(self.data)["bytesread"]), 200000)


class CompressionTest(SiteTestCase):
    def test_generated_pages_are_compressed_and_counted_as_sent(self):
        page = "<p>||DOCUMENT</p>\n" + "<p>A line of ordinary text in a page.</p>\n" * 200
        s = self.start(settings={"replacedata": 1, "browsefolders": 1},
                       site={"page.html": page, "image.bin": os.urandom(5000),
                             "plain.txt": "a text without tags\n" * 200})
        base = "http://127.0.0.1:%d/" % s.port
        r = curl("-D", "-", "-H", "Accept-Encoding: gzip", "-o", "-", base + "page.html")
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        headers = head.decode("latin-1")
        self.assertIn("\r\nContent-Encoding: gzip\r\n", headers)
        self.assertIn("\r\nVary: Accept-Encoding\r\n", headers)
        self.assertIn("\r\nContent-Length: %d\r\n" % len(body), headers)
        plain = gzip.decompress(body)
        self.assertTrue(plain.startswith(b"<p>/page.html</p>\r\n"))
        self.assertLess(len(body), len(plain) // 4)
        # curl --compressed does the same for the user.
        r = curl("--compressed", "-o", "-", base + "page.html")
        self.assertEqual(r.stdout, plain)
        # Without Accept-Encoding: plain, still with Vary.
        r = curl("-D", "-", "-o", "/dev/null", base + "page.html")
        self.assertNotIn("Content-Encoding", r.stdout.decode("latin-1"))
        self.assertIn("\r\nVary: Accept-Encoding\r\n", r.stdout.decode("latin-1"))
        # Streamed files are never compressed.
        for name in ("image.bin", "plain.txt"):
            r = curl("-D", "-", "-H", "Accept-Encoding: gzip", "-o", "/dev/null", base + name)
            self.assertNotIn("Content-Encoding", r.stdout.decode("latin-1"), name)
        # A listing is a generated page too.
        r = curl("-D", "-", "-H", "Accept-Encoding: gzip", "-o", "/dev/null", base)
        self.assertIn("\r\nContent-Encoding: gzip\r\n", r.stdout.decode("latin-1"))
        s.stop()
        # The two compressed and one plain page: the bytes written are those sent.
        self.assertEqual(int(stat_values(self.data)["byteswritten"]), 2 * len(body) + len(plain))


if __name__ == "__main__":
    unittest.main()

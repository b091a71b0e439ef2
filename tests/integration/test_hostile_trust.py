"""Hostile input against the real program: content that crosses a trust boundary.
Uploaded pages, scripts and programs that would run as the site's own content, members
writing outside their folders, client text placed inside the page author's tags, and
tags reading files that report no size."""

import os
import subprocess
import tempfile
import unittest

from servingkit import ANON, Client, members_text, multipart, multipart_headers, prefix
import test_hostile_framing as kit

FAILED_PAGE = (b"<html><body><h2><font color=#ff0000>Failed to upload file</font></h2><br>"
               b"<a href=\"/\">Continue</a></body></html>")
# A PHP interpreter stand-in: a CGI program that says it ran.
FAKE_PHP = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nRAN'\n"
# A page that, run through the tag processor, shows the secret beside the site and
# deletes a file of the site.
TAG_PAGE = "<p>||LOADCONTENT({data}secret.txt)||DELETE({data}site/victim.txt)</p>"
PHP_PAGE = "<?php echo 'RAN'; ?>"


def members(data):
    """bob may upload (home site/bob/), ann may also use file tags (home: the site)."""
    text = members_text([("bob", "pw", data + "site/bob/", False),
                         ("ann", "pw", data + "site/", False)])
    head, ann = text.split("[httpmember1]")
    return head + "[httpmember1]" + ann.replace("allowfiletags=0", "allowfiletags=1")


def mount_without_extended_attributes(test, folder):
    """Mounts a file system that keeps no extended attributes (ramfs) on `folder`;
    skips the test where this process may not mount."""
    os.makedirs(folder, exist_ok=True)
    r = subprocess.run(["mount", "-t", "ramfs", "none", folder], capture_output=True)
    if r.returncode != 0:
        test.skipTest("cannot mount a file system without extended attributes here")
    test.addCleanup(subprocess.run, ["umount", "-l", folder], capture_output=True)


class UploadTrustTest(kit.HostileCase):
    def start_site(self):
        s = self.start(settings={"upload_anonymous": 1, "upload_member": 1, "replacedata": 1,
                                 "internalaccounts": 1, "phpcompiler": "{data}fakephp",
                                 "uploadok": "", "loginsuccesfull": ""},
                       site={"victim.txt": "keep", "anon/.keep": "", "bob/.keep": "",
                             "ann/.keep": "", "cgi-bin/.keep": ""},
                       files={"fakephp": FAKE_PHP, "httpmembers.lst": members("{data}"),
                              "http/templates/LoginFailed.html": "original"})
        os.chmod(self.data + "fakephp", 0o755)
        self.callers = {"Anonymous": Client(s), "bob": Client(s), "ann": Client(s)}
        for name in ("bob", "ann"):
            self.assertEqual(self.callers[name].get("/?user=%s&pass=pw" % name)[0], 200)
        return s

    def upload(self, who, folder, name, content):
        content = content.replace("{data}", self.data)
        return self.callers[who].request("POST", "/",
                                         body=multipart(folder, name, content),
                                         headers=multipart_headers())

    def test_uploads_of_callers_without_the_file_tag_right_never_run(self):
        s = self.start_site()
        visitor = Client(s)
        # (uploader, folder under the site, name, content, runs)
        cases = [(who, folder, name, content, who == "ann")
                 for who, folder in (("Anonymous", "anon"), ("bob", "bob"), ("ann", "ann"))
                 for name, content in (("x.html", TAG_PAGE), ("x.txt", TAG_PAGE),
                                       ("x.css", TAG_PAGE), ("x.php", PHP_PAGE))]
        cases.append(("Anonymous", "cgi-bin", "x.cgi", FAKE_PHP, False))
        for who, folder, name, content, runs in cases:
            what = "%s uploads %s/%s" % (who, folder, name)
            self.assertEqual(self.upload(who, self.site + folder, name, content)[0], 200, what)
            if who == "ann":
                continue  # her pages run (checked below, without deleting the victim)
            status, headers, body = visitor.get("/%s/%s" % (folder, name))
            self.assertEqual(status, 200, what)
            self.assertEqual(body, content.replace("{data}", self.data).encode(), what)
            self.assertEqual(headers.get("x-content-type-options"), "nosniff", what)
            self.assertEqual(headers.get("content-security-policy"), "sandbox", what)
            self.assertNoSecret(body, what)
        # A member with the file-tag right opening a visitor's page runs nothing.
        self.assertEqual(self.callers["ann"].get("/anon/x.html")[2],
                         TAG_PAGE.replace("{data}", self.data).encode())
        self.assertTrue(os.path.exists(self.site + "victim.txt"))
        # Her own uploads are trusted: the script runs, the page's tags too.
        status, headers, body = visitor.get("/ann/x.php")
        self.assertEqual((status, body), (200, b"RAN"))
        self.assertNotIn("content-security-policy", headers)
        os.remove(self.site + "ann/x.html")
        self.assertEqual(self.upload("ann", self.site + "ann", "y.html", "<p>||SUM(1;2)</p>")[0],
                         200)
        self.assertEqual(visitor.get("/ann/y.html")[2], b"<p>3</p>\r\n")
        # The mark travels with a renamed file; an administrator's page may still include
        # a marked file on purpose.
        os.rename(self.site + "anon/x.txt", self.site + "anon/moved.txt")
        self.assertEqual(visitor.get("/anon/moved.txt")[1].get("content-security-policy"),
                         "sandbox")
        with open(self.site + "admin.html", "w") as f:
            f.write("<p>||LOADCONTENT({data}site/anon/moved.txt)</p>".replace("{data}", self.data))
        os.remove(self.site + "victim.txt")
        self.assertIn(kit.SECRET.encode(), visitor.get("/admin.html")[2])
        self.assertHealthy(s, "uploads that would run")

    def test_where_the_mark_cannot_be_kept_files_that_would_run_are_refused(self):
        s = self.start_site()
        mount_without_extended_attributes(self, self.site + "anon/bare")
        os.makedirs(self.site + "ann/bare", exist_ok=True)
        mount_without_extended_attributes(self, self.site + "ann/bare")
        visitor = Client(s)
        cases = [  # (uploader, folder, name, stored)
            ("Anonymous", "anon/bare", "x.html", False), ("Anonymous", "anon/bare", "x.txt", False),
            ("Anonymous", "anon/bare", "x.php", False), ("Anonymous", "anon/bare", "x.png", True),
            ("Anonymous", "anon/bare", "x.zip", True), ("ann", "ann/bare", "x.html", True),
        ]
        for who, folder, name, stored in cases:
            what = "%s uploads %s/%s" % (who, folder, name)
            status, _, body = self.upload(who, self.site + folder, name, TAG_PAGE)
            self.assertEqual(status, 200 if stored else 403, what)
            self.assertEqual(os.path.exists(self.site + folder + "/" + name), stored, what)
            if not stored:
                self.assertEqual(body, FAILED_PAGE, what)
                self.assertLogged(s, prefix(who) + "Failed to receive file: Cannot mark " + name +
                                  " as uploaded (Operation not supported), and the server would "
                                  "run it")
        self.assertEqual(visitor.get("/anon/bare/x.png")[2],
                         TAG_PAGE.replace("{data}", self.data).encode())
        self.assertHealthy(s, "uploads without the mark")

    def test_members_stay_inside_their_folders(self):
        s = self.start_site()
        templates = self.data + "http/templates"
        refused, outside = "Upload folder not accepted (%s)", "Upload folder not under web root (%s)"
        cases = [  # (uploader, target folder, error or None)
            ("bob", self.site + "bob", None),
            ("bob", self.site + "anon", refused),  # the site, not his home
            ("bob", templates, refused),
            ("bob", self.data.rstrip("/"), refused),
            ("bob", "/tmp", refused),
            ("ann", self.site + "anon", None),  # the file-tag right: anywhere else
            ("ann", templates, refused),
            ("ann", self.data, refused),
            ("Anonymous", templates, outside),
        ]
        for who, folder, error in cases:
            what = "%s uploads into %s" % (who, folder)
            status, _, body = self.upload(who, folder, "LoginFailed.html", "<p>||PASSWORD</p>")
            self.assertEqual(status, 403 if error else 200, what)
            self.assertEqual(body == FAILED_PAGE, error is not None, what)
            if error:
                self.assertLogged(s, prefix(who) + "Failed to receive file: " + error % folder)
        with open(templates + "/LoginFailed.html") as f:
            self.assertEqual(f.read(), "original")
        self.assertFalse(os.path.exists(self.data + "LoginFailed.html"))
        self.assertFalse(os.path.exists("/tmp/LoginFailed.html"))
        self.assertHealthy(s, "member upload folders")


# Pages whose tags hold client values. Each is served as "/<name>" (with a query for
# the parameter page).
TAG_PAGES = {
    "browser.html": "[||IFMEMBER(*;Your browser: ||AGENT. Members-only: XYZZY)]",
    "doc.html": "||IFDOCUMENT(*.html;Browser: ||AGENT;other)",
    "from.html": "[||IFANONYMOUS(Hello ||USER from ||REFERER in ||ACCEPTLANG)]",
    "query.html": "[||IFMEMBER(*;Asked: ||UNPARSEDPAR. Members-only: XYZZY)]",
    "head.html": "[||IFTODAY(2000-01-01;old;||REQUESTHEAD)]",
    "a);b.html": "[||IFMEMBER(*;Page ||DOCUMENT. Members-only: XYZZY)]",
    "list.html": "[||IFMEMBER(*;||DIRLIST({data}site/files;/files/))]",
    "open.html": "[||IFANONYMOUS(||DIRLIST({data}site/files;/files/))]",
    "files/a).txt": "a", "files/b;c.txt": "b", "files/d&e.txt": "d",
    "files/||LOADCONTENT({data}secret.txt).txt": "s",
}
INJECTED = "x)||LOADCONTENT({data}secret.txt)"


class TagValueTrustTest(kit.HostileCase):
    def start_site(self):
        s = self.start(settings={"replacedata": 1, "internalaccounts": 1, "loginsuccesfull": ""},
                       site=TAG_PAGES,
                       files={"httpmembers.lst": members_text([("bob", "pw", "{data}site/",
                                                                 False)])})
        self.member = Client(s)
        self.assertEqual(self.member.get("/?user=bob&pass=pw")[0], 200)
        return s

    def test_client_values_neither_close_nor_split_their_tag(self):
        s = self.start_site()
        injected = INJECTED.replace("{data}", self.data)
        shown = injected.replace("|", "&#124;")
        # (page and query, headers, member, body)
        cases = [
            ("/browser.html", {"User-Agent": ")"}, False, b"[]"),
            ("/browser.html", {"User-Agent": ");)"}, True,
             b"[Your browser: );). Members-only: XYZZY]"),
            ("/doc.html", {"User-Agent": "a<b>c"}, False, b"Browser: a&lt;b&gt;c"),
            ("/doc.html", {"User-Agent": "a;b)c"}, False, b"Browser: a;b)c"),
            ("/from.html", {"Referer": injected, "Accept-Language": "fi;q=1)"}, False,
             ("[Hello Anonymous from %s in fi;q=1)]" % shown).encode()),
            ("/query.html?x=1);y", {}, False, b"[]"),
            ("/query.html?x=1);y", {}, True, b"[Asked: x=1);y. Members-only: XYZZY]"),
            ("/head.html", {"X-Note": "a;b)c"}, False, None),
            ("/a);b.html", {}, False, b"[]"),
            ("/a);b.html", {}, True, b"[Page /a);b.html. Members-only: XYZZY]"),
            ("/list.html", {}, False, b"[]"),
        ]
        for path, headers, member, body in cases:
            what = "%s %r%s" % (path, headers, " (member)" if member else "")
            status, _, data = (self.member if member else Client(s)).get(path, headers=headers)
            self.assertEqual(status, 200, what)
            self.assertNoSecret(data, what)
            if body is not None:
                self.assertEqual(data, body + b"\r\n", what)
        # The whole request head shows inside the else text, its ";" and ")" included.
        data = Client(s).get("/head.html", headers={"X-Note": "a;b)c"})[2]
        self.assertTrue(data.startswith(b"[") and data.endswith(b"]\r\n"), data)
        self.assertIn(b"X-Note: a;b)c\r\n", data)
        # File names in a listing: members see every name whole, escaped.
        for who, page in ((self.member, "/list.html"), (Client(s), "/open.html")):
            data = who.get(page)[2]
            self.assertNoSecret(data, page)
            for name in (b">a).txt<", b">b;c.txt<", b">d&amp;e.txt<",
                         b">&#124;&#124;LOADCONTENT(", b"4 items"):
                self.assertIn(name, data, page)
            self.assertTrue(data.endswith(b"]\r\n"), page)
            self.assertNotIn(b"\xfe", data, page)
            self.assertNotIn(b"\xff", data, page)
        self.assertHealthy(s, "client values in tags")

    def test_tag_arguments_are_compared_exactly_and_file_reads_are_bounded(self):
        s = self.start(settings={"replacedata": 1},
                       site={"x/Case.txt": "c" * 100, "x/case.txt": "c" * 2048,
                             "case.html": "||FILESIZE({data}site/x/Case.txt) "
                                          "||FILESIZE({data}site/x/case.txt) "
                                          "[||LOADCONTENT({data}site/x/Case.txt)]",
                             "proc.html": "||LOADCONTENT(/proc/self/pagemap)",
                             "proclines.html": "||FILELINECOUNT(/proc/self/pagemap)",
                             "lines.html": "||FILELINECOUNT({data}site/big.txt)"})
        visitor = Client(s)
        self.assertEqual(visitor.get("/case.html")[2],
                         b"100 Byte(s) 2,00 KB [" + b"c" * 100 + b"\r\n]\r\n")
        # Files of /proc report size 0: the bytes read decide, and the page is too large.
        for page in ("/proc.html", "/proclines.html"):
            status, _, body = visitor.get(page)
            self.assertEqual((status, body),
                             (500, b"Page too large for tag replacement (limit 16 MiB)"), page)
        # A file beyond the page bound is still counted, line by line.
        with open(self.site + "big.txt", "wb") as f:
            line = b"x" * 99 + b"\n"
            for _ in range(20):
                f.write(line * 10000)
        self.assertEqual(visitor.get("/lines.html")[2], b"200000\r\n")
        self.assertHealthy(s, "bounded tag reads")


if __name__ == "__main__":
    unittest.main()

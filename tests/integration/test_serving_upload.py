"""Uploads and automatic banning against the real program."""

import os
import unittest

from servingkit import (ANON, BOUNDARY, Client, SiteTestCase, members_text, multipart, multipart_headers,
                        prefix, raw_request, read_ini)

FAILED_PAGE = (b"<html><body><h2><font color=#ff0000>Failed to upload file</font></h2><br>"
               b"<a href=\"/\">Continue</a></body></html>")
OK_PAGE = (b"<html><body><h2><font color=#00ff00>File Upoloaded</font></h2><br>"
           b"<a href=\"/\">Continue</a></body></html>")


class UploadTest(SiteTestCase):
    def post(self, client, folder, name, content, path="/", **kw):
        return client.request("POST", path, body=multipart(folder, name, content, **kw),
                              headers=multipart_headers())

    def test_anonymous_uploads_and_every_error(self):
        s = self.start(settings={"upload_anonymous": 1, "uploadok": "", "uploadfailed": ""},
                       site={"index.html": "home", "in/.keep": ""},
                       files={"outside/.keep": ""})
        c = Client(s)
        target = self.site + "in"
        content = b"\x00\x01binary\r\n--not-the-boundary\r\n" + b"z" * 100000
        status, _, body = self.post(c, target, "C:\\Users\\me\\photo.bin", content,
                                    path="/index.html")
        # With uploadok empty the request goes on to its normal answer.
        self.assertEqual((status, body), (200, b"home"))
        self.assertLogged(s, ANON + "File %s/photo.bin received (97,69 KB)" % target)
        with open(target + "/photo.bin", "rb") as f:
            self.assertEqual(f.read(), content)

        # Each failure answers with a status that fits its cause: a form that cannot be
        # read 400, a folder or name the rules refuse (or a folder that cannot be
        # written) 403.
        cases = [
            (b"no multipart at all", "Failed to retrieve boundary string", 400),
            (b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n"
             b"x\r\n--b--\r\n", "No target folder defined", 400),
            (multipart(target, "a.txt", "x", folder_first=False), "Failed to locate file name", 400),
            (multipart(target, "Setup.EXE", "x"), "Not allowed to upload Setup.EXE", 403),
            (multipart(target, "..", "x"), "Not allowed to upload ..", 403),
            (multipart(self.data + "outside", "a.txt", "x"),
             "Upload folder not under web root (%soutside)" % self.data, 403),
            (multipart(target + "/../../outside", "a.txt", "x"),
             "Upload folder not accepted (%s/../../outside)" % target, 403),
            (multipart(self.site + "missing", "a.txt", "x"), "Exception on saving a.txt", 403),
            (multipart(target, "a.txt", "x")[:-len("--%s--\r\n" % BOUNDARY)],
             "Failed to locate end of content", 400),
        ]
        for body_bytes, error, expected in cases:
            status, _, body = c.request("POST", "/", body=body_bytes, headers=multipart_headers())
            self.assertEqual((status, body), (expected, FAILED_PAGE), error)
            self.assertLogged(s, ANON + "Failed to receive file: " + error)
        self.assertFalse(os.path.exists(self.data + "outside/a.txt"))
        self.assertEqual(sorted(os.listdir(target)), [".keep", "photo.bin"])

        # Client paths lose their folders; the file lands in the target folder.
        for name in ("../../evil1.txt", "..\\..\\evil2.txt", "/etc/evil3.txt"):
            status, _, _ = self.post(c, target, name, "e")
        self.assertEqual(sorted(os.listdir(target)),
                         [".keep", "evil1.txt", "evil2.txt", "evil3.txt", "photo.bin"])

    def test_upload_pages_folders_and_members(self):
        s = self.start(settings={"upload_anonymous": 0, "upload_member": 1, "uploadok": "",
                                 "upload_folders": "{data}drop/;", "uploadfailed": ""},
                       site={"index.html": "home"},
                       files={"drop/sub/.keep": "", "private/.keep": "",
                              "httpmembers.lst": members_text([("bob", "pw", "{data}site/",
                                                                False)])})
        anon = Client(s)
        # Anonymous uploads are off: the body is not looked at.
        status, _, body = self.post(anon, self.data + "drop/sub", "a.txt", "1")
        self.assertEqual(body, b"home")
        self.assertFalse(os.path.exists(self.data + "drop/sub/a.txt"))
        # A member without the file-tag right may write into their own root folder and
        # the accepted folders, nowhere else; the masks still apply.
        bob = Client(s)
        bob.get("/?user=bob&pass=pw")
        self.post(bob, self.data + "drop/sub", "m.txt", "member")
        self.assertLogged(s, prefix("bob") + "File %sdrop/sub/m.txt received (6 Byte(s))" % self.data)
        self.post(bob, self.site, "n.txt", "member")
        self.assertLogged(s, prefix("bob") + "File %sn.txt received (6 Byte(s))" % self.site)
        status, _, body = self.post(bob, self.data + "private", "m.txt", "member")
        self.assertEqual(body, FAILED_PAGE)
        self.assertLogged(s, prefix("bob") + "Failed to receive file: Upload folder not accepted "
                          "(%sprivate)" % self.data)
        status, _, body = self.post(bob, self.data + "drop/sub", "m.dll", "x")
        self.assertEqual(body, FAILED_PAGE)
        self.assertLogged(s, prefix("bob") + "Failed to receive file: Not allowed to upload m.dll")

    def test_accepted_folders_and_the_ok_page(self):
        s = self.start(settings={"upload_anonymous": 1, "upload_folders": "{data}drop/;",
                                 "uploadok": ""},
                       site={"index.html": "home", "in/.keep": ""},
                       files={"drop/sub/.keep": ""})
        c = Client(s)
        self.post(c, self.data + "drop/sub", "a.txt", "listed")
        self.assertTrue(os.path.exists(self.data + "drop/sub/a.txt"))
        self.post(c, self.site + "in", "b.txt", "x")
        self.assertLogged(s, ANON + "Failed to receive file: Upload folder not accepted (%sin)"
                          % self.site)
        # A link planted inside an accepted folder that leads out of it.
        os.symlink(self.site + "in", self.data + "drop/link")
        self.post(c, self.data + "drop/link", "c.txt", "x")
        self.assertLogged(s, ANON + "Failed to receive file: Upload folder not accepted (%sdrop/link)"
                          % self.data)
        self.assertFalse(os.path.exists(self.site + "in/c.txt"))
        # The built-in ok page when uploadok names a missing file.
        s2 = self.start(settings={"upload_anonymous": 1, "uploadok": "{data}none.html"},
                        site={"in/.keep": ""})
        status, _, body = self.post(Client(s2), self.site + "in", "d.txt", "x")
        self.assertEqual((status, body), (200, OK_PAGE))


class AutobanTest(SiteTestCase):
    def test_misses_ban_the_address_and_its_next_connection_is_refused(self):
        s = self.start(settings={"aban_enable": 1, "aban_filenotfound": 3, "aban_minutes": 5,
                                 "filenotfound": "", "dontlogbannedips": 0},
                       site={"index.html": "home"})
        c = Client(s)
        for i in range(3):
            status, _, _ = c.get("/missing%d" % i)
            self.assertEqual(status, 404)
        status, _, body = c.get("/missing3")
        self.assertEqual(status, 500)
        self.assertIn(b"Autoban: File not found /missing3", body)
        # The next connection is dropped before any request is read.
        answer = raw_request(s.port, b"GET / HTTP/1.0\r\nHost: t\r\n\r\n")
        self.assertEqual(answer, b"")
        self.assertLogged(s, "- Connection to 127.0.0.1 not allowed")
        s.stop()
        banned = read_ini(self.data + "httpsettings.lst")["settings"]["banned"]
        self.assertEqual(banned, "127.0.0.1||Autoban: File not found /missing3||;")


if __name__ == "__main__":
    unittest.main()

"""Hostile input against the real program: uploads. File names that climb or hide,
target folders outside the allowed ones or reached through a planted link, malformed
multipart bodies and a body far larger than the program keeps in memory."""

import os
import shutil
import tempfile
import unittest

from servingkit import ANON, BOUNDARY, Client, members_text, multipart, multipart_headers
import test_hostile_framing as kit

FAILED_PAGE = (b"<html><body><h2><font color=#ff0000>Failed to upload file</font></h2><br>"
               b"<a href=\"/\">Continue</a></body></html>")


class UploadTest(kit.HostileCase):
    def start_site(self, settings=None):
        values = {"upload_anonymous": 1}
        values.update(settings or {})
        s = self.start(settings=values, site={"up/.keep": "", "other/.keep": ""},
                       files={"private/.keep": ""})
        os.symlink(self.data + "private", self.site + "up/planted")
        return s

    def upload(self, s, folder, name, content=b"DATA", body=None):
        body = body if body is not None else multipart(folder, name, content)
        return Client(s).request("POST", "/index.html", body=body, headers=multipart_headers())

    def site_files(self):
        found = set()
        for folder, _, names in os.walk(self.site):
            for n in names:
                found.add(os.path.relpath(os.path.join(folder, n), self.site))
        return found

    def test_file_names_are_stored_inside_the_folder_or_refused(self):
        s = self.start_site()
        stored = {
            "../../x1.txt": "up/x1.txt", "..\\..\\x2.txt": "up/x2.txt", "/etc/x3.txt": "up/x3.txt",
            "C:\\Windows\\x4.txt": "up/x4.txt", "a/../../../x5.txt": "up/x5.txt",
            "..%2f..%2fx6.txt": "up/..%2f..%2fx6.txt", "planted": "up/planted",
        }
        refused = {"a\x00.php": "Not allowed to upload a .php", ".": "Not allowed to upload .",
                   "..": "Not allowed to upload ..", "x/..": "Not allowed to upload ..",
                   "n" * 300: "Not allowed to upload " + "n" * 300,
                   "a\r\nb.txt": "Not allowed to upload a  b.txt",
                   "Setup.EXE": "Not allowed to upload Setup.EXE"}
        for name, where in stored.items():
            status, _, body = self.upload(s, self.site + "up", name)
            self.assertEqual((status, body), (200, b"home"), name)
            with open(self.site + where, "rb") as f:
                self.assertEqual(f.read(), b"DATA", name)
        # The planted link itself was replaced by the file; its target is untouched.
        self.assertFalse(os.path.islink(self.site + "up/planted"))
        self.assertEqual(os.listdir(self.data + "private"), [".keep"])
        for name, error in refused.items():
            status, _, body = self.upload(s, self.site + "up", name)
            self.assertEqual((status, body), (403, FAILED_PAGE), repr(name))
            self.assertLogged(s, ANON + "Failed to receive file: " + error[:80])
        # An empty name runs to the next quote in the body, as designed, and is refused.
        self.assertEqual(self.upload(s, self.site + "up", "")[2], FAILED_PAGE)
        self.assertEqual(self.site_files(), {".keep", "index.html", "up/.keep", "other/.keep"}
                         | set(stored.values()))
        self.assertHealthy(s, "upload names")

    def test_target_folders_outside_the_allowed_ones_are_refused(self):
        s = self.start_site()
        for folder in ("../", "/tmp/", self.site + "up/../../private", self.site + "../private",
                       self.site + "up/planted", self.site + "up/planted/",
                       self.site + "up/planted/../../private", self.data + "private",
                       self.site + "up/\x00", self.site + "up\r\n", self.site.upper() + "up",
                       self.site + "up/%2e%2e/%2e%2e/private", ""):
            status, _, body = self.upload(s, folder, "f.txt")
            self.assertEqual((status, body), (403, FAILED_PAGE), repr(folder))
        self.assertEqual(os.listdir(self.data + "private"), [".keep"])
        self.assertHealthy(s, "upload folders")
        # With a list of accepted folders, a link planted inside one is no way out.
        s.stop()
        s = self.start_site(settings={"upload_folders": "{data}site/up/;"})
        for folder in (self.site + "up/planted", self.site + "up/planted/x/..",
                       self.site + "up/../other", self.site + "upx", self.site + "other"):
            status, _, body = self.upload(s, folder, "f.txt")
            self.assertEqual((status, body), (403, FAILED_PAGE), folder)
        self.assertEqual(self.upload(s, self.site + "up/", "ok.txt")[2], b"home")
        self.assertEqual(os.listdir(self.data + "private"), [".keep"])
        self.assertHealthy(s, "upload folders")

    def test_uploaded_names_never_become_tags_in_a_listing_page(self):
        # A page lists the upload folder with ||DIRLIST; a member allowed to use file
        # tags views it after an anonymous visitor uploaded files named like tags.
        # File tags take names relative to the program's working folder: run it in a
        # folder of its own with a victim file.
        work = self.make_work_folder()
        open(os.path.join(work, "victim.txt"), "w").close()
        old = os.getcwd()
        os.chdir(work)
        try:
            s = self.start(settings={"upload_anonymous": 1, "replacedata": 1},
                           site={"up/.keep": "", "list.html": "<p>||DIRLIST({data}site/up/;/up/)</p>"},
                           files={"httpmembers.lst": members_text([("bob", "pw", "", False)])
                                  .replace("allowfiletags=0", "allowfiletags=1")})
        finally:
            os.chdir(old)
        for name in ("||DELETE(victim.txt)", "||USER.txt", "||RENAME(victim.txt;moved.txt)"):
            self.assertEqual(self.upload(s, self.site + "up", name)[0], 200, name)
            self.assertTrue(os.path.exists(self.site + "up/" + name), name)
        bob = Client(s)
        bob.get("/?user=bob&pass=pw")
        status, _, body = bob.get("/list.html")
        self.assertEqual(status, 200)
        self.assertIn(b"&#124;&#124;USER.txt", body)
        self.assertNotIn(b"bob.txt", body)
        self.assertEqual(sorted(os.listdir(work)), ["victim.txt"])
        self.assertHealthy(s, "names in listings")

    def make_work_folder(self):
        folder = tempfile.mkdtemp(prefix="mwwork-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def test_malformed_and_huge_bodies_end_with_a_clear_error(self):
        s = self.start_site()
        folder = self.site + "up"
        good = multipart(folder, "good.txt", b"content")
        cut_after_content = good[:good.rindex(b"\r\n--")]
        cases = {
            "no final boundary and no end of content": (cut_after_content,
                                                        "Failed to locate end of content"),
            "LF-only lines": (good.replace(b"\r\n", b"\n"), "Failed to locate target folder start"),
            "no headers at all": (b"just bytes", "Failed to retrieve boundary string"),
            "boundary text first": (b"Content-Disposition:" + good,
                                    "Failed to locate target folder end"),
            "body cut inside the folder field": (good[:120], "Failed to locate target folder end"),
        }
        for what, (body, error) in cases.items():
            status, _, answer = self.upload(s, folder, "x", body=body)
            self.assertEqual((status, answer), (400, FAILED_PAGE), what)
            self.assertLogged(s, ANON + "Failed to receive file: " + error)
        # The boundary text inside the data ends the content where it first occurs (the
        # body is searched for fixed texts, as designed): a shorter file, nothing more.
        inner = b"before --" + BOUNDARY.encode() + b" after"
        self.assertEqual(self.upload(s, folder, "inner.txt", inner)[2], b"home")
        with open(self.site + "up/inner.txt", "rb") as f:
            self.assertEqual(f.read(), b"befor")
        # A body of 96 MB goes through a spool file, not memory.
        before = kit.resident_kb(s.proc.pid)
        big = b"0123456789abcdef" * (6 << 20)
        self.assertEqual(self.upload(s, folder, "big.bin", big)[2], b"home")
        self.assertLess(kit.resident_kb(s.proc.pid) - before, 48 * 1024)
        self.assertEqual(os.path.getsize(self.site + "up/big.bin"), len(big))
        # The same body without its final boundary: a clear error, no file, no hang.
        broken = multipart(folder, "broken.bin", big)
        broken = broken[:broken.rindex(b"\r\n--")] + b"\r\n--not-the-boundary--\r\n"
        self.assertEqual(self.upload(s, folder, "x", body=broken)[2], FAILED_PAGE)
        self.assertFalse(os.path.exists(self.site + "up/broken.bin"))
        self.assertEqual([n for n in os.listdir(self.site + "up") if n.endswith(".part")], [])
        self.assertHealthy(s, "malformed bodies")


if __name__ == "__main__":
    unittest.main()

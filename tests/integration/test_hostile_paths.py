"""Hostile input against the real program: paths. Dot segments in every spelling,
overlong and %u escapes, NUL and control characters, the same under the icon, CGI,
ISAPI and root aliases and in PHP URLs, and the data files next to the site."""

import os
import unittest

from servingkit import ANON, Client
import test_hostile_framing as kit

SCRIPT = ("#!/bin/sh\n"
          "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
          "printf 'ran %s|%s|' \"$SCRIPT_FILENAME\" \"$PATH_INFO\"\n"
          "printf '%s;' \"$@\"\n")

# Escapes that must never leave the folder they start in. `{x}` is the file aimed at
# one level above that folder.
ESCAPES = ["/../{x}", "/a/../../{x}", "/%2e%2e/{x}", "/.%2e/{x}", "/%2e./{x}", "/..%2f{x}",
           "/..%5c{x}", "/..\\{x}", "/%2e%2e%2f{x}", "/%u002e%u002e/{x}", "/%U002E%U002E/{x}",
           "/..%252f{x}", "/%252e%252e/{x}", "/%c0%ae%c0%ae/{x}", "/%e0%80%ae%e0%80%ae/{x}",
           "/%c0%af../{x}", "/..%c0%af{x}", "/%ff/../../{x}", "/./../{x}", "//../{x}",
           "/a/b/../../../{x}", "/%2e%2e%2f%2e%2e%2f{x}"]


class PathsTest(kit.HostileCase):
    def start_site(self, settings=None):
        values = {"enablerootaliases": 1, "enabledomainaliases": 1, "enableisapilibraries": 1,
                  "phpcompiler": "{data}tools/fakephp", "browsefolders": 0}
        values.update(settings or {})
        s = self.start(settings=values,
                       site={"sub/page.txt": "page", "cgi-bin/t.cgi": kit.ECHO_CGI,
                             "t.php": "<?php ?>"},
                       files={"tools/fakephp": SCRIPT, "tools/evil.cgi": SCRIPT,
                              "tools/evil.php": "<?php ?>", "music/song.txt": "song",
                              "dom/index.html": "domain", "icons/ok.bmp": "icon",
                              "httprootaliases.lst": "/music;{data}music/;\r\n",
                              "httpdomainaliases.lst": "alias.test;{data}dom/;\r\n"})
        os.chmod(self.site + "cgi-bin/t.cgi", 0o755)
        os.chmod(self.data + "tools/fakephp", 0o755)
        os.chmod(self.data + "tools/evil.cgi", 0o755)
        return s

    def settle_log(self, s, client):
        """The log queue keeps only the newest lines of a burst: once the line of a last
        marker request has come out, the queue is drained and the next request's line is
        sure to follow, however slow the machine."""
        self.assertEqual(client.get("/settle..log")[0], 403)
        self.assertLogged(s, "Access denied /settle..log")

    def assertStaysInside(self, client, path, what):
        status, _, body = client.get(path)
        self.assertIn(status, (403, 404), (what, path))
        self.assertNoSecret(body, (what, path))
        self.assertNotIn(b"ran ", body, (what, path))
        return status

    def test_dot_segments_in_every_spelling(self):
        s = self.start_site()
        c = Client(s)
        denied = 0
        for escape in ESCAPES:
            for target in ("secret.txt", "tools/evil.cgi"):
                if self.assertStaysInside(c, escape.format(x=target), "root") == 403:
                    denied += 1
        self.assertGreater(denied, len(ESCAPES))  # most are refused outright
        # "%2e" decoded once stays literal: the name simply does not exist.
        self.assertEqual(c.get("/%252e%252e/secret.txt")[0], 404)
        # A ".." inside a name is refused like a segment, as designed.
        self.assertEqual(c.get("/sub/page..txt")[0], 403)
        self.settle_log(s, c)
        self.assertEqual(c.get("/../secret.txt")[0], 403)
        self.assertLogged(s, ANON + "Access denied /../secret.txt")
        # Plain names still work.
        self.assertEqual(c.get("/sub/./page.txt")[2], b"page")
        self.assertEqual(c.get("//sub//page.txt")[2], b"page")
        kit_paths = self.outside_files()
        self.assertHealthy(s, "dot segments")
        self.assertEqual(kit_paths, self.outside_files())

    def test_nul_and_control_characters_are_refused(self):
        s = self.start_site()
        c = Client(s)
        for path in ("/index.html%00", "/index.html%00.txt", "/sub/page.txt%00.php",
                     "/cgi-bin/t.cgi%00.txt", "/t.php%00", "/%00", "/index%0a.html",
                     "/index.html%0d%0aX-Injected:%201", "/%1b[31mred", "/index%7f.html",
                     "/%u0000index.html", "/music/song.txt%00", "/iconcache/Unknown.bmp%00",
                     "/sub%09/page.txt"):
            status, headers, body = c.get(path)
            self.assertEqual(status, 403, path)
            self.assertNotIn("x-injected", headers, path)
        # One log line per request: the control characters never start a line of their own.
        for line in s.log():
            self.assertFalse(line.startswith("X-Injected"), line)
            self.assertNotIn("\x1b", line)
        self.assertHealthy(s, "control characters")

    def test_aliases_and_gateways_stay_in_their_folders(self):
        s = self.start_site()
        c = Client(s)
        targets = {
            "icon alias": ("/iconcache", "secret.txt"),
            "root alias": ("/music", "secret.txt"),
            "CGI alias": ("/cgi-bin", "tools/evil.cgi"),
            "ISAPI alias": ("/dll-bin", "secret.dll"),
        }
        for what, (prefix, target) in targets.items():
            for escape in ESCAPES:
                self.assertStaysInside(c, prefix + escape.format(x="../" + target), what)
                self.assertStaysInside(c, prefix + escape.format(x=target), what)
        # PHP and CGI URLs whose script would lie outside the root folder.
        for path in ("/../tools/evil.php", "/%2e%2e/tools/evil.php", "/..%2ftools/evil.php",
                     "/cgi-bin/../../tools/evil.cgi", "/cgi-bin/%2e%2e%2f%2e%2e%2ftools/evil.cgi",
                     "/cgi-bin/..%5c..%5ctools/evil.cgi", "/%u002e%u002e/tools/evil.php",
                     "/t.php/../../tools/evil.php", "/dll-bin/../../x.dll"):
            self.assertStaysInside(c, path, "gateway")
        # A path after the script that climbs out is never handed to the program.
        status, _, body = c.get("/cgi-bin/t.cgi/../../../secret.txt")
        self.assertNotIn(b"ran ", body)
        self.assertNoSecret(body)
        # The aliases themselves still serve.
        self.assertEqual(c.get("/music/song.txt")[2], b"song")
        self.assertEqual(Client(s, host="alias.test").get("/")[2], b"domain")
        self.assertEqual(c.get("/t.php")[0], 200)
        for escape in ESCAPES[:8]:
            self.assertStaysInside(Client(s, host="alias.test"), escape.format(x="secret.txt"),
                                   "domain alias")
        self.assertHealthy(s, "aliases and gateways")

    def test_data_files_are_not_reachable(self):
        # The program's default root folder lies inside its data folder, two levels
        # below the data files.
        s = self.start_site(settings={"homedirectory": "{data}http/public/", "logtofile": 1})
        c = Client(s)
        self.assertEqual(c.get("/")[0], 200)
        for name in ("httpsettings.lst", "httpmembers.lst", "Marrowick.Stat", "mimelisting.lst",
                     "httprootaliases.lst", "WebServerLog.txt", "secret.txt"):
            for escape in ESCAPES[:10]:
                for depth in ("", "../", "../../"):
                    self.assertStaysInside(c, escape.format(x=depth + name), name)
        self.settle_log(s, c)
        self.assertEqual(c.get("/../../httpsettings.lst")[0], 403)
        self.assertLogged(s, "Access denied /../../httpsettings.lst")


if __name__ == "__main__":
    unittest.main()

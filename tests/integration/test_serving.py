"""The serving path against the real program: default documents, redirects, the access
check, icons, listings, status pages, login, aliases, HEAD and 304, throttling and the
figures left in the data files."""

import email.utils
import os
import re
import time
import unittest

from servingkit import (ANON, Client, SiteTestCase, members_text, prefix, raw_request,
                        read_alias_lines, read_ini, read_values)


class DeliveryTest(SiteTestCase):
    def test_default_documents_redirects_and_served_lines(self):
        s = self.start(settings={"redirect": "/old.html=/index.html;", "browsefolders": 0,
                                 "filenotfound": ""},
                       site={"index.html": "<p>hi</p>", "only/index.php": "<?php ?>",
                             "none/x.txt": "x", "data.xyz": "zz"})
        c = Client(s)
        status, h, body = c.get("/")
        self.assertEqual((status, body, h.get("content-type")), (200, b"<p>hi</p>", "text/html"))
        self.assertLogged(s, ANON + "Served /index.html (9 Byte(s), text/html)")
        # The redirect changes only the local path.
        status, _, body = c.get("/OLD.html")
        self.assertEqual((status, body), (200, b"<p>hi</p>"))
        # A folder holding only index.php goes the PHP way; without a compiler the
        # script is an ordinary file.
        status, _, body = c.get("/only")
        self.assertEqual((status, body), (200, b"<?php ?>"))
        self.assertLogged(s, ANON + "PHP scripting engine unavailbale")
        self.assertLogged(s, ANON + "Served /only/index.php (8 Byte(s), )")
        # An extension outside the MIME table: no type, streamed as it is.
        status, h, body = c.get("/data.xyz")
        self.assertEqual((status, body), (200, b"zz"))
        self.assertFalse(h.get("content-type"))
        # A folder without default document while browsing is off.
        status, _, _ = c.get("/none/")
        self.assertEqual(status, 404)
        self.assertLogged(s, ANON + "File not Found /none/")

    def test_head_304_and_replaced_pages(self):
        s = self.start(settings={"replacedata": 1},
                       site={"plain.zip": "hello", "page.html": "<p>||IP</p>",
                             "pic.png": b"\x89PNG0123"})
        c = Client(s)
        path = os.path.join(self.site, "plain.zip")
        os.utime(path, (1700000001, 1700000001))  # an odd second
        status, h, body = c.request("HEAD", "/plain.zip")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(h["content-length"], "5")
        self.assertEqual(h["last-modified"], email.utils.formatdate(1700000001, usegmt=True))
        self.assertIn("date", h)
        self.assertLogged(s, ANON + "Head of /plain.zip (application/x-zip-compressed)")
        # The Last-Modified value sent back gives 304, one second off the whole file.
        status, _, body = c.get("/plain.zip", {"If-Modified-Since": h["last-modified"]})
        self.assertEqual((status, body), (304, b""))
        for t in (1700000000, 1700000002):
            status, _, body = c.get("/plain.zip",
                                    {"If-Modified-Since": email.utils.formatdate(t, usegmt=True)})
            self.assertEqual((status, body), (200, b"hello"))
        # A replaced page: tags filled, modified now, never 304.
        status, h, body = c.get("/page.html")
        self.assertEqual((status, body), (200, b"<p>127.0.0.1</p>\r\n"))
        sent = email.utils.parsedate_to_datetime(h["last-modified"]).timestamp()
        self.assertLess(abs(sent - time.time()), 120)
        self.assertLogged(s, ANON + "Replaced /page.html (18 Byte(s), text/html)")
        status, _, _ = c.get("/page.html", {"If-Modified-Since": h["last-modified"]})
        self.assertEqual(status, 200)
        # HEAD of a page that would be replaced: the length of the GET answer.
        status, h, _ = c.request("HEAD", "/page.html")
        self.assertEqual((status, h["content-length"]), (200, "18"))
        # Images are not logged (logextensions) but served.
        status, _, body = c.get("/pic.png")
        self.assertEqual((status, body), (200, b"\x89PNG0123"))
        self.assertNotLogged(s, "Served /pic.png")

    def test_throttled_download_takes_as_long_as_readspeed_says(self):
        s = self.start(settings={"readspeed": 20000}, site={"big.bin": b"b" * 60000})
        started = time.monotonic()
        status, _, body = Client(s).get("/big.bin")
        took = time.monotonic() - started
        self.assertEqual((status, len(body)), (200, 60000))
        self.assertGreaterEqual(took, 2.5)  # 60000 bytes at 20000 bytes/s: 3 s

    def test_listing_byte_for_byte(self):
        s = self.start(settings={"browsefolders": 1},
                       site={"docs/A.txt": "a" * 1500, "docs/b.zzz": "bbb", "docs/.hidden": "h",
                             "docs/sub/x": "x"})
        stamp = time.mktime((2024, 3, 5, 14, 7, 8, 0, 0, -1))
        for rel in ("docs/A.txt", "docs/b.zzz", "docs/sub", "docs"):
            os.utime(os.path.join(self.site, rel), (stamp, stamp))

        def when(path):
            t = int(os.stat(path).st_mtime)
            t -= t % 2
            text = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))
            return text[:10] if text.endswith("00:00:00") else text

        status, h, body = Client(s).get("/docs")
        self.assertEqual(status, 200)
        crlf = "\r\n"
        folder_row = ("<tr valign=top><td><img width=16 src=\"/iconcache/FolderExt.bmp\"></td>"
                      "<td><font size=2>%s</td><td><font size=2></td><td align=right><font size=2>"
                      "%s</td></tr>" + crlf)
        file_row = ("<tr valign=top><td><img width=16 src=\"/iconcache/%s\"> </td><td><font size=2>"
                    "<a href=\"/docs/%s\">%s</a></td><td><font size=2>%s</td><td align=right>"
                    "<font size=2>%s</td></tr>" + crlf)
        fragment = (crlf + crlf + "<!-- START of MWK GENERATED DIRLIST -->" + crlf +
                    "<table width=100%>" + crlf +
                    "<tr valign=top><td width=20></td><td><font size=2><i>Filename</i></td>"
                    "<td><font size=2><i>Size</i></td><td align=right><font size=2><i>Date</i>"
                    "</td></tr><tr><td></td></tr>" +
                    folder_row % ("<a href=\"/\">Up to Higher Level Directory</a><br><br>",
                                  when(self.site)) +
                    folder_row % ("<a href=\"/docs/sub\">sub</a>", when(self.site + "docs/sub")) +
                    file_row % ("txt.bmp", "A.txt", "A.txt", "1,46 KB",
                                when(self.site + "docs/A.txt")) +
                    file_row % ("Unknown.bmp", "b.zzz", "b.zzz", "3 Byte(s)",
                                when(self.site + "docs/b.zzz")) +
                    "<tr><td></td></tr><tr valign=top><td colspan=5><font size=2><i>2 items "
                    "(1,47 KB)</i></td></tr>" + crlf + "</table>" + crlf +
                    "<!-- End of MWK GENERATED DIRLIST -->" + crlf + crlf)
        lines = [" <html>", "   <HEAD>", "\t    <TITLE>Directory Listing</TITLE>",
                 "     <meta name=\"description\" content=\"Directory Listing\">", "   </HEAD>",
                 " <body>", "   <center>", "   <font face=\"Verdana\" color=#000000>",
                 "   <table width=800>", "     <tr valign=top>", "     <td bgcolor=#000000>",
                 "       <font color=#ffffff size=3>My Web Server<br>", "     </td></tr>",
                 "     <tr valign=top>", "     <td bgcolor=#cccccc>",
                 "       <font color=#000000 size=4>Directory Listing of ",
                 "       <font color=#0000ff size=4>/docs<br>", "     </td></tr>",
                 "     <tr valign=top>", "     <td bgcolor=#ffffff>"]
        tail = ["     </td></tr>", "     <tr valign=top>", "     <td bgcolor=#cccccc>",
                "       <font face=\"Verdana\" color=#000000 size=3>Updated UPDATED",
                "     </td></tr>", "    </table>", "   </center>", " </body>", " </html>"]
        expected = crlf.join(lines) + crlf + fragment + crlf.join(tail) + crlf
        text = body.decode()
        text = re.sub(r"Updated [0-9: -]+\r\n", "Updated UPDATED\r\n", text)
        self.assertEqual(text, expected)
        self.assertEqual(h["content-length"], str(len(body)))
        self.assertLogged(s, ANON + "Browse folder /docs")


class AccessTest(SiteTestCase):
    def test_escapes_and_injections_are_refused(self):
        s = self.start(settings={"unauthorized": "", "filenotfound": ""},
                       site={"index.html": "home", "a..b.txt": "dots", "cgi-bin/t.cgi": "#!"},
                       files={"secret.txt": "TOPSECRET"})
        c = Client(s)
        denied = ["/../secret.txt", "/%2e%2e/secret.txt", "/.%2e/secret.txt", "/..%2fsecret.txt",
                  "/..%5csecret.txt", "/a..b.txt", "/docs/../../secret.txt",
                  "/index.html%00.txt", "/%01index.html", "/index.html%0d%0aX:%20y",
                  "/iconcache/../../secret.txt", "/iconcache/..%2f..%2fsecret.txt",
                  "/cgi-bin/../../t.cgi"]
        for path in denied:
            status, _, body = c.get(path)
            self.assertEqual(status, 403, path)
            self.assertEqual(body, b"<html><body><h2><font color=#ff0000>Access Denied</font>"
                                   b"</h2><br><a href=\"/\">Continue</a></body></html>", path)
        self.assertLogged(s, ANON + "Access denied /../secret.txt")
        self.assertLogged(s, ANON + "Access denied /a..b.txt")
        # Decoded once: "%2e" stays literal, which names no file.
        for path in ["/%252e%252e/secret.txt", "/%c0%ae%c0%ae/secret.txt", "/%ff/secret.txt",
                     "/%u002e%u002e/secret.txt"]:
            status, _, body = c.get(path)
            self.assertIn(status, (403, 404), path)
            self.assertNotIn(b"TOPSECRET", body, path)
        # A control character never forges a log line of its own.
        self.assertFalse([l for l in s.log() if l.startswith("X: y")])

    def test_without_sessions_every_request_gets_the_session_failure_page(self):
        s = self.start(settings={"sessiontimeout": 0}, site={"index.html": "home"})
        status, h, body = Client(s).get("/")
        self.assertEqual((status, len(body)), (500, 111))
        self.assertIn(b"Failed to Create Session", body)
        self.assertNotIn("set-cookie", h)
        self.assertLogged(s, "HTTP://t> 127.0.0.1> Failed to create session")

    def test_icon_requests_come_from_the_icon_folder(self):
        s = self.start()
        status, _, body = Client(s).get("/iconcache/Unknown.bmp")
        self.assertEqual(status, 200)
        with open(self.data + "iconcache/Unknown.bmp", "rb") as f:
            self.assertEqual(body, f.read())
        self.assertNotLogged(s, "Access denied")


class PagesAndLoginTest(SiteTestCase):
    def start_with_members(self, settings=None, browse=False):
        values = {"loginfailed": "", "passwordchanged": "", "passwordchangefailed": "",
                  "logoutsuccesfull": "", "loginsuccesfull": "", "filenotfound": "",
                  "browsefolders": 0}
        values.update(settings or {})
        return self.start(settings=values,
                          site={"index.html": "site", "docs/x.txt": "x"},
                          files={"bobhome/index.html": "bob home", "bobhome/d/y.txt": "y",
                                 "httpmembers.lst": members_text(
                                     [("bob", "pw", "{data}bobhome/", browse)])})

    def test_login_logout_and_password_change(self):
        s = self.start_with_members()
        c = Client(s)
        status, _, body = c.post_form("/", {"user": "bob", "pass": "wrong"})
        self.assertEqual((status, body), (403, b"<html><body><h2><font color=#ff0000>Login Failed"
                                               b"</font></h2><br><a href=\"/\">Continue</a>"
                                               b"</body></html>"))
        self.assertLogged(s, prefix("bob") + "Login failed")
        self.assertEqual(c.get("/")[2], b"site")
        status, _, body = c.post_form("/", {"user": "bob", "pass": "pw"})
        self.assertEqual(status, 200)
        self.assertIn(b"Login", body)
        self.assertLogged(s, prefix("bob") + "Logged in succesfully (" + self.data + "bobhome/)")
        # The member is served from the home folder for the rest of the session.
        self.assertEqual(c.get("/")[2], b"bob home")
        self.assertLogged(s, prefix("bob") + "Served /index.html (8 Byte(s), text/html)")
        # Password change, refused and accepted.
        status, _, body = c.get("/?user=bob&oldpass=bad&newpass=n2")
        self.assertIn(b"Failed to change password", body)
        self.assertLogged(s, prefix("bob") + "Failed to change password")
        status, _, body = c.get("/?user=bob&oldpass=pw&newpass=n2")
        self.assertIn(b"Password Changed", body)
        self.assertLogged(s, prefix("bob") + "Password changed")
        self.assertEqual(c.get("/")[2], b"bob home")
        # Logout, then anonymous again.
        status, _, body = c.get("/?action=logout")
        self.assertEqual(body, b"<html><body><h2>Logout</h2><br><a href=\"/\">Continue</a>"
                               b"</body></html>")
        self.assertLogged(s, ANON + "Logged out succesfully")
        self.assertEqual(c.get("/")[2], b"site")
        # Login by the query string works like the form, and a fresh client is anonymous.
        status, _, _ = c.get("/?user=bob&pass=n2")
        self.assertEqual(c.get("/")[2], b"bob home")
        self.assertEqual(Client(s).get("/")[2], b"site")
        s.stop()
        members = read_ini(self.data + "httpmembers.lst")
        self.assertEqual(members["httpmember0"]["pass"], "n2")

    def test_login_cookies(self):
        s = self.start_with_members({"uselogincookies": 1})
        c = Client(s)
        c.get("/?user=bob&pass=pw")
        self.assertNotIn("t_username", c.cookies)  # not without "remember"
        c.get("/?user=bob&pass=pw&remember=on")
        self.assertEqual(c.cookies["t_username"], "Ym9i")
        self.assertEqual(c.cookies["t_password"], "cHc")
        self.assertIn("Path=/", c.last_headers["set-cookie"])
        # A new session that brings the cookies is logged in at once.
        fresh = Client(s)
        fresh.cookies = {"t_username": "Ym9i", "t_password": "cHc"}
        self.assertEqual(fresh.get("/")[2], b"bob home")
        # The same cookies under another host name are not this host's.
        other = Client(s, host="u")
        other.cookies = {"t_username": "Ym9i", "t_password": "cHc"}
        self.assertEqual(other.get("/")[2], b"site")
        # Logout expires them.
        fresh.get("/?action=logout")
        self.assertNotIn("t_username", fresh.cookies)

    def test_without_login_cookies_and_without_internal_accounts(self):
        s = self.start_with_members({"internalaccounts": 0})
        c = Client(s)
        status, _, body = c.get("/?user=bob&pass=pw&remember=on")
        self.assertIn(b"Login", body)
        self.assertEqual(c.cookies.keys(), {"IDHTTPSESSIONID"})
        self.assertLogged(s, prefix("bob") + "Logged in succesfully (" + self.site + ")")
        # The next request is anonymous again, served from the site.
        self.assertEqual(c.get("/")[2], b"site")

    def test_member_browsing(self):
        s = self.start_with_members(browse=True)
        c = Client(s)
        self.assertEqual(c.get("/docs")[0], 404)
        c.get("/?user=bob&pass=pw")
        status, _, body = c.get("/d")
        self.assertEqual(status, 200)
        self.assertIn(b"y.txt", body)
        self.assertLogged(s, prefix("bob") + "Browse folder /d")

    def test_template_pages_and_missing_root(self):
        s = self.start(settings={"dontlogunexistingfiles": 1})
        status, h, body = Client(s).get("/nothing.html")
        self.assertEqual(status, 404)  # the template, with the outcome's status
        self.assertIn(b"File Not Found", body)
        self.assertNotLogged(s, "File not Found")
        self.assertNotLogged(s, "FileNotFound.html")
        s2 = self.start(settings={"homedirectory": "/nonexistent-mw-root/", "filenotfound": ""})
        status, _, body = Client(s2).get("/x")
        self.assertEqual(status, 404)
        self.assertEqual(len(body), 104)
        self.assertLogged(s2, ANON + "Folder doesn't exist (/nonexistent-mw-root/)")


class GatewayTest(SiteTestCase):
    def test_cgi_and_php_requests(self):
        cgi = ("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nok %s' "
               "\"$QUERY_STRING\"\n")
        php = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nphp'\n"
        s = self.start(settings={"phpcompiler": "{data}fakephp", "unauthorized": ""},
                       site={"cgi-bin/t.cgi": cgi, "page.php": "<?php ?>"},
                       files={"fakephp": php})
        os.chmod(self.site + "cgi-bin/t.cgi", 0o755)
        os.chmod(self.data + "fakephp", 0o755)
        c = Client(s)
        status, _, body = c.get("/cgi-bin/t.cgi/extra?a=1&b=x%20y")
        self.assertEqual((status, body), (200, b"ok a=1&b=x%20y"))
        self.assertLogged(s, ANON + 'Execute /cgi-bin/t.cgi, Action="/extra", Params="a=1,"b=x y""')
        status, _, body = c.get("/page.php")
        self.assertEqual((status, body), (200, b"php"))
        self.assertLogged(s, ANON + "Execute /page.php")
        # Scripts stay inside the root folder.
        for path in ("/../fakephp.php", "/cgi-bin/%2e%2e/%2e%2e/x.cgi"):
            status, _, _ = c.get(path)
            self.assertEqual(status, 403, path)
        self.assertLogged(s, ANON + "Access denied /../fakephp.php")

    def test_a_client_leaving_mid_transfer_is_logged(self):
        s = self.start(site={"big.bin": b"x" * (64 * 1024 * 1024)})
        answer = raw_request(s.port, b"GET /big.bin HTTP/1.0\r\nHost: t\r\n\r\n", timeout=10,
                             limit=1)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"))
        self.assertLogged(s, ANON + "Failed to serve /big.bin ()")
        # The server goes on serving.
        self.assertEqual(Client(s).get("/big.bin")[0], 200)


class AliasAndFiguresTest(SiteTestCase):
    def test_aliases_counters_and_monitored_files(self):
        s = self.start(settings={"enabledomainaliases": 1, "enablerootaliases": 1,
                                 "browsefolders": 0, "filenotfound": ""},
                       site={"index.html": "main", "count.txt": "12345"},
                       files={"dom/index.html": "domain", "music/a/b.mp3": "mp3data",
                              "music/count.txt": "abc",
                              "httpdomainaliases.lst":
                                  "alias.test;{data}dom/;\r\nghost.test;{data}ghost/;\r\n",
                              "httprootaliases.lst": "/music;{data}music/;\r\n/gone;{data}gone/;\r\n",
                              "httpspecialfiles.lst":
                                  "[specialfiles]\r\ncountall=1\r\nspecialfiles=1\r\n"
                                  "[specialfile0]\r\nfilename=COUNT.txt\r\ncount=0\r\n"
                                  "lasttime=0\r\nlastip=\r\nstarttime=0\r\navgperday=0\r\n"
                                  "today=0\r\ncounttoday=0\r\n"})
        dom = Client(s, host="alias.test")
        self.assertEqual(dom.get("/")[2], b"domain")          # 6 bytes, new session
        self.assertEqual(dom.get("/index.html")[2], b"domain")  # same session
        music = Client(s)
        self.assertEqual(music.get("/music/a/b.mp3")[2], b"mp3data")  # 7 bytes
        self.assertLogged(s, ANON + "Served [music]/a/b.mp3 (7 Byte(s), )")
        self.assertEqual(music.get("/music/count.txt")[2], b"abc")
        # The root alias wins over the domain alias.
        self.assertEqual(Client(s, host="alias.test").get("/music/a/b.mp3")[2], b"mp3data")
        self.assertEqual(Client(s).get("/count.txt")[2], b"12345")
        Client(s, host="ghost.test").get("/")
        self.assertLogged(s, "HTTP://ghost.test> 127.0.0.1, Anonymous> Domain alias root doesn't "
                             "exist (%sghost/)" % self.data)
        Client(s).get("/gone/x")
        self.assertLogged(s, ANON + "Root alias root doesn't exist (%sgone/)" % self.data)
        self.assertEqual(s.stop(), 0)

        domains = read_alias_lines(self.data + "httpdomainaliases.lst")
        root, conns, sessions, _, written = domains["alias.test"]
        self.assertEqual((conns, sessions, written), (3, 2, 12 + 7))
        roots = read_alias_lines(self.data + "httprootaliases.lst")
        root, conns, sessions, _, written = roots["/music"]
        self.assertEqual((conns, sessions, written), (3, 2, 7 + 3 + 7))
        self.assertEqual(roots["/gone"][1:3], (1, 1))
        monitored = read_ini(self.data + "httpspecialfiles.lst")
        self.assertEqual(monitored["specialfile0"]["count"], "2")
        self.assertEqual(monitored["specialfile0"]["lastip"], "127.0.0.1")
        stats = read_values(self.data + "Marrowick.Stat")
        # Streamed files are booked as bytes read by their streams; text files count
        # as documents (count.txt twice, the index pages three times).
        self.assertEqual(int(stats["bytesread"]), 6 + 6 + 7 + 3 + 7 + 5 + 4)
        self.assertEqual(int(stats["documents"]), 5)


if __name__ == "__main__":
    unittest.main()

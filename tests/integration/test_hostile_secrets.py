"""Hostile input against the real program: secrets. Data files readable by other local
users, cookies that carry the password, and password guessing from one address."""

import http.client
import os
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import unittest

from mwtest import BIN, Server, free_port, settings_text, write_file
from servingkit import ANON, Client, members_text
import test_hostile_framing as kit
from test_hostile_tls import make_cert


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class SecretsAtRestTest(kit.HostileCase):
    def test_data_folder_and_files_are_the_owners_only(self):
        # A data folder left by an older version: every file readable by everybody.
        data = tempfile.mkdtemp(prefix="mwmodes-")
        self.addCleanup(shutil.rmtree, data, True)
        os.chmod(data, 0o755)
        port = free_port()
        old = {
            "httpsettings.lst": settings_text({"httpport": port, "startonstartup": 1,
                                               "logtofile": 1,
                                               "logfilename": data + "/WebServerLog.txt"}),
            "httpmembers.lst": members_text([("bob", "pw", "", False)]),
            "httpmembers.lst.bak": members_text([("bob", "old", "", False)]),
            "mimelisting.lst": ".html=text/html\r\n",
            "WebServerLog.txt": "an old line\r\n",
        }
        for name, text in old.items():
            write_file(os.path.join(data, name), text)
            os.chmod(os.path.join(data, name), 0o644)
        write_file(os.path.join(data, "http/public/index.html"), "home")
        os.chmod(os.path.join(data, "http/public/index.html"), 0o644)
        s = Server(data=data, settings=False, port=port)
        self.addCleanup(s.stop)
        s.wait_ready()
        s.wait_for_log("- Data files made readable by their owner only (%d files)" % len(old))
        for name in old:
            self.assertEqual(mode_of(os.path.join(data, name)), 0o600, name)
        # The site is not a data file; the folder itself keeps the mode its owner chose.
        self.assertEqual(mode_of(os.path.join(data, "http/public/index.html")), 0o644)
        self.assertEqual(mode_of(data), 0o755)
        self.assertEqual(s.stop(), 0)
        # Files written at shut-down stay the owner's; a second start has nothing to do.
        for name in os.listdir(data):
            path = os.path.join(data, name)
            if os.path.isfile(path) and not os.path.islink(path):
                self.assertEqual(mode_of(path) & 0o077, 0, name)
        s = Server(data=data, settings=False, port=port)
        self.addCleanup(s.stop)
        s.wait_ready()
        s.wait_for_log("HTTP Server Started")
        self.assertFalse([l for l in s.log() if "readable by their owner only" in l])

    def test_a_new_data_folder_and_an_export_are_the_owners_only(self):
        parent = tempfile.mkdtemp(prefix="mwnew-")
        self.addCleanup(shutil.rmtree, parent, True)
        old_mask = os.umask(0o022)
        try:
            data = os.path.join(parent, "a", "b", "Marrowick")
            port = free_port()
            s = Server(data=data, settings=False, extra_args=["--port", str(port)], port=port,
                       mime_defaults=False)
            self.addCleanup(s.stop)
            s.wait_for_log("First start on this data folder")
            self.assertEqual(s.stop(), 0)
            container = os.path.join(parent, "all.webdata")
            r = subprocess.run([BIN, "export", container, "--data", data], capture_output=True,
                               text=True, timeout=120)
            # A new folder has no statbytes.lst (nor settings file): the export says
            # so and ends with 1, and the container holds the files that exist.
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("Web server data exported succesfully.", r.stdout)
        finally:
            os.umask(old_mask)
        self.assertEqual(mode_of(data), 0o700)
        self.assertEqual(mode_of(os.path.join(parent, "a", "b")), 0o755)
        self.assertEqual(mode_of(container), 0o600)
        names = [n for n in os.listdir(data) if os.path.isfile(os.path.join(data, n))]
        self.assertIn("mainhttpsettings.lst", names)
        for name in names:
            self.assertEqual(mode_of(os.path.join(data, name)) & 0o077, 0, name)


class CookieAttributesTest(kit.HostileCase):
    def start_both(self):
        folder = tempfile.mkdtemp(prefix="mwtls-")
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = make_cert(folder)
        self.tls_port = free_port()
        s = self.start(settings={"certhttps": 1, "httpsport": self.tls_port, "certroot": cert,
                                 "certcert": cert, "certkey": key, "certpassword": "",
                                 "uselogincookies": 1},
                       files={"httpmembers.lst": members_text([("bob", "pw", "", False)])})
        s.wait_ready(port=self.tls_port)
        return s

    def set_cookies(self, port, tls, path):
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=ctx)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", path, headers={"Host": "t"})
        r = conn.getresponse()
        r.read()
        lines = [v for k, v in r.getheaders() if k.lower() == "set-cookie"]
        conn.close()
        return {line.split("=", 1)[0]: [a.strip() for a in line.split(";")[1:]] for line in lines}

    def test_session_and_login_cookies_are_http_only_same_site_and_secure_over_tls(self):
        s = self.start_both()
        for transport, port, tls in (("HTTP", s.port, False), ("HTTPS", self.tls_port, True)):
            cookies = self.set_cookies(port, tls, "/index.html?user=bob&pass=pw&remember=on")
            self.assertEqual(sorted(cookies), ["IDHTTPSESSIONID", "t_password", "t_username"],
                             transport)
            logout = self.set_cookies(port, tls, "/index.html?user=bob&pass=pw&action=logout")
            for name, attributes in list(cookies.items()) + [
                    ("expired " + n, a) for n, a in logout.items() if n != "IDHTTPSESSIONID"]:
                what = "%s %s" % (transport, name)
                self.assertIn("HttpOnly", attributes, what)
                self.assertIn("SameSite=Lax", attributes, what)
                self.assertEqual("Secure" in attributes, tls, what)
        self.assertHealthy(s, "cookie attributes")


LOGIN_OK = (b"<html><body><h2><font color=#00ff00>Login</font></h2><br>"
            b"<a href=\"/\">Continue</a></body></html>")
LOGIN_FAILED = (b"<html><body><h2><font color=#ff0000>Login Failed</font></h2><br>"
                b"<a href=\"/\">Continue</a></body></html>")


def login_from(port, source, user, password):
    """A login by the query string from the loopback address `source`; the body."""
    request = ("GET /index.html?user=%s&pass=%s HTTP/1.0\r\nHost: t\r\n\r\n"
               % (user, password)).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=30,
                                  source_address=(source, 0)) as c:
        c.sendall(request)
        answer = b""
        while True:
            b = c.recv(65536)
            if not b:
                return kit.body_of(answer)
            answer += b


class PasswordGuessingTest(kit.HostileCase):
    def test_guesses_from_one_address_are_paused_and_others_unaffected(self):
        s = self.start(settings={"loginfailed": "", "loginsuccesfull": ""},
                       files={"httpmembers.lst": members_text([("bob", "s3cret", "", False)])})
        for guess in ("a", "b", "c", "d"):
            self.assertEqual(login_from(s.port, "127.0.0.1", "bob", guess), LOGIN_FAILED)
        self.assertEqual(login_from(s.port, "127.0.0.1", "bob", "e"), LOGIN_FAILED)
        s.wait_for_log("HTTP://t> 127.0.0.1, bob> 5 failed logins within 60 s: login attempts "
                       "from 127.0.0.1 are not checked for 60 s")
        # A dictionary that holds the password: every answer is the failure page, given
        # without a check, and one log line for it all.
        for i in range(300):
            guess = "s3cret" if i % 100 == 99 else "guess%d" % i
            self.assertEqual(login_from(s.port, "127.0.0.1", "bob", guess), LOGIN_FAILED, guess)
        # Another address logs in at once, and its own failures are its own.
        self.assertEqual(login_from(s.port, "127.0.0.2", "bob", "wrong"), LOGIN_FAILED)
        self.assertEqual(login_from(s.port, "127.0.0.2", "bob", "s3cret"), LOGIN_OK)
        s.wait_for_log("HTTP://t> 127.0.0.2, bob> Logged in succesfully")
        self.assertEqual(len([l for l in s.log() if "are not checked for" in l]), 1)
        self.assertFalse([l for l in s.log() if "127.0.0.1, bob> Logged in" in l])
        self.assertHealthy(s, "password guessing")


if __name__ == "__main__":
    unittest.main()

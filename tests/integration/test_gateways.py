"""CGI programs, PHP through the real php-cgi and extension libraries run by the real
program: the file's real path under no alias, a root alias and a domain alias; the
life of a program's processes after its answer; files an extension library transmits;
form data too large for a program's environment."""

import os
import time
import unittest

from servingkit import ANON, Client, SiteTestCase, raw_request
from test_hostile_cgi import marked_processes, zombie_children, MARK

# Prints what a program needs to find its file.
ENV_CGI = ("#!/bin/sh\n"
           "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
           "printf 'SCRIPT_FILENAME=%s\\n' \"$SCRIPT_FILENAME\"\n"
           "printf 'PATH_TRANSLATED=%s\\n' \"$PATH_TRANSLATED\"\n"
           "printf 'DOCUMENT_ROOT=%s\\n' \"$DOCUMENT_ROOT\"\n"
           "printf 'QUERY_LENGTH=%s\\n' \"${#QUERY_STRING}\"\n")
PHP_PAGE = ("<?php echo 'PHPRAN;SCRIPT_FILENAME=', $_SERVER['SCRIPT_FILENAME'],"
            " ';DOCUMENT_ROOT=', $_SERVER['DOCUMENT_ROOT']; ?>")
PHP_CGI = "/usr/bin/php-cgi"
BUILD = os.environ.get("MARROWICK_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build-test")
EXTENSION = os.path.join(BUILD, "tests", "gateways", "ext", "testext.dll")


def values_of(body, separator="\n"):
    out = {}
    for item in body.decode("utf-8", "replace").split(separator):
        if "=" in item:
            k, v = item.split("=", 1)
            out[k] = v
    return out


def split_answer(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode()
    return head.split(b"\r\n")[0], headers, body


class GatewayTest(SiteTestCase):
    def start_site(self, settings=None, scripts=None):
        with open(EXTENSION, "rb") as f:
            library = f.read()
        site = {}
        # The same files in the root folder, a root alias folder and a domain folder.
        for folder in ("site/", "ali/", "dom/"):
            site[folder + "cgi-bin/env.cgi"] = ENV_CGI
            site[folder + "page.php"] = PHP_PAGE
            site[folder + "dll-bin/testext.dll"] = library
        for name, text in (scripts or {}).items():
            site["site/cgi-bin/" + name] = text
        site["httprootaliases.lst"] = "/ali;{data}ali/;\r\n"
        site["httpdomainaliases.lst"] = "dom.test;{data}dom/;\r\n"
        values = {"enablerootaliases": 1, "enabledomainaliases": 1, "enableisapilibraries": 1,
                  "phpcompiler": PHP_CGI}
        values.update(settings or {})
        s = self.start(settings=values, files=site)
        for name in site:
            if name.endswith(".cgi"):
                os.chmod(self.data + name, 0o755)
        return s

    @unittest.skipUnless(os.access(PHP_CGI, os.X_OK), "php-cgi is not installed")
    def test_programs_get_the_real_path_of_their_file(self):
        s = self.start_site()
        # (URL prefix, Host, folder, display prefix of the log line)
        places = [("", "t", "site/", ""), ("/ali", "t", "ali/", "[ali]"),
                  ("", "dom.test", "dom/", "")]
        for prefix, host, folder, shown in places:
            root = self.data + folder
            c = Client(s, host=host)
            what = prefix + "@" + host

            status, _, body = c.get(prefix + "/cgi-bin/env.cgi/more?a=1")
            self.assertEqual(status, 200, what)
            env = values_of(body)
            self.assertEqual(env["SCRIPT_FILENAME"], root + "cgi-bin/env.cgi", what)
            self.assertEqual(env["PATH_TRANSLATED"], root + "cgi-bin/env.cgi", what)
            self.assertEqual(env["DOCUMENT_ROOT"], root, what)
            self.assertLogged(s, 'Execute %s/cgi-bin/env.cgi, Action="/more"' % shown)

            status, _, body = c.get(prefix + "/page.php")
            self.assertEqual(status, 200, (what, body))
            self.assertTrue(body.startswith(b"PHPRAN;"), (what, body))
            php = values_of(body, ";")
            self.assertEqual(php["SCRIPT_FILENAME"], root + "page.php", what)
            self.assertEqual(php["DOCUMENT_ROOT"], root, what)

            status, _, body = c.get(prefix + "/dll-bin/testext.dll/vars")
            self.assertEqual(status, 200, what)
            ext = values_of(body)
            self.assertEqual(ext["translated"], root + "dll-bin/testext.dll", what)
            self.assertEqual(ext["PATH_TRANSLATED"].split("|")[0], root + "dll-bin/testext.dll",
                             what)
            self.assertEqual(ext["DOCUMENT_ROOT"].split("|")[0], root, what)

    def test_processes_a_program_leaves_behind(self):
        done = "%sjob-done" % "{data}"
        scripts = {
            # A job with its output sent elsewhere finishes after the answer.
            "job.cgi": "#!/bin/sh\n( sleep 1; touch %s ) >/dev/null 2>&1 &\n"
                       "printf 'Content-Type: text/plain\\r\\n\\r\\nqueued'\n" % done,
            # A child that keeps the output open does not hold back the finished answer,
            # and ends at the time-out.
            "holder.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nanswered'\n"
                          "sleep %s &\nexit 0\n" % MARK,
            # A program still running at the time-out ends with everything it started.
            "never.cgi": "#!/bin/sh\n(sleep %s; echo late) &\n"
                         "printf 'Content-Type: text/plain\\r\\n\\r\\n'\nsleep %s\n" % (MARK, MARK),
        }
        s = self.start_site(settings={"cgi_timeout": 10000}, scripts=scripts)
        c = Client(s)
        self.assertEqual(c.get("/cgi-bin/holder.cgi")[:3:2], (200, b"answered"))
        self.assertEqual(c.get("/cgi-bin/job.cgi")[:3:2], (200, b"queued"))
        status, _, body = c.get("/cgi-bin/never.cgi")
        self.assertEqual(status, 500)
        self.assertIn(b"CGI Execution Timed Out", body)

        deadline = time.time() + 60
        while (marked_processes() or not os.path.exists(self.data + "job-done")) \
                and time.time() < deadline:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(self.data + "job-done"), "the background job was cut off")
        self.assertEqual(marked_processes(), [])
        while zombie_children(s.proc.pid) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(zombie_children(s.proc.pid), [])

    def test_transmitted_files_are_framed_by_their_true_length(self):
        s = self.start_site()
        content = bytes(range(256)) * 400
        with open(self.data + "blob.bin", "wb") as f:
            f.write(content)
        for mode, expected in (("transmit", content), ("transmit-whole", content),
                               ("transmit-wrapped", b"before[" + content + b"]after")):
            answer = raw_request(s.port, ("GET /dll-bin/testext.dll/%s?%sblob.bin HTTP/1.1\r\n"
                                          "Host: t\r\nConnection: close\r\n\r\n"
                                          % (mode, self.data)).encode())
            status_line, headers, body = split_answer(answer)
            self.assertEqual(status_line, b"HTTP/1.1 200 OK", mode)
            self.assertEqual(headers.get("content-length"), str(len(expected)), mode)
            self.assertEqual(body, expected, mode)

    def test_form_too_large_for_the_environment(self):
        s = self.start_site()
        c = Client(s)
        fits = "a=" + "x" * 100000
        status, _, body = c.request("POST", "/cgi-bin/env.cgi", body=fits, headers={
            "Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200)
        self.assertEqual(values_of(body)["QUERY_LENGTH"], str(len(fits)))

        status, _, body = c.request("POST", "/cgi-bin/env.cgi", body="a=" + "x" * 200000,
                                    headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 413)
        self.assertIn(b"Request Entity Too Large", body)
        # One environment entry ("NAME=value" and its NUL) takes at most 32 pages.
        limit = 32 * os.sysconf("SC_PAGE_SIZE")
        self.assertIn(b"%d bytes per variable" % limit, body)
        line = self.assertLogged(s, ANON + "Request too large for /cgi-bin/env.cgi: QUERY_STRING")
        self.assertIn("would take %d bytes" % len("QUERY_STRING=a=\0" + "x" * 200000), line)
        self.assertIn("at most %d bytes per environment variable" % limit, line)
        # Only the form that fit was run.
        self.assertEqual(len([l for l in s.log() if "Execute /cgi-bin/env.cgi" in l]), 1)


if __name__ == "__main__":
    unittest.main()

"""Hostile input against the real program: CGI and PHP. Header names that would add
variables, shell metacharacters, PHP command-line switches in the query, and
programs that never end, never read, print without end or leave children behind
(these end at the time-out)."""

import os
import time
import unittest

from servingkit import ANON, Client
import test_hostile_framing as kit

# Prints the environment exactly as the program received it (the shell adds nothing
# to what /proc shows), then its arguments.
ENV_CGI = ("#!/bin/sh\n"
           "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
           "tr '\\000' '\\n' < /proc/$$/environ\n"
           "printf 'ARGS='\n"
           "printf '%s;' \"$@\"\n")

DESIGNED = {
    "SERVER_SOFTWARE", "HTTP_CONTENT_TYPE", "CONTENT_TYPE", "URL", "SCRIPT_NAME",
    "SCRIPT_FILENAME", "PHPRC", "REDIRECT_STATUS", "HTTP_REDIRECT_STATUS", "REDIRECT_URL",
    "PHP_SELF", "CONTENT_LENGTH", "HTTP_CONTENT_LENGTH", "SERVER_NAME", "SERVER_PROTOCOL",
    "SERVER_PORT", "GATEWAY_INTERFACE", "REQUEST_METHOD", "QUERY_STRING", "REMOTE_ADDR",
    "REMOTE_HOST", "SystemRoot", "COMSPEC", "WINDIR", "PATH", "REQUEST_URI", "PATH_TRANSLATED",
    "HTTP_DATE", "HTTP_CACHE_CONTROL", "HTTP_ACCEPT", "HTTP_FROM", "HTTP_HOST",
    "HTTP_IF_MODIFIED_SINCE", "HTTP_REFERER", "HTTP_CONTENT_ENCODING", "HTTP_CONTENT_VERSION",
    "HTTP_DERIVED_FROM", "HTTP_EXPIRES", "HTTP_TITLE", "HTTP_CONNECTION", "HTTP_AUTHORIZATION",
    "HTTP_AUTH_USER", "HTTP_USER", "HTTP_AUTH_PASS", "HTTP_PASS", "HTTP_ACCEPT_LANGUAGE",
    "HTTP_ACCEPT_ENCODING", "HTTP_ACCEPT_CHARSET", "HTTP_USER_AGENT", "HTTP_COOKIE",
    "SERVER_ADDR", "DOCUMENT_ROOT", "DOC_ROOT", "SERVER_ADMIN"}

# In the command line of every process a runaway program starts; unique to this run,
# so that a run of the same tests beside it (another checkout) is never counted.
MARK = "9871%d" % os.getpid()
RUNAWAYS = {
    "never-ends.cgi": "#!/bin/sh\nexec sleep %s\n" % MARK,
    "never-reads.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                       "exec sleep %s\n" % MARK,
    "prints-forever.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                          "exec yes %s\n" % MARK,
    "leaves-child.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nbye'\n"
                        "sleep %s &\nexit 0\n" % MARK,
    "child-in-background.cgi": "#!/bin/sh\n(sleep %s; echo late) &\n"
                               "printf 'Content-Type: text/plain\\r\\n\\r\\n'\nsleep %s\n"
                               % (MARK, MARK),
}


def env_of(body):
    out = {}
    for line in body.decode("utf-8", "replace").split("\n"):
        if "=" in line and not line.startswith("ARGS="):
            k, v = line.split("=", 1)
            out[k] = v
    return out


def marked_processes():
    """Processes whose command line carries MARK."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if MARK.encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def zombie_children(parent):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] == "Z" and int(fields[1]) == parent:
                found.append(int(pid))
        except (OSError, IndexError):
            pass
    return found


class CgiTest(kit.HostileCase):
    def start_site(self, settings=None, scripts=None):
        values = {"phpcompiler": "{data}tools/fakephp"}
        values.update(settings or {})
        site = {"cgi-bin/env.cgi": ENV_CGI, "page.php": "<?php echo 'PHPRAN'; ?>\nplain\n"}
        site.update({"cgi-bin/" + n: t for n, t in (scripts or {}).items()})
        s = self.start(settings=values, site=site, files={"tools/fakephp": ENV_CGI})
        for name in site:
            if name.startswith("cgi-bin/"):
                os.chmod(self.site + name, 0o755)
        os.chmod(self.data + "tools/fakephp", 0o755)
        return s

    def test_only_the_designed_variables_reach_the_program(self):
        s = self.start_site()
        status, _, body = Client(s).get("/cgi-bin/env.cgi/more?a=1", headers={
            "Proxy": "http://evil.example:3128", "Content_Length": "99",
            "X_Forwarded_For": "6.6.6.6", "X-Forwarded-For": "6.6.6.7", "Ld_Preload": "/tmp/x.so",
            "Path": "/evil", "Server-Name": "evil", "Remote_Addr": "6.6.6.8"})
        self.assertEqual(status, 200)
        env = env_of(body)
        self.assertEqual(set(env), DESIGNED | {"PATH_INFO"})
        self.assertEqual(env["PATH_INFO"], "/more")
        self.assertEqual((env["CONTENT_LENGTH"], env["HTTP_CONTENT_LENGTH"]), ("", ""))
        self.assertEqual(env["REMOTE_ADDR"], "127.0.0.1")
        self.assertEqual(env["SERVER_NAME"], "t")
        self.assertNotEqual(env["PATH"], "/evil")
        self.assertNotIn("6.6.6", body.decode())
        # Without a path after the script there is no PATH_INFO at all.
        env = env_of(Client(s).get("/cgi-bin/env.cgi")[2])
        self.assertEqual(set(env), DESIGNED)
        self.assertHealthy(s, "environment")

    def test_shell_metacharacters_reach_the_program_verbatim(self):
        s = self.start_site()
        marker = self.site + "cgi-bin/pwned"
        query = "a=$(touch%20pwned)&b=`touch%20pwned`&c=;touch%20pwned;&d=|touch%20pwned"
        agent = "() { :; }; touch pwned"
        status, _, body = Client(s).get("/cgi-bin/env.cgi?" + query, headers={
            "User-Agent": agent, "Cookie": "x=$(touch pwned); y=`touch pwned`"})
        self.assertEqual(status, 200)
        env = env_of(body)
        self.assertEqual(env["QUERY_STRING"], query)
        self.assertEqual(env["HTTP_USER_AGENT"], agent)
        self.assertIn("$(touch pwned)", env["HTTP_COOKIE"])
        self.assertIn("ARGS=;", body.decode())  # no arguments at all
        self.assertFalse(os.path.exists(marker))
        self.assertHealthy(s, "metacharacters")

    def test_php_query_switches_never_become_arguments(self):
        s = self.start_site(settings={"phpinipath": "{data}tools/php.ini"})
        c = Client(s)
        for query in ("-s", "-d+allow_url_include%3d1+-d+auto_prepend_file%3dphp://input",
                      "-n", "%2ds", "-r+system(id);", "+-s"):
            status, _, body = c.get("/page.php?" + query)
            self.assertEqual(status, 200, query)
            # The interpreter gets exactly "-c" and the ini path, nothing from the query.
            self.assertIn(("ARGS=-c;%stools/php.ini;" % self.data).encode(), body, query)
            self.assertEqual(env_of(body)["QUERY_STRING"], query)
        self.assertLogged(s, ANON + 'Execute /page.php, Params="-s"')
        self.assertHealthy(s, "php switches")

    @unittest.skipUnless(os.access("/usr/bin/php-cgi", os.X_OK), "php-cgi is not installed")
    def test_real_php_shows_no_source(self):
        s = self.start_site(settings={"phpcompiler": "/usr/bin/php-cgi"})
        c = Client(s)
        for query in ("", "-s", "-d+allow_url_include%3d1+-d+auto_prepend_file%3dphp://input",
                      "-d+display_errors%3d1+-d+auto_prepend_file%3d/etc/passwd"):
            status, _, body = c.request("POST", "/page.php?" + query,
                                        body="<?php echo 'INJECTED'; ?>",
                                        headers={"Content-Type": "text/plain"})
            self.assertEqual(status, 200, query)
            self.assertIn(b"PHPRAN", body, query)
            for leak in (b"<?php", b"&lt;?php", b"INJECTED", b"root:"):
                self.assertNotIn(leak, body, query)
        self.assertHealthy(s, "real php")

    def test_runaway_programs_end_at_the_time_out(self):
        s = self.start_site(settings={"cgi_timeout": 1500}, scripts=RUNAWAYS)
        c = Client(s)
        # A program that has ended is answered, although the child it left holds its
        # output open (once the output is quiet); the child ends at the time-out. A
        # program still running then is answered with the timed-out page and ends with
        # everything it started.
        expected = {"never-ends.cgi": 500, "never-reads.cgi": 500, "prints-forever.cgi": 500,
                    "leaves-child.cgi": 200, "child-in-background.cgi": 500}
        for name, status in expected.items():
            got, _, body = c.request("POST", "/cgi-bin/" + name, body=b"x" * (4 << 20),
                                     headers={"Content-Type": "application/octet-stream"})
            self.assertEqual(got, status, name)
            if status == 500:
                self.assertTrue(body.startswith(b"<html><body><h2><font color=#ff0000>CGI "
                                                b"Execution"), name)
        self.assertEqual(c.get("/cgi-bin/leaves-child.cgi")[2], b"bye")
        # Every process the programs started is gone, and none is left unreaped.
        deadline = time.time() + 60
        while (marked_processes() or zombie_children(s.proc.pid)) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(marked_processes(), [])
        self.assertEqual(zombie_children(s.proc.pid), [])
        self.assertHealthy(s, "runaway programs")


if __name__ == "__main__":
    unittest.main()

"""Hostile input against the real program: floods of many small or large things. Ban
lists grown by autoban, anonymous sessions that would push members out, and request
bodies that would fill the disk. (The session flood needs the request_flood tool
of tests/tools.)"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from mwtest import BIN
from servingkit import Client, members_text, read_ini
import test_hostile_framing as kit

BUILD = os.environ.get("MARROWICK_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build-test")
FLOOD = os.path.join(BUILD, "tests", "tools", "request_flood")
SESSION_CAP = 100000


def get_from(port, source, path=b"/index.html", timeout=30):
    """A GET from the loopback address `source`; the raw answer ("" when refused)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0)) as c:
        c.sendall(b"GET " + path + b" HTTP/1.0\r\nHost: t\r\n\r\n")
        answer = b""
        while True:
            try:
                b = c.recv(65536)
            except ConnectionResetError:
                return answer
            if not b:
                return answer
            answer += b


class BanListTest(kit.HostileCase):
    def test_autoban_items_keep_200_characters_of_the_document(self):
        s = self.start(settings={"aban_enable": 1, "aban_filenotfound": 2, "aban_minutes": 5})
        long_path = "/" + "a" * 150 + "%C3%A5" * 100 + "b" * 3000
        for i in range(3):
            answer = get_from(s.port, "127.0.0.5", long_path.encode())
        self.assertEqual(kit.status_of(answer), 500)
        document = "/" + "a" * 150 + "\u00e5" * 100 + "b" * 3000
        self.assertIn(("Autoban: File not found " + document).encode(), answer)
        s.wait_for_log("127.0.0.5> Command error: GET")
        self.assertEqual(get_from(s.port, "127.0.0.5"), b"")
        self.assertEqual(kit.body_of(get_from(s.port, "127.0.0.6")), b"home")
        self.assertHealthy(s, "autoban of a long document")
        s.stop()
        banned = read_ini(self.data + "httpsettings.lst")["settings"]["banned"]
        self.assertEqual(banned, "127.0.0.5||Autoban: File not found " + document[:200] + "||;")

    def test_a_long_ban_list_is_matched_and_changes_take_effect_at_once(self):
        notes = "Autoban: File not found /" + "n" * 175
        items = ["10.%d.%d.1||%s||" % (i // 250, i % 250, notes) for i in range(999)]
        items.append("127.0.0.7||%s||" % notes)
        s = self.start(settings={"banned": ";".join(items) + ";"})
        self.assertEqual(get_from(s.port, "127.0.0.7"), b"")
        for source in ("127.0.0.1", "127.0.0.8"):
            self.assertEqual(kit.body_of(get_from(s.port, source)), b"home", source)
        # A ban added on the running server holds for its next connection.
        r = subprocess.run([BIN, "ban", "add", "127.0.0.8", "--data", self.data],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(get_from(s.port, "127.0.0.8"), b"")
        r = subprocess.run([BIN, "ban", "remove", "127.0.0.7", "--data", self.data],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(kit.body_of(get_from(s.port, "127.0.0.7")), b"home")
        self.assertHealthy(s, "long ban list")


class SessionFloodTest(kit.HostileCase):
    def test_a_flood_of_anonymous_sessions_never_logs_a_member_out(self):
        s = self.start(settings={"logtofile": 1, "logfilename": "{data}web.txt",
                                 "newlogfileondaychange": 0, "sessiontimeout": 3600000},
                       files={"bobhome/index.html": "bob home",
                              "httpmembers.lst": members_text(
                                  [("bob", "pw", "{data}bobhome/", False)])})
        bob = Client(s)
        bob.get("/?user=bob&pass=pw")
        self.assertEqual(bob.get("/index.html")[2].strip(), b"bob home")
        # Bob's session is the longest idle one when the flood reaches the cap.
        r = subprocess.run([FLOOD, str(s.port), str(SESSION_CAP + 1000), "4", "/index.html"],
                           capture_output=True, text=True, timeout=900)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        line = ("- Session limit of %d reached: the longest idle anonymous sessions are ended "
                "early" % SESSION_CAP)
        s.wait_for_log(line)
        self.assertEqual(bob.get("/index.html")[2].strip(), b"bob home")
        self.assertNotIn("members' sessions are ended", "\n".join(s.log()))
        self.assertHealthy(s, "session flood")
        s.stop()
        with open(self.data + "web.txt", encoding="utf-8", errors="replace") as f:
            self.assertEqual(f.read().count(line), 1)


def open_body(port, path, length, cookie=False):
    """A POST that declares `length` body bytes and waits to be invited; returns the
    socket and the status of the first answer (100 when invited)."""
    c = socket.create_connection(("127.0.0.1", port), timeout=60)
    c.sendall(b"POST " + path + b" HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n"
              b"Expect: 100-continue\r\n" % length +
              (b"Cookie: IDHTTPSESSIONID=none\r\n" if cookie else b"") + b"\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        b = c.recv(1)
        if not b:
            break
        head += b
    return c, kit.status_of(head)


def abort(c):
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    c.close()


def spool_files(pid, folder):
    """The server's open files inside `folder` (its body spools)."""
    found = []
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith(folder):
            found.append(target)
    return found


class BodyFloodTest(kit.HostileCase):
    def setUp(self):
        super().setUp()
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="mwspool-")) + "/"
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def wait_for(self, condition, what):
        deadline = time.time() + 60
        while not condition():
            if time.time() > deadline:
                self.fail(what)
            time.sleep(0.05)

    def test_unused_bodies_are_dropped_and_kept_ones_share_a_bound(self):
        s = self.start(env={"TMPDIR": self.tmp})
        st = os.statvfs(self.tmp)
        limit = min(1 << 30, st.f_bavail * st.f_frsize // 4)
        large = limit * 6 // 10
        chunk = b"x" * (8 << 20)
        # Bodies that nothing uses (an anonymous visitor's post to a page, a PUT) hold
        # no part of the bound, however large, and are never stored.
        dropped = [open_body(s.port, b"/index.html", large), open_body(s.port, b"/index.html", large)]
        self.assertEqual([status for _, status in dropped], [100, 100])
        for c, _ in dropped:
            c.sendall(chunk)
        put = kit.raw_request(s.port, b"PUT /index.html HTTP/1.1\r\nHost: t\r\n"
                              b"Content-Length: 4194305\r\n\r\n" + b"y" * 4194305)
        self.assertEqual(kit.status_of(put), 405)
        self.assertEqual(spool_files(s.proc.pid, self.tmp), [])
        for c, _ in dropped:
            abort(c)
        # A body the server may use (this one could be a member's upload) is stored and
        # holds its declared size until its request ends.
        kept, status = open_body(s.port, b"/index.html", large, cookie=True)
        self.assertEqual(status, 100)
        kept.sendall(chunk)
        self.wait_for(lambda: spool_files(s.proc.pid, self.tmp), "no spool file for a kept body")
        # A second one would pass the bound: 503 at once, its body never invited.
        other, status = open_body(s.port, b"/index.html", large, cookie=True)
        self.assertEqual(status, 503)
        other.close()
        self.assertLogged(s, "> Request body of %d bytes refused (503): the request bodies "
                             "held at once would pass" % large)
        # The bound comes back when the request ends (here: its client leaves).
        abort(kept)
        self.wait_for(lambda: not spool_files(s.proc.pid, self.tmp), "the spool file stays open")

        def invited():
            c, status = open_body(s.port, b"/index.html", large, cookie=True)
            c.close()
            return status == 100
        self.wait_for(invited, "the bound did not come back")
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertHealthy(s, "body flood")


if __name__ == "__main__":
    unittest.main()

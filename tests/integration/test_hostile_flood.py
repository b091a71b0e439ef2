"""Hostile input against the real program: floods of many small or large things. Ban
lists grown by autoban, anonymous sessions that would push members out, and request
bodies that would fill the disk."""

import os
import socket
import subprocess
import unittest

from mwtest import BIN
from servingkit import Client, read_ini
import test_hostile_framing as kit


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


if __name__ == "__main__":
    unittest.main()

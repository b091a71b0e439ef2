"""Hostile conditions for the real program's data files: saves that fail, files that
are empty, cut short, binary or enormous at start-up, and a program killed at random
moments while its stores change."""

import os
import random
import shutil
import signal
import tempfile
import time
import unittest

from mwtest import Server
from servingkit import Client, members_text, read_alias_lines, read_ini, read_values
import test_hostile_framing as kit

MEMBERS = members_text([("bob", "pw", "{data}bobhome/", False), ("ann", "pw2", "", False)])
ROOTS = "/music;{data}music/;\r\n/docs;{data}docs/;\r\n"
DOMAINS = "alias.test;{data}dom/;\r\n"
MONITORED = ("[specialfiles]\r\ncountall=1\r\nspecialfiles=1\r\n[specialfile0]\r\n"
             "filename=index.html\r\ncount=3\r\nlasttime=0\r\nlastip=\r\nstarttime=0\r\n"
             "avgperday=0\r\ntoday=0\r\ncounttoday=0\r\n")
STATS = ("connections=10\r\nsessions=5\r\ndocuments=4\r\nbytesread=100\r\nbyteswritten=200\r\n"
         "reset=45000\r\nstarted=45000\r\ntotalonline=1,5\r\nonlinestarted=0\r\n"
         "lastsaved=45000\r\n")
MIME = ".html=text/html\r\n.txt=text/plain\r\n"
STORE_FILES = {"httpmembers.lst": MEMBERS, "httprootaliases.lst": ROOTS,
               "httpdomainaliases.lst": DOMAINS, "httpspecialfiles.lst": MONITORED,
               "Marrowick.Stat": STATS, "mimelisting.lst": MIME}


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def damaged(kind, sound):
    rng = random.Random(kind)
    # Texts keep their "{data}" marks, which the harness fills in.
    if kind == "empty":
        return ""
    if kind == "truncated":
        return sound[:len(sound) * 2 // 3]
    if kind == "binary":
        return bytes(rng.randrange(256) for _ in range(4096))
    if kind == "enormous":
        return sound + "x" * (24 << 20) + "\r\n" + sound
    raise ValueError(kind)


class DataFilesTest(kit.HostileCase):
    def fill(self, text):
        return text.replace("{data}", self.data)

    def test_damaged_files_at_start_up(self):
        for kind in ("empty", "truncated", "binary", "enormous"):
            with self.subTest(kind=kind):
                files = {name: damaged(kind, text) for name, text in STORE_FILES.items()}
                # The member file has a sound backup beside it: it is loaded instead.
                files["httpmembers.lst.bak"] = MEMBERS
                s = self.start(files=dict(files, **{"bobhome/index.html": "bob home"}))
                if kind in ("empty", "binary"):
                    self.assertLogged(s, "Member file %shttpmembers.lst is damaged, loaded the "
                                         "backup copy" % self.data)
                # Either from what is left of the file or from the backup, bob is known.
                c = Client(s)
                self.assertEqual(c.get("/?user=bob&pass=pw")[0], 200)
                self.assertEqual(c.get("/")[2], b"bob home")
                self.assertHealthy(s, kind)
                self.assertEqual(s.stop(), 0)
                log = "\n".join(s.log())
                if kind == "enormous":
                    # Every entry of the sound text around the junk line is read and kept;
                    # only the junk goes when the store is written again.
                    self.assertEntriesKept()
                    continue
                for name in STORE_FILES:
                    original = files[name]
                    if isinstance(original, str):
                        original = self.fill(original).encode()
                    path = self.data + name
                    with open(path, "rb") as f:
                        now = f.read()
                    if now == original or len(now) >= len(original):
                        continue
                    # Replaced with less data: only with a log line naming the file, or
                    # with the old bytes kept in the backup.
                    kept = os.path.exists(path + ".bak") and read_bytes(path + ".bak") == original
                    self.assertTrue(path in log or kept, (kind, name, log))
                # The sound backup of the members survived, and the file is sound again.
                members = read_ini(self.data + "httpmembers.lst")
                self.assertEqual(members["httpmember0"]["user"], "bob")
                with open(self.data + "httpmembers.lst.bak") as f:
                    self.assertIn("user=bob", f.read())

    def assertEntriesKept(self):
        self.assertGreaterEqual(int(read_values(self.data + "Marrowick.Stat")["connections"]), 10)
        # (The junk line itself loads as an entry with an empty name, as designed.)
        self.assertLessEqual({"/music", "/docs"},
                             set(read_alias_lines(self.data + "httprootaliases.lst")))
        self.assertLessEqual({"alias.test"},
                             set(read_alias_lines(self.data + "httpdomainaliases.lst")))
        monitored = read_ini(self.data + "httpspecialfiles.lst")
        self.assertGreaterEqual(int(monitored["specialfile0"]["count"]), 3)
        self.assertEqual(read_ini(self.data + "httpmembers.lst")["httpmember1"]["user"], "ann")

    def test_damaged_settings_file_leaves_it_alone(self):
        for kind in ("empty", "binary", "enormous"):
            with self.subTest(kind=kind):
                folder = os.path.join(self.make_folder(), "")
                original = damaged(kind, "[settings]\r\nhttpport=1\r\n")
                if isinstance(original, str):
                    original = original.encode()
                with open(folder + "httpsettings.lst", "wb") as f:
                    f.write(original)
                s = Server(data=folder, settings=False)
                self.addCleanup(s.cleanup)
                s.wait_for_log("First start on this data folder", timeout=60)
                self.assertIsNone(s.proc.poll())
                self.assertEqual(s.stop(), 0)
                with open(folder + "httpsettings.lst", "rb") as f:
                    self.assertEqual(f.read(), original)

    def make_folder(self):
        folder = tempfile.mkdtemp(prefix="mwhostile-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def test_failed_saves_keep_the_old_file_and_are_retried(self):
        s = self.start(files={"bobhome/index.html": "bob home", "httpmembers.lst": MEMBERS})
        with open(self.data + "httpmembers.lst", "rb") as f:
            before = f.read()
        # A folder where the backup copy must go makes every member save fail.
        os.mkdir(self.data + "httpmembers.lst.bak")
        os.mkdir(self.data + "httpmembers.lst.bak/x")
        status, _, body = Client(s).get("/?user=bob&oldpass=pw&newpass=n2")
        self.assertIn(b"Password Changed", body)
        self.assertLogged(s, "- Failed to save member file %shttpmembers.lst" % self.data)
        # The old file is untouched and the program serves on, the new password too.
        with open(self.data + "httpmembers.lst", "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(Client(s).get("/index.html")[2], b"home")
        c = Client(s)
        c.get("/?user=bob&pass=n2")
        self.assertEqual(c.get("/")[2], b"bob home")
        # Once the obstacle is gone a later tick saves.
        shutil.rmtree(self.data + "httpmembers.lst.bak")
        deadline = time.time() + 20
        while read_ini(self.data + "httpmembers.lst")["httpmember0"]["pass"] != "n2":
            self.assertLess(time.time(), deadline)
            time.sleep(0.2)
        self.assertNotIn(b"n2", read_bytes(self.data + "httpmembers.lst.bak"))
        self.assertEqual(len([l for l in s.log() if "Failed to save member file" in l]), 1)
        self.assertHealthy(s, "failed saves")

    def test_killed_at_random_moments_every_file_loads(self):
        files = dict(STORE_FILES, **{"bobhome/index.html": "bob home", "music/a.txt": "a",
                                      "dom/index.html": "dom"})
        s = self.start(settings={"enablerootaliases": 1, "enabledomainaliases": 1},
                       files=files)
        settings_text = read_bytes(self.data + "httpsettings.lst")
        rng = random.Random(30)
        for round_no in range(8):
            c = Client(s)
            deadline = time.time() + rng.uniform(0.2, 2.5)
            n = 0
            while time.time() < deadline:
                password = ("pw", "pw%d" % round_no)[n % 2]
                c.get("/?user=bob&oldpass=%s&newpass=%s" % (("pw%d" % round_no, "pw")[n % 2],
                                                           password))
                c.get("/music/a.txt")
                Client(s, host="alias.test").get("/")
                n += 1
            s.proc.send_signal(signal.SIGKILL)
            s.stop()
            # A save cut off by the kill leaves its temporary file; one is planted in
            # case this kill came between saves.
            with open(self.data + ".httpmembers.lst.tmp-99999-1-%d" % round_no, "w") as f:
                f.write("[httpmember0]\r\nuser=bo")
            s = Server(data=self.data, settings=False, port=s.port)
            self.addCleanup(s.stop)
            s.wait_ready()
            self.assertEqual([n for n in os.listdir(self.data) if ".tmp-" in n], [])
            Client(s).get("/index.html")
            time.sleep(0.6)
            for line in s.log():
                self.assertNotIn("damaged", line, round_no)
                self.assertNotIn("cannot be read", line, round_no)
            self.assertEqual(read_bytes(self.data + "httpsettings.lst"), settings_text)
        s.stop()


if __name__ == "__main__":
    unittest.main()

"""Nothing stored is lost: damaged data files survive a start and a stop, an import
keeps what the container does not replace and a failed one changes nothing, the log
accounts for every line, mixed encodings keep their good lines, and every signal that
ends the server saves its stores."""

import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from mwtest import BIN, ServerTestCase, free_port, write_file


def read(path):
    with open(path, "rb") as f:
        return f.read()


def folder_state(folder, skip=("Marrowick.lock",)):
    """{relative name: bytes, or the link text} of everything in a folder."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            if rel in skip:
                continue
            if os.path.islink(path):
                state[rel] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                state[rel] = read(path)
            else:
                state[rel] = "folder"
    return state


def copies_of(folder, name):
    """The bytes of a data file, its backup and every copy kept of either."""
    found = {}
    for entry in os.listdir(folder):
        if entry == name or entry.startswith(name + "."):
            found[entry] = read(os.path.join(folder, entry))
    return found


class StoredDataCase(ServerTestCase):
    def tempdir(self):
        d = tempfile.mkdtemp(prefix="mwstored-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def mw(self, data, *args, expect=0, user=None):
        """Runs one marrowick command on `data` (as `user` when given)."""
        ids = {} if user is None else {"user": user, "group": pwd.getpwnam(user).pw_gid,
                                       "extra_groups": []}
        r = subprocess.run([BIN] + list(args) + ["--data", data], capture_output=True,
                           text=True, timeout=120, **ids)
        if expect is not None:
            self.assertEqual(r.returncode, expect,
                             "%s: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def status(self, data):
        r = self.mw(data, "status", "--json")
        return json.loads(r.stdout.splitlines()[0])

    def wait_until(self, condition, what, timeout=60):
        deadline = time.time() + timeout
        while not condition():
            self.assertLess(time.time(), deadline, what)
            time.sleep(0.05)


# The damaged shapes: (file, damaged content, a sound backup, a damaged backup).
MEMBER_BODY = (b"[httpmember0]\r\nuser=bob\r\npass=pw\r\nhome=/srv/bob/\r\n"
               b"[httpmember1]\r\nuser=ann\r\npass=pw2\r\nhome=/srv/ann/\r\n")
SOUND_MEMBERS = b"[httpmembers]\r\nhttpmembers=1\r\n[httpmember0]\r\nuser=old\r\npass=x\r\n"
SHAPES = {
    "domain alias with a Windows date": (
        "httpdomainaliases.lst",
        b"*.site.test;D:\\sites\\one\\;31.12.2011 23:59:58;120;14;0;5230116;\r\n"
        b"good.test;/srv/good/;2020-01-01;1;2;3;4;\r\n",
        b"old.test;/srv/old/;2020-01-01;5;6;7;8;\r\n",
        b"bak.test;/srv/bak/;12/31/2011;1;2;3;4;\r\n"),
    "root alias with one bad line": (
        "httprootaliases.lst",
        b"/a/;/srv/a/;2020-01-01;1;2;3;4;\r\n/b/;/srv/b/;2020-13-45;1;2;3;4;\r\n"
        b"/c/;/srv/c/;\r\n",
        b"/old/;/srv/old/;\r\n",
        b"/bak/;/srv/bak/;2020-01-01;1;x;3;4;\r\n"),
    "member file with a negative count": (
        "httpmembers.lst",
        b"[httpmembers]\r\nhttpmembers=-1\r\n" + MEMBER_BODY,
        SOUND_MEMBERS,
        b"[httpmembers]\r\nhttpmembers=-7\r\n"),
    "member file without its count": (
        "httpmembers.lst", MEMBER_BODY, SOUND_MEMBERS, b"garbage\r\n"),
    "monitored list without its count": (
        "httpspecialfiles.lst",
        b"[specialfiles]\r\ncountall=1\r\n[specialfile0]\r\nfilename=a.zip\r\ncount=7\r\n",
        b"[specialfiles]\r\ncountall=0\r\nspecialfiles=1\r\n[specialfile0]\r\nfilename=b.zip\r\n",
        b"[specialfiles]\r\nspecialfiles=x\r\n"),
}
LOADED_LINES = {"httpmembers.lst": "- Member file loaded",
                "httpspecialfiles.lst": "- Monitored files list loaded"}


class DamagedFilesTest(StoredDataCase):
    def test_damaged_files_survive_start_and_stop(self):
        for shape, (name, damaged, sound, damaged_backup) in SHAPES.items():
            for backup_kind, backup in (("no backup", None), ("sound backup", sound),
                                        ("damaged backup", damaged_backup)):
                with self.subTest(shape=shape, backup=backup_kind):
                    files = {name: damaged}
                    if backup is not None:
                        files[name + ".bak"] = backup
                    s = self.server(files=files)
                    data = os.path.join(s.data, "")
                    # Two runs: the first save writes over the file, the second over
                    # its backup.
                    for run in range(2):
                        if run:
                            s = self.server(data=data, settings=False, port=s.port)
                        s.wait_ready()
                        self.assertEqual(s.stop(signal.SIGINT), 0)
                        log = s.log()
                        kept = copies_of(data, name).values()
                        self.assertIn(damaged, kept, (run, log))
                        # A damaged backup is kept too; a sound one was loaded and lives
                        # on in the saved file once the second save replaces it.
                        if backup is damaged_backup or (backup is not None and run == 0):
                            self.assertIn(backup, kept, (run, log))
                        # A file that did not load is never reported as loaded.
                        if run == 0 and any("is damaged and has no usable backup" in l
                                            for l in log):
                            self.assertFalse(any(LOADED_LINES.get(name, "\0") in l
                                                 for l in log), log)
                        if run == 0:
                            self.assertTrue(any("- Damaged file %s%s kept as %s%s.damaged-"
                                                % (data, name, data, name) in l
                                                for l in log), log)
                    shutil.rmtree(data, ignore_errors=True)

    def test_unreadable_mime_table_is_not_written_over(self):
        data = self.tempdir() + "/"
        table = b".html=text/html\r\n.own=application/x-own-type\r\n"
        s = self.server(data=data, files={"mimelisting.lst": table}).wait_ready()
        self.assertEqual(s.stop(), 0)  # a first run sets the folder up
        user = None
        if os.geteuid() == 0:
            # Root reads every file: the server runs as an unprivileged user, for whom
            # the table is unreadable.
            user = "nobody"
            for root, dirs, files in os.walk(data):
                for n in dirs + files + [""]:
                    os.chown(os.path.join(root, n), 65534, -1)
            os.chown(data + "mimelisting.lst", 0, -1)
        os.chmod(data + "mimelisting.lst", 0)
        s = self.server(data=data, settings=False, port=s.port, user=user)
        s.wait_ready()
        s.wait_for_log("- MIME table %smimelisting.lst cannot be read" % data)
        # Applied settings (whose editor fills an empty table) and a ban both save the
        # settings file; neither replaces the table.
        r = self.mw(data, "settings", "set", "servername=Other", user=user)
        self.assertNotIn("default types were saved", r.stdout)
        self.mw(data, "ban", "add", "10.9.8.7", user=user)
        self.assertEqual(s.stop(signal.SIGINT), 0)
        os.chmod(data + "mimelisting.lst", 0o600)
        self.assertEqual(read(data + "mimelisting.lst"), table)
        self.assertIn(b"servername=Other", read(data + "httpsettings.lst"))


class ImportTest(StoredDataCase):
    def export_container(self):
        """A container of a small data folder of its own."""
        other = self.tempdir()
        self.mw(other, "settings", "set", "servername=Exported")
        self.mw(other, "member", "add", "carol", "pw", other)
        self.mw(other, "alias", "domain", "add", "x.test", other)
        self.mw(other, "alias", "root", "add", "/m/", other)
        self.mw(other, "monitor", "add", "a.zip")
        write_file(os.path.join(other, "statbytes.lst"), b"bytes\r\n")
        container = os.path.join(self.tempdir(), "c.webdata")
        self.mw(other, "export", container)
        return container

    def test_live_import_keeps_the_statistics(self):
        s = self.server(files={"http/public/p.html": "page"}).wait_ready()
        requests = 12
        for _ in range(requests):
            self.assertEqual(s.request("GET", "/p.html")[0], 200)
        self.wait_until(lambda: self.status(s.data)["statistics"]["rundocuments"] >= requests,
                        "documents counted")
        container = self.export_container()
        r = self.mw(s.data, "import", container)
        self.assertIn("Application will now restart.", r.stdout)
        # The restarted server loaded the statistics saved before the restart.
        answer = self.status(s.data)
        self.assertEqual(answer["server"], "running")
        self.assertGreaterEqual(answer["statistics"]["documents"], requests)
        members = json.loads(self.mw(s.data, "member", "list", "--json").stdout)["members"]
        self.assertEqual([m["user"] for m in members], ["carol"])

    def test_failed_import_leaves_every_file_as_it_was(self):
        data = self.tempdir() + "/"
        self.mw(data, "member", "add", "dave", "pw", data)
        self.mw(data, "alias", "domain", "add", "*.site.test", data)
        self.mw(data, "alias", "root", "add", "/r/", data)
        self.mw(data, "monitor", "add", "b.zip")
        self.mw(data, "settings", "set", "servername=Before")
        write_file(data + "statbytes.lst", b"old bytes\r\n")
        container = self.export_container()
        raw = read(container)

        # A symbolic link that leads out of the folder in place of a data file.
        outside = os.path.join(self.tempdir(), "members")
        write_file(outside, b"outside")
        os.replace(data + "httpmembers.lst", data + "httpmembers.lst.real")
        os.symlink(outside, data + "httpmembers.lst")
        before = folder_state(data)
        r = self.mw(data, "import", container, expect=1)
        self.assertIn('Cannot restore "httpmembers.lst": it is a symbolic link that leads out '
                      'of the data folder.', r.stderr)
        self.assertNotIn("Refused", r.stderr)
        self.assertNotIn("..", r.stderr)
        self.assertIn("Import aborted; the data folder is as it was.", r.stderr)
        self.assertEqual(folder_state(data), before)
        self.assertEqual(read(outside), b"outside")
        os.remove(data + "httpmembers.lst")
        os.replace(data + "httpmembers.lst.real", data + "httpmembers.lst")

        # A damaged entry (the last body cut short by one byte of garbage).
        damaged = raw[:-3] + bytes([raw[-3] ^ 0xFF]) + raw[-2:]
        write_file(container, damaged)
        before = folder_state(data)
        r = self.mw(data, "import", container, expect=1)
        self.assertEqual(r.stderr.count("Cannot restore"), 1, r.stderr)
        self.assertNotIn("..", r.stderr)
        self.assertEqual(folder_state(data), before)

        # A write that fails once files were replaced: they are put back.
        def record(name, body):
            packed = zlib.compress(body)
            fields = [(name.encode(), 513), (b"45634.5", 33), (b"33188", 33),
                      (str(zlib.crc32(body)).encode(), 33), (str(len(body)).encode(), 33),
                      (str(len(packed)).encode(), 33)]
            return b"".join(v + b"\0" * (width - len(v)) for v, width in fields) + packed
        write_file(container, b"\x04SFH2" + b"\0" * 251 +
                   record("httpsettings.lst", b"[settings]\r\nservername=After\r\n") +
                   record("sub", b"a file") + record("sub/x.lst", b"x"))
        r = self.mw(data, "import", container, expect=1)
        self.assertIn('Cannot restore "sub/x.lst"', r.stderr)
        self.assertIn("Import aborted; the data folder is as it was.", r.stderr)
        self.assertEqual(folder_state(data), before)


class LogTest(StoredDataCase):
    def log_server(self, settings, files=None):
        data = self.tempdir() + "/"
        values = {"logtofile": 1, "newlogfileondaychange": 0,
                  "logfilename": data + "server.log"}
        values.update(settings)
        pages = {"http/public/p%d.html" % i: "page" for i in range(10)}
        pages.update(files or {})
        return self.server(data=data, settings=values, files=pages).wait_ready()

    def test_changing_logtofilelines_at_run_time_loses_no_line(self):
        for first, second in ((1000, 0), (0, 1000), (1000, 500), (1000, 3)):
            with self.subTest(first=first, second=second):
                s = self.log_server({"logtofilelines": first})
                for i in range(5):
                    s.request("GET", "/p%d.html" % i)
                s.wait_for_log("/p4.html (")
                # In force when the command returns.
                self.mw(s.data, "settings", "set", "logtofilelines=%d" % second)
                for i in range(5, 10):
                    s.request("GET", "/p%d.html" % i)
                s.wait_for_log("/p9.html (")
                self.assertEqual(s.stop(signal.SIGINT), 0)
                console = s.log()
                with open(s.data + "server.log", encoding="utf-8") as f:
                    in_file = f.read().splitlines()
                # The file holds every line the console showed, or the newest of them
                # when the limit is smaller.
                limit = second if second else len(console)
                self.assertEqual(in_file, console[-limit:])

    def test_a_flood_says_how_many_lines_were_dropped(self):
        s = self.log_server({})
        threads, per_thread = 16, 120
        errors = []

        def flood():
            try:
                for _ in range(per_thread):
                    s.request("GET", "/p1.html")
            except Exception as e:  # reported below
                errors.append(e)
        workers = [threading.Thread(target=flood) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual(errors, [])
        s.request("GET", "/p2.html")
        s.wait_for_log("/p2.html (")
        self.assertEqual(s.stop(signal.SIGINT), 0)
        console = s.log()
        served = sum(1 for l in console if "/p1.html (" in l)
        dropped = sum(int(m.group(1)) for l in console
                      for m in [re.search(r"- (\d+) log lines were dropped$", l)] if m)
        requests = threads * per_thread
        # Every line is shown, or counted in a notice.
        self.assertLessEqual(served, requests)
        self.assertGreaterEqual(served + dropped, requests, (served, dropped))
        if served < requests:
            self.assertGreater(dropped, 0)
        # The file says the same as the console.
        with open(s.data + "server.log", encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(), console)


class EncodingTest(StoredDataCase):
    def test_mixed_encoding_files_keep_their_utf8_lines(self):
        # Files of an older installation: a UTF-8 folder name beside a Windows-1252
        # byte elsewhere in the same file.
        data = self.tempdir() + "/"
        home = data.encode() + "Übung/".encode()
        port = free_port()
        write_file(data + "httpsettings.lst",
                   b"[settings]\r\nhttpport=" + str(port).encode() + b"\r\nstartonstartup=1\r\n"
                   b"homedirectory=" + home + b"\r\nservername=Caf\xe9\r\n")
        write_file(data + "httpmembers.lst",
                   b"[httpmembers]\r\nhttpmembers=2\r\n[httpmember0]\r\nuser=J\xc3\xb6rg\r\n"
                   b"pass=pw\r\nhome=" + home + b"\r\n[httpmember1]\r\nuser=Ren\xe9\r\n"
                   b"pass=pw2\r\nhome=/srv/\r\n")
        write_file(data + "httprootaliases.lst",
                   b"/m\xc3\xbcsik/;/srv/\xc3\xbc/;\r\n/caf\xe9/;/srv/c/;\r\n")
        write_file(data + "Übung/index.html", b"uebung")
        s = self.server(data=data, settings=False, port=port).wait_ready()
        # The folder name was read as UTF-8: the site is served from it.
        self.assertEqual(s.request("GET", "/")[2].strip(), b"uebung")
        # Saves of every kind: the settings file now, members and aliases at the stop.
        self.mw(data, "settings", "set", "maxconnections=5")
        self.mw(data, "member", "add", "new", "pw", data)
        self.assertEqual(s.stop(signal.SIGINT), 0)
        saved_settings = read(data + "httpsettings.lst")
        self.assertIn(b"homedirectory=" + home + b"\r\n", saved_settings)
        self.assertIn(b"servername=Caf\xc3\xa9\r\n", saved_settings)
        self.assertIn(b"maxconnections=5\r\n", saved_settings)
        saved_members = read(data + "httpmembers.lst")
        self.assertIn(b"user=J\xc3\xb6rg\r\n", saved_members)
        self.assertIn(b"user=Ren\xc3\xa9\r\n", saved_members)
        self.assertIn(b"home=" + home + b"\r\n", saved_members)
        saved_aliases = read(data + "httprootaliases.lst")
        self.assertIn(b"/m\xc3\xbcsik/;/srv/\xc3\xbc/;", saved_aliases)
        self.assertIn(b"/caf\xc3\xa9/;/srv/c/;", saved_aliases)


class SignalTest(StoredDataCase):
    def test_every_ending_signal_saves_the_counters(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                s = self.server(files={"http/public/p.html": "page"}).wait_ready()
                stats_file = os.path.join(s.data, "Marrowick.Stat")
                # The first periodic save has written the file; what follows is only
                # in memory until the shut-down saves it.
                self.wait_until(lambda: os.path.exists(stats_file),
                                "first statistics save")
                requests = 5
                for _ in range(requests):
                    self.assertEqual(s.request("GET", "/p.html")[0], 200)
                self.wait_until(
                    lambda: self.status(s.data)["statistics"]["rundocuments"] >= requests,
                    "documents counted")
                self.assertEqual(s.stop(sig), 0, s.log())
                values = dict(line.split("=", 1) for line in
                              read(stats_file).decode().splitlines())
                self.assertGreaterEqual(int(values["connections"]), requests)
                self.assertGreaterEqual(int(values["documents"]), requests)


if __name__ == "__main__":
    unittest.main()

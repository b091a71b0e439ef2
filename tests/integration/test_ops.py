"""Operating the server from the command line: the same commands on a running server
(through its control socket) and on a data folder with no server, export and import."""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from mwtest import BIN, Server, ServerTestCase, free_port, settings_text, write_file

def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


DATA_FILES = ["httpdomainaliases.lst", "httprootaliases.lst", "httpspecialfiles.lst",
              "httpsettings.lst", "statbytes.lst", "httpmembers.lst"]


class OpsCase(ServerTestCase):
    def setUp(self):
        # Containers replaced by an export go to the trash of this folder.
        self.xdg = tempfile.mkdtemp(prefix="mwxdg-")
        self.addCleanup(shutil.rmtree, self.xdg, True)

    def tempdir(self):
        d = tempfile.mkdtemp(prefix="mwops-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def mw(self, data, *args, expect=0):
        """Runs one marrowick command on `data`; returns the completed process."""
        env = dict(os.environ, XDG_DATA_HOME=self.xdg)
        r = subprocess.run([BIN] + list(args) + ["--data", data], capture_output=True,
                           text=True, timeout=120, env=env)
        if expect is not None:
            self.assertEqual(r.returncode, expect,
                             "%s: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def mw_json(self, data, *args, expect=0):
        r = self.mw(data, *(list(args) + ["--json"]), expect=expect)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 1, r.stdout)
        return json.loads(lines[0])

    def site(self, files):
        d = self.tempdir()
        for rel, content in files.items():
            write_file(os.path.join(d, rel), content)
        return d

    def login(self, server, user, password):
        status, _, body = server.request("GET", "/?user=%s&pass=%s" % (user, password))
        return status, body


class LiveTest(OpsCase):
    def test_member_added_logs_in_at_the_next_request(self):
        s = self.server().wait_ready()
        home = self.site({"index.html": "home of bob"})
        r = self.mw(s.data, "member", "add", "bob", "secret", home)
        self.assertEqual(r.stdout, "- New member added bob\n")
        s.wait_for_log("- New member added bob")
        status, body = self.login(s, "bob", "secret")
        self.assertEqual(status, 200)
        s.wait_for_log("bob> Logged in succesfully (%s/)" % home)
        # Nothing was written over: the member lives in the running server until it
        # saves its own store.
        members = self.mw_json(s.data, "member", "list")["members"]
        self.assertEqual([m["user"] for m in members], ["bob"])
        self.assertTrue(members[0]["browsefolders"])
        r = self.mw(s.data, "member", "add", "bob", "x", home, expect=1)
        self.assertIn("- Failed to add new member bob", r.stderr)

    def test_invalid_port_is_refused_and_changes_nothing(self):
        s = self.server().wait_ready()
        path = os.path.join(s.data, "httpsettings.lst")
        before = read(path)
        r = self.mw(s.data, "settings", "set", "httpport=0", expect=1)
        self.assertIn("Invalid server port setting!", r.stderr)
        self.assertEqual(read(path), before)
        self.assertEqual(self.mw(s.data, "settings", "show", "httpport").stdout,
                         "%d\n" % s.port)
        self.assertEqual(s.request("GET", "/")[0], 200)
        answer = self.mw_json(s.data, "settings", "set", "httpsport=x", expect=1)
        self.assertFalse(answer["ok"])
        self.assertIn("Invalid https port setting!", answer["errors"])

    def test_root_alias_routes_the_next_request(self):
        s = self.server(settings={"enablerootaliases": 1}).wait_ready()
        music = self.site({"song.dat": "la la la"})
        self.assertNotEqual(s.request("GET", "/m/song.dat")[2], b"la la la")
        self.mw(s.data, "alias", "root", "add", "/m/", music)
        status, _, body = s.request("GET", "/m/song.dat")
        self.assertEqual((status, body), (200, b"la la la"))
        self.mw(s.data, "alias", "root", "reset", "m")
        self.assertIn("/m/;%s/;" % music,
                      read(os.path.join(s.data, "httprootaliases.lst"), "r"))

    def test_clear_stats_resets_the_figures_status_shows(self):
        s = self.server().wait_ready()
        for _ in range(3):
            s.request("GET", "/")
        status = self.mw_json(s.data, "status")
        self.assertEqual(status["server"], "running")
        self.assertEqual(status["listeners"], "Running")
        self.assertEqual(status["ports"]["http"], s.port)
        self.assertGreaterEqual(status["statistics"]["connections"], 3)
        r = self.mw(s.data, "stats", "clear")
        self.assertIn("- Statistics Reset", r.stdout)
        status = self.mw_json(s.data, "status")
        self.assertEqual(status["statistics"]["connections"], 0)
        self.assertNotEqual(status["statistics"]["reset"], "-")
        s.wait_for_log("- Statistics Reset")

    def test_stop_and_start_log_their_lines(self):
        s = self.server().wait_ready()
        self.assertEqual(self.mw(s.data, "stop").stdout, "Listeners stopped.\n")
        s.wait_for_log("- HTTP server stopped")
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", s.port), timeout=2).close()
        self.assertEqual(self.mw_json(s.data, "status")["uptime"], "Stopped")
        self.mw(s.data, "start")
        started = [l for l in s.log() if "- HTTP Server Started (port=%d" % s.port in l]
        deadline = time.time() + 60
        while len(started) < 2 and time.time() < deadline:
            time.sleep(0.05)
            started = [l for l in s.log() if "- HTTP Server Started (port=%d" % s.port in l]
        self.assertEqual(len(started), 2, s.log())
        self.assertEqual(s.request("GET", "/")[0], 200)

    def test_import_restarts_the_server_with_the_imported_members(self):
        s = self.server().wait_ready()
        home = self.site({"index.html": "carol"})
        other = self.tempdir()
        self.mw(other, "member", "add", "carol", "pw", home)
        container = os.path.join(other, "carol.webdata")
        # Only the member file exists there: the others are reported missing, and the
        # exit code says the export is not complete.
        r = self.mw(other, "export", container, expect=1)
        self.assertIn("Web server data exported succesfully.", r.stdout)
        self.assertIn("Domain aliases file is missing, export aborted.", r.stderr)
        self.assertEqual(self.login(s, "carol", "pw")[0], 403)  # not a member yet
        self.assertFalse(any("carol> Logged in" in l for l in s.log()))

        pid = s.proc.pid
        r = self.mw(s.data, "import", container)
        self.assertIn("File imported.\nApplication will now restart.\n", r.stdout)
        # A command given at once waits for the restarted server instead of working on
        # the data folder in between.
        answer = self.mw_json(s.data, "member", "list")
        self.assertTrue(answer["live"])
        self.assertEqual([m["user"] for m in answer["members"]], ["carol"])
        # The same process starts again from the imported files.
        deadline = time.time() + 60
        while time.time() < deadline:
            if len([l for l in s.log() if "- HTTP Server Started" in l]) >= 2:
                break
            time.sleep(0.05)
        s.wait_ready()
        self.assertIsNone(s.proc.poll())
        self.assertEqual(s.proc.pid, pid)
        self.login(s, "carol", "pw")
        s.wait_for_log("carol> Logged in succesfully")
        self.assertEqual(self.mw_json(s.data, "member", "list")["members"][0]["user"], "carol")
        # The old stores were not saved over the imported member file at the restart.
        self.assertIn("user=carol", read(os.path.join(s.data, "httpmembers.lst"), "r"))
        # The restart is not a first start on the data folder.
        self.assertEqual(len([l for l in s.log() if "First start" in l]), 1)

    def test_commands_at_once_and_garbage_on_the_socket(self):
        s = self.server().wait_ready()
        env = dict(os.environ, XDG_DATA_HOME=self.xdg)
        procs = [subprocess.Popen([BIN, "member", "add", "u%d" % i, "pw", "/tmp/u%d" % i,
                                   "--data", s.data], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env) for i in range(8)]
        for p in procs:
            p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0)
        users = sorted(m["user"] for m in self.mw_json(s.data, "member", "list")["members"])
        self.assertEqual(users, ["u%d" % i for i in range(8)])

        for garbage in (b"garbage\n", b"\xff\x00{]\n", b"x" * 100000):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                c.settimeout(20)
                c.connect(os.path.join(s.data, "Marrowick.sock"))
                c.sendall(garbage)
                c.shutdown(socket.SHUT_WR)
                answer = b""
                while True:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            reply = json.loads(answer)
            self.assertEqual(reply["exit"], 2)
            self.assertIn("bad request", reply["err"])
        self.assertEqual(self.mw_json(s.data, "status")["server"], "running")
        self.assertEqual(s.request("GET", "/")[0], 200)

    def test_socket_is_owner_only_and_goes_at_shutdown(self):
        s = self.server().wait_ready()
        sock = os.path.join(s.data, "Marrowick.sock")
        self.assertEqual(os.stat(sock).st_mode & 0o777, 0o600)
        r = self.mw(s.data, "shutdown")
        self.assertIn("is shutting down", r.stdout)
        self.assertEqual(s.proc.wait(timeout=30), 0)
        self.assertFalse(os.path.exists(sock))
        r = self.mw(s.data, "stop", expect=1)
        self.assertIn("No server is running on", r.stderr)


class OfflineTest(OpsCase):
    def test_commands_change_the_files_and_a_server_sees_them(self):
        data = self.tempdir()
        port = free_port()
        write_file(os.path.join(data, "httpsettings.lst"),
                   settings_text({"httpport": port, "startonstartup": 1}))
        before = read(os.path.join(data, "httpsettings.lst"))
        r = self.mw(data, "settings", "set", "httpport=0", expect=1)
        self.assertIn("Invalid server port setting!", r.stderr)
        self.assertEqual(read(os.path.join(data, "httpsettings.lst")), before)

        home = self.site({"index.html": "dave"})
        music = self.site({"song.dat": "offline song"})
        self.assertEqual(self.mw(data, "member", "add", "dave", "pw", home).stdout,
                         "- New member added dave\n")
        self.mw(data, "alias", "root", "add", "/m/", music)
        self.mw(data, "settings", "set", "enablerootaliases=1")
        self.mw(data, "monitor", "add", "song.dat")
        self.mw(data, "ban", "add", "10.1.2.3", "test")
        self.assertIn("user=dave", read(os.path.join(data, "httpmembers.lst"), "r"))
        self.assertIn("enablerootaliases=1", read(os.path.join(data, "httpsettings.lst"), "r"))
        self.assertFalse(os.path.exists(os.path.join(data, "Marrowick.sock")))
        listed = self.mw_json(data, "monitor", "list")
        self.assertFalse(listed["live"])
        self.assertEqual(listed["files"][0]["filename"], "song.dat")

        s = self.server(data=data, settings=False, port=port).wait_ready()
        status, _, body = s.request("GET", "/m/song.dat")
        self.assertEqual((status, body), (200, b"offline song"))
        self.assertEqual(self.login(s, "dave", "pw")[0], 200)
        s.wait_for_log("dave> Logged in succesfully")
        self.assertEqual(self.mw_json(s.data, "ban", "list")["banned"][0]["pattern"], "10.1.2.3")

    def test_a_killed_servers_socket_is_replaced(self):
        s = self.server().wait_ready()
        sock = os.path.join(s.data, "Marrowick.sock")
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait(timeout=30)
        self.assertTrue(os.path.exists(sock))
        answer = self.mw_json(s.data, "member", "add", "eve", "pw", "/tmp/eve")
        self.assertFalse(answer["live"])
        self.assertFalse(os.path.exists(sock))
        again = self.server(data=s.data, settings=False, port=s.port).wait_ready()
        members = self.mw_json(again.data, "member", "list")
        self.assertTrue(members["live"])
        self.assertEqual([m["user"] for m in members["members"]], ["eve"])

    def test_export_then_import_into_an_empty_folder_gives_equal_files(self):
        data = self.tempdir()
        self.mw(data, "settings", "set", "servername=Round trip")
        self.mw(data, "member", "add", "amy", "pw", "/srv/amy")
        self.mw(data, "alias", "domain", "add", "*.site.test", "/srv/site")
        self.mw(data, "alias", "root", "add", "/m/", "/srv/m")
        self.mw(data, "monitor", "add", "a.zip")
        write_file(os.path.join(data, "statbytes.lst"), b"old byte statistics\r\n")
        container = os.path.join(self.tempdir(), "all.webdata")
        r = self.mw(data, "export", container)
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.stdout, "Web server data exported succesfully.\n")

        # Overwriting asks; --yes moves the old container to the trash first.
        r = self.mw(data, "export", container, expect=1)
        self.assertIn("Overwrite existing file? No", r.stderr)
        self.mw(data, "export", container, "--yes")
        self.assertTrue(os.listdir(os.path.join(self.xdg, "Trash", "files")))

        target = self.tempdir()
        r = self.mw(target, "import", container)
        self.assertIn("File imported.", r.stdout)
        for name in DATA_FILES:
            with open(os.path.join(data, name), "rb") as a, \
                    open(os.path.join(target, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

        # The container's entry names are the bare file names.
        raw = read(container)
        self.assertEqual(raw[:5], b"\x04SFH2")
        self.assertEqual(raw[256:256 + 21], b"httpdomainaliases.lst")

    def test_hand_written_container_imports(self):
        def record(name, body, crc, size):
            fields = [(name.encode(), 513), (b"45634.5", 33), (b"33188", 33),
                      (str(crc).encode(), 33), (str(size).encode(), 33),
                      (str(len(body)).encode(), 33)]
            return b"".join(v + b"\0" * (width - len(v)) for v, width in fields) + body

        high = b""
        i = 0
        while zlib.crc32(high) < 0x80000000:
            high = ("[httpmembers]\r\nhttpmembers=0\r\n; %d\r\n" % i).encode()
            i += 1
        empty_body = zlib.compress(b"")
        self.assertEqual(len(empty_body), 8)
        container = (b"\x04SFH2" + b"\0" * 251 +
                     record("statbytes.lst", empty_body, 0, 0) +
                     record("httpmembers.lst", zlib.compress(high), zlib.crc32(high), len(high)))
        path = os.path.join(self.tempdir(), "hand.webdata")
        write_file(path, container)
        target = self.tempdir()
        self.mw(target, "import", path)
        self.assertEqual(read(os.path.join(target, "statbytes.lst")), b"")
        self.assertEqual(read(os.path.join(target, "httpmembers.lst")), high)

        # A damaged header is refused with its message and restores nothing.
        damaged = os.path.join(self.tempdir(), "damaged.webdata")
        write_file(damaged, b"\x04SFH3" + container[5:])
        other = self.tempdir()
        r = self.mw(other, "import", damaged, expect=1)
        self.assertIn("Storage file header check failed.", r.stderr)
        self.assertEqual(sorted(os.listdir(other)), ["Marrowick.lock"])

        # A name that climbs out of the data folder is refused; with --yes the
        # import goes on with the other entries.
        escape = (b"\x04SFH2" + b"\0" * 251 +
                  record("../escaped.lst", zlib.compress(b"x"), zlib.crc32(b"x"), 1) +
                  record("statbytes.lst", empty_body, 0, 0))
        write_file(damaged, escape)
        r = self.mw(other, "import", damaged, expect=1)
        self.assertIn('Failed to extract "../escaped.lst", abort import? Yes', r.stderr)
        self.assertFalse(os.path.exists(os.path.join(other, "statbytes.lst")))
        self.mw(other, "import", damaged, "--yes")
        self.assertTrue(os.path.exists(os.path.join(other, "statbytes.lst")))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(other), "escaped.lst")))

    def test_usage_errors_and_json_answers(self):
        data = self.tempdir()
        for args in (["member"], ["member", "add", "a"], ["alias", "x", "list"],
                     ["settings", "set", "nokey=1"], ["stats", "clear", "--bogus"],
                     ["monitor", "countall", "sometimes"]):
            r = self.mw(data, *args, expect=2)
            self.assertIn("Usage: marrowick", r.stderr, args)
        answer = self.mw_json(data, "member", "delete", "3", expect=1)
        self.assertEqual(answer["exit"], 1)
        self.assertIn("- Failed to locate member selected", answer["errors"])
        # Reading commands never create a data folder.
        missing = os.path.join(data, "missing")
        r = self.mw(missing, "status", expect=1)
        self.assertIn("there is no data folder", r.stderr)
        self.assertFalse(os.path.exists(missing))
        r = subprocess.run([BIN, "--help"], capture_output=True, text=True, timeout=30)
        for word in ("member add", "alias root", "monitor", "stats clear", "ban", "export",
                     "import", "--json"):
            self.assertIn(word, r.stdout)


if __name__ == "__main__":
    unittest.main()

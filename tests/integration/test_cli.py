"""What the command line says when it refuses or warns, as a new user meets it: each
case with its message and exit code, as plain text and as the --json answer."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from mwtest import BIN, Server, ServerTestCase, free_port, settings_text, write_file

# Runs the program as an ordinary user when the tests run as root (whom folder
# permissions do not stop).
AS_USER = (["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
           if os.geteuid() == 0 and shutil.which("setpriv") else [])


def run(args, user=False):
    prefix = AS_USER if user else []
    return subprocess.run(prefix + [BIN] + args, capture_output=True, text=True, timeout=120)


class CliTest(ServerTestCase):
    def tempdir(self, mode=0o755):
        d = tempfile.mkdtemp(prefix="mwcli-")
        self.addCleanup(shutil.rmtree, d, True)
        os.chmod(d, mode)
        return d

    def check(self, args, code, text, stream="err", user=False, json_args=None, **fields):
        """Runs `args` as text and with --json (or `json_args`, for a command that
        cannot be given twice); both give exit `code`, the text holds `text` and the
        JSON object's messages or errors hold it too, with `fields`."""
        plain = run(args, user)
        self.assertEqual(plain.returncode, code, (args, plain.stdout, plain.stderr))
        self.assertIn(text, plain.stderr if stream == "err" else plain.stdout, args)
        answered = run((json_args or args) + ["--json"], user)
        self.assertEqual(answered.returncode, code, (args, answered.stdout, answered.stderr))
        lines = answered.stdout.splitlines()
        self.assertEqual(len(lines), 1, (args, answered.stdout))
        obj = json.loads(lines[0])
        self.assertEqual((obj["exit"], obj["ok"]), (code, code == 0), args)
        said = obj["errors"] if stream == "err" else obj["messages"]
        self.assertTrue(any(text in line for line in said), (args, obj))
        for key, value in fields.items():
            self.assertEqual(obj[key], value, (args, key))
        return obj

    def test_usage_errors_answer_in_json_wherever_the_option_stands(self):
        data = self.tempdir()
        for args, text in ((["frobnicate"], "unknown command frobnicate"),
                           ([], "no command given"),
                           (["serve"], "serve prints its event log as text")):
            r = run(["--json"] + args)
            self.assertEqual(r.returncode, 2, args)
            obj = json.loads(r.stdout)
            self.assertEqual((obj["exit"], obj["ok"]), (2, False))
            self.assertTrue(any(text in e for e in obj["errors"]), obj)
            self.assertIn("usage", obj)
        # Before the command, between its words, after them: the same answer.
        for args in (["--json", "--data", data, "member"], ["member", "--json", "--data", data],
                     ["--data", data, "member", "--json"]):
            r = run(args)
            self.assertEqual(r.returncode, 2, args)
            obj = json.loads(r.stdout)
            self.assertEqual((obj["command"], obj["exit"]), ("member", 2), args)
            self.assertIn("Usage: marrowick member", "\n".join(obj["errors"]))
        self.assertEqual(json.loads(run(["--version", "--json"]).stdout)["version"].count("."), 3)
        self.assertIn("serve [--port N] [--start]",
                      "\n".join(json.loads(run(["--json", "--help"]).stdout)["messages"]))

    @unittest.skipIf(os.geteuid() == 0 and not AS_USER, "needs an ordinary user")
    def test_data_folders_that_cannot_be_used_name_the_cause_at_once(self):
        locked = self.tempdir(0o555)  # exists, cannot be written
        for args in (["status", "--data", locked], ["member", "list", "--data", locked],
                     ["member", "add", "a", "b", "/x", "--data", locked]):
            self.check(args, 1, "Cannot use the data folder %s/: its lock file Marrowick.lock "
                       "cannot be opened (open() failed: Permission denied)" % locked, user=True)
        self.check(["alias", "root", "add", "/m/", "/srv", "--data", locked + "/new"], 1,
                   "Cannot create the data folder %s/new/ (mkdir() failed: Permission denied)"
                   % locked, user=True)
        for folder, text in ((locked, "Cannot use the data folder %s/" % locked),
                             (locked + "/new", "Cannot create the data folder %s/new/" % locked)):
            r = run(["serve", "--data", folder], user=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn(text, r.stderr)
            self.assertNotIn("already running", r.stderr)

    def test_aliases_added_while_they_are_off_say_so(self):
        data = self.tempdir()
        for kind, key, args in (("root", "enablerootaliases", ["/m/", "/srv/m"]),
                                ("domain", "enabledomainaliases", ["*.test", "/srv/t"])):
            self.check(["alias", kind, "add"] + args + ["--data", data], 0,
                       "Note: %s aliases are off (%s=0), so the alias does nothing yet. Turn "
                       "them on with: marrowick settings set %s=1" % (kind, key, key),
                       json_args=["alias", kind, "modify", "0"] + args + ["--data", data],
                       enabled=False)
            self.assertEqual(run(["settings", "set", key + "=1", "--data", data]).returncode, 0)
            r = run(["alias", kind, "add"] + [args[0] + "x", args[1], "--data", data, "--json"])
            obj = json.loads(r.stdout)
            self.assertEqual((r.returncode, obj["enabled"], obj["errors"]), (0, True, []))

    def test_a_start_that_fails_prints_the_reasons(self):
        port = free_port()
        s = self.server(settings={"startonstartup": 0}, port=port)
        s.wait_for_log("Listeners are stopped")
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("0.0.0.0", port))
            taken.listen()
            obj = self.check(["start", "--data", s.data], 1, "- Reason: bind() failed: "
                             "Address already in use", listeners="Stopped")
        self.assertEqual(obj["errors"][0], "The listeners did not start:")
        self.assertEqual(obj["reasons"], ["- Failed to Start HTTP Server",
                                          "- Reason: bind() failed: Address already in use"])
        r = run(["start", "--data", s.data])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("HTTP port %d" % port, r.stdout)

    def test_status_says_which_way_the_bytes_went(self):
        s = self.server(files={"http/public/big.bin": b"x" * 300000}).wait_ready()
        self.assertEqual(s.request("GET", "/big.bin")[0], 200)
        # The download's bytes are booked when its stream is freed, after the answer.
        deadline = time.time() + 60
        while time.time() < deadline:
            obj = self.check(["status", "--data", s.data], 0, "Sent from files (read)",
                             stream="out")
            stats = obj["statistics"]
            if stats["runbytesread"] >= 300000:
                break
            time.sleep(0.1)
        self.assertGreaterEqual(stats["runbytesread"], 300000)
        for key in ("runbytesread", "bytesread", "runbyteswritten", "byteswritten",
                    "bytesreadperhour", "byteswrittenperhour", "connections"):
            self.assertIsInstance(stats[key], int, key)
        text = run(["status", "--data", s.data]).stdout
        self.assertIn("Sent as pages (written)", text)
        self.assertNotIn("Bytes written", text)

    def test_offline_import_does_not_announce_a_restart_and_skips_on_request(self):
        source, target = self.tempdir(), self.tempdir()
        self.assertEqual(run(["member", "add", "anna", "pw", "/srv/a", "--data", source])
                         .returncode, 0)
        container = os.path.join(self.tempdir(), "all.webdata")
        # (The export leaves out the data files a new folder does not have yet.)
        run(["export", container, "--data", source])
        self.assertTrue(os.path.exists(container))
        obj = self.check(["import", container, "--data", target], 0, "File imported.",
                         stream="out", restart=False)
        said = run(["import", container, "--data", target])
        self.assertNotIn("re-start", said.stdout + said.stderr)
        self.assertNotIn("restart", said.stdout + said.stderr)
        self.assertIn("members.lst", " ".join(obj["restored"]))
        # A damaged entry ends the import unless --skip-damaged (or --yes) is given.
        with open(container, "rb") as f:
            raw = bytearray(f.read())
        raw[-3] ^= 0xFF
        with open(container, "wb") as f:
            f.write(raw)
        stopped = run(["import", container, "--data", target])
        self.assertEqual(stopped.returncode, 1)
        self.assertIn("--skip-damaged would go on with the next file", stopped.stderr)
        for option in ("--skip-damaged", "--yes"):
            r = run(["import", container, option, "--data", target, "--json"])
            obj = json.loads(r.stdout)
            self.assertEqual(r.returncode, 0, obj)
            self.assertEqual(len(obj["skipped"]), 1, obj)


if __name__ == "__main__":
    unittest.main()

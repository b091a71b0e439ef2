"""Start-up and shut-down of the real program on a data folder."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import socket

from mwtest import BIN, Server, free_port, settings_text, write_file


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="mwdata-")
        self.addCleanup(shutil.rmtree, self.data, True)

    def test_first_start_copies_content_and_second_start_is_refused(self):
        first = Server(data=self.data, settings=False)
        try:
            first.wait_for_log("First start on this data folder")
            for rel in ("http/public/index.html", "http/templates/FileNotFound.html",
                        "iconcache/Unknown.bmp", "iconcache/FolderExt.bmp"):
                self.assertTrue(os.path.isfile(os.path.join(self.data, rel)), rel)
            second = subprocess.run([BIN, "serve", "--data", self.data],
                                    capture_output=True, text=True, timeout=30)
            self.assertNotEqual(second.returncode, 0)
            self.assertIn("already running", second.stderr)
            self.assertIn("process %d" % first.proc.pid, second.stderr)
        finally:
            code = first.stop(signal.SIGINT)
        self.assertEqual(code, 0)
        # Shut-down wrote the window-state file: the next start is not a first start.
        self.assertTrue(os.path.isfile(os.path.join(self.data, "mainhttpsettings.lst")))
        again = Server(data=self.data, settings=False)
        try:
            again.wait_for_log("Monitored files list loaded")  # the last start-up line
        finally:
            self.assertEqual(again.stop(), 0)
        self.assertFalse(any("First start" in l for l in again.log()))

    def test_another_data_folder_may_run_at_the_same_time(self):
        other = tempfile.mkdtemp(prefix="mwdata-")
        self.addCleanup(shutil.rmtree, other, True)
        a = Server(data=self.data, settings=False)
        b = Server(data=other, settings=False)
        try:
            a.wait_for_log("First start")
            b.wait_for_log("First start")
        finally:
            self.assertEqual(a.stop(), 0)
            self.assertEqual(b.stop(), 0)

    def test_listeners_stopped_by_the_setting_are_announced_and_use_the_given_port(self):
        port = free_port()
        s = Server(data=self.data, settings=False, port=port, extra_args=["--port", str(port)])
        try:
            s.wait_for_log('- Listeners are stopped (startonstartup=0): start them with '
                           '"marrowick start --data %s/", or serve with --start' % self.data)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            # Every start of the run listens on the port given to serve.
            for _ in range(2):
                r = subprocess.run([BIN, "start", "--data", self.data], capture_output=True,
                                   text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("HTTP port %d" % port, r.stdout)
                s.wait_ready()
                r = subprocess.run([BIN, "stop", "--data", self.data], capture_output=True,
                                   text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        finally:
            self.assertEqual(s.stop(), 0)

    def test_serve_start_listens_or_ends_with_exit_code_1(self):
        port = free_port()
        s = Server(data=self.data, settings=False, port=port,
                   extra_args=["--start", "--port", str(port)])
        try:
            s.wait_ready()
            s.wait_for_log("- HTTP Server Started (port=%d" % port)
            self.assertFalse(any("Listeners are stopped" in l for l in s.log()))
            # A second data folder that cannot listen on the same port ends at once.
            other = tempfile.mkdtemp(prefix="mwdata-")
            self.addCleanup(shutil.rmtree, other, True)
            r = subprocess.run([BIN, "serve", "--start", "--data", other, "--port", str(port)],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("- Failed to Start HTTP Server", r.stdout)
            self.assertIn("marrowick: the listeners could not start:\n"
                          "  - Failed to Start HTTP Server\n"
                          "  - Reason: bind() failed: Address already in use\n", r.stderr)
        finally:
            self.assertEqual(s.stop(), 0)

    def test_usage_errors(self):
        for args in (["serve", "--bogus"], ["frobnicate"], [], ["serve", "--port", "0"],
                     ["serve", "--port", "x"]):
            r = subprocess.run([BIN] + args, capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("Usage: marrowick", r.stderr)
        r = subprocess.run([BIN, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^marrowick \d+\.\d+\.\d+\.\d+")


if __name__ == "__main__":
    unittest.main()

"""Many idle connections are held without starving other clients, and closing them
frees their threads."""

import resource
import socket
import time
import unittest

from mwtest import ServerTestCase


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


class ConnectionsTest(ServerTestCase):
    def test_thousand_idle_connections(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        s = self.server()
        s.wait_ready()
        pid = s.proc.pid
        idle = []
        try:
            for _ in range(1000):
                c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
                idle.append(c)
            # Other clients are still served while the idle ones wait.
            for _ in range(5):
                status, headers, _ = s.request("PUT", "/x", timeout=20)
                self.assertEqual(status, 405)
                self.assertEqual(headers["connection"], "close")
            deadline = time.time() + 30
            while time.time() < deadline and proc_status(pid, "Threads") < 1000:
                time.sleep(0.1)
            rss_kb = proc_status(pid, "VmRSS")
            print("\nRSS with 1000 idle connections: %d KiB, threads: %d"
                  % (rss_kb, proc_status(pid, "Threads")))
        finally:
            for c in idle:
                c.close()
        # Closing them frees their threads (the pool may keep a few idle workers).
        deadline = time.time() + 60
        while time.time() < deadline and proc_status(pid, "Threads") > 200:
            time.sleep(0.2)
        self.assertLessEqual(proc_status(pid, "Threads"), 200)
        status, _, _ = s.request("PUT", "/x")
        self.assertEqual(status, 405)


if __name__ == "__main__":
    unittest.main()

"""Hostile input against the real program: slow and many clients. A thousand
connections dribbling their heads, a client that never reads a large answer, more
connections than MaxConnections, and running out of descriptors."""

import http.client
import os
import resource
import socket
import time
import unittest

from servingkit import Client
import test_hostile_framing as kit


# A thousand client sockets need more descriptors than some shells allow by default.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if _soft != resource.RLIM_INFINITY and _soft < 4096:
    resource.setrlimit(resource.RLIMIT_NOFILE,
                       (4096 if _hard == resource.RLIM_INFINITY else min(4096, _hard), _hard))


def peer_ports(pid):
    """Remote ports of the TCP connections the process holds open."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[9] in inodes:
                ports.add(int(fields[2].rsplit(":", 1)[1], 16))
    return ports


def served(s):
    try:
        return Client(s).get("/index.html")[:3:2] == (200, b"home")
    except (ConnectionError, http.client.HTTPException):
        return False  # closed at once while the limit still counts the old connections


class SlowClientsTest(kit.HostileCase):
    def test_dribbling_clients_do_not_keep_others_out(self):
        s = self.start(site={"index.html": "home"})
        dribblers = []
        for _ in range(1000):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            c.setblocking(False)
            dribblers.append(c)
        head = b"GET /index.html HTTP/1.1\r\nHost: t\r\nX-Slow: "
        for round_no in range(4):
            for c in dribblers:
                try:
                    c.send(head[round_no:round_no + 1] if round_no < 3 else b"a")
                except BlockingIOError:
                    pass
            # Everyone else is served while the heads dribble in.
            self.assertTrue(served(s), round_no)
            time.sleep(1)
        for c in dribblers:
            c.close()
        self.assertHealthy(s, "dribbling clients")

    def test_a_client_that_never_reads_holds_only_its_own_connection(self):
        s = self.start(site={"index.html": "home", "big.bin": b"\0" * (64 << 20)})
        stuck = socket.socket()
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.connect(("127.0.0.1", s.port))
        stuck.sendall(b"GET /big.bin HTTP/1.0\r\nHost: t\r\n\r\n")
        time.sleep(0.5)
        for _ in range(5):
            self.assertTrue(served(s))
        # The client goes away without reading: the writing thread ends at once.
        stuck.close()
        self.assertLogged(s, "Failed to serve /big.bin")
        self.assertHealthy(s, "never reading")

    def test_connections_beyond_the_limit_are_closed_at_once(self):
        s = self.start(settings={"maxconnections": 5}, site={"index.html": "home"})
        # Each held connection has begun its request, so the server has taken it
        # (a connection that has sent nothing yet waits in the kernel for a second).
        held = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(5)]
        for c in held:
            c.sendall(b"GET /index.html HTTP/1.0\r\n")
        # Only once the server holds all five may the next one be refused: wait until
        # it has taken them instead of guessing how long a busy machine takes.
        ports = {c.getsockname()[1] for c in held}
        deadline = time.time() + 60
        while not ports <= peer_ports(s.proc.pid):
            self.assertLess(time.time(), deadline, "the server never took the five connections")
            time.sleep(0.05)
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", s.port), timeout=10) as extra:
                extra.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
                try:
                    answer = extra.recv(100)
                except ConnectionResetError:
                    answer = b""
                self.assertEqual(answer, b"")  # closed without an answer
        for c in held:
            c.close()
        deadline = time.time() + 60
        while not served(s):
            self.assertLess(time.time(), deadline)
            time.sleep(0.1)
        self.assertHealthy(s, "connection limit")

    def test_running_out_of_descriptors_backs_off_and_recovers(self):
        s = self.start(site={"index.html": "home"})
        pid = s.proc.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        fds, _ = s.baseline
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (fds + 16, hard))
        try:
            conns = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(40)]
            self.assertLogged(s, "HTTP>> Error: Listen Exception occured")
            time.sleep(0.5)
            self.assertIsNone(s.proc.poll())
            for c in conns:
                c.close()
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        deadline = time.time() + 60
        while not served(s):
            self.assertLess(time.time(), deadline)
            time.sleep(0.2)
        self.assertHealthy(s, "descriptor exhaustion")


if __name__ == "__main__":
    unittest.main()

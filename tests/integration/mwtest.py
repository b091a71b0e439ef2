"""Shared harness for the integration tests: runs the real marrowick binary on a free
loopback port with a temporary data folder and talks to it with real clients."""

import http.client
import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("MARROWICK_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build-test", "marrowick")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_file(path, data, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode + ("b" if isinstance(data, bytes) else "")) as f:
        f.write(data)


def settings_text(values):
    """httpsettings.lst text with the given keys (section "settings", CR LF)."""
    lines = ["[settings]"] + ["%s=%s" % (k, v) for k, v in values.items()]
    return "\r\n".join(lines) + "\r\n"


def raw_request(port, data, timeout=30, limit=None, delay=0):
    """Sends raw bytes (`delay` seconds after connecting) and returns what the server
    answers until it closes (or, with `limit`, the first chunk only; the connection is
    then reset)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if delay:
            time.sleep(delay)
        s.sendall(data)
        if limit is not None:
            first = s.recv(65536)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return first
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except ConnectionResetError:
                break
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)


class Server:
    """A running marrowick serve process. Use as a context manager or call stop()."""

    def __init__(self, data=None, settings=None, extra_args=(), files=None, port=None,
                 mime_defaults=True, env=None, binary=None, user=None):
        self.own_data = data is None
        self.data = data or tempfile.mkdtemp(prefix="mwdata-")
        self.port = port or free_port()
        values = {"httpport": self.port, "startonstartup": 1}
        values.update(settings or {})
        if settings is not False:
            write_file(os.path.join(self.data, "httpsettings.lst"), settings_text(values))
        if mime_defaults and not os.path.exists(os.path.join(self.data, "mimelisting.lst")):
            write_file(os.path.join(self.data, "mimelisting.lst"),
                       "\r\n".join([".html=text/html", ".htm=text/html", ".txt=text/plain",
                                    ".css=text/css", ".js=text/javascript",
                                    ".png=image/x-png", ".gif=image/gif",
                                    ".jpg=image/jpeg", ".bmp=image/bmp",
                                    ".zip=application/x-zip-compressed"]) + "\r\n")
        for rel, content in (files or {}).items():
            write_file(os.path.join(self.data, rel), content)
        self.log_lines = []
        self._log_lock = threading.Lock()
        e = dict(os.environ)
        e.update(env or {})
        # `user` (a name) runs the server as that user, with its primary group.
        ids = {} if user is None else {"user": user, "group": pwd.getpwnam(user).pw_gid,
                                       "extra_groups": []}
        self.proc = subprocess.Popen([binary or BIN, "serve", "--data", self.data] + list(extra_args),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=e, **ids)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

    def _read_log(self):
        for raw in self.proc.stdout:
            with self._log_lock:
                self.log_lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def log(self):
        with self._log_lock:
            return list(self.log_lines)

    def wait_for_log(self, text, timeout=60):
        """Waits until a log line contains `text`; returns that line. The deadline only
        ends a test whose line never comes: a loaded machine may take seconds."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in self.log():
                if text in line:
                    return line
            if self.proc.poll() is not None and not self._reader.is_alive():
                break
            time.sleep(0.05)
        raise AssertionError("no log line with %r; log:\n%s" % (text, "\n".join(self.log())))

    def wait_ready(self, timeout=60, port=None):
        port = port or self.port
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("marrowick exited with %s:\n%s"
                                     % (self.proc.returncode, "\n".join(self.log())))
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("port %d never opened; log:\n%s" % (port, "\n".join(self.log())))

    def request(self, method, path, body=None, headers=None, host=None, timeout=30):
        """One request; returns (status, headers dict (lower-case names), body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        h = dict(headers or {})
        if host is not None:
            h["Host"] = host
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        data = r.read()
        hdrs = {}
        for k, v in r.getheaders():
            k = k.lower()
            hdrs[k] = v if k not in hdrs else hdrs[k] + "\n" + v
        conn.close()
        return r.status, hdrs, data

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Stops the process; returns its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=5)
        if self.proc.stdout:
            self.proc.stdout.close()
        return self.proc.returncode

    def cleanup(self):
        self.stop()
        if self.own_data:
            shutil.rmtree(self.data, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


class ServerTestCase(unittest.TestCase):
    """Base class: self.server(...) starts a server that is stopped after the test."""

    def server(self, **kw):
        s = Server(**kw)
        self.addCleanup(s.cleanup)
        return s

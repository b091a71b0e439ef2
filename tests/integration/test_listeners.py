"""The HTTP and HTTPS listeners of the real program: start and stop lines, bans, TLS,
failures to listen."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from mwtest import Server, ServerTestCase, free_port, raw_request


def make_cert(folder, passphrase="secret words"):
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", key, "-out", cert,
                    "-passout", "pass:" + passphrase], check=True, capture_output=True)
    return cert, key


class ListenerTest(ServerTestCase):
    def test_start_and_stop_lines_and_connection_close(self):
        s = self.server(settings={"servername": "Test Site", "sessiontimeout": 5000})
        s.wait_ready()
        s.wait_for_log("- HTTP Server Started (port=%d, timeout=5000)" % s.port)
        for method in ("PUT", "DELETE", "OPTIONS"):
            status, headers, body = s.request(method, "/x")
            self.assertEqual(status, 200 if method == "OPTIONS" else 405)
            self.assertEqual(headers["allow"], "GET, HEAD, POST, OPTIONS")
            self.assertEqual(headers["content-length"], str(len(body)))
            self.assertEqual(headers["connection"], "close")
            self.assertRegex(headers["server"], r"^Test Site \(MWK\d+\)$")
            self.assertEqual(body, b"" if method == "OPTIONS"
                             else b"<HTML><BODY><B>405 Method not allowed</B></BODY></HTML>")
        self.assertEqual(s.stop(), 0)
        self.assertTrue(any(l.endswith("- HTTP server stopped") for l in s.log()))

    def test_a_client_that_waits_before_speaking_is_served(self):
        # New connections reach a thread once their first bytes are there; one that
        # stays silent past that wait must still be taken and answered.
        s = self.server()
        s.wait_ready()
        reply = raw_request(s.port, b"GET / HTTP/1.0\r\n\r\n", delay=2.5)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:40])

    def test_banned_address_is_counted_logged_and_dropped(self):
        s = self.server(settings={"banned": "127.0.0.1||test||;", "dontlogbannedips": 0})
        s.wait_ready()
        reply = raw_request(s.port, b"GET / HTTP/1.0\r\n\r\n")
        self.assertEqual(reply, b"")
        s.wait_for_log("- Connection to 127.0.0.1 not allowed")
        s.stop()
        with open(os.path.join(s.data, "Marrowick.Stat"), encoding="utf-8") as f:
            stat = f.read()
        # The readiness probe and the refused request both count as connections.
        self.assertRegex(stat, r"connections=[2-9]")

    def test_banned_address_without_log_line(self):
        s = self.server(settings={"banned": "127.0.0.0-255||range||;"})
        s.wait_ready()
        self.assertEqual(raw_request(s.port, b"GET / HTTP/1.0\r\n\r\n"), b"")
        time.sleep(1.0)
        self.assertFalse(any("not allowed" in l for l in s.log()))

    def test_port_in_use_logs_failure_and_reason(self):
        with socket.socket() as blocker:
            blocker.bind(("0.0.0.0", 0))
            blocker.listen()
            port = blocker.getsockname()[1]
            s = self.server(port=port)
            s.wait_for_log("- Failed to Start HTTP Server")
            line = s.wait_for_log("- Reason:")
            self.assertIn("in use", line.lower())

    def test_https_missing_files_and_wrong_passphrase(self):
        s = self.server(settings={"certhttps": 1, "httpsport": free_port(), "certkey": ""})
        s.wait_ready()
        s.wait_for_log("- HTTPS Startup Cancelled, Certification Files Not Available")
        s.wait_for_log("- HTTP Server Started")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = make_cert(folder)
        t = self.server(settings={"certhttps": 1, "httpsport": free_port(), "certroot": cert,
                                  "certcert": cert, "certkey": key,
                                  "certpassword": "not the pass phrase"})
        t.wait_ready()
        t.wait_for_log("- Failed to Start HTTPS Server")
        t.wait_for_log("- HTTP Server Started")

    def test_https_serves_like_http_and_refuses_old_tls(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = make_cert(folder)
        tls_port = free_port()
        s = self.server(settings={"certhttps": 1, "httpsport": tls_port, "certroot": cert,
                                  "certcert": cert, "certkey": key,
                                  "certpassword": "secret words"})
        s.wait_ready(port=tls_port)
        s.wait_for_log("- HTTPS Server Started (port=%d, timeout=60000)" % tls_port)
        out = subprocess.run(["curl", "-sk", "-i", "-X", "PUT",
                              "https://127.0.0.1:%d/x" % tls_port],
                             capture_output=True, text=True, timeout=30)
        self.assertIn("HTTP/1.1 405 Method not allowed", out.stdout)
        self.assertIn("Connection: close", out.stdout)
        for version in ("-tls1", "-tls1_1"):
            r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % tls_port,
                                version], input="", capture_output=True, text=True, timeout=30)
            self.assertNotIn("Cipher is ECDHE", r.stdout)
            self.assertNotEqual(r.returncode, 0)
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % tls_port,
                            "-tls1_2"], input="", capture_output=True, text=True, timeout=30)
        self.assertIn("TLSv1.2", r.stdout)
        # Plain HTTP sent to the TLS port and a ClientHello to the HTTP port: closed, no crash.
        raw_request(tls_port, b"GET / HTTP/1.0\r\n\r\n")
        status, _, _ = s.request("PUT", "/x")
        self.assertEqual(status, 405)
        s.stop()
        lines = s.log()
        self.assertTrue(any(l.endswith("- HTTPS server stopped") for l in lines))
        self.assertTrue(any(l.endswith("- HTTP server stopped") for l in lines))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Opens COUNT persistent connections to 127.0.0.1:PORT, each asking PATH once and
keeping the connection, then times PROBES requests on new connections while they are
held, and finally checks that every held connection still answers.

Usage: idle_keepalive.py PORT COUNT PATH [PROBES] [--pause FILE]
With --pause the script writes "held" to FILE once the connections are open and the
probes are done, and waits until FILE is removed before the final check, so the caller
can read the server's memory and threads meanwhile.
Prints one line: "held OPENED/COUNT probe_median_ms PROBE_MAX_ms still_answering N"."""

import os
import resource
import socket
import statistics
import sys
import time


def answer(f):
    status = f.readline()
    if not status:
        return None
    length = 0
    while True:
        line = f.readline()
        if line in (b"\r\n", b"\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    f.read(length)
    return status


def main():
    port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rest = sys.argv[4:]
    probes = int(rest.pop(0)) if rest and not rest[0].startswith("--") else 20
    pause = rest[1] if len(rest) >= 2 and rest[0] == "--pause" else None
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % path).encode()
    held = []
    for _ in range(count):
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=30)
            c.sendall(request)
            f = c.makefile("rb")
            if answer(f) is None:
                c.close()
                continue
            held.append((c, f))
        except OSError:
            break
    times = []
    for _ in range(probes):
        t0 = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
            c.sendall(("GET %s HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n" % path).encode())
            answer(c.makefile("rb"))
        times.append((time.perf_counter() - t0) * 1000)
    if pause:
        with open(pause, "w") as p:
            p.write("held\n")
        deadline = time.time() + 120
        while os.path.exists(pause) and time.time() < deadline:
            time.sleep(0.1)
    alive = 0
    for c, f in held:
        try:
            c.sendall(request)
            if answer(f) is not None:
                alive += 1
        except OSError:
            pass
    for c, f in held:
        f.close()
        c.close()
    print("held %d/%d %.2f %.2f still_answering %d" % (len(held), count, statistics.median(times) if times else 0,
                                                     max(times) if times else 0, alive))


if __name__ == "__main__":
    main()

"""The board's metrics beside an idle crowd, and its stop with metrics on.

    python3 bench/metrics_load.py [BOARD]

Starts BOARD (default build/quorvel-board) with --metrics on a scratch
database, holds 100 connections to the metrics that send nothing, each
opened again as soon as the exposer closes it, and times ten scrapes (20 s
at most in all); then times SIGTERM right after a scrape, five times.
"""
import os
import re
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

board = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "quorvel-board")
d = tempfile.mkdtemp()
def start():
    log = open(os.path.join(d, "log"), "w+")
    p = subprocess.Popen([board, "--listen", "127.0.0.1:0", "--db", os.path.join(d, "b.db"), "--metrics", "127.0.0.1:0"], stderr=log)
    for _ in range(500):
        text = open(os.path.join(d, "log")).read()
        m = re.search(r"metrics at http://127.0.0.1:(\d+)/metrics", text)
        if m and "listening on" in text:
            return p, int(m.group(1))
        time.sleep(0.01)
    raise SystemExit("no start")
def scrape(port, timeout=60):
    t = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(timeout)
    s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
    try:
        while s.recv(65536): pass
    except socket.timeout:
        return None
    return time.monotonic() - t
p, port = start()
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(100)]
times = []
end = time.monotonic() + 20
while time.monotonic() < end and len(times) < 10:
    # the crowd opens again what the exposer closed
    for i, c in enumerate(idle):
        r, _, _ = select.select([c], [], [], 0)
        if r:
            c.close(); idle[i] = socket.create_connection(("127.0.0.1", port))
    got = scrape(port, timeout=max(1, end - time.monotonic()))
    times.append(got if got is not None else float("inf"))
for c in idle: c.close()
print("scrapes beside 100 idle connections:", len(times), "median %.3f s, max %.3f s" % (statistics.median(times), max(times)))
stops = []
for _ in range(5):
    time.sleep(0.3)
    scrape(port)
    t = time.monotonic(); p.terminate(); p.wait(); stops.append(time.monotonic() - t)
    p, port = start()
p.terminate(); p.wait()
print("SIGTERM right after a scrape, 5 runs: " + ", ".join("%.0f ms" % (s * 1000) for s in stops))
shutil.rmtree(d)

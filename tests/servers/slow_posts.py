#!/usr/bin/env python3
"""Slow clients through a web server in front of the resident program: clients that post a large
body a few bytes at a time, while a normal page is asked for again and again; each normal request
must be answered whole within a second.

Usage: slow_posts.py URL [CLIENTS] [SECONDS]   (exit status 1 where a request was late or cut)"""

import socket
import sys
import threading
import time
import urllib.parse
import urllib.request

PROBE_SECONDS = 1.0


def slow_post(host, port, path, stop):
    """A POST announcing 100 MB, sent at about 600 bytes a second."""
    try:
        sock = socket.create_connection((host, port), timeout=5)
        sock.sendall(("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: "
                      "application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
                      % (path, host, 100 << 20)).encode())
        sock.sendall(b"SELECT_PATH=")
        while not stop.is_set():
            sock.sendall(b"x" * 60)
            stop.wait(0.1)
        sock.close()
    except OSError:
        pass  # let go by the server: what a slow client should be


def main():
    url = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 6
    parts = urllib.parse.urlsplit(url)
    expected = urllib.request.urlopen(url, timeout=10).read()
    stop = threading.Event()
    threads = [threading.Thread(target=slow_post, args=(parts.hostname, parts.port, parts.path,
                                                        stop), daemon=True)
               for _ in range(clients)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    late = 0
    count = 0
    worst = 0.0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        started = time.monotonic()
        try:
            got = urllib.request.urlopen(url, timeout=PROBE_SECONDS * 8).read()
        except OSError:
            got = None
        took = time.monotonic() - started
        worst = max(worst, took)
        count += 1
        if got != expected or took >= PROBE_SECONDS:
            late += 1
        time.sleep(0.2)
    stop.set()
    print("%d slow posts: %d of %d requests late or cut, the slowest %.3f s"
          % (clients, late, count, worst))
    return 1 if late else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Slow readers through a web server that passes its clients' pace on to the resident program
(Apache's mod_proxy_fcgi): clients that ask for a reply far longer than the program keeps in
memory and read nothing of it, and clients that post one long line and then stall; meanwhile a
normal page is asked for again and again, and each must be answered whole within a second.

Behind a server that reads a body whole before it passes it on (nginx), a long line never reaches
the program: --readers-only leaves those clients out.

Usage: slow_replies.py URL LARGE_QUERY [CLIENTS] [SECONDS] [--readers-only]   (exit status 1
where a request was late or cut, or a long line was not refused)"""

import socket
import sys
import threading
import time
import urllib.parse
import urllib.request

PROBE_SECONDS = 1.0


def stalled_reader(host, port, path, query, stop):
    """A GET of the long reply, of which it reads nothing."""
    try:
        sock = socket.create_connection((host, port), timeout=5)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(("GET %s?%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, query, host)).encode())
        stop.wait()
        sock.close()
    except OSError:
        pass


def long_line(host, port, path, refused, stop):
    """A POST of 700 KB of one line at once, announcing ten times that, then nothing more."""
    try:
        sock = socket.create_connection((host, port), timeout=10)
        sock.sendall(("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: "
                      "application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
                      % (path, host, 7000000)).encode())
        sock.sendall(b"SELECT_PATH=" + b"x" * 700000)
        head = sock.recv(64)
        if head.startswith(b"HTTP/1.1 413"):
            refused.append(head)
        stop.wait()
        sock.close()
    except OSError:
        pass


def main():
    readers_only = "--readers-only" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--readers-only"]
    url, query = args[0], args[1]
    clients = int(args[2]) if len(args) > 2 else 2
    seconds = float(args[3]) if len(args) > 3 else 6
    lines = 0 if readers_only else clients
    parts = urllib.parse.urlsplit(url)
    expected = urllib.request.urlopen(url, timeout=10).read()
    stop = threading.Event()
    refused = []
    threads = [threading.Thread(target=stalled_reader, daemon=True,
                                args=(parts.hostname, parts.port, parts.path, query, stop))
               for _ in range(clients)]
    threads += [threading.Thread(target=long_line, daemon=True,
                                 args=(parts.hostname, parts.port, parts.path, refused, stop))
                for _ in range(lines)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    late = count = 0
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
    print("%d stalled readers of a long reply, %d long lines (%d refused): %d of %d requests "
          "late or cut, the slowest %.3f s" % (clients, lines, len(refused), late, count, worst))
    return 1 if late or len(refused) != lines else 0


if __name__ == "__main__":
    sys.exit(main())

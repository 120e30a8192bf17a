#!/usr/bin/env python3
"""Mixed load through a web server that keeps its connections to the resident program: pages by
GET and by POST and folder downloads long enough to leave the program's worker, from many clients
at once. Each reply must be status 200 and whole (a download of its Content-Length); a connection
that the program closed under a request the server had already sent on it shows as a 502 or 503.

Usage: mixed_load.py URL DOWNLOAD_FIELDS [CLIENTS] [SECONDS]   (exit status 1 on any failure)"""

import sys
import threading
import time
import urllib.error
import urllib.request

# Pages and downloads in this order, over and over: every client asks for a download now and then.
MIX = ("get", "post", "post", "get", "download", "post")


def fetch(url, data=None):
    try:
        with urllib.request.urlopen(url, data=data, timeout=60) as reply:
            body = reply.read()
            length = reply.headers.get("Content-Length")
            return reply.status, body, length
    except urllib.error.HTTPError as e:
        return e.code, b"", None
    except OSError as e:
        return str(e), b"", None


def client(url, download, stop, counts, failures, lock, first):
    i = first
    while not stop.is_set():
        kind = MIX[i % len(MIX)]
        i += 1
        if kind == "get":
            status, body, length = fetch(url)
        elif kind == "post":
            status, body, length = fetch(url, b"SELECT_PATH=%5C&FLAG=0")
        else:
            status, body, length = fetch(url, download.encode())
        whole = status == 200 and (kind != "download" or
                                   (length is not None and int(length) == len(body)))
        with lock:
            counts[kind] = counts.get(kind, 0) + 1
            if not whole:
                failures.append((kind, status, len(body), length))


def main():
    url, download = sys.argv[1], sys.argv[2]
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 10
    stop = threading.Event()
    counts, failures, lock = {}, [], threading.Lock()
    threads = [threading.Thread(target=client, daemon=True,
                                args=(url, download, stop, counts, failures, lock, n))
               for n in range(clients)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(90)
    total = sum(counts.values())
    print("mixed load, %d clients: %d requests (%s), %d failed%s"
          % (clients, total, ", ".join("%d %s" % (n, k) for k, n in sorted(counts.items())),
             len(failures), (": " + repr(failures[:5])) if failures else ""))
    return 1 if failures or counts.get("download", 0) == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

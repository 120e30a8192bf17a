"""Resident mode on POSIX against slow and stuck peers: none of them holds up a request of anyone
else, each is let go within its bounds, and a stop ends the program whatever they do."""

import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import fastcgi_client as fc
import harness
from harness import SCRIPT_NAME, form
from test_fastcgi import GET_BIG, GET_ROOT, big_folder, cgi_reply, children, request, wait_for

# A probe request must be answered within this long, whatever the slow peers do.
PROBE_SECONDS = 1.0
# FOLDERVIEW_TIMEOUT of the program under test: a request must arrive whole within it.
ARRIVAL_SECONDS = 3
# The reply grace of the program (fastcgi/pace.h), and some room for a busy machine.
REPLY_GRACE_SECONDS = 10
SLACK = 4 if harness.SANITIZED else 2


def setUpModule():
    harness.require_program()
    if harness.windows_paths():
        raise unittest.SkipTest("the POSIX build's resident mode")
    if harness.TRANSPORT == "fastcgi":
        raise unittest.SkipTest("starts resident programs of its own: once, in the CGI pass")


class Peer:
    """A connection that sends its bytes in pieces with pauses, from a thread of its own, and
    notes when the program closes it."""

    def __init__(self, path, pieces, pause, read=False):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.closed_at = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(pieces, pause, read), daemon=True)
        self.thread.start()

    def run(self, pieces, pause, read):
        try:
            for piece in pieces:
                if self.stop.is_set():
                    return
                self.sock.sendall(piece)
                self.stop.wait(pause)
            # Sent all it sends: it waits, reading nothing (or only to see the end).
            self.sock.settimeout(0.2)
            while not self.stop.is_set():
                try:
                    if self.sock.recv(1 if not read else 1 << 16) == b"":
                        break
                except socket.timeout:
                    continue
        except OSError:
            pass
        if self.closed_at is None and not self.stop.is_set():
            self.closed_at = time.monotonic()

    def end(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()


def trickle(data, step=1):
    return [data[i:i + step] for i in range(0, len(data), step)]


def stalled_reader(path, env=GET_BIG):
    """Asks for a large page (or the reply to env) and reads nothing of it."""
    sock = socket.socket(socket.AF_UNIX)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(path)
    sock.sendall(request(env))
    return sock


class PoolTestCase(harness.SiteTestCase):
    """A site with a large folder and a program that listens with a pool of workers."""

    settings = ()

    def more_files(self):
        pass

    def setUp(self):
        self.s = self.site(extra_settings=self.settings)
        big_folder(self.s)
        self.more_files()
        self.root = cgi_reply(self.s, GET_ROOT)[0]
        self.folder = tempfile.mkdtemp(prefix="folderview-slow-")
        self.addCleanup(lambda: os.path.exists(self.folder) and
                        subprocess.run(["rm", "-rf", self.folder]))
        self.path = os.path.join(self.folder, "s")

    def pool(self, workers=2):
        env = {"FOLDERVIEW_LISTEN": "unix:" + self.path, "FOLDERVIEW_WORKERS": str(workers),
               "FOLDERVIEW_TIMEOUT": str(ARRIVAL_SECONDS)}
        proc = subprocess.Popen([self.s.program], cwd=self.s.cgi, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True)

        def end():
            self.kill(proc)
            proc.stderr.close()
        self.addCleanup(end)
        self.assertTrue(wait_for(lambda: len(children(proc.pid)) == workers
                                 and os.path.exists(self.path)))
        return proc

    def kill(self, proc):
        """Ends the program and its workers, which hold the listening socket too: the next pool
        finds its address free."""
        workers = children(proc.pid)
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        self.assertTrue(wait_for(lambda: not any(os.path.exists("/proc/%d" % pid)
                                                 for pid in workers), 5))

    def peers(self, *peers):
        for p in peers:
            self.addCleanup(p.end)
        return peers

    def probe(self, sock=None):
        """A normal request, on a keep-alive connection when one is given: answered whole and
        within PROBE_SECONDS."""
        own = sock is None
        if own:
            sock = socket.socket(socket.AF_UNIX)
            sock.connect(self.path)
        sock.settimeout(PROBE_SECONDS * 5)
        started = time.monotonic()
        reply = fc.exchange(sock, request(GET_ROOT, keep=not own))
        took = time.monotonic() - started
        if own:
            sock.close()
        self.assertEqual(reply.stdout, self.root)
        self.assertLess(took, PROBE_SECONDS * (2 if harness.SANITIZED else 1))

    def probes(self, seconds, sock=None):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.probe(sock)
            time.sleep(0.2)

    def kept(self):
        """A keep-alive connection that has been answered once: a worker keeps it between its
        requests, where one is free to."""
        sock = socket.socket(socket.AF_UNIX)
        sock.connect(self.path)
        self.addCleanup(sock.close)
        self.probe(sock)
        return sock


class SlowPeerTest(PoolTestCase):
    def test_peers_that_hold_nobody_up(self):
        body = b"SELECT_PATH=%5Cbig&FLAG=0" + b"x" * 1000
        post = {"REQUEST_METHOD": "POST", "SCRIPT_NAME": SCRIPT_NAME,
                "CONTENT_TYPE": "application/x-www-form-urlencoded",
                "CONTENT_LENGTH": str(100 << 20)}
        slow_body = fc.begin(1) + fc.stream(fc.PARAMS, 1, fc.pairs(
            [(k.encode(), v.encode()) for k, v in post.items()]))
        other_ids = [fc.record(fc.PARAMS, i, b"\x01\x01ab") for i in range(2, 200)]
        cases = [
            # (label, workers, pieces of each peer, pause between pieces, peers, closed by then)
            ("two requests a byte at a time", 2, trickle(request(GET_ROOT)), 0.3, 2,
             ARRIVAL_SECONDS),
            ("a begin, then records of other requests", 2, [fc.begin(1)] + other_ids, 0.3, 1,
             ARRIVAL_SECONDS),
            ("five begins cut part-way", 1, [fc.begin(1)[:5]], 0, 5, ARRIVAL_SECONDS),
            ("bodies that trickle", 2, [slow_body] + trickle(body, 10), 0.3, 2, ARRIVAL_SECONDS),
        ]
        for label, workers, pieces, pause, count, closed_within in cases:
            with self.subTest(label):
                proc = self.pool(workers)
                kept = socket.socket(socket.AF_UNIX)
                kept.connect(self.path)
                self.addCleanup(kept.close)
                self.probe(kept)
                started = time.monotonic()
                slow = self.peers(*[Peer(self.path, pieces, pause) for _ in range(count)])
                self.probes(1.5)
                self.probes(1.0, kept)
                for p in slow:
                    self.assertTrue(wait_for(lambda: p.closed_at is not None,
                                             closed_within + SLACK + 1), label)
                    self.assertLess(p.closed_at - started, closed_within + SLACK)
                self.probe(kept)
                self.kill(proc)

    def test_readers_that_take_nothing(self):
        # Two workers: each stalled reader could hold one, were a reply not bounded; the probe
        # on a keep-alive connection made before them is answered by whichever is free.
        self.pool(2)
        kept = socket.socket(socket.AF_UNIX)
        kept.connect(self.path)
        self.addCleanup(kept.close)
        self.probe(kept)
        started = time.monotonic()
        readers = [stalled_reader(self.path) for _ in range(2)]
        for r in readers:
            self.addCleanup(r.close)
        self.probes(1.5)
        self.probes(1.0, kept)
        if os.environ.get("FOLDERVIEW_UNREAD_UNKNOWN"):
            # A build that cannot ask the socket counts what its buffer took as read: the pace
            # then lets such a reader go only after that much more time.
            return
        # Past the grace they have fallen behind the least pace: cut off, with no end of their
        # request, while the probes go on being answered.
        self.probes(REPLY_GRACE_SECONDS + SLACK - 2.5)
        for r in readers:
            r.settimeout(5)
            ends = [t for t, _, _ in _records_until_closed(r) if t == fc.END_REQUEST]
            self.assertEqual(ends, [])
        self.probe()

    def test_a_slow_reader_that_keeps_the_pace_gets_the_whole_page(self):
        self.pool(2)
        whole = cgi_reply(self.s, GET_BIG)[0]
        sock = socket.socket(socket.AF_UNIX)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(self.path)
        sock.settimeout(30)
        sock.sendall(request(GET_BIG))
        records = []
        buffer = b""
        # About 4 KiB a second at first, the probe answered meanwhile, then all of it at once.
        end = time.monotonic() + 3
        while time.monotonic() < end:
            buffer += sock.recv(4096)
            time.sleep(1)
            self.probe()
        for r in fc.read_records(_Prefixed(sock, buffer)):
            records.append(r)
            if r[0] == fc.END_REQUEST:
                break
        sock.close()
        self.assertEqual(b"".join(c for t, _, c in records if t == fc.STDOUT), whole)

    def test_stop_ends_the_program_whatever_peers_do(self):
        proc = self.pool(2)
        slow = self.peers(*[Peer(self.path, trickle(request(GET_ROOT)), 0.3) for _ in range(4)])
        readers = [stalled_reader(self.path) for _ in range(2)]
        for r in readers:
            self.addCleanup(r.close)
        self.probe()
        time.sleep(0.5)
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=5 + SLACK)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(children(proc.pid), [])

    def test_the_spawned_process_is_held_up_by_no_slow_peer(self):
        # Started with the socket as standard input (lighttpd's bin-path), the process answers
        # each request itself once it has arrived.
        resident = fc.Resident([self.s.program], None, self.s.cgi,
                               {"FOLDERVIEW_TIMEOUT": str(ARRIVAL_SECONDS)})
        self.addCleanup(resident.stop)
        self.path = resident.path
        slow = self.peers(*[Peer(self.path, trickle(request(GET_ROOT)), 0.3) for _ in range(3)],
                          Peer(self.path, [fc.begin(1)[:5]], 0))
        self.probes(1.5)


def worker_sockets(proc):
    """How many sockets the program's workers have open together."""
    count = 0
    for pid in children(proc.pid):
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                count += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
            except OSError:
                pass
    return count


class KeptConnectionTest(PoolTestCase):
    """A keep-alive connection waits with its worker between requests; whatever then comes on it,
    or on other connections, nobody waits for a worker while one is free."""

    def test_next_request_on_a_kept_connection(self):
        def slow_next(proc, kept):
            # Byte by byte, over about a second and a half: the one worker answers new
            # connections meanwhile, and the kept connection its request once it has come.
            data = request(GET_ROOT, keep=True)

            def send():
                for byte in trickle(data):
                    kept.sendall(byte)
                    time.sleep(1.5 / len(data))
            sender = threading.Thread(target=send)
            sender.start()
            self.probes(1.2)
            sender.join(5)
            kept.settimeout(PROBE_SECONDS * 5)
            reply = fc.Reply()
            for rtype, _, content in fc.read_records(kept):
                if rtype == fc.STDOUT:
                    reply.stdout += content
                if rtype == fc.END_REQUEST:
                    break
            self.assertEqual(reply.stdout, self.root)
            self.probe(kept)

        def other_connection(proc, kept):
            # The worker that keeps the first connection is given the second's requests.
            other = socket.socket(socket.AF_UNIX)
            other.connect(self.path)
            self.addCleanup(other.close)
            for _ in range(3):
                self.probe(other)
                self.probe()
            self.probe(kept)
            self.probe(other)

        def peer_closes(proc, kept):
            before = worker_sockets(proc)
            kept.close()
            self.assertTrue(wait_for(lambda: worker_sockets(proc) == before - 1, 5))
            self.probes(0.5)

        def idle_too_long(proc, kept):
            started = time.monotonic()
            kept.settimeout(ARRIVAL_SECONDS + SLACK + 2)
            self.assertEqual(kept.recv(1), b"")
            self.assertGreater(time.monotonic() - started, ARRIVAL_SECONDS - 0.5)
            self.assertLess(time.monotonic() - started, ARRIVAL_SECONDS + SLACK)
            self.probe()

        def stopped(proc, kept):
            started = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=5 + SLACK)
            # Well within the stop grace (3 s), which only a reply in progress may take.
            self.assertLess(time.monotonic() - started, 2)
            self.assertEqual(proc.returncode, 0)
            kept.settimeout(1)
            self.assertEqual(kept.recv(1), b"")

        cases = [
            ("its next request arrives byte by byte", slow_next),
            ("its worker is given another connection's requests", other_connection),
            ("closed by its peer", peer_closes),
            ("idle past the timeout", idle_too_long),
            ("the program told to stop", stopped),
        ]
        for label, case in cases:
            with self.subTest(label):
                proc = self.pool(1)
                case(proc, self.kept())
                self.kill(proc)


# A text far past what memory keeps of a reply for its peer (8 MiB): the rest goes to a file.
LARGE_TEXT = 24 << 20
GET_TEXT = dict(GET_ROOT, QUERY_STRING=form(SELECT_PATH="\\large.txt", FLAG="1"))
# A folder whose archive is past it too: a child carries each download on.
GET_ZIP = dict(GET_ROOT, QUERY_STRING=form(SELECT_PATH="\\dl", FORMAT="zip"))
DOWNLOAD_FILE = 12 << 20
# Downloads carried on at once, for each worker of the pool (server/posix/detach.h).
DETACHED_PER_WORKER = 8
# The least pace of a reply (fastcgi/pace.h), in bytes a second.
LEAST_PACE = 8 * 1024


class PacedReader:
    """Asks for a reply and reads it at a steady pace from a thread of its own, then, once told
    to hurry, as fast as it comes: what the program had sent before it let the reader go still
    waits in the socket then. Notes whether the request's end came."""

    def __init__(self, path, env, rate):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(path)
        self.sock.sendall(request(env))
        self.whole = None
        self.hurry = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(rate,), daemon=True)
        self.thread.start()

    def run(self, rate):
        tail = b""
        step = max(1, rate // 10)
        self.sock.settimeout(0.1)
        try:
            while True:
                try:
                    chunk = self.sock.recv(1 << 16 if self.hurry.is_set() else step)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                tail = (tail + chunk)[-16:]
                if not self.hurry.is_set():
                    self.hurry.wait(len(chunk) / rate)
        except OSError:
            pass
        # The end record: eight bytes of header (type 3), eight of body.
        self.whole = len(tail) == 16 and tail[1] == fc.END_REQUEST

    def finish(self):
        """Reads the rest at once: whether the request's end came."""
        self.hurry.set()
        self.thread.join(30)
        return self.whole

    def end(self):
        self.hurry.set()
        self.sock.close()
        self.thread.join(5)


def reply_files(proc):
    """The unlinked files that the program's processes hold open."""
    count = 0
    for pid in [proc.pid] + children(proc.pid):
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    count += os.readlink("/proc/%d/fd/%s" % (pid, fd)).endswith("(deleted)")
                except OSError:
                    pass
        except OSError:
            pass
    return count


def first_record(sock):
    """The type and content of the first record on a connection."""
    sock.settimeout(5)
    return next((t, c) for t, _, c in fc.read_records(sock))


class LongReplyTest(PoolTestCase):
    """Replies longer than what memory keeps for a slow peer, and downloads: none holds a worker,
    whatever its peer reads, and each is let go within the least pace."""

    settings = ("ZIP_DOWNLOAD=1",)

    def more_files(self):
        self.s.file("large.txt", (b"x" * 63 + b"\n") * (LARGE_TEXT // 64))
        self.s.sparse_file("dl/zeros.bin", DOWNLOAD_FILE)

    def test_slow_readers_of_large_replies_hold_no_worker(self):
        # Two workers, and four readers of a 24 MB text: two that read nothing, two that read
        # 2 KiB a second, a quarter of the least pace.
        proc = self.pool(2)
        kept = self.kept()
        stalled = [stalled_reader(self.path, GET_TEXT) for _ in range(2)]
        for r in stalled:
            self.addCleanup(r.close)
        slow = self.peers(*[PacedReader(self.path, GET_TEXT, 2048) for _ in range(2)])
        self.probes(2.0)
        self.probes(1.0, kept)
        if os.environ.get("FOLDERVIEW_UNREAD_UNKNOWN"):
            # A build that cannot ask the socket counts what its buffer took as read: the pace
            # then lets such a reader go only after that much more time.
            return
        # Behind the pace from the first: cut once the grace and the bytes taken allow no more
        # (about 13 s at a quarter of the pace), while the probes go on being answered; what
        # they read at once then ends without the request's end.
        self.probes(REPLY_GRACE_SECONDS / (1 - 2048 / LEAST_PACE) + SLACK - 3)
        for p in slow:
            self.assertFalse(p.finish())
        for r in stalled:
            r.settimeout(5)
            self.assertEqual([t for t, _, _ in _records_until_closed(r) if t == fc.END_REQUEST],
                             [])
        # Their files went with them.
        self.assertTrue(wait_for(lambda: reply_files(proc) == 0, 5))
        self.probe()

    def test_downloads_beyond_the_pool_bound_are_refused(self):
        # One worker: eight downloads carried on by its children, whose peers read nothing; the
        # next ones are told to come back, and pages go on.
        self.pool(1)
        count = DETACHED_PER_WORKER + 4
        socks = [stalled_reader(self.path, GET_ZIP) for _ in range(count)]
        for sock in socks:
            self.addCleanup(sock.close)
        for sock in socks:
            sock.settimeout(5)
        records = [fc.read_records(sock) for sock in socks]
        firsts = [next(r)[2] for r in records]
        self.probes(1.5)
        carried = [c for c in firsts if c.startswith(b"Content-type: application/zip")]
        refused = [(r, c) for r, c in zip(records, firsts) if c.startswith(b"Status: 503")]
        self.assertEqual((len(carried), len(refused)), (DETACHED_PER_WORKER, 4))
        for rest, content in refused:
            self.assertIn(b"\r\nRetry-After: 10\r\n", content)
            self.assertEqual([t for t, _, _ in rest][-1:], [fc.END_REQUEST])
        self.probe()

    def test_a_line_longer_than_any_form_holds_no_worker(self):
        # Two workers, two peers that send 600 KB of one line and announce more: the holding
        # process refuses each once it holds half a MiB, and no worker waits for the rest.
        self.pool(2)
        post = {"REQUEST_METHOD": "POST", "SCRIPT_NAME": SCRIPT_NAME,
                "CONTENT_TYPE": "application/x-www-form-urlencoded",
                "CONTENT_LENGTH": str(10 << 20)}
        line = b"SELECT_PATH=" + b"x" * 600000
        head = fc.begin(1) + fc.stream(fc.PARAMS, 1, fc.pairs(
            [(k.encode(), v.encode()) for k, v in post.items()]))
        body = b"".join(fc.record(fc.STDIN, 1, line[i:i + 60000])
                        for i in range(0, len(line), 60000))
        peers = []
        for _ in range(2):
            sock = socket.socket(socket.AF_UNIX)
            sock.connect(self.path)
            self.addCleanup(sock.close)
            sock.sendall(head + body)
            peers.append(sock)
        self.probes(1.5)
        for sock in peers:
            kind, content = first_record(sock)
            self.assertTrue(content.startswith(b"Status: 413 "), content[:80])
        self.probe()


def _records_until_closed(sock):
    try:
        yield from fc.read_records(sock)
    except (ConnectionError, socket.timeout):
        pass


class _Prefixed:
    """A socket whose first bytes were read already."""

    def __init__(self, sock, first):
        self.sock, self.first = sock, first

    def recv(self, n):
        if self.first:
            out, self.first = self.first, b""
            return out
        return self.sock.recv(n)


if __name__ == "__main__":
    unittest.main()

"""End-to-end checks of a CGI run's body that the fields leave unread: read to CONTENT_LENGTH as stored and no further, in every reply, and bounded where a client announces more than it sends."""

import os
import select
import subprocess
import threading
import time
import unittest

import harness
from harness import SCRIPT_NAME, form, sj
from test_request import REFUSED, ROOT, A, B, fixture, text

# A peer that keeps its connection sends the next request's bytes after the body.
NEXT = b"POST /next HTTP/1.1\r\n"

# What a client may announce: far past any bound a program could have on what it reads.
HUGE = "100000000000"

# Seconds within which every run here must end; the program holds no run near this long.
RUN_LIMIT = 30


def setUpModule():
    harness.require_program()
    if harness.FASTCGI:
        raise unittest.SkipTest("CGI runs: in resident mode the protocol ends each input")


class Feed:
    """A pipe as the program's standard input, written by a thread of its own: the pipe stays
    open after the bytes, as a web server's socket stays open for the reply, unless close_after."""

    def __init__(self, data=b"", then=None, close_after=False):
        self.data, self.then, self.close_after = data, then, close_after
        self.read_end, self.write_end = os.pipe()
        self.stop = threading.Event()
        self.accepted = 0  # bytes the pipe took
        self.thread = threading.Thread(target=self.write, daemon=True)

    def put(self, chunk):
        while chunk and not self.stop.is_set():
            if not select.select([], [self.write_end], [], 0.05)[1]:
                continue
            try:
                n = os.write(self.write_end, chunk)
            except BrokenPipeError:
                return
            self.accepted += n
            chunk = chunk[n:]

    def write(self):
        self.put(self.data)
        while self.then and not self.stop.is_set():
            chunk, pause = self.then
            self.put(chunk)
            self.stop.wait(pause)
        if self.close_after:
            os.close(self.write_end)
            self.write_end = None

    def left_in_pipe(self):
        """After the run: the bytes that nothing read."""
        self.thread.join(RUN_LIMIT)
        os.set_blocking(self.read_end, False)
        left = b""
        while True:
            try:
                chunk = os.read(self.read_end, 65536)
            except BlockingIOError:
                return left
            if not chunk:
                return left
            left += chunk

    def close(self):
        self.stop.set()
        self.thread.join(RUN_LIMIT)
        for fd in (self.read_end, self.write_end):
            if fd is not None:
                os.close(fd)


class BodyLeftUnreadTest(harness.SiteTestCase):

    def setUp(self):
        self.s = fixture(self.site())

    def run_fed(self, env, feed, site=None):
        """Runs one request with standard input fed by feed; returns (stdout, status)."""
        site = site or self.s
        request = {"SCRIPT_NAME": SCRIPT_NAME}
        request.update(env)
        args, exe, cwd, full_env = site.command(request, None)
        self.addCleanup(feed.close)
        proc = subprocess.Popen(args, executable=exe, cwd=cwd, env=full_env, stdin=feed.read_end,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        feed.thread.start()
        try:
            out, _ = proc.communicate(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.communicate()
            self.fail("the program did not end within %d s" % RUN_LIMIT)
        return out, proc.returncode

    def test_the_rest_is_read_to_the_length_and_no_further(self):
        long_unread = b"JUNK=" + b"x" * 100000
        cases = [
            # (label, CGI variables but CONTENT_LENGTH, body, reply, status)
            ("POST without CONTENT_TYPE", {"REQUEST_METHOD": "POST", "QUERY_STRING": A}, sj(B),
             ROOT, 0),
            ("another method", {"REQUEST_METHOD": "PUT"}, sj(B), ROOT, 0),
            ("a GET with a body", {"REQUEST_METHOD": "GET", "QUERY_STRING": A}, sj(B),
             text(b"A"), 0),
            ("a body past the text buffers, unread",
             {"REQUEST_METHOD": "POST"}, long_unread, ROOT, 0),
            ("the rest after the line the fields read, CR LF counted as two bytes",
             {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "text/plain", "QUERY_STRING": A},
             b"FLAG=1\r\n" + b"x\r\n" * 10000, text(b"A"), 0),
            ("the bytes after a 0x1A, which ends the text",
             {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "text/plain"},
             sj(B) + b"\x1a" + b"\r\n" * 100, text(b"B"), 0),
            ("the error page, status 1",
             {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "text/plain"},
             sj(form(SELECT_PATH="\\..", FLAG="0")) + b"\n" + b"y" * 3000, REFUSED, 1),
        ]
        for label, env, body, reply, status in cases:
            with self.subTest(label):
                feed = Feed(body + NEXT)
                got = self.run_fed(dict(env, CONTENT_LENGTH=str(len(body))), feed)
                self.assertEqual(got, (reply, status))
                self.assertEqual(feed.left_in_pipe(), NEXT)

    def test_method_from_the_settings_file(self):
        site = fixture(self.site(extra_settings=["REQUEST_METHOD=GET"]))
        feed = Feed(sj(B) + NEXT)
        got = self.run_fed({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "text/plain",
                            "CONTENT_LENGTH": str(len(sj(B))), "QUERY_STRING": A}, feed, site)
        self.assertEqual(got, (text(b"A"), 0))
        self.assertEqual(feed.left_in_pipe(), NEXT)

    def test_nothing_is_read_without_a_length(self):
        # The input of a request without a body may be a pipe that the web server never closes.
        feed = Feed(sj(B))
        self.assertEqual(self.run_fed({"REQUEST_METHOD": "GET", "QUERY_STRING": A}, feed),
                         (text(b"A"), 0))
        self.assertEqual(feed.left_in_pipe(), sj(B))

    def test_a_client_that_announces_more_than_it_sends(self):
        unread = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": HUGE, "QUERY_STRING": A}
        line_read = dict(unread, CONTENT_TYPE="application/x-www-form-urlencoded")
        cases = [
            # (label, CGI variables, feed, reply)
            ("the body never comes", unread, Feed(), ROOT),
            ("the body comes to its end short of the length", unread,
             Feed(sj(B), close_after=True), ROOT),
            ("the body trickles after the line the fields read", line_read,
             Feed(b"FLAG=1\n", then=(b"x", 0.05)), text(b"A")),
            ("the body never ends", unread, Feed(then=(b"x" * 65536, 0)), ROOT),
        ]
        for label, env, feed, reply in cases:
            with self.subTest(label):
                self.assertEqual(self.run_fed(env, feed), (reply, 0))
                feed.stop.set()
                # However fast the bytes come, the program stops reading them: far fewer than
                # a run of seconds could read.
                self.assertLess(feed.accepted, 8 * 1024 * 1024)

    def test_the_fields_reading_is_bounded_in_time(self):
        # A body of more than half a MiB without a line feed, a length it never reaches and the
        # input left open: the fields are read for 10 s at most (most_input_ms), then the body
        # ends there and the reply is that of the fields that came; the rest is dropped for 2 s.
        body = sj(B) + b"&JUNK=" + b"x" * (600 * 1024)
        lengths = ["100000000000", "4294967315", "99999999999999999999"]
        env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded"}
        results = {}

        def run(length):
            results[length] = self.run_fed(dict(env, CONTENT_LENGTH=length), Feed(body))

        threads = [threading.Thread(target=run, args=(n,)) for n in lengths]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        for length in lengths:
            with self.subTest(length):
                self.assertEqual(results.get(length), (text(b"B"), 0))
        self.assertLess(elapsed, RUN_LIMIT)


if __name__ == "__main__":
    unittest.main()

"""The Windows build resident as IIS's FastCGI module runs it, through the relay: a client gone
before the first connect, the application's environment, slow and stopped readers, the shutdown
event, handle values that are no handles, and nothing on standard error."""

import os
import socket
import struct
import subprocess
import time
import unittest

import fastcgi_client as fc
import harness
from harness import SCRIPT_NAME, form

BOUND = 30
# The silence limit the slow-reader cases run with (FOLDERVIEW_TIMEOUT), so that they take
# seconds: a write that the client takes nothing of for this long ends the reply.
SILENCE = 3


def setUpModule():
    harness.require_program()
    if not harness.windows_paths():
        raise unittest.SkipTest("IIS's named pipe: the Windows build under Wine")
    if not os.path.exists(os.path.join(os.path.dirname(harness.PROGRAM), "pipe_relay.exe")):
        # An installed program (the Windows zip's) has no test relay beside it.
        raise unittest.SkipTest("no pipe_relay.exe beside the program")


GET_ROOT = {"REQUEST_METHOD": "GET", "SCRIPT_NAME": SCRIPT_NAME, "QUERY_STRING": ""}


def runner_environment(own):
    env = {k: v for k, v in os.environ.items() if harness.runner_keeps(k)}
    env.update(own)
    return {k: os.fsencode(v) if isinstance(v, str) else v for k, v in env.items()}


def relayed(test, site, options=(), own=None):
    """The program started by the relay with its options; own is the program's environment."""
    relay = harness.native(os.path.join(os.path.dirname(harness.PROGRAM), "pipe_relay.exe"))
    resident = fc.RelayedResident(harness.RUNNER + [relay] + list(options)
                                  + [harness.native(site.program)], site.cgi,
                                  runner_environment(own or {}))
    test.addCleanup(lambda: resident.proc.poll() is None and resident.stop())
    return resident


def cgi_reply(site, env):
    """The same request as a CGI run, whose environment holds the web server's variables."""
    args, _, cwd, full_env = site.command(env, None)
    for _ in range(3):  # Wine now and then starts no program at all (see harness.Site.run)
        p = subprocess.run(args, cwd=cwd, env=full_env, capture_output=True, timeout=BOUND)
        if p.stdout:
            break
    return p.stdout, p.returncode


def ask(resident, env=GET_ROOT, timeout=BOUND):
    """One request on a connection of its own."""
    sock = resident.connect()
    sock.settimeout(timeout)
    try:
        return fc.exchange(sock, fc.request_bytes(env))
    finally:
        sock.close()


class StartTest(harness.SiteTestCase):
    def test_a_client_gone_before_the_first_connect(self):
        site = self.site()
        resident = relayed(self, site, ["--knock"])
        got = ask(resident)
        self.assertEqual((got.stdout, got.app_status), cgi_reply(site, GET_ROOT))
        status, err = resident.stop()
        self.assertEqual(status, 0, err)


class EnvironmentTest(harness.SiteTestCase):
    def test_process_environment_under_the_parameters_under_the_settings(self):
        site = self.site(omit=("ROOT_NAME", "TZ"))
        site.file("a.log", b"A")
        process = {"ROOT_NAME": "FromProcess", "BGCOLOR": "teal", "TZ": "JST-9"}
        resident = relayed(self, site, own=process)
        # (extra settings lines, the request's parameters, what the title must be)
        cases = [
            ([], {}, b"FromProcess"),
            ([], {"ROOT_NAME": "FromRequest", "TZ": "UTC0"}, b"FromRequest"),
            (["ROOT_NAME=FromSettings"], {"ROOT_NAME": "FromRequest"}, b"FromSettings"),
        ]
        for lines, params, title in cases:
            with self.subTest(params=params, settings=lines):
                site.write_settings(site.standard_settings()[:2] + lines)  # the tree and its URL
                request = dict(GET_ROOT, **params)
                got = resident.request(request, timeout=BOUND)
                self.assertIn(b"<TITLE>" + title + b"</TITLE>", got.stdout)
                # As a CGI run sees it: the process environment with the request's over it.
                expected = cgi_reply(site, dict(process, **request))
                self.assertEqual((got.stdout, got.app_status), expected)
        self.assertIn(b'BGCOLOR="teal"', got.stdout)


def big_page(site, size):
    """A text file of about size bytes and the request for its text."""
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.,\n"
    site.file("big.log", line * (size // len(line)))
    return dict(GET_ROOT, QUERY_STRING=form(SELECT_PATH="\\big.log", FLAG="1"))


def slow_socket(resident):
    """A connection whose own receive buffer is small, so that its reading pace is felt."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    sock.settimeout(BOUND)
    sock.connect(("127.0.0.1", resident.port))
    return sock


def read_at(sock, rate, limit):
    """Reads until the peer closes, at most rate bytes a second; gives the bytes."""
    data = bytearray()
    started = time.time()
    while time.time() - started < limit:
        chunk = sock.recv(256)
        if not chunk:
            break
        data += chunk
        ahead = started + len(data) / rate - time.time()
        if ahead > 0:
            time.sleep(ahead)
    return bytes(data)


def records_of(data):
    out, ends, at = b"", [], 0
    while at + 8 <= len(data):
        _, rtype, _, length, padding, _ = struct.unpack_from(">BBHHBB", data, at)
        if rtype == fc.STDOUT:
            out += data[at + 8:at + 8 + length]
        elif rtype == fc.END_REQUEST:
            ends.append(data[at + 8:at + 8 + length])
        at += 8 + length + padding
    return out, ends


class SlowReaderTest(harness.SiteTestCase):
    def setUp(self):
        self.s = self.site()
        # Larger than what the pipe, the relay and the sockets hold together, so that the
        # program's writes wait on the reader, several times the silence limit at its pace.
        self.get_big = big_page(self.s, 28 * 1024)
        self.page = cgi_reply(self.s, self.get_big)[0]

    def relayed(self, own=None):
        resident = relayed(self, self.s, ["--small-buffers"], own)
        # Once answered, the program is running: the times below are its own, not its start's
        # (which Wine on a busy machine has been seen to take half a minute over).
        self.assertEqual(ask(resident).app_status, 0)
        return resident

    def test_a_reader_slower_than_a_write_per_silence_gets_the_whole_page(self):
        resident = self.relayed({"FOLDERVIEW_TIMEOUT": str(SILENCE)})
        sock = slow_socket(resident)
        sock.sendall(fc.request_bytes(self.get_big))
        # 2.5 KiB a second: a 64 KiB write would take the reader 26 s, far beyond the silence
        # limit, while the reader keeps well above the least rate.
        data = read_at(sock, 2560, BOUND)
        sock.close()
        out, ends = records_of(data)
        self.assertEqual(out, self.page)
        self.assertEqual(ends, [struct.pack(">IB3x", 0, 0)])

    def test_a_reader_that_stops_is_let_go_and_the_next_is_answered(self):
        resident = self.relayed({"FOLDERVIEW_TIMEOUT": str(SILENCE)})
        stuck = slow_socket(resident)
        stuck.sendall(fc.request_bytes(self.get_big))
        time.sleep(0.5)
        started = time.time()
        got = ask(resident)
        waited = time.time() - started
        self.assertEqual((got.stdout, got.app_status), cgi_reply(self.s, GET_ROOT))
        # The stopped reply ends once a write has waited the silence limit.
        self.assertLess(waited, SILENCE + 8)
        out, ends = records_of(read_at(stuck, 1 << 30, BOUND))
        stuck.close()
        self.assertEqual(ends, [])
        self.assertLess(len(out), len(self.page))

    def test_the_shutdown_event_ends_a_stuck_reply(self):
        resident = self.relayed()  # the default silence limit, 90 s
        stuck = slow_socket(resident)
        self.addCleanup(stuck.close)
        stuck.sendall(fc.request_bytes(self.get_big))
        time.sleep(1)
        started = time.time()
        status, err = resident.stop()
        # The stop grace is 3 s; the relay would end the program itself only after 30 s.
        self.assertLess(time.time() - started, 10)
        self.assertEqual(status, 0, err)


class OddHandleTest(harness.SiteTestCase):
    def test_values_that_are_no_usable_handle_are_taken_as_absent(self):
        site = self.site()
        expected = cgi_reply(site, GET_ROOT)
        # A number that is no open handle, and the pipe's own handle: a handle of another kind.
        for option in ("--mutex", "--shutdown-event"):
            for value in ("4000000", "pipe"):
                with self.subTest(option=option, value=value):
                    resident = relayed(self, site, [option, value])
                    for _ in range(2):
                        got = ask(resident)
                        self.assertEqual((got.stdout, got.app_status), expected)
                    resident.stop()


class StandardErrorTest(harness.SiteTestCase):
    def test_nothing_reaches_standard_error(self):
        # Under IIS's default stderrMode anything there turns the reply into an error page.
        site = self.site()
        site.file("a.log", b"A")
        get_big = big_page(site, 400 * 1024)
        resident = relayed(self, site, ["--stderr"], {"FOLDERVIEW_TIMEOUT": "nonsense"})
        requests = [
            GET_ROOT,
            dict(GET_ROOT, QUERY_STRING=form(SELECT_PATH="\\a.log", FLAG="1")),
            dict(GET_ROOT, QUERY_STRING=form(SELECT_PATH="..")),  # the error page
            dict(GET_ROOT, QUERY_STRING="IMAGE=missing.gif"),
            dict(GET_ROOT, QUERY_STRING=form(SELECT_PATH="\\nowhere")),
            dict(GET_ROOT, FILE_PATH="Z:\\no\\such\\folder"),
        ]
        replies = [ask(resident, env) for env in requests]
        self.assertEqual([r.stderr for r in replies], [b""] * len(replies))
        # Faults: records the program refuses, a client gone in the middle of a page, an abort.
        faults = [
            b"\x02" + fc.request_bytes(GET_ROOT)[1:],
            fc.record(fc.BEGIN_REQUEST, 1, b"\0\1"),
            fc.request_bytes(GET_ROOT)[:20],
            fc.begin(1) + fc.stream(fc.PARAMS, 1, fc.pairs([(b"X", b"v" * 65000)] * 17)),
        ]
        for data in faults:
            sock = resident.connect()
            sock.settimeout(BOUND)
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
            while sock.recv(1 << 16):
                pass
            sock.close()
        for how in ("close", "abort"):
            sock = resident.connect()
            sock.settimeout(BOUND)
            sock.sendall(fc.request_bytes(get_big, keep=True))
            records = fc.read_records(sock)
            next(records)
            if how == "abort":
                sock.sendall(fc.record(fc.ABORT_REQUEST, 1))
                for rtype, _, _ in records:
                    if rtype == fc.END_REQUEST:
                        break
            sock.close()
        got = ask(resident)
        self.assertEqual(got.stdout, cgi_reply(site, GET_ROOT)[0])
        status, err = resident.stop()
        self.assertEqual((status, err), (0, b""))


if __name__ == "__main__":
    unittest.main()

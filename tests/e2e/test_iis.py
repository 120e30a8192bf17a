"""The Windows build resident as IIS's FastCGI module runs it, through the relay that plays IIS:
one pipe connection for the instance's whole life, idle gaps, the end of the pipe, readers that
stop, write errors and bad records, the shutdown event, server variables in IIS's encodings, the
application's environment, handle values that are no handles, and nothing on standard error."""

import os
import socket
import struct
import subprocess
import threading
import time
import unittest

import fastcgi_client as fc
import harness
from harness import SCRIPT_NAME, form

BOUND = 30
# IIS's end-of-instance errors on its end of the pipe: the program's end closed (the process
# ended), and the pipe disconnected (DisconnectNamedPipe), which IIS never sees from a program
# that keeps to its one connection.
BROKEN_PIPE, PIPE_NOT_CONNECTED = 109, 233
# What the guides give signalBeforeTerminateSeconds (the relay's --signal in harness.IIS_SETTINGS).
SIGNAL_SECONDS = 10
# The exit status of an instance that the relay, as IIS, terminates.
KILLED = 255
# What the guides give activityTimeout (the relay's --activity-timeout in harness.IIS_SETTINGS).
ACTIVITY_SECONDS = int(harness.IIS_SETTINGS[harness.IIS_SETTINGS.index("--activity-timeout") + 1])


def setUpModule():
    harness.require_program()
    if not harness.windows_paths():
        raise unittest.SkipTest("IIS's named pipe: the Windows build under Wine")
    if not os.path.exists(os.path.join(os.path.dirname(harness.PROGRAM), "iis_relay.exe")):
        # An installed program (the Windows zip's) has no test relay beside it.
        raise unittest.SkipTest("no iis_relay.exe beside the program")


GET_ROOT = {"REQUEST_METHOD": "GET", "SCRIPT_NAME": SCRIPT_NAME, "QUERY_STRING": ""}


def runner_environment(own):
    env = {k: v for k, v in os.environ.items() if harness.runner_keeps(k)}
    env.update(own)
    return {k: os.fsencode(v) if isinstance(v, str) else v for k, v in env.items()}


def relayed(test, site, options=(), own=None, settings=harness.IIS_SETTINGS):
    """The program behind the relay with its options (after IIS's settings, which they may
    override); own is the program's environment."""
    command = harness.iis_relay_command(list(options) + [harness.native(site.program)],
                                        list(settings))
    resident = fc.RelayedResident(command, site.cgi, runner_environment(own or {}))
    test.addCleanup(lambda: resident.proc.poll() is None and resident.stop())
    return resident


def cgi_reply(site, env, body=b""):
    """The same request as a CGI run, whose environment holds the web server's variables."""
    args, _, cwd, full_env = site.command(env, None)
    for _ in range(3):  # Wine now and then starts no program at all (see harness.Site.run)
        p = subprocess.run(args, cwd=cwd, env=full_env, input=body, capture_output=True,
                           timeout=BOUND)
        if p.stdout:
            break
    return p.stdout, p.returncode


def ask(resident, env=GET_ROOT, body=b"", timeout=BOUND):
    """One request on a connection of its own."""
    sock = resident.connect()
    sock.settimeout(timeout)
    try:
        reply = fc.exchange(sock, fc.request_bytes(env, body))
    finally:
        sock.close()
    if reply.app_status is None:
        raise AssertionError("no end of request; the relay said %r" % resident.lines)
    return reply


def raw(resident, request_id, data):
    """Bytes sent to the program as they are, the relay taking request_id as the request in hand;
    gives the records that came back before the relay closed the connection."""
    sock = resident.connect()
    sock.settimeout(BOUND)
    try:
        sock.sendall(bytes([0, request_id]) + data)
        return list(fc.read_records(sock))
    finally:
        sock.close()


def big_page(site, size):
    """A text file of about size bytes and the request for its text."""
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.,\n"
    site.file("big.log", line * (size // len(line)))
    return dict(GET_ROOT, QUERY_STRING=form(SELECT_PATH="\\big.log", FLAG="1"))


def stuck_reader(resident, env):
    """A connection that sends a request and then reads nothing."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    sock.settimeout(BOUND)
    sock.connect(("127.0.0.1", resident.port))
    sock.sendall(fc.request_bytes(env))
    return sock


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


def read_all(sock):
    data = bytearray()
    while True:
        chunk = sock.recv(1 << 16)
        if not chunk:
            return bytes(data)
        data += chunk


def program_events(resident, kind):
    """The relay's event lines of one kind (as RelayedResident.events gives them) of instances that
    reached the program: without the start, the kill and the end of a start of Wine's that ran no
    program, which the relay ends ("killed start") and makes again for the request in hand."""
    with resident.lines_changed:
        lines = [list(words) for words in resident.lines if words]
    kept = []
    for words in lines:
        if words == ["killed", "start"]:
            started = [i for i, w in enumerate(kept) if w[0] == "started"]
            if started:
                del kept[started[-1]]
            kept.append(["unstarted"])  # its end, next, is left out too
        elif words[0] == "ended" and ["unstarted"] in kept:
            kept.remove(["unstarted"])
        else:
            kept.append(words)
    return [words[1:] for words in kept if words[0] == kind]


def wait_program_event(resident, kind, count=1, timeout=BOUND):
    """Waits until count such lines have come; gives the last."""
    with resident.lines_changed:
        resident.lines_changed.wait_for(
            lambda: len(program_events(resident, kind)) >= count, timeout)
    found = program_events(resident, kind)
    if len(found) < count:
        raise AssertionError("no %r event from the relay within %d s: %r"
                             % (kind, timeout, resident.lines))
    return found[count - 1]


def starts(resident):
    """The instances that reached the program."""
    return len(program_events(resident, "started"))


def set_activity_timeout(resident, seconds):
    """IIS's activityTimeout changed while the relay runs; returns once the relay has taken it."""
    count = len(resident.events("activity-timeout")) + 1
    resident.command("activity-timeout %d" % seconds)
    resident.wait_event("activity-timeout", count, timeout=BOUND)


def ended(resident, count=1):
    """The count-th end of an instance: (status, how, ms since the stop or close, pipe error)."""
    status, how, ms, error = wait_program_event(resident, "ended", count, timeout=BOUND + 30)
    return int(status), how, int(ms), int(error)


class OneConnectionTest(harness.SiteTestCase):
    """IIS opens the pipe once and keeps it: idle gaps of any length, ids that wrap, the end."""

    def requests(self, site):
        site.file("a.log", b"A line\n")
        body = b"SELECT_PATH=%5Ca.log&FLAG=1"
        post = dict(GET_ROOT, REQUEST_METHOD="POST", CONTENT_LENGTH=str(len(body)),
                    CONTENT_TYPE="application/x-www-form-urlencoded")
        return [
            (GET_ROOT, b""),
            (dict(GET_ROOT, QUERY_STRING=form(SELECT_PATH="\\a.log", FLAG="1")), b""),
            (dict(GET_ROOT, QUERY_STRING="IMAGE=missing.gif"), b""),
            (dict(GET_ROOT, QUERY_STRING=form(SELECT_PATH="..")), b""),
            (post, body),
        ]

    def test_idle_gaps_and_a_thousand_requests_on_one_connection(self):
        # One instance at the default silence limit, idle for longer than it between two
        # requests, while another, at a silence limit of 1 s, answers 1,000 requests over one
        # connection with gaps of twice that: each keeps its one connection and its process.
        site = self.site()
        cases = self.requests(site)
        expected = [cgi_reply(site, env, body) for env, body in cases]
        default = relayed(self, site)
        self.assertEqual(ask(default).stdout, expected[0][0])
        first_asked = time.time()
        short = relayed(self, site, own={"FOLDERVIEW_TIMEOUT": "1"})
        for i in range(1000):
            if i % 100 == 99:
                time.sleep(2)
            env, body = cases[i % len(cases)]
            got = short.request(env, body, timeout=BOUND)
            self.assertEqual((got.stdout, got.app_status), expected[i % len(cases)], i)
        # (The relay says a request's end before it sends it on: the last line may come after it.)
        short.wait_event("answered", 1000, timeout=BOUND)
        answered = short.events("answered")
        self.assertEqual(len(answered), 1000)
        # IIS's ids: 1 to 255, one after another, wrapping.
        self.assertEqual([int(a[0]) for a in answered], [i % 255 + 1 for i in range(1000)])
        # The default silence limit is 90 s.
        time.sleep(max(0, first_asked + 95 - time.time()))
        got = ask(default)
        self.assertEqual((got.stdout, got.app_status), expected[0])
        for resident in (short, default):
            self.assertEqual(starts(resident), 1)
            self.assertEqual(program_events(resident, "ended"), [])

    def test_the_end_of_the_pipe_ends_the_process_at_once_and_quietly(self):
        site = self.site()
        resident = relayed(self, site, ["--stderr"])
        self.assertEqual(ask(resident).app_status, 0)
        resident.command("close")
        status, how, ms, _ = ended(resident)
        self.assertEqual((status, how), (0, "exit"))
        self.assertLess(ms, 1000)
        self.assertEqual(resident.stop(), (0, b""))


class FaultTest(harness.SiteTestCase):
    """A fault under IIS costs at most the request or the process, never a disconnected pipe."""

    def setUp(self):
        self.s = self.site()
        # Larger than what IIS holds for its client (--hold) and the pipe together.
        self.get_big = big_page(self.s, 400 * 1024)
        self.page = cgi_reply(self.s, self.get_big)[0]
        self.root = cgi_reply(self.s, GET_ROOT)

    def assertNeverDisconnected(self, resident):
        for _, _, _, error in resident.events("ended"):
            self.assertNotEqual(int(error), PIPE_NOT_CONNECTED)

    def test_a_reader_that_stops_costs_the_process_at_iis_activity_timeout(self):
        resident = relayed(self, self.s, ["--hold", "65536", "--small-buffers"])
        # A short activityTimeout while the reader is stuck, and the guides' one for the next
        # instance, whose start on a busy machine can take longer than the short one.
        set_activity_timeout(resident, 3)
        stuck = stuck_reader(resident, self.get_big)
        self.addCleanup(stuck.close)
        # The program writes on as IIS takes the reply: it cuts nothing itself, and IIS, once it
        # holds all it will, ends the instance when its activityTimeout passes.
        self.assertEqual(wait_program_event(resident, "killed"), ["activity"])
        self.assertEqual(ended(resident)[:2], (KILLED, "terminated"))
        set_activity_timeout(resident, ACTIVITY_SECONDS)
        # The next request starts the next instance.
        got = ask(resident)
        self.assertEqual((got.stdout, got.app_status), self.root)
        self.assertEqual(starts(resident), 2)
        self.assertNeverDisconnected(resident)

    def test_a_reader_that_pauses_past_the_silence_limit_gets_the_whole_page(self):
        # The program's own limits once cut a reply whose peer had taken nothing for the silence
        # limit (here 2 s), or behind the least pace after a grace of 10 s: under IIS neither.
        get_page = big_page(self.s, 120 * 1024)
        page = cgi_reply(self.s, get_page)[0]
        resident = relayed(self, self.s, ["--hold", "4096", "--small-buffers"],
                           {"FOLDERVIEW_TIMEOUT": "2"})
        stuck = stuck_reader(resident, get_page)
        self.addCleanup(stuck.close)
        time.sleep(12)
        out, ends = records_of(read_all(stuck))
        self.assertEqual(out, page)
        self.assertEqual(ends, [struct.pack(">IB3x", 0, 0)])
        self.assertEqual(program_events(resident, "ended"), [])

    def test_a_write_error_ends_the_process_quietly(self):
        resident = relayed(self, self.s, ["--hold", "65536", "--small-buffers", "--stderr"])
        stuck = stuck_reader(resident, self.get_big)
        self.addCleanup(stuck.close)
        time.sleep(1)  # the program waits in a write
        resident.command("close")
        status, how, ms, _ = ended(resident)
        self.assertEqual((status, how), (0, "exit"))
        self.assertLess(ms, 2000)
        got = ask(resident)
        self.assertEqual((got.stdout, got.app_status), self.root)
        self.assertEqual(resident.stop(), (0, b""))
        self.assertNeverDisconnected(resident)

    def test_a_bad_record_ends_its_request_where_it_can_else_the_process(self):
        resident = relayed(self, self.s, ["--stderr"])
        # Parameters that cannot be read: the request ends, the process answers the next.
        bad_params = (fc.begin(7, keep=True) + fc.record(fc.PARAMS, 7, b"\x05")
                      + fc.record(fc.PARAMS, 7) + fc.record(fc.STDIN, 7))
        records = raw(resident, 7, bad_params)
        self.assertEqual([(t, i, c) for t, i, c in records],
                         [(fc.END_REQUEST, 7, struct.pack(">IB3x", 1, 0))])
        got = ask(resident)
        self.assertEqual((got.stdout, got.app_status), self.root)
        self.assertEqual(program_events(resident, "ended"), [])
        # A record that is no FastCGI record: nothing after it can be read, so the process ends,
        # by itself, the pipe closed but not disconnected.
        self.assertEqual(raw(resident, 1, b"\x02" + fc.request_bytes(GET_ROOT)[1:]), [])
        self.assertEqual(ended(resident), (0, "exit", -1, BROKEN_PIPE))
        self.assertEqual(program_events(resident, "killed"), [])
        got = ask(resident)
        self.assertEqual((got.stdout, got.app_status), self.root)
        self.assertEqual(resident.stop(), (0, b""))


class ShutdownTest(harness.SiteTestCase):
    def test_the_event_ends_a_stuck_reply_within_signal_before_terminate_seconds(self):
        site = self.site()
        get_big = big_page(site, 400 * 1024)
        resident = relayed(self, site, ["--hold", "65536", "--small-buffers"])
        self.assertEqual(ask(resident).app_status, 0)
        stuck = stuck_reader(resident, get_big)
        self.addCleanup(stuck.close)
        time.sleep(1)
        resident.command("stop")
        status, how, ms, _ = ended(resident)
        # By itself, before the relay's TerminateProcess after signalBeforeTerminateSeconds.
        self.assertEqual((status, how), (0, "exit"))
        self.assertLess(ms, SIGNAL_SECONDS * 1000)

    def test_between_requests_the_event_ends_the_process_at_once(self):
        site = self.site()
        resident = relayed(self, site, ["--stderr"])
        self.assertEqual(ask(resident).app_status, 0)
        resident.command("stop")
        status, how, ms, _ = ended(resident)
        self.assertEqual((status, how), (0, "exit"))
        self.assertLess(ms, 1000)

    def test_without_the_event_iis_terminates_and_nothing_is_lost(self):
        # IIS's default: signalBeforeTerminateSeconds 0, no event, TerminateProcess.
        site = self.site()
        resident = relayed(self, site, settings=[])
        expected = cgi_reply(site, GET_ROOT)
        self.assertEqual(ask(resident).stdout, expected[0])
        resident.command("stop")
        self.assertEqual(ended(resident)[:2], (KILLED, "terminated"))
        got = ask(resident)
        self.assertEqual((got.stdout, got.app_status), expected)


class ServerVariableTest(harness.SiteTestCase):
    def test_script_name_in_the_ansi_code_page_or_utf8(self):
        # IIS sends server variables in the server's ANSI code page, or in UTF-8 where the
        # registry value FastCGIUtf8ServerVariables names them; the page is the CGI run's.
        ansi = "cp932" if os.environ.get("LC_ALL", "").startswith("ja") else "cp1252"
        site = self.site()
        resident = relayed(self, site)
        for name in ("/cgi-bin/folderview.exe", "/フォルダ/folderview.exe",
                     "/café/folderview.exe"):
            expected = cgi_reply(site, dict(GET_ROOT, SCRIPT_NAME=name))
            encodings = ["utf-8"]
            try:
                name.encode(ansi)
                encodings.append(ansi)
            except UnicodeEncodeError:
                pass
            for encoding in encodings:
                with self.subTest(name=name, encoding=encoding):
                    env = dict(GET_ROOT, SCRIPT_NAME=name.encode(encoding))
                    got = ask(resident, env)
                    self.assertEqual((got.stdout, got.app_status), expected)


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


class OddHandleTest(harness.SiteTestCase):
    def test_event_values_that_are_no_usable_handle_are_taken_as_absent(self):
        site = self.site()
        expected = cgi_reply(site, GET_ROOT)
        # A number that is no open handle, the pipe's own handle (a handle of another kind), and
        # a number too large for any handle.
        for value in ("4000000", "pipe", "99999999999999999999999"):
            with self.subTest(value=value):
                resident = relayed(self, site, ["--shutdown-event", value])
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
        # Faults that IIS never sends, each ending the process or its request: a record of
        # another version, a begin record cut short, a request cut short (IIS's activity
        # timeout), parameters beyond every web server's.
        cut_short = fc.request_bytes(GET_ROOT)[:20]
        faults = [
            b"\x02" + fc.request_bytes(GET_ROOT)[1:],
            fc.record(fc.BEGIN_REQUEST, 1, b"\0\1"),
            cut_short,
            fc.begin(1) + fc.stream(fc.PARAMS, 1, fc.pairs([(b"X", b"v" * 65000)] * 17)),
        ]
        for data in faults:
            # The activity timeout short for the request cut short alone: the next instance's
            # start may take longer than it on a busy machine.
            if data is cut_short:
                set_activity_timeout(resident, 5)
            raw(resident, 1, data)
            if data is cut_short:
                set_activity_timeout(resident, ACTIVITY_SECONDS)
        # A client gone in the middle of a page, and one that aborts it.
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
        for _, _, _, error in resident.events("ended"):
            self.assertNotEqual(int(error), PIPE_NOT_CONNECTED)
        self.assertGreater(starts(resident), len(faults))
        status, err = resident.stop()
        self.assertEqual((status, err), (0, b""))


if __name__ == "__main__":
    unittest.main()

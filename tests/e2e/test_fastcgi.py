"""Resident mode on the POSIX build: each reply is the CGI reply of the same request at that
moment, nothing of one request reaches the next, faults close only their own connection, and the
workers started for an explicit address."""

import os
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import fastcgi_client as fc
import harness
from harness import SCRIPT_NAME, form

BOUND = 30


def setUpModule():
    harness.require_program()
    if harness.windows_paths():
        raise unittest.SkipTest("the POSIX build's resident mode (the Windows build runs the "
                                "whole suite through its named pipe)")


def cgi_reply(site, env, body=b""):
    """The same request made to the program as a CGI process, as the oracle."""
    full = {k: os.fsencode(v) if isinstance(v, str) else v for k, v in env.items()}
    p = subprocess.run([site.program], env=full, cwd=site.cgi, input=body, capture_output=True,
                       timeout=BOUND)
    return p.stdout, p.returncode


def start(site, env=None):
    return fc.Resident([site.program], None, site.cgi, env or {})


def stopped(test, resident):
    status, err = resident.stop()
    test.assertEqual(status, 0, err)


def big_folder(site, count=3000):
    for i in range(count):
        site.file("big/file-%05d-%s.log" % (i, "n" * 60), b"x")


def request(env, body=b"", request_id=1, keep=False):
    return fc.request_bytes(env, body, request_id, keep)


GET_ROOT = {"REQUEST_METHOD": "GET", "SCRIPT_NAME": SCRIPT_NAME, "QUERY_STRING": ""}
GET_BIG = dict(GET_ROOT, QUERY_STRING=form(SELECT_PATH="\\big"))


class SameBytesTest(harness.SiteTestCase):
    def test_alternating_requests_each_the_cgi_reply(self):
        site = self.site(omit=("TZ",))
        site.file("d/a.log", b"A")
        site.file("b.log", b"B")
        other = os.path.join(site.root, "other")
        os.makedirs(os.path.join(other, "IMAGES"))
        with open(os.path.join(other, "IMAGES", "x.gif"), "wb") as f:
            f.write(b"OTHER-ICON")
        site.icon("x.gif", b"OWN-ICON")
        standard = site.standard_settings()[:-1]
        get = lambda query, **extra: dict(GET_ROOT, QUERY_STRING=query, **extra)
        post_body = form(SELECT_PATH="\\b.log", FLAG="1").encode()
        post = {"REQUEST_METHOD": "POST", "SCRIPT_NAME": SCRIPT_NAME,
                "CONTENT_TYPE": "application/x-www-form-urlencoded",
                "CONTENT_LENGTH": str(len(post_body))}
        # (settings lines, request variables, body): each differs from the one before in a
        # field, a parameter, a setting, CURRENT_DIRECTORY or TZ.
        steps = [
            (standard, get(form(SELECT_PATH="\\d"), TZ="JST-9", BGCOLOR="red"), b""),
            (standard, get(""), b""),
            (standard + ["ROOT_NAME=Changed"], get(""), b""),
            (standard, get("IMAGE=x.gif"), b""),
            (standard + ["CURRENT_DIRECTORY=" + other], get("IMAGE=x.gif"), b""),
            (standard, get("IMAGE=x.gif"), b""),
            (standard, post, post_body),
            (standard, get(form(SELECT_PATH="..")), b""),  # the error page: status 1
            (standard, get(form(SELECT_PATH="\\d"), TZ="UTC0"), b""),
            (standard + ["TZ=JST-9"], get(form(SELECT_PATH="\\d")), b""),
            (standard, get(form(SELECT_PATH="\\d")), b""),
            (standard, get("", QUERY_STRING_EXTRA="1", FILE_PATH="/"), b""),
        ]
        resident = start(site)
        try:
            last = None
            for i, (lines, env, body) in enumerate(steps):
                if lines != last:
                    site.write_settings(lines)
                    # A change within the clock's step still changes the size or the identity.
                    last = lines
                got = resident.request(env, body, timeout=BOUND)
                with self.subTest(step=i):
                    self.assertEqual((got.stdout, got.app_status), cgi_reply(site, env, body))
        finally:
            stopped(self, resident)

    def test_settings_file_edited_with_the_same_size(self):
        site = self.site()
        resident = start(site)
        try:
            for name in ("One", "Two", "Six"):
                site.write_settings(site.standard_settings() + ["ROOT_NAME=" + name])
                got = resident.request(GET_ROOT)
                self.assertIn(b"<TITLE>" + name.encode() + b"</TITLE>", got.stdout)
        finally:
            stopped(self, resident)


class FaultTest(harness.SiteTestCase):
    """Each fault closes its own connection; the next connection is answered as usual."""

    def setUp(self):
        self.s = self.site()
        big_folder(self.s)
        self.resident = start(self.s, {"FOLDERVIEW_TIMEOUT": "2"})
        self.addCleanup(stopped, self, self.resident)
        self.root = cgi_reply(self.s, GET_ROOT)[0]

    def still_answers(self):
        if self.resident.sock is not None:
            self.resident.sock.close()
            self.resident.sock = None
        got = self.resident.request(GET_ROOT, timeout=BOUND)
        self.assertEqual(got.stdout, self.root)

    def closed_by_program(self, sock, started):
        sock.settimeout(BOUND)
        while True:
            try:
                data = sock.recv(1 << 16)
            except ConnectionResetError:
                break
            if not data:
                break
        self.assertLess(time.time() - started, BOUND)

    def test_connections_the_program_closes(self):
        huge_params = fc.begin(1) + fc.stream(
            fc.PARAMS, 1, fc.pairs([(b"X", b"v" * 65000)] * 17))
        cases = [
            ("version 2", b"\x02" + request(GET_ROOT)[1:]),
            ("a begin too short", fc.record(fc.BEGIN_REQUEST, 1, b"\0\1")),
            ("params over 1 MiB", huge_params),
            ("params whose lengths run past their end",
             fc.begin(1) + fc.record(fc.PARAMS, 1, b"\x7f\x01ab") + fc.record(fc.PARAMS, 1)),
            ("truncated in a record", request(GET_ROOT)[:20]),
            ("a peer that stops sending", fc.begin(1)),
        ]
        for label, data in cases:
            with self.subTest(label):
                sock = self.resident.connect()
                started = time.time()
                sock.sendall(data)
                if label.startswith("truncated"):
                    sock.shutdown(socket.SHUT_WR)
                self.closed_by_program(sock, started)
                sock.close()
                self.still_answers()

    def test_management_records_and_other_roles(self):
        sock = self.resident.connect()
        sock.sendall(fc.record(fc.GET_VALUES, 0, fc.pairs(
            [(b"FCGI_MAX_CONNS", b""), (b"FCGI_MAX_REQS", b""), (b"FCGI_MPXS_CONNS", b"")]))
            + fc.record(42, 0) + fc.begin(9, role=2))
        records = []
        for r in fc.read_records(sock):
            records.append(r)
            if len(records) == 3:
                break
        self.assertEqual(records, [
            (fc.GET_VALUES_RESULT, 0, fc.pairs([(b"FCGI_MAX_CONNS", b"1"),
                                                 (b"FCGI_MAX_REQS", b"1"),
                                                 (b"FCGI_MPXS_CONNS", b"0")])),
            (fc.UNKNOWN_TYPE, 0, b"\x2a" + b"\0" * 7),
            (fc.END_REQUEST, 9, struct.pack(">IB3x", 0, 3)),  # unknown role
        ])
        sock.close()
        self.still_answers()

    def test_client_gone_in_the_middle_of_a_page(self):
        for how in ("abort", "close"):
            with self.subTest(how):
                sock = self.resident.connect()
                sock.sendall(request(GET_BIG, keep=True))
                records = fc.read_records(sock)
                first = next(records)
                self.assertEqual(first[0], fc.STDOUT)
                if how == "close":
                    sock.close()
                else:
                    sock.sendall(fc.record(fc.ABORT_REQUEST, 1))
                    ends = [r for r in records if r[0] == fc.END_REQUEST]
                    self.assertEqual(ends, [(fc.END_REQUEST, 1, struct.pack(">IB3x", 1, 0))])
                    sock.close()
                self.still_answers()


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return sorted(int(p) for p in f.read().split())
    except OSError:
        return []


def wait_for(condition, bound=BOUND):
    deadline = time.time() + bound
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


class ExplicitAddressTest(harness.SiteTestCase):
    def setUp(self):
        self.s = self.site()
        self.s.file("a.log", b"A")
        self.folder = tempfile.mkdtemp(prefix="folderview-listen-")
        self.path = os.path.join(self.folder, "s")
        self.root = cgi_reply(self.s, GET_ROOT)[0]

    def launch(self, env, **kwargs):
        proc = subprocess.Popen([self.s.program], cwd=self.s.cgi, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True, **kwargs)

        def end():
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
        self.addCleanup(end)
        return proc

    def ask(self, sock_path=None, env=GET_ROOT):
        sock = socket.socket(socket.AF_UNIX)
        sock.settimeout(BOUND)
        sock.connect(sock_path or self.path)
        reply = fc.exchange(sock, request(env))
        sock.close()
        return reply

    def test_workers_restarted_and_stopped_gently(self):
        proc = self.launch({"FOLDERVIEW_LISTEN": "unix:" + self.path, "FOLDERVIEW_WORKERS": "3"})
        self.assertTrue(wait_for(lambda: len(children(proc.pid)) == 3 and os.path.exists(self.path)))
        self.assertEqual(self.ask().stdout, self.root)
        victim = children(proc.pid)[0]
        os.kill(victim, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: len(children(proc.pid)) == 3
                                 and victim not in children(proc.pid)))
        for _ in range(10):
            self.assertEqual(self.ask().stdout, self.root)
        # SIGTERM while a request is in flight: it is answered whole, then the pool ends.
        body = form(SELECT_PATH="\\a.log", FLAG="1").encode()
        env = {"REQUEST_METHOD": "POST", "SCRIPT_NAME": SCRIPT_NAME,
               "CONTENT_TYPE": "application/x-www-form-urlencoded",
               "CONTENT_LENGTH": str(len(body))}
        sock = socket.socket(socket.AF_UNIX)
        sock.settimeout(BOUND)
        sock.connect(self.path)
        data = request(env, body)
        sock.sendall(data[:-20])
        time.sleep(0.3)
        proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        reply = fc.exchange(sock, data[-20:])
        self.assertEqual((reply.stdout, reply.app_status), cgi_reply(self.s, env, body))
        self.assertEqual(proc.wait(timeout=BOUND), 0)

    def test_systemd_socket(self):
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.path)
        listener.listen(8)
        # LISTEN_PID names the program itself: the shell's pid is kept by exec.
        proc = subprocess.Popen(
            ["sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1 FOLDERVIEW_WORKERS=2 exec "$0"',
             self.s.program], cwd=self.s.cgi, env={}, pass_fds=(3,) if listener.fileno() == 3
            else (), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=lambda: os.dup2(listener.fileno(), 3), start_new_session=True)
        listener.close()
        try:
            self.assertEqual(self.ask().stdout, self.root)
        finally:
            proc.terminate()
            self.assertEqual(proc.wait(timeout=BOUND), 0)

    def test_addresses_refused_with_a_message(self):
        cases = [
            ("10.1.2.3:9000", b"not a loopback address"),
            ("[2001:db8::1]:9000", b"not a loopback address"),
            ("localhost:9000", b"no IP address"),
            ("127.0.0.1:99999", b"port"),
            ("nonsense", b"unix:/path or host:port"),
            ("unix:" + "/x" * 100, b"socket path"),
        ]
        for address, message in cases:
            with self.subTest(address):
                proc = self.launch({"FOLDERVIEW_LISTEN": address})
                out, err = proc.communicate(timeout=BOUND)
                self.assertEqual(proc.returncode, 2)
                self.assertIn(b"FOLDERVIEW_LISTEN=", err)
                self.assertIn(message, err)

    def test_a_cgi_run_is_never_resident(self):
        env = dict(GET_ROOT, GATEWAY_INTERFACE="CGI/1.1", FOLDERVIEW_LISTEN="unix:" + self.path)
        self.assertEqual(cgi_reply(self.s, env), cgi_reply(self.s, dict(env, FOLDERVIEW_LISTEN="")))
        self.assertFalse(os.path.exists(self.path))

    def test_address_in_use(self):
        first = self.launch({"FOLDERVIEW_LISTEN": "unix:" + self.path, "FOLDERVIEW_WORKERS": "1"})
        self.assertTrue(wait_for(lambda: os.path.exists(self.path)))
        self.assertEqual(self.ask().stdout, self.root)
        second = self.launch({"FOLDERVIEW_LISTEN": "unix:" + self.path})
        _, err = second.communicate(timeout=BOUND)
        self.assertEqual(second.returncode, 2)
        self.assertIn(b"in use", err)
        first.terminate()
        self.assertEqual(first.wait(timeout=BOUND), 0)
        # A socket left behind by a program that has ended is taken over.
        third = self.launch({"FOLDERVIEW_LISTEN": "unix:" + self.path, "FOLDERVIEW_WORKERS": "1"})
        self.assertTrue(wait_for(lambda: children(third.pid)))
        self.assertEqual(self.ask().stdout, self.root)
        third.terminate()
        self.assertEqual(third.wait(timeout=BOUND), 0)


if __name__ == "__main__":
    unittest.main()

"""Faults around a request: unreadable and vanishing entries, special files, short icons, a client that goes away, malformed and huge request input, a huge settings file."""

import os
import signal
import subprocess
import threading
import time
import unittest

import harness
from harness import (ICON_HEADER_ALONE, ICON_HEADER_SENT, MSG_CANNOT_OPEN,
                     MSG_CANNOT_OPEN_SETTINGS, SCRIPT_NAME, TEXT_HEADER, error_page, form)


def setUpModule():
    harness.require_program()


REFUSED = error_page(MSG_CANNOT_OPEN)
# 送られた行が長すぎます。
LONG_LINE_REFUSED = (b"Status: 413 Request Entity Too Large\r\n"
                     b"Content-type: text/plain; charset=Shift_JIS\r\n\r\n"
                     + "送られた行が長すぎます。".encode("cp932") + b"\r\n")
PAGE_HEAD = harness.crlf(harness.HTML_HEADER + "<HTML>\n")
PAGE_END = b"</FORM>\r\n</BODY>\r\n</HTML>\r\n"
# Signals that mean the program broke, as opposed to one a closed pipe sends by design.
CRASHES = {-signal.SIGSEGV, -signal.SIGABRT, -signal.SIGBUS, -signal.SIGILL, -signal.SIGFPE}
# A bound against hangs, far above what any of these requests needs.
BOUND = 60


def peak_memory(pid):
    """The peak resident memory in bytes of a running process (and of the Windows program that
    Wine runs in it), or None once it has ended."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def nobody(site):
    """The user to run as so that permissions count (root reads everything), or a skip."""
    if harness.RUNNER:
        raise unittest.SkipTest("needs a run as another user, which the Wine prefix does not allow")
    if os.geteuid() != 0:
        return None
    site.open_to_everyone()
    return 65534


def complete_page(test, got):
    out, status = got
    test.assertEqual(status, 0, out[-300:])
    test.assertTrue(out.startswith(PAGE_HEAD), out[:200])
    test.assertTrue(out.endswith(PAGE_END), out[-300:])
    return out


class PermissionFaultTest(harness.SiteTestCase):

    def test_entries_that_cannot_be_read(self):
        site = self.site(icons={"folder.gif": b"GIF-F", "locked.gif": b"GIF-L"})
        site.file("locked/inner.log", b"INNER")
        site.file("open/a.log", b"A")
        site.file("secret.log", b"SECRET")
        user = nobody(site)
        os.chmod(site.path("locked"), 0)
        os.chmod(site.path("secret.log"), 0)
        os.chmod(os.path.join(site.images, "locked.gif"), 0)

        with self.subTest("root page lists the locked folder and file"):
            out = complete_page(self, site.get("", user=user))
            self.assertIn(b"\\\\locked','0')", out)
            self.assertIn(b"\\\\secret.log','1')", out)
        with self.subTest("page of the locked folder: path row, no rows"):
            out = complete_page(self, site.get(form(SELECT_PATH="\\locked"), user=user))
            self.assertIn(b"\\\\locked','0');\">locked</A>", out)
            self.assertNotIn(b"inner.log", out)
        cases = [
            ("file in the locked folder", form(SELECT_PATH="\\locked\\inner.log", FLAG="1"),
             REFUSED, 1),
            ("locked file", form(SELECT_PATH="\\secret.log", FLAG="1"), REFUSED, 1),
            ("locked icon", "IMAGE=locked.gif", ICON_HEADER_ALONE, 0),
            ("the open neighbour still reads", form(SELECT_PATH="\\open\\a.log", FLAG="1"),
             TEXT_HEADER + b"A", 0),
        ]
        for label, query, expected, status in cases:
            with self.subTest(label):
                self.assertReply(site.get(query, user=user), expected, status)

    def test_settings_file_that_cannot_be_read(self):
        site = self.site()
        site.file("a.log", b"A")
        user = nobody(site)
        os.chmod(site.settings_file, 0)
        out, status = site.get(form(SELECT_PATH="\\a.log", FLAG="1"), user=user)
        # Without its settings the request goes on with no FILE_PATH: no file can be named.
        self.assertEqual((out, status), (
            error_page(MSG_CANNOT_OPEN_SETTINGS % site.native(site.settings_file)) + REFUSED, 1))


class SpecialFileTest(harness.SiteTestCase):
    """Only regular files are ever opened; anything else is a file that cannot be opened."""

    def kinds(self, site, folder):
        """Special entries made in folder (absolute); the FIFO with a writer never ends."""
        made = {}
        os.mkfifo(os.path.join(folder, "fifo"))
        made["FIFO without a writer"] = "fifo"
        os.mkfifo(os.path.join(folder, "held"))
        fd = os.open(os.path.join(folder, "held"), os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        made["FIFO held open by a writer"] = "held"
        for name, target in (("zero", "/dev/zero"), ("random", "/dev/urandom"),
                             ("tty", "/dev/tty"), ("null", "/dev/null")):
            if os.path.exists(target):
                os.symlink(target, os.path.join(folder, name))
                made["link to " + target] = name
        return made

    def test_named_as_a_file_an_icon_or_a_folder(self):
        site = self.site()
        site.file("plain.log", b"P")
        kinds = self.kinds(site, site.share)
        kinds.update({"icon " + k: v for k, v in self.kinds(site, site.images).items()})
        for label, name in kinds.items():
            with self.subTest(label):
                if label.startswith("icon "):
                    self.assertReply(site.get("IMAGE=" + name, timeout=BOUND), ICON_HEADER_ALONE)
                    continue
                self.assertReply(site.get(form(SELECT_PATH="\\" + name, FLAG="1"), timeout=BOUND),
                                 REFUSED, status=1)
                out = complete_page(self, site.get(form(SELECT_PATH="\\" + name),
                                                   timeout=BOUND))
                self.assertNotIn(b"plain.log", out)
        with self.subTest("root page lists none of them"):
            out = complete_page(self, site.get("", timeout=BOUND))
            self.assertIn(b"plain.log", out)
            for name in set(kinds.values()):
                self.assertNotIn(b"\\\\" + name.encode() + b"'", out)

    @unittest.skipIf(harness.windows_paths(), "no Windows settings file is a FIFO or a device")
    def test_settings_file_that_is_no_regular_file(self):
        for kind in ("fifo", "held", "zero"):
            with self.subTest(kind):
                site = self.site(settings=None)
                site.file("a.log", b"A")
                if kind == "zero":
                    os.symlink("/dev/zero", site.settings_file)
                else:
                    os.mkfifo(site.settings_file)
                    if kind == "held":
                        fd = os.open(site.settings_file, os.O_RDWR | os.O_NONBLOCK)
                        self.addCleanup(os.close, fd)
                out, status = site.get(form(SELECT_PATH="\\a.log", FLAG="1"), timeout=BOUND)
                self.assertEqual((out, status), (
                    error_page(MSG_CANNOT_OPEN_SETTINGS % site.native(site.settings_file))
                    + REFUSED, 1))


class RaceTest(harness.SiteTestCase):
    """Entries that change while the program reads them: every reply stays one it documents."""

    ROUNDS = 60

    def churn(self, action):
        stop = threading.Event()

        def loop():
            while not stop.is_set():
                action()

        thread = threading.Thread(target=loop, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)

    def test_folder_that_vanishes_while_listed(self):
        site = self.site()
        for i in range(200):
            site.file("f/sub%03d/x.log" % i if i % 4 == 0 else "f/file%03d.log" % i, b"F")
        here, away = site.path("f"), site.path("gone")

        def flip():
            try:
                os.rename(here, away)
                os.rename(away, here)
            except OSError:
                pass

        self.churn(flip)
        for _ in range(self.ROUNDS):
            out = complete_page(self, site.get(form(SELECT_PATH="\\f"), timeout=BOUND))
            self.assertIn(b"\\\\f','0');\">f</A>", out)
            rows = out.count(b"<TR><TD NOWRAP>")
            # The path row and any part of the folder's 200 entries, but never more.
            self.assertLessEqual(rows, 201)

    def test_files_deleted_between_the_scan_and_their_rows(self):
        site = self.site(icons={"htm.gif": b"GIF-H", "txt.gif": b"GIF-T"})
        names = ["s%03d.url" % i for i in range(40)] + ["t%03d.log" % i for i in range(40)]

        def toggle():
            for name in names:
                path = site.path(name)
                try:
                    if os.path.exists(path):
                        os.unlink(path)
                    else:
                        with open(path, "wb") as f:
                            f.write(b"[InternetShortcut]\nURL=http://h/\n")
                except OSError:
                    pass

        self.churn(toggle)
        for _ in range(self.ROUNDS):
            out = complete_page(self, site.get("", timeout=BOUND))
            self.assertLessEqual(out.count(b"<TR><TD NOWRAP>"), len(names))

    def test_icon_shorter_than_its_size(self):
        # The size is looked up before the copy; a file cut short in between ends the copy early,
        # and a file grown in between is sent no further than the size looked up.
        big = bytes((i * 31) & 0xFF for i in range(1 << 20))
        site = self.site(icons={"moving.gif": big})
        path = os.path.join(site.images, "moving.gif")

        def cut_and_refill():
            try:
                os.truncate(path, 10)
                with open(path, "r+b") as f:
                    f.write(big)
            except OSError:
                pass

        self.churn(cut_and_refill)
        for _ in range(self.ROUNDS):
            out, status = site.get("IMAGE=moving.gif", timeout=BOUND)
            self.assertEqual(status, 0)
            if out == ICON_HEADER_ALONE:
                continue  # looked up while the file was being replaced
            self.assertTrue(out.startswith(ICON_HEADER_SENT), out[:60])
            body = out[len(ICON_HEADER_SENT):]
            self.assertLessEqual(len(body), len(big), "the body is longer than the icon")
            # A read that meets the file between its cut and its refill may see the cut part as
            # a hole, which the kernel reads as zero bytes (seen on tmpfs): any other byte must be
            # the icon's own.
            wrong = [i for i, b in enumerate(body) if b != big[i] and b != 0]
            self.assertEqual(wrong[:5], [], "bytes that are not the icon's")

    @unittest.skipIf(harness.windows_paths(), "a file of the kernel's own file system")
    def test_icon_whose_size_overstates_it(self):
        # Files under /sys report a size of a page and hold fewer bytes: the copy ends with them.
        candidates = ["/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
                      "/sys/power/state", "/sys/kernel/kexec_loaded"]
        for source in candidates:
            try:
                with open(source, "rb") as f:
                    data = f.read()
                if os.stat(source).st_size > len(data):
                    break
            except OSError:
                pass
        else:
            self.skipTest("no file here reports more bytes than it holds")
        site = self.site()
        os.symlink(source, os.path.join(site.images, "short.gif"))
        self.assertReply(site.get("IMAGE=short.gif", timeout=BOUND), ICON_HEADER_SENT + data)


class ClientGoesAwayTest(harness.SiteTestCase):
    """The reader closes the pipe after the first bytes: the program ends, without a crash."""

    def start(self, site, query, ignore_pipe):
        env = {"REQUEST_METHOD": "GET", "SCRIPT_NAME": SCRIPT_NAME, "QUERY_STRING": query}
        if harness.RUNNER:
            env.update({k: v for k, v in os.environ.items() if harness.runner_keeps(k)})
        args = (harness.native_command(site.program) if harness.RUNNER else [site.program])

        def pipe_disposition():
            # A web server may run the program with SIGPIPE ignored, or left at its default.
            signal.signal(signal.SIGPIPE, signal.SIG_IGN if ignore_pipe else signal.SIG_DFL)

        return subprocess.Popen(args, cwd=site.cgi, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                preexec_fn=pipe_disposition, start_new_session=True)

    def test_reply_cut_off_by_the_client(self):
        big = bytes(range(256)) * (1 << 16)  # 16 MB
        site = self.site(icons={"big.gif": big})
        site.file("big.log", big)
        for i in range(2000):
            site.file("d/file-%04d-%s.log" % (i, "n" * 100), b"x")
        cases = [
            ("folder page", form(SELECT_PATH="\\d")),
            ("file text", form(SELECT_PATH="\\big.log", FLAG="1")),
            ("icon", "IMAGE=big.gif"),
        ]
        for label, query in cases:
            for ignore_pipe in (False, True):
                with self.subTest(label, sigpipe="ignored" if ignore_pipe else "default"):
                    proc = self.start(site, query, ignore_pipe)
                    try:
                        first = proc.stdout.read(100)
                        proc.stdout.close()
                        status = proc.wait(timeout=BOUND)
                    except subprocess.TimeoutExpired:
                        os.killpg(proc.pid, signal.SIGKILL)
                        proc.wait()
                        self.fail("the program went on after the client had gone")
                    self.assertTrue(first.startswith(b"Content-type: "), first)
                    self.assertNotIn(status, CRASHES)
                    if ignore_pipe:
                        self.assertEqual(status, 0)
                    else:
                        self.assertIn(status, (0, -signal.SIGPIPE))


class RequestInputTest(harness.SiteTestCase):

    def setUp(self):
        self.s = self.site()
        self.s.file("a.log", b"A")
        self.s.folder("e")

    def post(self, body, length, query=None):
        env = {"CONTENT_LENGTH": length}
        return self.s.post(body, query=query, env=env, timeout=BOUND)

    def test_content_length_that_does_not_match_the_body(self):
        A = form(SELECT_PATH="\\a.log", FLAG="1")
        root = complete_page(self, self.s.get(""))
        cases = [
            ("larger than the body", A, "1000", TEXT_HEADER + b"A"),
            ("far larger than the body", A, "99999999999", TEXT_HEADER + b"A"),
            ("beyond any integer", A, "9" * 40, TEXT_HEADER + b"A"),
            ("largest 64-bit value", A, "9223372036854775807", TEXT_HEADER + b"A"),
            ("one past it", A, "9223372036854775808", TEXT_HEADER + b"A"),
            ("negative", A, "-5", root),
            ("most negative", A, "-9223372036854775808", root),
            ("beyond any negative integer", A, "-" + "9" * 40, root),
            ("not a number", A, "ten", root),
            ("hexadecimal", A, "0x10", root),
            ("empty", A, "", root),
            ("exponent: read as 1, one byte and no field", A, "1e3", root),
        ]
        for label, body, length, expected in cases:
            with self.subTest(label):
                self.assertReply(self.post(body, length), expected)

    def test_huge_bodies(self):
        hundred_mb = 100 << 20
        cases = [
            # A path without its leading separator is refused.
            ("100 MB of one field", b"SELECT_PATH=" + b"x" * hundred_mb, REFUSED, 1),
            # Each component is a path row that repeats the path before it: a path longer than
            # the field area is refused, or the page would grow with the square of the body, and
            # so is one whose leading paths sum to more than 512 KiB (1,000 components of "\y"
            # in 4 KB gave a page of 4.3 MB, 9,999 one of 403 MB).
            ("100 MB of path components", b"SELECT_PATH=" + b"%5Cx" * (hundred_mb // 4), REFUSED, 1),
            ("100 MB of raw separators", b"SELECT_PATH=" + b"\\y" * (hundred_mb // 2), REFUSED, 1),
            ("the longest path taken", b"SELECT_PATH=\\" + b"y" * 19998, None, 0),
            ("the deepest path taken", b"SELECT_PATH=" + b"\\y" * 723, None, 0),
            ("one component deeper", b"SELECT_PATH=" + b"\\y" * 724, REFUSED, 1),
            ("1,000 components", b"SELECT_PATH=" + b"%5Cy" * 1000, REFUSED, 1),
            ("9,999 components", b"SELECT_PATH=" + b"\\y" * 9999 + b"z", REFUSED, 1),
            ("100 MB, then the fields",
             b"JUNK=" + b"j" * hundred_mb + b"&FLAG=1&SELECT_PATH=%5Ca.log", TEXT_HEADER + b"A", 0),
        ]
        # Resident on POSIX, the holding process refuses a line longer than any form of the
        # program posts (half a MiB) rather than give a worker a body it would wait for.
        long_line_refused = harness.FASTCGI and not harness.windows_paths()
        for label, body, expected, status in cases:
            if long_line_refused and len(body) > 1 << 19:
                expected, status = LONG_LINE_REFUSED, 1
            with self.subTest(label):
                got = self.s.post(body, timeout=BOUND)
                if expected is None:
                    complete_page(self, got)
                    self.assertLess(len(got[0]), 3 << 20)
                else:
                    self.assertReply(got, expected, status)

    def test_memory_stays_flat_whatever_the_body(self):
        # The fields are taken out of the body as it streams by: 32 MiB of it, with the fields
        # after it, cost what its first MiB costs. The peak is read while the program runs.
        # 32 MiB is eight times what the peak may grow by, and arrives well within the reading's
        # bound (most_input_ms, 10 s) under the sanitizer or Wine on a busy machine, where 256 MiB
        # took longer than that.
        head = b"JUNK=" + b"j" * (1 << 20)
        body = head + b"j" * ((32 << 20) - len(head)) + b"&FLAG=1&SELECT_PATH=%5Ca.log"
        proc = self.s.start(env={"REQUEST_METHOD": "POST", "SCRIPT_NAME": SCRIPT_NAME,
                                 "CONTENT_TYPE": "application/x-www-form-urlencoded",
                                 "CONTENT_LENGTH": str(len(body))})
        peaks = []
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak = peak_memory(proc.pid)
                if peak is not None:
                    peaks.append(peak)
                done.wait(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        reader = threading.Thread(target=lambda: peaks.append(proc.stdout.read()))
        reader.start()
        try:
            proc.stdin.write(head)
            proc.stdin.flush()
            time.sleep(1 if harness.RUNNER else 0.3)
            started = len(peaks)
            proc.stdin.write(body[len(head):])
            proc.stdin.close()
            reader.join(BOUND * 4)
            self.assertEqual(proc.wait(BOUND), 0)
        finally:
            done.set()
            watcher.join()
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
            proc.stdout.close()
            proc.stderr.close()
        out = [p for p in peaks if isinstance(p, bytes)][0]
        self.assertEqual(out, TEXT_HEADER + b"A")
        sizes = [p for p in peaks if isinstance(p, int)]
        self.assertGreater(started, 0, "the program's memory was never read while it waited")
        early, late = sizes[started - 1], max(sizes)
        self.assertLess(late - early, 4 << 20, (early, late))
        if not harness.RUNNER and not harness.SANITIZED:
            self.assertLess(late, 16 << 20)

    def test_settings_file_of_10_mb(self):
        # Each distinct name is one more environment entry, and each entry set costs a walk over
        # those before it (the C runtime's own rule on Windows): the distinct names stay few.
        cases = [
            ("150,000 lines over a few names",
             [("%s=%s" % (("BGCOLOR", "bgcolor", "X_A", "X_B", "FILE_URL")[i % 5], "v" * 60))
              for i in range(150000)]),
            ("one line of 10 MB", ["LONG=" + "z" * (10 << 20)]),
            ("10,000 lines without =", ["x" * 1000] * 10000),
            ("2,000 distinct names", ["N%05d=%s" % (i, "w" * 60) for i in range(2000)]),
        ]
        for label, lines in cases:
            with self.subTest(label):
                site = self.site(settings=(), extra_settings=lines)
                site.file("a.log", b"A")
                self.assertReply(site.get(form(SELECT_PATH="\\a.log", FLAG="1"), timeout=BOUND),
                                 TEXT_HEADER + b"A")

if __name__ == "__main__":
    unittest.main()

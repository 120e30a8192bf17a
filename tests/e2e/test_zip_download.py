"""End-to-end checks of the folder download: the archive of a tree of hostile names read by every zip reader we have, both name settings, the link on the page, the bounds, refusals, and a client that goes away mid-download."""

import io
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import harness
from harness import FIXED_MTIME, MSG_CANNOT_OPEN, error_page, form

ON = ["ZIP_DOWNLOAD=1"]
# The bounds' error pages.
MSG_TOO_MANY = "項目の数が上限の%d件を超えるので、ZIPにまとめられません。"
MSG_TOO_LARGE = "ファイルの合計が上限の%dバイトを超えるので、ZIPにまとめられません。"
LINK_TEXT = "このフォルダをZIPでダウンロード"

SEVEN_ZIP = shutil.which("7zz") or shutil.which("7z")
READERS_ENV = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")


def setUpModule():
    harness.require_program()


def split_reply(out):
    head, _, body = out.partition(b"\r\n\r\n")
    headers = {}
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b": ")
        headers[name.decode("ascii").lower()] = value.decode("ascii")
    return headers, body


def unicode_path(info):
    """The 0x7075 field's UTF-8 name, where the entry has one."""
    extra = info.extra
    while len(extra) >= 4:
        kind, size = struct.unpack("<HH", extra[:4])
        if kind == 0x7075:
            return extra[9:4 + size].decode("utf-8")
        extra = extra[4 + size:]
    return None


def unpacked(folder):
    """What a reader unpacked: each file's path and bytes, each folder's path and None."""
    tree = {}
    for top, dirs, files in os.walk(folder):
        rel = os.path.relpath(top, folder)
        for d in dirs:
            tree[os.path.normpath(os.path.join(rel, d)).replace(os.sep, "/") + "/"] = None
        for f in files:
            with open(os.path.join(top, f), "rb") as h:
                tree[os.path.normpath(os.path.join(rel, f)).replace(os.sep, "/")] = h.read()
    return tree


class ZipDownloadTest(harness.SiteTestCase):

    def download(self, site, path=""):
        out, status = site.post(form(SELECT_PATH=path, FORMAT="zip"))
        self.assertEqual(status, 0, out[:300])
        headers, body = split_reply(out)
        self.assertEqual(headers["content-type"], "application/zip")
        self.assertEqual(int(headers["content-length"]), len(body))
        return headers, body

    def check_readers(self, body, expected, cp932_names=False, unpack=True):
        """Every reader accepts the archive, lists exactly the expected names and unpacks each
        file byte for byte (expected: name -> bytes, None for a folder); without unpack, the
        readers only test it."""
        work = tempfile.mkdtemp(prefix="folderview-zip-")
        self.addCleanup(shutil.rmtree, work, True)
        archive = os.path.join(work, "a.zip")
        with open(archive, "wb") as f:
            f.write(body)

        with zipfile.ZipFile(archive, metadata_encoding="cp932" if cp932_names else None) as z:
            self.assertIsNone(z.testzip())
            names = {}
            for info in z.infolist():
                # Readers that know the 0x7075 field take the UTF-8 name from it; every name
                # that is not ASCII has one.
                name = (unicode_path(info) if cp932_names else None) or info.filename
                self.assertEqual(info.flag_bits & 0x800, 0 if cp932_names else 0x800, name)
                names[name] = None if info.is_dir() or not unpack else z.read(info)
            if unpack:
                self.assertEqual(names, expected)
            else:
                self.assertEqual(sorted(names), sorted(expected))

        def run(*args):
            proc = subprocess.run(args, cwd=work, env=READERS_ENV, capture_output=True,
                                  timeout=60)
            self.assertEqual(proc.returncode, 0, (args, proc.stdout[-2000:], proc.stderr[-2000:]))
            return proc.stdout.decode("utf-8", "replace")

        readers = [("unzip", ["unzip", "-tq", archive], ["unzip", "-q", archive, "-d"]),
                   ("bsdtar", ["bsdtar", "-tf", archive], ["bsdtar", "-xf", archive, "-C"])]
        if SEVEN_ZIP:
            readers.append(("7z", [SEVEN_ZIP, "t", archive],
                            [SEVEN_ZIP, "x", "-y", archive, "-o%s"]))
        for name, test, extract in readers:
            with self.subTest(reader=name):
                listing = run(*test)
                if name == "bsdtar":
                    self.assertEqual(sorted(l for l in listing.split("\n") if l),
                                     sorted(expected))
                if not unpack:
                    continue
                into = os.path.join(work, name)
                os.makedirs(into)
                if extract[-1] == "-o%s":
                    run(*extract[:-1], "-o" + into)
                else:
                    run(*extract, into)
                self.assertEqual(unpacked(into), expected)

    def hostile_tree(self, site):
        """A tree of the names that break pages; returns what its archive must hold."""
        expected = {}

        def file(rel, data):
            site.file(rel, data)
            expected[rel] = data

        def folder(rel):
            site.folder(rel)
            os.utime(site.path(rel), (FIXED_MTIME, FIXED_MTIME))
            expected[rel + "/"] = None

        folder("docs")
        file("docs/a.txt", b"hello\n")
        folder("docs/empty")
        folder("日本語")
        file("日本語/表ソ能.txt", b"\x95\x5c second byte 0x5C")
        file("日本語/ｶﾞｷﾞ half-width", b"kana")
        file("euro € and emoji 😀", b"outside code page 932")
        file("apostrophe ' and & amp", b"markup")
        file("&#65; &amp; text", b"a reference that is text")
        file("yen ¥ and overline ‾", b"no best fit")
        file("nbsp\u00a0 and bom\ufeff", b"invisible")
        file("binary.bin", bytes(range(256)) * 300)
        # Hidden entries are on the page, and in the archive; system ones are on neither.
        file("hidden.txt", b"hidden")
        site.dosattrib("hidden.txt", "0x22")
        site.file("system.txt", b"system")
        site.dosattrib("system.txt", "0x24")
        site.folder("system-folder")
        site.file("system-folder/inside.txt", b"x")
        site.dosattrib("system-folder", "0x14")
        # Links lead out of the root: neither a folder link nor a file link is followed.
        outside = os.path.join(site.root, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "secret.txt"), "wb") as f:
            f.write(b"secret")
        site.symlink("folder-link", outside)
        if not harness.windows_paths():
            # Wine shows a Unix link to a folder as a reparse point, but one to a file as the
            # file itself (Windows marks both).
            site.symlink("file-link.txt", os.path.join(outside, "secret.txt"))
        if not harness.windows_paths():
            # No Windows name holds these (Wine lists them, but no path can open the file):
            # full-width forms, marks for the controls, a prefix for device names.
            for name, safe in [("<tag> and \"quote\"", "＜tag＞ and ＂quote＂"),
                               ("pipe | star * ask ?", "pipe ｜ star ＊ ask ？"),
                               ("\x1b[2Jesc\rcr\ttab\x01", "␛[2Jesc␍cr␉tab␁"),
                               ("CON", "_CON"), ("nul.txt", "_nul.txt"), ("Com1 .log", "_Com1 .log")]:
                site.file(name, b"safe " + name.encode())
                expected[safe] = b"safe " + name.encode()
            # A path would read the backslash as a separator: left out. A colon: full width.
            site.file("back\\slash.txt", b"backslash")
            site.file("a:b.txt", b"colon")
            expected["a：b.txt"] = b"colon"
        return expected

    def test_hostile_tree_in_every_reader_with_utf8_names(self):
        site = self.site(extra_settings=ON)
        expected = self.hostile_tree(site)
        headers, body = self.download(site)
        self.assertEqual(headers["content-disposition"],
                         "attachment; filename=\"Top.zip\"; filename*=UTF-8''Top.zip")
        self.assertNotIn(b"secret", body)
        self.check_readers(body, expected)

    def test_hostile_tree_in_every_reader_with_code_page_932_names(self):
        site = self.site(extra_settings=ON + ["ZIP_NAMES=932"])
        expected = self.hostile_tree(site)
        _, body = self.download(site)
        # The name field holds code page 932 bytes: 表 with its second byte 0x5C.
        self.assertIn("日本語/表ソ能.txt".encode("cp932"), body)
        self.check_readers(body, expected, cp932_names=True)

    def test_more_entries_than_the_16_bit_count_holds(self):
        # ZIP64's end records: 70,000 entries, past the 65,535 of the plain end record.
        site = self.site(extra_settings=ON)
        many = site.folder("many")
        for i in range(70000 - 1):
            open(os.path.join(many, "%05d" % i), "wb").close()
        expected = {"many/": None, **{"many/%05d" % i: b"" for i in range(70000 - 1)}}
        _, body = self.download(site)
        self.assertIn(b"PK\x06\x06", body[-200:])
        self.check_readers(body, expected, unpack=False)

    def test_a_sub_folder_its_name_and_entry_times(self):
        site = self.site(extra_settings=ON + ["TZ=JST-9"])
        site.file("日本語 1/x.txt", b"x")
        headers, body = self.download(site, "\\日本語 1")
        self.assertEqual(headers["content-disposition"],
                         "attachment; filename=\"___ 1.zip\"; "
                         "filename*=UTF-8''%E6%97%A5%E6%9C%AC%E8%AA%9E%201.zip")
        work = tempfile.mkdtemp(prefix="folderview-zip-")
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "a.zip"), "wb") as f:
            f.write(body)
        with zipfile.ZipFile(os.path.join(work, "a.zip")) as z:
            info = z.getinfo("x.txt")
            # Local time as the page shows it (JST), and the moment itself in UTC.
            self.assertEqual(info.date_time, (2021, 3, 5, 5, 6, 6))
            self.assertIn(struct.pack("<HHBl", 0x5455, 5, 1, FIXED_MTIME), info.extra)

    def test_off_by_default_and_the_link_when_on(self):
        site = self.site()
        site.folder("sub")
        page = site.get(form(SELECT_PATH="\\sub"))
        self.assertEqual(site.get(form(SELECT_PATH="\\sub", FORMAT="zip")), page)
        self.assertNotIn(LINK_TEXT.encode("cp932"), page[0])
        site.write_settings(site.standard_settings() + ON)
        out, _ = site.get(form(SELECT_PATH="\\sub"))
        link = harness.crlf(
            '<FORM NAME="ZIP_SELECT" ACTION="%s" METHOD="POST">\n'
            '<INPUT TYPE="HIDDEN" NAME="SELECT_PATH" VALUE="\\sub">\n'
            '<INPUT TYPE="HIDDEN" NAME="FORMAT" VALUE="zip">\n'
            '<FONT SIZE=-1><A HREF="javascript:document.ZIP_SELECT.submit();">%s</A></FONT>\n'
            '</FORM>\n' % (harness.SCRIPT_NAME, LINK_TEXT))
        self.assertEqual(out.count(link), 1)
        # Only the link is new.
        self.assertEqual(out.replace(link, b""), page[0])

    def test_format_field_matched_as_a_name(self):
        site = self.site(extra_settings=ON)
        site.file("a.txt", b"1")
        _, archive = self.download(site)
        page = site.get("")
        # Decoded, ended at a zero byte, trimmed, then without regard to ASCII case, as json is.
        for query in ("FORMAT=ZIP", "FORMAT=Zip", "FORMAT=+zip%09", "FORMAT=%5Aip",
                      "FORMAT=zip%00page"):
            with self.subTest(query):
                out, status = site.post(query)
                self.assertEqual(status, 0, out[:300])
                self.assertEqual(split_reply(out)[1], archive)
        for value in ("zipp", "z ip", "ｚｉｐ", ""):
            with self.subTest(value):
                self.assertEqual(site.post(form(FORMAT=value)), page)

    def test_bounds_give_the_error_page_before_any_archive_byte(self):
        site = self.site(extra_settings=ON)
        site.file("a/one.bin", b"12345")
        site.file("two.bin", b"123456")
        # Three entries of 11 bytes: at the bounds the archive goes out, past them the page.
        cases = [
            (["ZIP_MAX_ENTRIES=3", "ZIP_MAX_BYTES=11"], None),
            (["ZIP_MAX_ENTRIES=2"], MSG_TOO_MANY % 2),
            (["ZIP_MAX_BYTES=10"], MSG_TOO_LARGE % 10),
        ]
        for lines, message in cases:
            with self.subTest(lines=lines):
                site.write_settings(site.standard_settings() + ON + lines)
                if message is None:
                    self.download(site)
                else:
                    self.assertEqual(site.post(form(FORMAT="zip")), (error_page(message), 1))

    def test_refused_and_missing_folders_give_the_error_page(self):
        site = self.site(extra_settings=ON)
        site.file("file.txt", b"x")
        # A folder that is a link (out of the root here) is refused, as one below it is.
        outside = os.path.join(site.root, "outside")
        os.makedirs(os.path.join(outside, "below"))
        with open(os.path.join(outside, "below", "secret.txt"), "wb") as f:
            f.write(b"secret")
        site.symlink("folder-link", outside)
        site.folder("real")
        site.symlink("real/inner-link", outside)
        for path in ("\\..", "\\missing", "\\file.txt", "\\a:b", "\\folder-link",
                     "\\folder-link\\below", "\\real\\inner-link"):
            with self.subTest(path=path):
                self.assertEqual(site.post(form(SELECT_PATH=path, FORMAT="zip")),
                                 (error_page(MSG_CANNOT_OPEN), 1))

    def test_a_file_that_does_not_open_is_left_out_before_its_header_and_said(self):
        from test_faults import nobody
        site = self.site(extra_settings=ON)
        site.file("a.txt", b"A")
        site.file("b.txt", b"B")
        user = nobody(site)
        if user is None:
            self.skipTest("needs a run as root, to run as another user")
        os.chmod(site.path("b.txt"), 0)
        out, status, log = site.post(form(FORMAT="zip"), user=user, with_log=True)
        self.assertEqual(status, 0)
        headers, body = split_reply(out)
        self.assertEqual(int(headers["content-length"]), len(body))
        self.check_readers(body, {"a.txt": b"A"})
        if not harness.RUNNER:
            self.assertEqual(log.decode("utf-8"),
                             'folderview: download of "": 1 file left out, as they could not be '
                             'opened (the first: "\\\\b.txt")\n')

    @unittest.skipIf(harness.windows_paths(),
                     "a host process swaps the tree: Wine shows a Unix link to a file as the file")
    def test_no_link_is_followed_while_the_tree_is_swapped_under_the_walk(self):
        # A folder and a file each swapped, again and again, with a link out of the root to a
        # folder and a file of the same names and sizes: no download holds the outside bytes,
        # and each is whole or cut short, never another tree.
        site = self.site(extra_settings=ON)
        outside = os.path.join(site.root, "outside")
        os.makedirs(outside)
        for rel, data in (("x.txt", b"SECRET-X" * 512), ("f.txt", b"SECRET-F" * 512)):
            with open(os.path.join(outside, rel), "wb") as f:
                f.write(data)
        site.file("swapped/x.txt", b"inside-x" * 512)
        site.file("f.txt", b"inside-f" * 512)
        site.symlink("swapped.link", outside)
        site.symlink("f.link", os.path.join(outside, "f.txt"))
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, site.share])
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.kill)
        whole = short = 0
        for _ in range(150):
            out, status = site.post(form(FORMAT="zip"))
            self.assertNotIn(b"SECRET", out)
            if status == 0 and out.startswith(b"Content-type: application/zip"):
                _, body = split_reply(out)
                try:
                    names = zipfile.ZipFile(io.BytesIO(body)).namelist()
                    whole += 1
                    # Each pair's names trade places: either name may hold the real entry.
                    self.assertLessEqual(set(names), {"swapped/", "swapped/x.txt", "f.txt",
                                                      "swapped.link/", "swapped.link/x.txt",
                                                      "f.link"})
                except zipfile.BadZipFile:
                    short += 1
            else:
                short += 1
        self.assertEqual(swapper.poll(), None, "the swapper ended")
        self.assertGreater(whole, 0, (whole, short))


# Exchanges two names again and again (renameat2 with RENAME_EXCHANGE): a real folder with a link
# to a folder outside, a real file with a link to a file outside.
SWAPPER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
share = sys.argv[1].encode()
pairs = [(share + b"/swapped", share + b"/swapped.link"), (share + b"/f.txt", share + b"/f.link")]
while True:
    for a, b in pairs:
        if libc.renameat2(-100, a, -100, b, 2) != 0:
            raise SystemExit("renameat2: %d" % ctypes.get_errno())
"""


def zip_request():
    """The variables and body of a POST that downloads the root."""
    body = form(FORMAT="zip").encode("ascii")
    return {"REQUEST_METHOD": "POST", "SCRIPT_NAME": harness.SCRIPT_NAME,
            "CONTENT_TYPE": "application/x-www-form-urlencoded",
            "CONTENT_LENGTH": str(len(body))}, body


# The ZIP64 test's sparse file: past 4 GiB, so that its sizes and every offset after it need
# ZIP64 fields. It costs every reader a pass over 5 GiB: run where FOLDERVIEW_ZIP64_TEST is set.
ZIP64_BYTES = 5 << 30


@unittest.skipUnless(os.environ.get("FOLDERVIEW_ZIP64_TEST"), "set FOLDERVIEW_ZIP64_TEST=1")
@unittest.skipIf(harness.FASTCGI, "a CGI run, its reply streamed to a file")
class Zip64ReadersTest(harness.SiteTestCase):

    def test_a_5_gib_file_and_70000_entries_in_every_reader(self):
        site = self.site(extra_settings=ON)
        site.sparse_file("big/sparse.bin", ZIP64_BYTES)
        many = site.folder("many")
        for i in range(70000):
            open(os.path.join(many, "%05d" % i), "wb").close()
        work = tempfile.mkdtemp(prefix="folderview-zip64-")
        self.addCleanup(shutil.rmtree, work, True)
        archive = os.path.join(work, "a.zip")
        env, body = zip_request()
        proc = site.start(env)
        proc.stdin.write(body)
        proc.stdin.close()
        head = b""
        while b"\r\n\r\n" not in head:
            head += proc.stdout.read(1)
        with open(archive, "wb") as f:
            shutil.copyfileobj(proc.stdout, f, 1 << 20)
        self.assertEqual(proc.wait(timeout=60), 0)
        proc.stderr.close()
        headers, _ = split_reply(head)
        self.assertEqual(int(headers["content-length"]), os.path.getsize(archive))
        names = ["big/", "big/sparse.bin", "many/"] + ["many/%05d" % i for i in range(70000)]
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(sorted(z.namelist()), sorted(names))
            self.assertEqual(z.getinfo("big/sparse.bin").file_size, ZIP64_BYTES)
        for command in (["unzip", "-tq", archive], ["bsdtar", "-tf", archive]) + (
                ([SEVEN_ZIP, "t", archive],) if SEVEN_ZIP else ()):
            with self.subTest(reader=command[0]):
                proc = subprocess.run(command, env=READERS_ENV, capture_output=True, timeout=300)
                self.assertEqual(proc.returncode, 0, proc.stdout[-1000:] + proc.stderr[-1000:])
        listed = subprocess.run(["bsdtar", "-tf", archive], env=READERS_ENV, capture_output=True,
                                check=True).stdout.decode().split()
        self.assertEqual(sorted(listed), sorted(names))


# A download far longer than the test reads of it: a sparse file reads as fast as memory.
LONG_BYTES = 4 << 30
READ_BEFORE_LEAVING = 1 << 20
# Where a file is cut during its download: far past what the program can have read ahead.
CUT_TO = 64 << 20
# How soon the program must stop once its reader has gone.
STOP_WITHIN = 1.0


class ClientGoneTest(harness.SiteTestCase):

    def long_site(self):
        site = self.site(extra_settings=ON)
        site.sparse_file("big.bin", LONG_BYTES)
        return site

    def begin_cgi_download(self, site):
        """A CGI run of the download with its first MiB read: the process and those bytes."""
        env, body = zip_request()
        proc = site.start(env)
        proc.stdin.write(body)
        proc.stdin.close()
        got = b""
        while len(got) < READ_BEFORE_LEAVING:
            piece = proc.stdout.read1(65536)
            self.assertTrue(piece, "the reply ended early")
            got += piece
        return proc, got

    @unittest.skipIf(harness.FASTCGI, "a CGI run of its own")
    def test_cgi_stops_when_the_pipe_breaks(self):
        proc, _ = self.begin_cgi_download(self.long_site())
        proc.stdout.close()
        left = time.monotonic()
        try:
            proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, 9)
            proc.stderr.close()
        self.assertLess(time.monotonic() - left, STOP_WITHIN)

    @unittest.skipIf(harness.FASTCGI, "a CGI run of its own")
    def test_a_file_cut_short_during_the_download_ends_the_reply_short(self):
        # The pipe holds the program back, so the file is cut well ahead of where it reads.
        site = self.long_site()
        proc, got = self.begin_cgi_download(site)
        os.truncate(site.path("big.bin"), CUT_TO)
        got += proc.stdout.read()
        status = proc.wait(timeout=30)
        proc.stderr.close()
        headers, archive = split_reply(got)
        self.assertLess(len(archive), int(headers["content-length"]))
        self.assertLess(len(archive), CUT_TO + 4096)
        self.assertNotIn(b"PK\x05\x06", archive[-4096:])
        self.assertEqual(status, 1)

    @unittest.skipUnless(harness.FASTCGI, "resident")
    def test_resident_stops_on_an_abort_and_answers_on(self):
        import fastcgi_client as fc
        site = self.long_site()
        env, body = zip_request()
        site.get(form())  # starts the resident program
        resident = next(iter(site.residents.values()))
        # The connection that request left open, as a web server keeps it: the program (and
        # under Wine the relay, as IIS) serves one connection at a time.
        sock = resident.sock
        sock.settimeout(30)
        sock.sendall(fc.request_bytes(env, body, request_id=1, keep=True))
        records = fc.read_records(sock)
        got = 0
        while got < READ_BEFORE_LEAVING:
            kind, _, content = next(records)
            self.assertEqual(kind, fc.STDOUT)
            got += len(content)
        sock.sendall(fc.record(fc.ABORT_REQUEST, 1))
        left = time.monotonic()
        for end in records:
            if end[0] == fc.END_REQUEST:
                break
        self.assertLess(time.monotonic() - left, STOP_WITHIN)
        self.assertEqual(end, (fc.END_REQUEST, 1, struct.pack(">IB3x", 1, 0)))
        # The same connection answers on.
        out, status = site.get(form())
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith(b"Content-type: text/html"))


# Downloads that leave the resident pool: a worker's child carries each on, so that pages go on.
DETACHED_FILE = 12 << 20  # well past what a worker keeps of a reply for its peer (8 MiB)
DOWNLOADS = 3  # more than the pool's one worker
STOP_GRACE = 3  # the program's stop grace (fastcgi/pace.h)


@unittest.skipUnless(harness.FASTCGI and not harness.windows_paths(), "POSIX resident pool")
class DetachedDownloadTest(harness.SiteTestCase):

    def setUp(self):
        from test_fastcgi import GET_ROOT, cgi_reply, children, wait_for
        self.children, self.wait_for = children, wait_for
        self.s = self.site(extra_settings=ON)
        self.s.sparse_file("big/zeros.bin", DETACHED_FILE)
        self.s.file("big/note.txt", b"the end\n")
        self.s.file("page.txt", b"p")
        self.page_env = GET_ROOT
        self.page = cgi_reply(self.s, GET_ROOT)[0]
        folder = tempfile.mkdtemp(prefix="folderview-detach-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.path = os.path.join(folder, "s")
        self.proc = subprocess.Popen(
            [self.s.program], cwd=self.s.cgi, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True,
            env={"FOLDERVIEW_LISTEN": "unix:" + self.path, "FOLDERVIEW_WORKERS": "1"})

        def end():
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, 9)
            self.proc.wait()
            self.proc.stderr.close()
        self.addCleanup(end)
        self.assertTrue(wait_for(lambda: len(children(self.proc.pid)) == 1
                                 and os.path.exists(self.path)))
        self.worker = children(self.proc.pid)[0]

    def start_downloads(self):
        """DOWNLOADS downloads whose readers have taken a little and then stall, each on its
        own connection; once all have begun, the worker has a child for each."""
        import fastcgi_client as fc
        env, body = zip_request()
        env = dict(env, QUERY_STRING=form(SELECT_PATH="\\big"))
        socks = []
        for _ in range(DOWNLOADS):
            sock = socket.socket(socket.AF_UNIX)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(30)
            sock.connect(self.path)
            sock.sendall(fc.request_bytes(env, body, keep=True))
            self.addCleanup(sock.close)
            socks.append(sock)
        self.assertTrue(self.wait_for(lambda: len(self.children(self.worker)) == DOWNLOADS, 5))
        return socks, self.children(self.worker)

    def page_promptly(self, kept=None):
        """A page, on a connection of its own or on the kept connection given."""
        import fastcgi_client as fc
        sock = kept or socket.socket(socket.AF_UNIX)
        sock.settimeout(5)
        if not kept:
            sock.connect(self.path)
        started = time.monotonic()
        reply = fc.exchange(sock, fc.request_bytes(self.page_env, keep=bool(kept)))
        took = time.monotonic() - started
        if not kept:
            sock.close()
        self.assertEqual(reply.stdout, self.page)
        self.assertLess(took, 2.0 if harness.SANITIZED else 1.0)

    def test_pages_go_on_while_downloads_stream_and_each_download_is_whole(self):
        import fastcgi_client as fc
        socks, carriers = self.start_downloads()
        for _ in range(5):
            self.page_promptly()
        for sock in socks:
            sock.settimeout(30)
            out = b""
            for kind, _, content in fc.read_records(sock):
                if kind == fc.STDOUT:
                    out += content
                if kind == fc.END_REQUEST:
                    break
            # The connection was kept: the child gives it back once the reply has ended, and
            # the web server's next request on it is answered at once.
            self.page_promptly(sock)
            sock.close()
            headers, archive = split_reply(out)
            self.assertEqual(int(headers["content-length"]), len(archive))
            with zipfile.ZipFile(io.BytesIO(archive)) as z:
                self.assertIsNone(z.testzip())
                self.assertEqual(z.read("note.txt"), b"the end\n")
                self.assertEqual(z.getinfo("zeros.bin").file_size, DETACHED_FILE)
        # Each child ends with its reply, and the worker takes it back: no zombie is left.
        self.assertTrue(self.wait_for(lambda: not self.children(self.worker), 2))
        self.page_promptly()

    def test_a_reader_that_goes_stops_its_download_at_once(self):
        import fastcgi_client as fc
        socks, carriers = self.start_downloads()
        # As a web server gives up the request of a client that went: the connection closed,
        # or an abort (then read to its end, and closed).
        socks[0].close()
        socks[1].sendall(fc.record(fc.ABORT_REQUEST, 1))
        for kind, _, content in fc.read_records(socks[1]):
            if kind == fc.END_REQUEST:
                break
        socks[1].close()
        left = time.monotonic()
        self.assertTrue(self.wait_for(lambda: len(self.children(self.worker)) == 1, 2))
        self.assertLess(time.monotonic() - left, 1.0)
        # An abort from a web server whose client has stopped reading: the rest of the reply
        # cannot go, and the child gives up within its second for the end (given_up_grace_ms).
        socks[2].sendall(fc.record(fc.ABORT_REQUEST, 1))
        left = time.monotonic()
        self.assertTrue(self.wait_for(lambda: not self.children(self.worker), 3))
        self.assertLess(time.monotonic() - left, 2.0)
        self.page_promptly()

    def test_a_stop_ends_every_download_within_the_grace(self):
        _, carriers = self.start_downloads()
        self.proc.send_signal(15)
        stopped = time.monotonic()
        self.assertEqual(self.proc.wait(timeout=STOP_GRACE + 5), 0)
        self.assertTrue(self.wait_for(
            lambda: not any(os.path.exists("/proc/%d" % p) for p in carriers + [self.worker]), 2))
        self.assertLess(time.monotonic() - stopped, STOP_GRACE + 1)

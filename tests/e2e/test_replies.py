"""End-to-end checks of the icon reply, the file-text reply, and the installed cgi-bin layout answering its own pages."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import (ICON_HEADER_ALONE, ICON_HEADER_SENT, MSG_CANNOT_OPEN,
                     TEXT_HEADER, error_page, form, sj)


def setUpModule():
    harness.require_program()


# Every byte value, and the bytes that text mode would touch: line feeds,
# CR LF pairs and the 0x1A that ends a text file.
ICON = b"GIF89a" + bytes(range(256)) + b"\n\n\r\n\x1a\x1a\x00\xff;"
BIG = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(70000))


class IconReplyTest(harness.SiteTestCase):

    def setUp(self):
        self.s = self.site(icons={
            "folder.gif": ICON,
            "big.gif": BIG,
            "empty.gif": b"",
            "a/b.gif": ICON,
            "c:x.gif": ICON,
            "a..gif": ICON,
            "x..y.gif": ICON,
            "my icon.gif": ICON[::-1],
        })
        with open(os.path.join(self.s.cgi, "x.gif"), "wb") as f:
            f.write(ICON)

    def test_icon_sent_byte_for_byte_after_a_bare_header(self):
        cases = [
            ("icon", "IMAGE=folder.gif", ICON),
            ("larger than the output buffer", "IMAGE=big.gif", BIG),
            ("empty file", "IMAGE=empty.gif", b""),
            ("name found without regard to case", "IMAGE=FOLDER.GIF", ICON),
            ("blanks around the name", "IMAGE=+folder.gif%09", ICON),
            ("blank inside the name", "IMAGE=my+icon.gif", ICON[::-1]),
        ]
        for label, query, body in cases:
            with self.subTest(label):
                self.assertReply(self.s.get(query), ICON_HEADER_SENT + body)
        with self.subTest("posted"):
            self.assertReply(self.s.post("IMAGE=folder.gif"), ICON_HEADER_SENT + ICON)

    def test_header_alone_in_text_mode(self):
        cases = [
            ("missing", "nothere.gif"),
            ("backslash", "..\\x.gif"),
            ("slash", "a/b.gif"),
            ("colon", "c:x.gif"),
            ("two dots", "a..gif"),
            ("two dots inside", "x..y.gif"),
            ("one dot", "."),
            ("dots and spaces", ". ."),
            ("a blank and a dot", " . "),
            ("absolute path", "/etc/hostname"),
        ]
        for label, name in cases:
            with self.subTest(label):
                self.assertReply(self.s.get(form(IMAGE=name)), ICON_HEADER_ALONE)

    def test_only_regular_files_are_sent(self):
        os.mkdir(os.path.join(self.s.images, "dir.gif"))
        os.mkfifo(os.path.join(self.s.images, "pipe.gif"))
        os.symlink("/dev/zero", os.path.join(self.s.images, "zero.gif"))
        for name in ("dir.gif", "pipe.gif", "zero.gif"):
            with self.subTest(name):
                self.assertReply(self.s.get(form(IMAGE=name), timeout=10), ICON_HEADER_ALONE)

    def test_cache_control_only_where_set_to_seconds(self):
        # Sent icons go out in binary mode, header included; a header alone in text mode.
        sent = lambda age: b"Content-type: image/gif\nCache-Control: max-age=%d\n\n" % age
        alone = lambda age: b"Content-type: image/gif\r\nCache-Control: max-age=%d\r\n\r\n" % age
        cases = [
            ("a day", "86400", sent(86400) + ICON, alone(86400)),
            ("zero", "0", sent(0) + ICON, alone(0)),
            ("a year", "31536000", sent(31536000) + ICON, alone(31536000)),
            ("more than a year", "31536001", ICON_HEADER_SENT + ICON, ICON_HEADER_ALONE),
            ("not a number", "1d", ICON_HEADER_SENT + ICON, ICON_HEADER_ALONE),
            ("negative", "-5", ICON_HEADER_SENT + ICON, ICON_HEADER_ALONE),
            ("blank inside", "8 6", ICON_HEADER_SENT + ICON, ICON_HEADER_ALONE),
        ]
        for label, value, icon, missing in cases:
            with self.subTest(label):
                site = self.site(icons={"folder.gif": ICON},
                                 extra_settings=["ICON_MAX_AGE=" + value])
                self.assertReply(site.get("IMAGE=folder.gif"), icon)
                self.assertReply(site.get("IMAGE=none.gif"), missing)
                # Pages and texts carry no such header.
                self.assertNotIn(b"Cache-Control", site.get("")[0])

    def test_no_icon_folder_without_current_directory(self):
        site = self.site(icons={"folder.gif": ICON}, extra_settings=["CURRENT_DIRECTORY="])
        self.assertReply(site.get("IMAGE=folder.gif"), ICON_HEADER_ALONE)


class FileTextReplyTest(harness.SiteTestCase):

    BODY = (b"first\r\nsecond\nthird\r" + "四番目\n".encode("cp932") +
            b"\xff\xfe after\x00zero \x1a after 0x1A\r\n\x1a")

    def setUp(self):
        self.s = self.site()
        self.s.file("f/mixed.log", self.BODY)
        self.s.file("f/empty.log", b"")
        self.s.file("f/big.dat", BIG)
        self.s.file("f/表 a's.txt", b"NAMED")
        self.s.folder("f/sub")

    def read(self, path, **kwargs):
        return self.s.get(form(SELECT_PATH=path, FLAG="1"), timeout=10, **kwargs)

    def test_file_sent_byte_for_byte(self):
        cases = [
            ("line ends, 0xFF and 0x1A unchanged", "\\f\\mixed.log", self.BODY),
            ("empty file", "\\f\\empty.log", b""),
            ("larger than the output buffer", "\\f\\big.dat", BIG),
            ("double-byte name with blank and apostrophe", "\\f\\表 a's.txt", b"NAMED"),
            ("name found without regard to case", "\\F\\MIXED.LOG", self.BODY),
        ]
        for label, path, body in cases:
            with self.subTest(label):
                self.assertReply(self.read(path), TEXT_HEADER + body)
        with self.subTest("posted"):
            self.assertReply(self.s.post(form(SELECT_PATH="\\f\\empty.log", FLAG="1")),
                             TEXT_HEADER)

    def test_what_cannot_be_opened_gives_the_error_page(self):
        self.s.fifo("f/pipe.log")
        self.s.symlink("f/zero.log", "/dev/zero")
        self.s.symlink("f/linked", "sub")
        cases = [
            ("missing file", "\\f\\none.log"),
            ("folder", "\\f\\sub"),
            ("empty path: the root folder itself", ""),
            ("FIFO", "\\f\\pipe.log"),
            ("device", "\\f\\zero.log"),
            ("link to a folder", "\\f\\linked"),
        ]
        for label, path in cases:
            with self.subTest(label):
                self.assertReply(self.read(path), error_page(MSG_CANNOT_OPEN), status=1)

    def test_absent_or_empty_file_path_gives_the_error_page(self):
        # An empty root before the selected path would name any file of the disk by its
        # absolute path: a canary beside the site stands for /etc/passwd.
        for label, extra in (("absent", []), ("empty", ["FILE_PATH="]),
                             ("from the server, empty", None)):
            with self.subTest(label):
                site = self.site(omit=("FILE_PATH",), extra_settings=extra or [])
                canary = os.path.join(site.root, "canary.log")
                with open(canary, "wb") as f:
                    f.write(b"CANARY")
                absolute = "\\" + "\\".join(os.path.abspath(canary).strip("/").split("/"))
                env = {"FILE_PATH": ""} if extra is None else {}
                for path in ("\\a.log", absolute):
                    self.assertReply(site.get(form(SELECT_PATH=path, FLAG="1"), env=env),
                                     error_page(MSG_CANNOT_OPEN), status=1)


def build_dir():
    given = os.environ.get("FOLDERVIEW_BUILD_DIR")
    if given:
        return given
    if harness.PROGRAM:
        folder = os.path.dirname(harness.PROGRAM)
        if os.path.exists(os.path.join(folder, "CMakeCache.txt")):
            return folder
    return None


class InstalledLayoutTest(harness.SiteTestCase):
    """The installed folder is a working CGI installation on its own."""

    EXTENSIONS = ["pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "csv", "zip", "lzh",
                  "exe", "png", "bmp", "mp3", "mp4", "wav"]

    def setUp(self):
        build = build_dir()
        if not build or not shutil.which("cmake"):
            self.skipTest("needs cmake and the build folder (FOLDERVIEW_BUILD_DIR)")
        prefix = tempfile.mkdtemp(prefix="folderview-install-")
        self.addCleanup(shutil.rmtree, prefix, True)
        done = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace"))
        name = os.path.basename(harness.PROGRAM)
        found = [os.path.join(top, name) for top, _, files in os.walk(prefix) if name in files]
        self.assertEqual(len(found), 1, "installed program %s under %s" % (name, found))
        self.program = found[0]
        self.cgi = os.path.dirname(self.program)
        self.settings = os.path.join(self.cgi, os.path.splitext(name)[0] + ".env")

    def test_sample_settings_file(self):
        with open(self.settings, "rb") as f:
            data = f.read()
        text = data.decode("cp932")
        names = [line.split("=", 1)[0] for line in text.splitlines() if "=" in line]
        self.assertIn("FILE_PATH", names)
        root = [line.split("=", 1)[1] for line in text.splitlines()
                if line.startswith("ROOT_NAME=")]
        self.assertTrue(root and any(ord(c) > 0x7F for c in root[0]),
                        "a Japanese ROOT_NAME in %r" % text)

    def test_pages_and_every_icon_they_name(self):
        site = self.site(settings=None)
        site.folder("docs/sub")
        for ext in self.EXTENSIONS:
            site.file("docs/sample." + ext, b"x")
        site.file("docs/notes.log", b"x")
        site.file("docs/page.html", b"x")
        site.file("docs/link.url", b"URL=http://example.com/\n")
        site.file("docs/README", b"x")
        # A later line replaces the sample's own FILE_PATH.
        with open(self.settings, "ab") as f:
            f.write(b"\nFILE_PATH=" + sj(site.native(site.share)) + b"\n")

        names = set()
        for path in (None, "\\docs"):
            query = None if path is None else form(SELECT_PATH=path)
            out, status = site.get(query, argv0=self.program)
            self.assertEqual(status, 0)
            self.assertTrue(out.startswith(harness.crlf(harness.HTML_HEADER + "<HTML>")), out[:200])
            names.update(re.findall(rb'\?IMAGE=([^"]+)"', out))
        for ext in self.EXTENSIONS:
            self.assertIn(ext.encode() + b".gif", names)
        for expected in (b"disk.gif", b"open.gif", b"folder.gif", b"txt.gif", b"htm.gif",
                         b"notfound.gif"):
            self.assertIn(expected, names)

        for name in sorted(names):
            with self.subTest(icon=name):
                with open(os.path.join(self.cgi, "IMAGES", name.decode()), "rb") as f:
                    data = f.read()
                self.assertTrue(data[:6] in (b"GIF87a", b"GIF89a"))
                self.assertReply(site.get(b"IMAGE=" + name, argv0=self.program),
                                 ICON_HEADER_SENT + data)


if __name__ == "__main__":
    unittest.main()

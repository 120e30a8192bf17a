"""End-to-end checks of names that code page 932 cannot hold: shown and linked as decimal references, opened again from them."""

import io
import os
import urllib.parse
import zipfile

import harness
from harness import SCRIPT_NAME, TEXT_HEADER, cat, form, sj
from test_folder_page import NOTFOUND, folder_row, page, path_row, row, script_link, url, url_link


def setUpModule():
    harness.require_program()


# Each entry: the name on disk, the name as the program holds it (code page 932, with "&#N;" for
# every character that the code page cannot hold), its kind of row, and for a link to the web
# server the address after FILE_URL.
ROOT_FILES = [
    ("café.txt", "caf&#233;.txt", "document", "/caf%C3%A9.txt"),
    ("cafè.txt", "caf&#232;.txt", "document", "/caf%C3%A8.txt"),
    # Best fit would write ¥ as a backslash, ‾ as a tilde and − as the full-width hyphen-minus.
    ("a¥b.txt", "a&#165;b.txt", "document", "/a%C2%A5b.txt"),
    ("‾1−2.log", "&#8254;1&#8722;2.log", "text", None),
    ("😀 smile.log", "&#128512; smile.log", "text", None),
    # The Greek letters are in the code page, the accented one is not.
    ("Ελληνικά.pdf", "Ελληνικ&#940;.pdf", "other", "/Ελληνικ%CE%AC.pdf"),
    # A name that is a reference itself: held as it is, so the page reads it as the character
    # it names, and the program opens it as written.
    ("&#233;.txt", "&#233;.txt", "document", "/%C3%A9.txt"),
    ("お知らせ.txt", "お知らせ.txt", "document", "/お知らせ.txt"),
    ("表.log", "表.log", "text", None),  # 0x95 0x5C
]
RESUME = ("Résumé", "R&#233;sum&#233;")
HYOU = ("表計算", "表計算")
RESUME_FILES = [("cv.log", "cv.log", "text", None)]
HYOU_FILES = [
    ("€.log", "&#8364;.log", "text", None),
    ("été.txt", "&#233;t&#233;.txt", "document", "/表計算/%C3%A9t%C3%A9.txt"),
]


def content(disk_name):
    return ("text of " + disk_name).encode("utf-8")


def in_script(held):
    """A held name inside a select_folder argument: references stay text, so "&" is escaped."""
    return held.replace("&", "&amp;")


def file_rows(indent, folder_arg, entries):
    rows = []
    for disk, held, kind, address in sorted(entries, key=lambda e: sj(e[1])):
        size = len(content(disk))
        if kind == "text":
            link = script_link(folder_arg + r"\\" + in_script(held), "1")
        else:
            link = url_link(url(address), target=kind == "document")
        rows.append(row(indent, link, NOTFOUND, held, size=size))
    return rows


def reached_by_web_server(share, address):
    """The file that a web server on this disk serves for a link: the browser reads the page's
    bytes as Shift_JIS and sends the path as UTF-8, the server decodes the percent escapes."""
    path = urllib.parse.unquote(sj(address).decode("cp932"), encoding="utf-8", errors="strict")
    return os.path.join(share, *path.strip("/").split("/"))


class NamesOutsideCodePage932Test(harness.SiteTestCase):

    def setUp(self):
        self.s = self.site()
        for disk, _, _, _ in ROOT_FILES:
            self.s.file(disk, content(disk))
        for folder, files in ((RESUME[0], RESUME_FILES), (HYOU[0], HYOU_FILES)):
            self.s.folder(folder)
            for disk, _, _, _ in files:
                self.s.file(folder + "/" + disk, content(disk))

    def select(self, path):
        return self.s.post(form(SELECT_PATH=path, FLAG="0"))

    def test_root_page(self):
        folders = [folder_row(1, r"\\" + in_script(held), held)
                   for held in sorted((RESUME[1], HYOU[1]), key=sj)]
        expected = page(folders=folders, files=file_rows(1, "", ROOT_FILES))
        self.assertReply(self.s.get(), expected)

    def test_folder_pages(self):
        for (disk, held), files in ((RESUME, RESUME_FILES), (HYOU, HYOU_FILES)):
            with self.subTest(disk):
                arg = r"\\" + in_script(held)
                expected = page(path_rows=[path_row(1, arg, held)],
                                files=file_rows(2, arg, files))
                self.assertReply(self.select("\\" + held), expected)

    def test_every_file_is_served_from_its_held_name(self):
        for folder, files in (("", ROOT_FILES), ("\\" + RESUME[1], RESUME_FILES),
                              ("\\" + HYOU[1], HYOU_FILES)):
            for disk, held, _, _ in files:
                with self.subTest(folder + "\\" + held):
                    got = self.s.post(form(SELECT_PATH=cat(folder, "\\", held), FLAG="1"))
                    self.assertReply(got, TEXT_HEADER + content(disk))

    def test_links_reach_their_files_through_the_web_server(self):
        for folder, files in (("", ROOT_FILES), (HYOU[0], HYOU_FILES)):
            for disk, held, _, address in files:
                if address is None or disk == "&#233;.txt":
                    continue
                with self.subTest(disk):
                    expected = os.path.join(self.s.share, folder, disk) if folder else \
                        os.path.join(self.s.share, disk)
                    self.assertEqual(reached_by_web_server(self.s.share, address), expected)
        # The name that is a reference itself is linked as the character it names.
        self.assertEqual(reached_by_web_server(self.s.share, "/%C3%A9.txt"),
                         os.path.join(self.s.share, "é.txt"))

    def test_other_references_are_text(self):
        # Only a well-formed reference to a character outside the code page names one.
        for held in ("caf&#0233;.txt", "caf&#233.txt", "caf&#xE9;.txt", "caf&#99999999;.txt",
                     "&#39;.txt", "&#60;.txt"):
            with self.subTest(held):
                self.assertReply(self.s.post(form(SELECT_PATH="\\" + held, FLAG="1")),
                                 harness.error_page(harness.MSG_CANNOT_OPEN), status=1)


def held_form(disk):
    """A disk name as the program holds it: code page 932, "&#N;" for what it cannot hold."""
    held = ""
    for ch in disk:
        try:
            ch.encode("cp932")
            held += ch
        except UnicodeEncodeError:
            held += "&#%d;" % ord(ch)
    return held


# Names outside code page 932 whose held form passes the 255 bytes of a disk name (40 Hangul
# syllables are 120 bytes on disk and 320 held), each within the disk's own limits: 255 bytes of
# UTF-8 on POSIX, 255 UTF-16 units on Windows.
LONG_NAMES = ["가" * 40, "𠮷" * 40, "😀" * 60, "한국어 파일 이름 " * 8]


class LongNamesOutsideCodePage932Test(harness.SiteTestCase):

    def setUp(self):
        self.s = self.site(extra_settings=["ZIP_DOWNLOAD=1"])
        for name in LONG_NAMES:
            self.s.file(name + ".log", content(name))
            self.s.file(name + "d/inside.log", content("inside " + name))

    def test_every_listed_name_opens(self):
        root = self.s.get()[0]
        for name in LONG_NAMES:
            held = held_form(name)
            with self.subTest(name[:4]):
                self.assertGreater(len(held.encode("cp932")), 255)
                self.assertIn(sj(held + ".log"), root)
                self.assertReply(self.s.post(form(SELECT_PATH="\\" + held + ".log", FLAG="1")),
                                 TEXT_HEADER + content(name))
                out, code = self.s.post(form(SELECT_PATH="\\" + held + "d", FLAG="0"))
                self.assertEqual(code, 0)
                self.assertIn(b"inside.log", out)
                self.assertReply(
                    self.s.post(form(SELECT_PATH="\\" + held + "d\\inside.log", FLAG="1")),
                    TEXT_HEADER + content("inside " + name))
        out, code = self.s.post(form(SELECT_PATH="", FORMAT="zip"))
        self.assertEqual(code, 0)
        archive = zipfile.ZipFile(io.BytesIO(out.split(b"\r\n\r\n", 1)[1]))
        self.assertIsNone(archive.testzip())
        expected = {}
        for name in LONG_NAMES:
            expected[name + ".log"] = content(name)
            expected[name + "d/"] = b""
            expected[name + "d/inside.log"] = content("inside " + name)
        self.assertEqual({i.filename: archive.read(i) for i in archive.infolist()}, expected)

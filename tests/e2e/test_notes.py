"""End-to-end checks of a folder's note (NOTES): which file is the note, the block above the sub-folder rows with the note's text in it, the bound and its mark, hostile notes, a note that grows while it is read, the notes not shown (hidden, left out by HIDE, a link, unreadable), and the note in the JSON listing."""

import json
import os
import re
import threading
import unittest

import harness
from harness import form, sj
from test_faults import nobody

NOTES = "NOTES=README.txt;お知らせ.txt;README"
CUT_MARK = "\n……（以下、%dバイトを超える部分は省略しました）"
NOTE_BLOCK = re.compile(rb'<TABLE BORDER=0 CELLPADING=0 CELLSPACING=0><TR><TD NOWRAP VALIGN=TOP>'
                        rb'((?:\x81\x40)+)</TD><TD CLASS="note" STYLE="white-space:pre-wrap;'
                        rb'overflow-wrap:anywhere">(.*?)</TD></TR></TABLE>\r\n', re.S)


def setUpModule():
    harness.require_program()


class NotesTest(harness.SiteTestCase):

    def note(self, site, path=""):
        """The indentation and text of the page's note block (None where it has none); checks
        that it stands where the sub-folder rows begin, after the path rows."""
        out, status = site.get(form(SELECT_PATH=path))
        self.assertEqual(status, 0)
        blocks = NOTE_BLOCK.findall(out)
        self.assertLessEqual(len(blocks), 1)
        if not blocks:
            return None
        before = out[:out.index(b'CLASS="note"')]
        self.assertNotIn(b"folder.gif", before)
        self.assertNotIn(b"TEMP_DISPLAY", before)
        indent, text = blocks[0]
        return len(indent) // 2, text.replace(b"\r\n", b"\n")

    def test_off_without_the_setting(self):
        site = self.site()
        site.file("README.txt", "hello")
        with_setting = self.site(extra_settings=["NOTES=nothing-here.txt"])
        with_setting.file("README.txt", "hello")
        self.assertIsNone(self.note(site))
        self.assertEqual(site.get(""), with_setting.get(""))

    def test_which_file_is_the_note(self):
        # files, and the note's file; the first NOTES name that the folder has wins, matched
        # without regard to ASCII case, whatever the listing's order.
        cases = [
            (["お知らせ.txt", "readme.TXT"], "readme.TXT"),
            (["お知らせ.txt", "README"], "お知らせ.txt"),
            (["README", "README.md"], "README"),
            (["README.md"], None),
        ]
        for files, chosen in cases:
            with self.subTest(files=files):
                site = self.site(extra_settings=[NOTES])
                for name in files:
                    site.file(name, "note of " + name)
                got = self.note(site)
                self.assertEqual(got and got[1], chosen and sj("note of " + chosen))
                # The note stays a file row.
                page = site.get("")[0]
                for name in files:
                    self.assertIn(sj(">%s</A>" % name), page)

    def test_text_indentation_and_links(self):
        site = self.site(extra_settings=[NOTES])
        site.folder("a/sub")
        site.file("a/b/README.txt", "x")
        site.file("a/README.txt",
                  "お知らせ\r\n  <b>太字</b> &amp; https://example.com/?a=1&b=2.\n\n終わり"
                  .encode("utf-8"))
        self.assertEqual(self.note(site, "\\a"), (2, sj(
            "お知らせ\n  &lt;b&gt;太字&lt;/b&gt; &amp;amp; <A HREF=\"https://example.com/?a=1&amp;"
            "b=2\" REL=\"noopener noreferrer\" TARGET=\"TEMP_DISPLAY\">https://example.com/?a=1"
            "&amp;b=2</A>.\n\n終わり")))
        self.assertEqual(self.note(site, "\\a\\b"), (3, b"x"))
        self.assertIsNone(self.note(site, "\\a\\sub"))

    def test_bound_and_its_mark(self):
        # name, settings, note bytes, text shown
        line = b"x" * (1 << 20)
        cases = [
            ("a line of 1 MiB", [], line,
             b"x" * 65536 + sj(CUT_MARK % 65536)),
            ("exactly the bound", ["NOTES_MAX_BYTES=10"], b"0123456789", b"0123456789"),
            ("one byte over", ["NOTES_MAX_BYTES=10"], b"0123456789A",
             b"0123456789" + sj(CUT_MARK % 10)),
            ("a cut inside a UTF-8 character", ["NOTES_MAX_BYTES=4"], "ああ".encode("utf-8"),
             sj("あ" + CUT_MARK % 4)),
            ("NUL bytes", [], b"a\0\0b\0", b"ab"),
        ]
        for label, settings, data, shown in cases:
            with self.subTest(label):
                site = self.site(extra_settings=[NOTES] + settings)
                site.file("README.txt", data)
                self.assertEqual(self.note(site), (1, shown))

    def test_a_note_that_grows_while_it_is_read(self):
        site = self.site(extra_settings=[NOTES, "NOTES_MAX_BYTES=100000"])
        path = site.file("README.txt", b"")
        stop = threading.Event()

        def grow():
            with open(path, "ab", buffering=0) as f:
                while not stop.is_set() and f.tell() < (64 << 20):
                    f.write(b"<script>" * 512)

        writer = threading.Thread(target=grow)
        writer.start()
        try:
            for _ in range(5):
                indent, text = self.note(site)
                shown = text.split(b"\n")[0].replace(b"&lt;", b"<").replace(b"&gt;", b">")
                self.assertLessEqual(len(shown), 100000)
                self.assertTrue((b"<script>" * 12500).startswith(shown))
        finally:
            stop.set()
            writer.join()

    def test_notes_not_shown(self):
        site = self.site(extra_settings=[NOTES, "HIDE=README"])
        site.file("hidden/README.txt", "hidden note")
        site.dosattrib("hidden/README.txt", "0x22")
        site.file("system/README.txt", "system note")
        site.dosattrib("system/README.txt", "0x24")
        site.file("left-out/README", "left out by HIDE")
        site.folder("a-folder/README.txt")
        folders = ["hidden", "system", "left-out", "a-folder"]
        if not harness.windows_paths():
            # Wine shows a Unix link to a file as the file itself (Windows marks it).
            site.file("elsewhere.txt", "outside")
            site.folder("linked")
            site.symlink("linked/README.txt", os.path.join(site.share, "elsewhere.txt"))
            folders.append("linked")
        for folder in folders:
            with self.subTest(folder):
                self.assertIsNone(self.note(site, "\\" + folder))

    @unittest.skipIf(harness.RUNNER, "the Windows build writes no problem lines")
    def test_problem_lines(self):
        site = self.site(extra_settings=[NOTES])
        site.file("elsewhere.txt", "outside")
        site.folder("linked")
        site.symlink("linked/README.txt", os.path.join(site.share, "elsewhere.txt"))
        _, _, log = site.get(form(SELECT_PATH="\\linked"), with_log=True)
        self.assertEqual(log.decode(), 'folderview: note "\\\\linked\\\\README.txt" is a symbolic '
                                       "link, which could lead out of FILE_PATH: not shown\n")
        user = nobody(site)
        path = site.file("closed/README.txt", "closed")
        os.chmod(path, 0)
        if user is None and os.access(path, os.R_OK):
            self.skipTest("this user reads every file")
        out, status, log = site.get(form(SELECT_PATH="\\closed"), with_log=True, user=user)
        self.assertEqual(status, 0)
        self.assertNotIn(b'CLASS="note"', out)
        self.assertRegex(log.decode(), r'^folderview: note "\\\\closed\\\\README.txt" of '
                                       r'FILE_PATH ".*" cannot be read: Permission denied')

    def test_in_the_json_listing(self):
        site = self.site(extra_settings=[NOTES, "JSON_LISTING=1", "NOTES_MAX_BYTES=11"])
        site.file("a/お知らせ.txt", "<b>&#0;\r\nお知らせ")
        site.folder("b")

        def listing(path):
            out, status = site.get(form(SELECT_PATH=path, FORMAT="json"))
            self.assertEqual(status, 0)
            return json.loads(out.partition(b"\r\n\r\n")[2].decode("utf-8"))

        got = listing("\\a")
        self.assertEqual(list(got), ["path", "note", "entries"])
        self.assertEqual(got["note"], {"name": "お知らせ.txt", "text": "<b>&#0;\nお", "cut": True})
        self.assertIsNone(listing("\\b")["note"])
        without = self.site(extra_settings=["JSON_LISTING=1"])
        without.file("README.txt", "x")
        out = without.get(form(FORMAT="json"))[0]
        self.assertNotIn("note", json.loads(out.partition(b"\r\n\r\n")[2].decode("utf-8")))


if __name__ == "__main__":
    unittest.main()

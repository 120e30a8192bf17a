"""Problem lines for the web server's error log: why a tree shows empty or a request gets the error page, one line each, the reply unchanged; none from the Windows build, whose standard error IIS can turn into an error reply."""

import os
import re
import unittest

import harness
from harness import MSG_CANNOT_OPEN, error_page, form
from test_faults import nobody


def setUpModule():
    harness.require_program()


REFUSED = error_page(MSG_CANNOT_OPEN)
# The Windows build writes no problem lines, in a CGI run or resident.
WRITES_LOG = not harness.RUNNER


class ProblemLineTest(harness.SiteTestCase):

    def assertLogged(self, log, pattern):
        if not WRITES_LOG:
            self.assertEqual(log, b"")
            return
        lines = log.decode("utf-8").splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], "^folderview: " + pattern + "$")

    def test_causes(self):
        empty_tree = self.site().get("")
        # name, settings (None: the standard ones), request, reply, status, line
        cases = [
            ("FILE_PATH that does not exist", ["FILE_PATH={share}/gone", "ROOT_NAME=Top"], "",
             empty_tree[0], 0,
             r'FILE_PATH ".*gone" cannot be read as a folder: No such file or directory '
             r"\(as user [^)]+\); every page shows an empty tree"),
            ("FILE_PATH not set", ["ROOT_NAME=Top"], form(SELECT_PATH="\\a.log", FLAG="1"),
             REFUSED, 1, "FILE_PATH is not set in the settings file, or is empty"),
            ("FILE_PATH empty", ["FILE_PATH=", "ROOT_NAME=Top"], "", REFUSED, 1,
             "FILE_PATH is not set in the settings file, or is empty"),
            ("file that is not there", None, form(SELECT_PATH="\\表\\gone.log", FLAG="1"),
             REFUSED, 1,
             r'file "\\\\表\\\\gone.log" of FILE_PATH ".*share" cannot be opened for its text: '
             r"No such file or directory \(as user [^)]+\)"),
            ("folder below the tree that is not there", None, form(SELECT_PATH="\\gone"), None, 0,
             r'folder "\\\\gone" of FILE_PATH ".*share" cannot be read: No such file or '
             r"directory \(as user [^)]+\)"),
            ("path refused", None, form(SELECT_PATH="\\..\\etc"), REFUSED, 1,
             r'selected path refused, as one that could lead out of FILE_PATH: "\\\\..\\\\etc"'),
        ]
        for label, settings, query, reply, status, line in cases:
            with self.subTest(label):
                site = self.site(settings=settings if settings is not None else ())
                out, code, log = site.get(query, with_log=True)
                if reply is not None:
                    self.assertEqual((out, code), (reply, status))
                self.assertLogged(log, line)

    def test_unreadable_tree(self):
        site = self.site()
        user = nobody(site)
        if user is None:
            self.skipTest("needs a run as root, to run as another user")
        os.chmod(site.share, 0)
        out, code, log = site.get("", user=user, with_log=True)
        self.assertEqual(code, 0)
        self.assertLogged(log, r'FILE_PATH ".*share" cannot be read as a folder: Permission '
                               r"denied \(as user nobody\); every page shows an empty tree")

    def test_settings_file_that_is_not_there(self):
        site = self.site(settings=None)
        out, code, log = site.get("", with_log=True)
        if WRITES_LOG:
            lines = log.decode("utf-8").splitlines()
            self.assertRegex(lines[0], r'^folderview: settings file ".*folderview.env" cannot be '
                                       r"read: No such file or directory")
            self.assertEqual(lines[1:], ["folderview: FILE_PATH is not set in the settings file, or is empty"])
        else:
            self.assertEqual(log, b"")

    def test_bad_number_settings_named(self):
        site = self.site(extra_settings=["ZIP_DOWNLOAD=1", "ZIP_MAX_BYTES=0"])
        site.file("a.log", b"A")
        out, code, log = site.get(form(SELECT_PATH="\\a.log", FLAG="1"), with_log=True)
        self.assertEqual((out[-1:], code), (b"A", 0))
        self.assertLogged(log, r'ZIP_MAX_BYTES="0" is not a number from 1 to 9223372036854775807; '
                               r"the default 17179869184 is used")

    def test_long_lines_cut(self):
        # A missing folder of 19,999 bytes, every byte escaped in the line: cut at 4 KiB.
        path = "\\" + "\x01" * 9999
        out, code, log = self.site().get(form(SELECT_PATH=path), with_log=True)
        self.assertEqual(code, 0)
        self.assertLogged(log, r'folder "\\\\(\\u0001)+\S* \.\.\. \(line cut\)')
        if WRITES_LOG:
            self.assertLessEqual(len(log), 4096 + len("folderview: \n"))

    def test_nothing_wrong_writes_nothing(self):
        site = self.site()
        site.file("a.log", b"A")
        for query in ("", form(SELECT_PATH="\\a.log", FLAG="1"), "IMAGE=gone.gif"):
            with self.subTest(query):
                self.assertEqual(site.get(query, with_log=True)[2], b"")


if __name__ == "__main__":
    unittest.main()

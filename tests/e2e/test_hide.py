"""End-to-end checks of HIDE: a name that its patterns match is left out of the folder page, the JSON listing, the search and the folder download, and refused by the file-text reply, as is everything below a folder it hides; without the setting every name is there, as ever."""

import io
import json
import unittest
import zipfile

import harness
from harness import MSG_CANNOT_OPEN, error_page, form, sj

FEATURES = ["JSON_LISTING=1", "SEARCH=1", "ZIP_DOWNLOAD=1"]
HIDE = "HIDE= Thumbs.db;desktop.ini;~$*;*.tmp;下書き?.txt "
KEPT = ["keep.txt", "docs", "docs/x.txt", "下書きです.txt"]
HIDDEN = ["Thumbs.db", "DESKTOP.INI", "~$report.docx", "a.TMP", "cache.tmp", "cache.tmp/in.txt",
          "docs/thumbs.db", "下書き1.txt"]
REFUSED = error_page(MSG_CANNOT_OPEN)


def setUpModule():
    harness.require_program()


def json_names(out):
    body = out.partition(b"\r\n\r\n")[2]
    return [e["name"] for e in json.loads(body.decode("utf-8"))["entries"]]


class HideTest(harness.SiteTestCase):

    def tree(self, hide):
        site = self.site(extra_settings=FEATURES + ([HIDE] if hide else []))
        site.folder("cache.tmp")
        for name in KEPT + HIDDEN:
            if name not in ("docs", "cache.tmp"):
                site.file(name, "t " + name)
        return site

    def views(self, site):
        """Every name each view shows of the tree: the folder pages of the root and of docs, the
        JSON listing of the root, the search for "t" from the root, the download's entries."""
        page = site.get("")[0] + site.get(form(SELECT_PATH="\\docs"))[0]
        listing = json_names(site.get(form(FORMAT="json"))[0])
        found = site.get(form(FIND="t"))[0]
        archive, status = site.post(form(FORMAT="zip"))
        self.assertEqual(status, 0)
        with zipfile.ZipFile(io.BytesIO(archive.partition(b"\r\n\r\n")[2])) as z:
            entries = [n.rstrip("/") for n in z.namelist()]
        return page, listing, found, entries

    def test_left_out_of_every_view(self):
        for hide in (False, True):
            with self.subTest(hide=hide):
                page, listing, found, entries = self.views(self.tree(hide))
                for name in KEPT + HIDDEN:
                    shown = not hide or name in KEPT
                    last = sj(name.split("/")[-1])
                    top = "/" not in name
                    if name != "cache.tmp/in.txt":  # the only row of it is on its folder's page
                        self.assertEqual(last in page, shown, name)
                    if top:
                        self.assertEqual(name.split("/")[-1] in listing, shown, name)
                    if name not in ("docs", "cache.tmp"):  # the folders hold no "t"
                        self.assertEqual(last in found, shown, name)
                    self.assertEqual(name in entries, shown, name)

    def test_refused_by_path_as_a_file_that_is_not_there(self):
        site = self.tree(True)
        for name in KEPT + HIDDEN:
            if name in ("docs", "cache.tmp"):
                continue
            with self.subTest(name):
                out, status = site.get(form(SELECT_PATH="\\" + name.replace("/", "\\"), FLAG="1"))
                if name in KEPT:
                    self.assertEqual((out.partition(b"\r\n\r\n")[2], status),
                                     (sj("t " + name), 0))
                else:
                    self.assertEqual((out, status), (REFUSED, 1))
        # A hidden folder opened by its path is one that is not there: an empty page, an error in
        # JSON, nothing found below it, no download.
        empty = site.get(form(SELECT_PATH="\\gone"))[0]
        self.assertEqual(site.get(form(SELECT_PATH="\\cache.tmp"))[0],
                         empty.replace(b"gone", b"cache.tmp"))
        self.assertEqual(site.get(form(SELECT_PATH="\\cache.tmp", FORMAT="json"))[1], 1)
        self.assertNotIn(b"in.txt", site.get(form(SELECT_PATH="\\cache.tmp", FIND="t"))[0])
        self.assertEqual(site.post(form(SELECT_PATH="\\cache.tmp", FORMAT="zip")), (REFUSED, 1))

    @unittest.skipIf(harness.RUNNER, "the Windows build writes no problem lines")
    def test_the_refusal_is_a_problem_line(self):
        site = self.tree(True)
        out, status, log = site.get(form(SELECT_PATH="\\cache.tmp\\in.txt", FLAG="1"),
                                    with_log=True)
        self.assertEqual((out, status), (REFUSED, 1))
        self.assertRegex(log.decode(), r'^folderview: file "\\\\cache.tmp\\\\in.txt" goes '
                                       r"through a name that HIDE leaves out: refused\n$")


if __name__ == "__main__":
    unittest.main()

"""End-to-end checks of the search below a folder: the form, the page of matches, the foldings, the bounds, and a walk that stays inside the root and hides what the folder page hides."""

import os
import re
import unittest

import harness
from harness import cat, crlf, form, sj
from test_folder_page import (CLOSING, NOTFOUND, TABLE, PageCase, folder_row, head, path_row,
                              root_row, row, script_link, url, url_link)

ON = ["SEARCH=1"]
NONE_FOUND = "見つかりませんでした。"


def setUpModule():
    harness.require_program()


def search_form(path_value="", text="", sort=None):
    return cat(
        '<FORM NAME="FIND_SELECT" ACTION="', harness.SCRIPT_NAME, '" METHOD="POST">\n',
        '<INPUT TYPE="HIDDEN" NAME="SELECT_PATH" VALUE="', path_value, '">\n',
        "" if sort is None else '<INPUT TYPE="HIDDEN" NAME="SORT" VALUE="%s">\n' % sort,
        '<FONT SIZE=-1>検索：</FONT><INPUT TYPE="TEXT" NAME="FIND" VALUE="', text,
        '" SIZE=30><INPUT TYPE="SUBMIT" VALUE="検索">\n',
        "</FORM>\n")


def with_form(page_head, form_bytes):
    return page_head.replace(b'<FORM NAME="FILE_SELECT"', form_bytes + b'<FORM NAME="FILE_SELECT"')


def summary(text):
    return cat("<P><FONT SIZE=-1>", text, "</FONT></P>\n")


def found_names(out):
    """The names of the matches (the rows below the groups' path rows) of a search page."""
    body = out.split(sj("を含むもの："), 1)[1]
    return [m.decode("cp932") for m in re.findall(
        rb"<TR><TD NOWRAP>(?:\x81\x40)+</TD><TD NOWRAP WIDTH=32 ALIGN=CENTER><A HREF=\"[^\"]*\""
        rb"(?: TARGET=\"TEMP_DISPLAY\")?><IMG SRC=\"[^\"]*\?IMAGE=(?!open\.gif)[^\"]*\" BORDER=0>"
        rb"</A></TD><TD NOWRAP><A HREF=[^>]*>([^<]*)</A>", body)]


def group_paths(out):
    return [m.decode("cp932") for m in re.findall(
        rb"\?IMAGE=open\.gif\" BORDER=0></A></TD><TD NOWRAP><A HREF=[^>]*>([^<]*)</A>",
        out.split(sj("を含むもの："), 1)[1])]


class SearchTest(PageCase):

    def find(self, site, text, path="", **fields):
        out, status = site.post(form(SELECT_PATH=path, FIND=text, **fields))
        self.assertEqual(status, 0)
        return out

    def test_folder_page_carries_the_form_for_its_folder(self):
        site = self.site(extra_settings=ON)
        site.folder("R&D")
        expected = crlf(cat(
            with_form(head(), search_form(r"\R&amp;D")), root_row(),
            path_row(1, r"\\R&amp;D", "R&amp;D"), TABLE, "</TABLE>\n", CLOSING))
        self.assertPage(site.post(form(SELECT_PATH="\\R&D", FLAG="0")), expected)

    def test_page_of_matches_three_levels_down(self):
        site = self.site(extra_settings=ON, icons={"txt.gif": b"GIF"})
        site.file("a/b/c/Report.log", "12")
        site.folder("a/reports")
        site.file("a/other.log")
        site.file("top-report.bin", "1")
        expected = crlf(cat(
            with_form(head(), search_form("", "REP")), root_row(),
            summary("名前に「REP」を含むもの："),
            path_row(0, "", harness.ROOT_NAME),
            TABLE, row(1, url_link(url("/top-report.bin")), NOTFOUND, "top-report.bin", size=1),
            "</TABLE>\n",
            path_row(1, r"\\a", r"\a"),
            folder_row(2, r"\\a\\reports", "reports"), TABLE, "</TABLE>\n",
            path_row(3, r"\\a\\b\\c", r"\a\b\c"),
            TABLE, row(4, script_link(r"\\a\\b\\c\\Report.log", "1"),
                       cat('<IMG SRC="', harness.SCRIPT_NAME, '?IMAGE=txt.gif" BORDER=0></A></TD>'),
                       "Report.log", size=2),
            "</TABLE>\n",
            summary("3件"), CLOSING))
        self.assertPage(site.post(form(SELECT_PATH="", FIND="REP")), expected)

    def test_nothing_found_and_an_empty_text(self):
        site = self.site(extra_settings=ON)
        site.file("a.txt")
        self.assertIn(crlf(summary(NONE_FOUND)), self.find(site, "zzz"))
        # An empty text (or blanks only) is no search: the folder page.
        for text in ("", "  "):
            with self.subTest(repr(text)):
                self.assertEqual(self.find(site, text), site.post(form(SELECT_PATH=""))[0])

    def test_below_the_selected_folder_only(self):
        site = self.site(extra_settings=ON)
        for rel in ("x/hit1.txt", "x/y/hit2.txt", "hit0.txt", "z/hit3.txt"):
            site.file(rel)
        out = self.find(site, "hit", "\\x")
        self.assertEqual(found_names(out), ["hit1.txt", "hit2.txt"])
        self.assertEqual(group_paths(out), [r"\x", r"\x\y"])

    def test_foldings(self):
        site = self.site(extra_settings=ON)
        for name in ("Report.txt", "ＲＥＰＯＲＴ２.txt", "ガイド.txt", "ｶﾞｲﾄﾞ2.txt", "かいど.txt",
                     "ア.txt"):
            site.file(name)
        cases = [
            ("report", ["Report.txt", "ＲＥＰＯＲＴ２.txt"]),
            ("ｒｅｐｏｒｔ", ["Report.txt", "ＲＥＰＯＲＴ２.txt"]),
            ("REPORT2", ["ＲＥＰＯＲＴ２.txt"]),
            ("ｶﾞｲﾄﾞ", ["ガイド.txt", "ｶﾞｲﾄﾞ2.txt"]),
            ("ガイド", ["ガイド.txt", "ｶﾞｲﾄﾞ2.txt"]),
            ("かい", ["かいど.txt"]),
            # The 0x41 of ア (0x83 0x41) is a second byte, no "A".
            ("A", []),
        ]
        for text, names in cases:
            with self.subTest(text):
                self.assertEqual(sorted(found_names(self.find(site, text))), sorted(names))

    def test_bounds(self):
        site = self.site(extra_settings=ON + ["SEARCH_MAX_RESULTS=2", "SEARCH_MAX_VISITED=5"])
        for rel in ("hit1.txt", "hit2.txt", "hit3.txt"):
            site.file(rel)
        out = self.find(site, "hit")
        self.assertEqual(found_names(out), ["hit1.txt", "hit2.txt"])
        self.assertIn(sj("見つかった項目が上限の2件に達したので、これより先は表示しません。"), out)
        self.assertNotIn(sj("調べた項目"), out)

        site = self.site(extra_settings=ON + ["SEARCH_MAX_VISITED=6"])
        for rel in ("a/1/hit.txt", "a/2/hit.txt", "a/3/hit.txt", "b/hit.txt"):
            site.file(rel)
        # The root (2 entries), a (3) and a\1 (1) are read; the bound stops the walk there.
        out = self.find(site, "hit")
        self.assertEqual(group_paths(out), [r"\a\1"])
        self.assertIn(sj("<P><FONT SIZE=-1>1件<BR>調べた項目が上限の6件に達したので、"
                         "検索をここで打ち切りました。</FONT></P>"), out)

        # A value that is no positive number is the default.
        for value in ("0", "-1", "x", ""):
            with self.subTest(value=value):
                site = self.site(extra_settings=ON + ["SEARCH_MAX_RESULTS=" + value])
                site.file("hit1.txt")
                site.file("hit2.txt")
                self.assertEqual(found_names(self.find(site, "hit")), ["hit1.txt", "hit2.txt"])

    def test_system_entries_hidden_and_hidden_ones_shown(self):
        site = self.site(extra_settings=ON)
        site.file("hit-plain.txt")
        site.file("hit-hidden.txt")
        site.dosattrib("hit-hidden.txt", "0x2")
        site.file("hit-system.txt")
        site.dosattrib("hit-system.txt", "0x4")
        site.file("sys/hit-inside.txt")
        site.dosattrib("sys", "0x4")
        self.assertEqual(found_names(self.find(site, "hit")), ["hit-hidden.txt", "hit-plain.txt"])

    @unittest.skipIf(harness.windows_paths(), "links of the POSIX file system")
    def test_links_are_listed_but_not_gone_into(self):
        site = self.site(extra_settings=ON)
        outside = os.path.join(site.root, "outside")
        os.makedirs(os.path.join(outside, "deep"))
        open(os.path.join(outside, "deep", "hit-outside.txt"), "w").close()
        site.symlink("hit-link", outside)
        # A link back up would walk round forever.
        site.folder("in")
        site.symlink("in/loop", site.share)
        site.file("in/hit-in.txt")
        out = self.find(site, "hit")
        self.assertEqual(found_names(out), ["hit-link", "hit-in.txt"])
        self.assertNotIn(b"hit-outside", out)

    @unittest.skipIf(harness.windows_paths(), "links of the POSIX file system")
    def test_a_start_through_a_link_is_walked_as_its_page_shows_it(self):
        # The link on the way to the start is followed, as its folder page follows it; the links
        # below the start are shown but not gone into.
        site = self.site(extra_settings=ON)
        outside = os.path.join(site.root, "outside")
        os.makedirs(os.path.join(outside, "deep", "deeper"))
        beyond = os.path.join(site.root, "beyond")
        os.makedirs(beyond)
        for path in ("deep/hit-1.txt", "deep/deeper/hit-2.txt"):
            open(os.path.join(outside, path), "w").close()
        open(os.path.join(beyond, "hit-beyond.txt"), "w").close()
        os.symlink(beyond, os.path.join(outside, "deep", "hit-link"))
        site.symlink("linked", outside)
        for start in ("\\linked", "\\linked\\deep"):
            with self.subTest(start):
                out = self.find(site, "hit", start)
                self.assertEqual(found_names(out), ["hit-link", "hit-1.txt", "hit-2.txt"])
                self.assertEqual(group_paths(out), [r"\linked\deep", r"\linked\deep\deeper"])
                self.assertNotIn(b"hit-beyond", out)

    def test_paths_written_with_a_separator_at_the_end(self):
        # The root written "\" and a folder written "\x\" give the paths and links of "" and
        # "\x": one backslash before each name.
        site = self.site(extra_settings=ON)
        site.file("hit0.txt")
        site.file("R&D/v1/hit1.txt")
        site.file("100%/hit2.txt")
        everything = ([harness.ROOT_NAME, r"\100%", r"\R&amp;D\v1"],
                      ["hit0.txt", "hit2.txt", "hit1.txt"])
        below = ([r"\R&amp;D\v1"], ["hit1.txt"])
        cases = [("", everything), ("\\", everything), ("/", everything),
                 ("\\R&D\\", below), ("\\R&D\\\\", below)]
        for start, (paths, names) in cases:
            with self.subTest(start):
                out = self.find(site, "hit", start)
                self.assertEqual(group_paths(out), paths)
                self.assertEqual(found_names(out), names)
                # A click posts the path as shown: no link holds two backslashes in a row.
                links = re.findall(rb"select_folder\('([^']*)'", out.split(sj("を含むもの："))[1])
                self.assertTrue(links)
                for link in links:
                    self.assertNotIn(b"\\\\\\\\", link)

    @unittest.skipIf(harness.windows_paths(), "no Windows name holds a backslash")
    def test_names_that_a_path_reads_as_steps_out_are_not_gone_into(self):
        site = self.site(extra_settings=ON)
        site.folder("sub")
        for name in ("sub\\..\\..", "..\\..", "x\\..\\..\\.."):
            os.makedirs(os.path.join(site.share, name, "hit-inside"))
        open(os.path.join(site.root, "hit-outside.txt"), "w").close()
        os.makedirs(os.path.join(site.share, "hit-share"))
        out = self.find(site, "hit")
        self.assertNotIn(b"hit-outside", out)
        self.assertEqual(found_names(out), ["hit-share"])

    def test_sort_order_goes_along_with_the_search(self):
        site = self.site(extra_settings=ON + ["SORT_LINKS=1"])
        site.file("x/hit.txt")
        out = self.find(site, "hit", "\\x", SORT="-date")
        self.assertIn(crlf(search_form(r"\x", "hit", "-date")), out)
        self.assertIn(sj('<INPUT TYPE="HIDDEN" NAME="SORT" VALUE="-date">\r\n</FORM>'), out)

"""End-to-end checks of the folder page's sort links: off by default, the row and its hidden field, each order and its reverse, and the order kept across folders."""

import re

import harness
from harness import FIXED_MTIME, crlf, cat, form, sj
from test_folder_page import (CLOSING, FWS, NOTFOUND, TABLE, PageCase, folder_row, head, page,
                              path_row, root_row, row, url, url_link)

ON = ["SORT_LINKS=1"]


def setUpModule():
    harness.require_program()


def sort_row(path_arg, links):
    """links: (label, the SORT value its click posts, arrow or "")."""
    return cat(
        TABLE, "<TR><TD NOWRAP><FONT SIZE=-1>並べ替え：",
        FWS.join("<A HREF=\"javascript:document.FILE_SELECT.SORT.value='%s';"
                 "select_folder('%s','0');\">%s%s</A>" % (value, path_arg, label, arrow)
                 for label, value, arrow in links),
        "</FONT></TD></TR></TABLE>\n")


def closing(sort_value):
    return cat(CLOSING.replace(
        "</FORM>", '<INPUT TYPE="HIDDEN" NAME="SORT" VALUE="%s">\n</FORM>' % sort_value))


def shown_names(page_bytes):
    """The names of the indented rows of a page (all but the root row), in page order."""
    return [m.decode("cp932") for m in re.findall(
        rb"<TR><TD NOWRAP>(?:\x81\x40)+</TD>.*?<TD NOWRAP><A HREF=[^>]*>([^<]*)</A>",
        page_bytes)]


class SortTest(PageCase):

    def tree(self, settings=ON):
        """Folders old/ new/ and files whose name, date and size orders all differ."""
        site = self.site(extra_settings=settings)
        site.folder("new")
        site.folder("old")
        # name, size, seconds after FIXED_MTIME
        for name, size, later in (("b.bin", 30, 20), ("a.bin", 10, 30), ("c.bin", 20, 10),
                                  ("d.bin", 20, 30)):
            site.file(name, b"x" * size, mtime=FIXED_MTIME + later)
        harness.os.utime(site.path("old"), (FIXED_MTIME, FIXED_MTIME))
        harness.os.utime(site.path("new"), (FIXED_MTIME + 99, FIXED_MTIME + 99))
        return site

    def test_off_by_default_whatever_the_fields(self):
        site = self.tree(settings=[])
        for label, fields in (("sort", {"SORT": "-size"}), ("find", {"FIND": "a"}),
                              ("json", {"FORMAT": "json"})):
            with self.subTest(label):
                out, status = site.get(form(**fields))
                self.assertEqual(status, 0)
                self.assertEqual(out, self.select(site)[0])
                self.assertEqual(shown_names(out),
                                 ["new", "old", "a.bin", "b.bin", "c.bin", "d.bin"])
                self.assertNotIn(b"SORT", out)

    def test_page_with_the_row_and_the_order_in_its_hidden_field(self):
        site = self.site(extra_settings=ON)
        site.folder("docs/sub")
        site.file("docs/z.bin", "1")
        site.file("docs/y.bin", "22")
        files = [row(2, url_link(url("/docs/" + n)), NOTFOUND, n, size=s)
                 for n, s in (("y.bin", 2), ("z.bin", 1))]
        expected = crlf(cat(
            head(), root_row(), path_row(1, r"\\docs", "docs"),
            sort_row(r"\\docs", [("名前", "", ""), ("日付", "date", ""),
                                 ("サイズ", "size", "▼")]),
            folder_row(2, r"\\docs\\sub", "sub"),
            TABLE, *files, "</TABLE>\n", closing("-size")))
        self.assertPage(site.post(form(SELECT_PATH="\\docs", FLAG="0", SORT="-size")), expected)

    def test_each_order(self):
        # Folders stay first; ties (c.bin and d.bin by size, a.bin and d.bin by date) by name in
        # both directions. A folder has no size: the size order leaves folders by name.
        cases = [
            ("", ["new", "old", "a.bin", "b.bin", "c.bin", "d.bin"]),
            ("name", ["new", "old", "a.bin", "b.bin", "c.bin", "d.bin"]),
            ("-name", ["old", "new", "d.bin", "c.bin", "b.bin", "a.bin"]),
            ("date", ["old", "new", "c.bin", "b.bin", "a.bin", "d.bin"]),
            ("-date", ["new", "old", "a.bin", "d.bin", "b.bin", "c.bin"]),
            ("size", ["new", "old", "a.bin", "c.bin", "d.bin", "b.bin"]),
            ("-size", ["old", "new", "b.bin", "c.bin", "d.bin", "a.bin"]),
            # A keyword without regard to ASCII case, as names are matched.
            ("DATE", ["old", "new", "c.bin", "b.bin", "a.bin", "d.bin"]),
            ("-Size", ["old", "new", "b.bin", "c.bin", "d.bin", "a.bin"]),
            # Anything else is the name order.
            ("--size", ["new", "old", "a.bin", "b.bin", "c.bin", "d.bin"]),
            ("size\x00x", ["new", "old", "a.bin", "c.bin", "d.bin", "b.bin"]),
        ]
        site = self.tree()
        for value, names in cases:
            with self.subTest(value):
                out, status = site.get(form(SORT=value))
                self.assertEqual(status, 0)
                self.assertEqual(shown_names(out), names)

    def test_sizes_compare_as_64_bit_numbers(self):
        site = self.site(extra_settings=ON)
        site.sparse_file("four_g_plus.bin", 2 ** 32 + 1)
        site.sparse_file("four_g_less.bin", 2 ** 32 - 1)
        site.file("small.bin", "123")
        out, _ = site.get(form(SORT="-size"))
        self.assertEqual(shown_names(out), ["four_g_plus.bin", "four_g_less.bin", "small.bin"])

    def test_order_goes_along_down_and_back_up(self):
        # Each click posts the form; the form carries the order and every folder link of the
        # page (root, path and sub-folder rows) submits it.
        site = self.tree()
        site.folder("new/deeper")
        for path in ("", "\\new", "\\new\\deeper"):
            with self.subTest(path or "root"):
                out, _ = site.post(form(SELECT_PATH=path, FLAG="0", SORT="-date"))
                self.assertIn(sj('<INPUT TYPE="HIDDEN" NAME="SORT" VALUE="-date">\r\n</FORM>'),
                              out)
                # The date link reverses the order in use; the others start afresh.
                self.assertIn(b"SORT.value='date';", out)
                self.assertIn(b"SORT.value='size';", out)
                self.assertIn(sj("日付▼</A>"), out)

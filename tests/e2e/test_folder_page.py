"""End-to-end checks of the folder page: head, body tag, root, path and sub-folder rows, directory order and attributes, and the file rows of every kind."""

import os
import unittest

import harness
from harness import (DATE_JST, DATE_UTC, FILE_URL, MSG_CANNOT_OPEN, ROOT_NAME, SCRIPT_NAME,
                     cat, crlf, error_page, form, sj)

FWS = "　"  # full-width space, 0x81 0x40
TABLE = "<TABLE BORDER=0 CELLPADING=0 CELLSPACING=0>"


def setUpModule():
    harness.require_program()


# ------------------------------------------------------------ page builders

SCRIPT = (
    '<SCRIPT LANGUAGE="JavaScript">\n'
    "<!--\n"
    "function select_folder(select_path,flag)\n"
    "{\n"
    "\tif(flag == '0'){\n"
    "\t\tdocument.FILE_SELECT.target = '';\n"
    "\t\tdocument.FILE_SELECT.SELECT_PATH.value = select_path;\n"
    "\t\tdocument.FILE_SELECT.FLAG.value = flag;\n"
    "\t\tdocument.FILE_SELECT.submit();\n"
    "\t}\n"
    "\telse if(flag == '1'){\n"
    "\t\tdocument.FILE_SELECT.target = '_blank';\n"
    "\t\tdocument.FILE_SELECT.SELECT_PATH.value = select_path;\n"
    "\t\tdocument.FILE_SELECT.FLAG.value = flag;\n"
    "\t\tdocument.FILE_SELECT.submit();\n"
    "\t}\n"
    "\telse if(flag == '2'){\n"
    '\t\twindow.open(select_path,"_blank","toolbar=yes,location=yes,directories=yes,'
    'status=yes,menubar=yes,scrollbars=yes,resizable=yes");\n'
    "\t}\n"
    "}\n"
    "//-->\n"
    "</SCRIPT>\n"
)

CLOSING = (
    '<INPUT TYPE="HIDDEN" NAME="SELECT_PATH" VALUE="">\n'
    '<INPUT TYPE="HIDDEN" NAME="FLAG" VALUE="">\n'
    "</FORM>\n"
    "</BODY>\n"
    "</HTML>\n"
)


def head(title=ROOT_NAME, body_attrs="", sn=SCRIPT_NAME):
    return cat(
        harness.HTML_HEADER, "<HTML>\n", "<HEAD>\n",
        "<TITLE>", title, "</TITLE>\n",
        '<STYLE TYPE="text/css">\n', "\ta:link{text-decoration:none;}\n", "</STYLE>\n",
        SCRIPT,
        "</HEAD>\n",
        "<BODY", body_attrs, ' VLINK="BLUE" LINK="BLUE">\n',
        '<FORM NAME="FILE_SELECT" ACTION="', sn, '" METHOD="POST">\n')


def root_row(root=ROOT_NAME, sn=SCRIPT_NAME):
    return cat(
        TABLE,
        "<TR><TD NOWRAP WIDTH=32 HEIGHT=25 ALIGN=CENTER>"
        "<A HREF=\"javascript:select_folder('','0');\">",
        '<IMG SRC="', sn, '?IMAGE=disk.gif" BORDER=0></A></TD>',
        "<TD NOWRAP><A HREF=\"javascript:select_folder('','0');\">", root,
        "</A></TD></TR></TABLE>\n")


def link_row(icon, indent, arg, name, sn=SCRIPT_NAME):
    """A folder's own row; arg: the select_folder argument as it stands in the page."""
    return cat(
        TABLE, "<TR><TD NOWRAP>", FWS * indent,
        "</TD><TD NOWRAP WIDTH=32 ALIGN=CENTER>"
        "<A HREF=\"javascript:select_folder('", arg, "','0');\">"
        '<IMG SRC="', sn, '?IMAGE=', icon, '" BORDER=0></A></TD>',
        "<TD NOWRAP><A HREF=\"javascript:select_folder('", arg, "','0');\">", name,
        "</A></TD></TR></TABLE>\n")


def path_row(indent, arg, name, sn=SCRIPT_NAME):
    return link_row("open.gif", indent, arg, name, sn)


def folder_row(indent, arg, name, sn=SCRIPT_NAME):
    return link_row("folder.gif", indent, arg, name, sn)


def page(path_rows=(), folders=(), files=(), title=ROOT_NAME, root=None,
         body_attrs="", sn=SCRIPT_NAME):
    """The whole folder page as it goes out on the wire."""
    return crlf(cat(
        head(title, body_attrs, sn),
        root_row(title if root is None else root, sn),
        *path_rows, *folders,
        TABLE, *files, "</TABLE>\n",
        CLOSING))


# file rows: a row is link + image for the icon cell, the same link + name
# for the name cell, then the date and size line.

def row(indent, link, img, name, date=DATE_UTC, size=0):
    return cat(
        "<TR><TD NOWRAP>", FWS * indent, "</TD><TD NOWRAP WIDTH=32 ALIGN=CENTER>",
        link, img, "<TD NOWRAP>", link, name, "</A><BR>",
        "<FONT SIZE=-1>", FWS, date, FWS, str(size), " Byte</FONT></TD></TR>\n")


def script_link(arg, flag):
    return cat("<A HREF=\"javascript:select_folder('", arg, "','", flag, "');\">")


def url_link(url, target=False):
    return cat('<A HREF="', url, '"', ' TARGET="TEMP_DISPLAY"' if target else "", ">")


def icon(name, sn=SCRIPT_NAME):
    return cat('<IMG SRC="', sn, "?IMAGE=", name, '" BORDER=0></A></TD>')


NOTFOUND = icon("notfound.gif")


def picture(url):
    return cat('<IMG SRC="', url, '" BORDER=0 WIDTH=32 HEIGHT=27></A></TD>')


def url(rest):
    return cat(FILE_URL, rest)


class PageCase(harness.SiteTestCase):

    def assertPage(self, got, expected):
        out, status = got
        if out != expected:
            # Line-wise comparison names the first differing row.
            self.assertEqual(out.split(b"\r\n"), expected.split(b"\r\n"))
        self.assertEqual(out, expected)
        self.assertEqual(status, 0)

    def select(self, site, path=None, **kwargs):
        if path is None:
            return site.get(**kwargs)
        return site.get(form(SELECT_PATH=path), **kwargs)


# ------------------------------------------------------------ page frame


class PageFrameTest(PageCase):

    def test_root_page_of_an_empty_tree(self):
        site = self.site()
        self.assertPage(self.select(site), page())

    def test_posted_folder_click_gives_that_folders_page(self):
        site = self.site()
        site.folder("docs")
        self.assertPage(site.post(form(SELECT_PATH="\\docs", FLAG="0")),
                        page(path_rows=[path_row(1, r"\\docs", "docs")]))

    def test_body_tag(self):
        cases = [
            ("neither", [], {}, ""),
            ("colour", ["BGCOLOR=#FFFFCC"], {}, ' BGCOLOR="#FFFFCC"'),
            ("background without colour", ["BACKGROUND=/img/bg.gif"], {},
             ' BACKGROUND="/img/bg.gif"'),
            ("both, background first", ["BGCOLOR=white", "BACKGROUND=bg.gif"], {},
             ' BACKGROUND="bg.gif" BGCOLOR="white"'),
            ("empty entries from the server", [], {"BGCOLOR": "", "BACKGROUND": ""},
             ' BACKGROUND="" BGCOLOR=""'),
            ("settings are written as they are", ["BACKGROUND=a&b<c>.gif"], {},
             ' BACKGROUND="a&b<c>.gif"'),
            ("server setting replaced by the settings file", ["bgcolor=red"],
             {"BGCOLOR": "blue"}, ' BGCOLOR="red"'),
            ("server setting removed by the settings file", ["BGCOLOR="],
             {"BGCOLOR": "blue"}, ""),
        ]
        for label, lines, env, attrs in cases:
            with self.subTest(label):
                site = self.site(extra_settings=lines)
                self.assertPage(self.select(site, env=env), page(body_attrs=attrs))

    def test_root_name(self):
        cases = [
            ("japanese", "ROOT_NAME=共有フォルダ", "共有フォルダ"),
            ("double-byte character with 0x5C", "ROOT_NAME=表ソ", "表ソ"),
            ("written as it is", "ROOT_NAME=R&D <b>", "R&D <b>"),
            ("value holding '='", "ROOT_NAME=a=b", "a=b"),
        ]
        for label, line, shown in cases:
            with self.subTest(label):
                site = self.site(extra_settings=[line])
                self.assertPage(self.select(site), page(title=shown))

    def test_absent_root_name_and_script_name_write_empty_text(self):
        site = self.site(omit=("ROOT_NAME",))
        self.assertPage(site.run(env={"REQUEST_METHOD": "GET"}), page(title="", sn=""))

    def test_root_folder_name_with_a_0x5c_second_byte(self):
        site = self.site(omit=("FILE_PATH",))
        site.write_settings(["FILE_PATH=" + site.native(os.path.join(site.share, "表"))] +
                            site.standard_settings()[1:])
        site.folder("表/sub")
        site.folder("other")
        self.assertPage(self.select(site), page(folders=[folder_row(1, r"\\sub", "sub")]))

    def test_absent_or_empty_file_path_gives_the_error_page(self):
        # "" + "\\*" would name the root of the whole disk: there is no tree to show.
        for label, extra in (("absent", []), ("empty", ["FILE_PATH="])):
            with self.subTest(label):
                site = self.site(omit=("FILE_PATH",), extra_settings=extra)
                site.folder("docs")
                site.file("a.txt", "x")
                self.assertEqual(self.select(site), (error_page(MSG_CANNOT_OPEN), 1))
                self.assertEqual(self.select(site, "\\docs"), (error_page(MSG_CANNOT_OPEN), 1))


# ------------------------------------------------------------ path rows


class PathRowsTest(PageCase):

    def test_two_levels_down(self):
        site = self.site(icons={"txt.gif": b"GIF"})
        site.folder("docs/old/sub")
        site.file("docs/old/f.log", "12345")
        site.file("docs/top.log")
        expected = page(
            path_rows=[path_row(1, r"\\docs", "docs"),
                       path_row(2, r"\\docs\\old", "old")],
            folders=[folder_row(3, r"\\docs\\old\\sub", "sub")],
            files=[row(3, script_link(r"\\docs\\old\\f.log", "1"), icon("txt.gif"),
                       "f.log", size=5)])
        self.assertPage(self.select(site, "\\docs\\old"), expected)

    def test_component_names(self):
        # Each name is made a folder with a sub-folder "s" and selected.
        cases = [
            ("double-byte character with 0x5C", "表", cat(r"\\", "表"), "表"),
            ("apostrophe and blank", "a b's", r"\\a b\x27s", "a b's"),
            ("ampersand", "R&D", r"\\R&amp;D", "R&amp;D"),
            ("percent", "100%", r"\\100%25", "100%"),
            ("hash", "a#b", r"\\a#b", "a#b"),
        ]
        for label, name, arg, shown in cases:
            with self.subTest(label):
                site = self.site()
                site.folder(name + "/s")
                sub_arg = cat(arg, r"\\s")
                expected = page(path_rows=[path_row(1, arg, shown)],
                                folders=[folder_row(2, sub_arg, "s")])
                self.assertPage(self.select(site, "\\" + name), expected)
                # The same name as a sub-folder of the root.
                expected = page(folders=[folder_row(1, arg, shown)])
                self.assertPage(self.select(site), expected)

    def test_sub_folder_names_with_markup(self):
        # Such a name cannot be selected (the path check refuses it), but it is listed.
        site = self.site()
        site.folder('x<"y">')
        expected = page(folders=[folder_row(1, r"\\x&lt;&quot;y&quot;&gt;",
                                            "x&lt;&quot;y&quot;&gt;")])
        self.assertPage(self.select(site), expected)

    def test_selected_path(self):
        # (label, folders made, selected path, path rows, sub-folder rows), a row being
        # (indent, script argument, name). The path rows come from the selected path alone, so
        # the folders need not exist.
        cases = [
            # 0x95 0x5C must not split the path: two path rows, not three.
            ("double-byte component in the middle", ["表/ソ/x"], "\\表\\ソ",
             [(1, cat(r"\\", "表"), "表"), (2, cat(r"\\", "表", r"\\", "ソ"), "ソ")],
             [(3, cat(r"\\", "表", r"\\", "ソ", r"\\x"), "x")]),
            ("folder that does not exist", ["a"], "\\nothere\\deeper",
             [(1, r"\\nothere", "nothere"), (2, r"\\nothere\\deeper", "deeper")], []),
            ("trailing backslash gives a row with an empty name", ["docs/sub"], "\\docs\\",
             [(1, r"\\docs", "docs"), (2, r"\\docs\\", "")],
             [(3, r"\\docs\\\\sub", "sub")]),
            # A slash passes the check, but only backslashes make path rows.
            ("given with slashes", ["docs/sub"], "/docs", [], [(1, r"/docs\\sub", "sub")]),
            # 0x80, 0xFD and 0xFF make no character with 0x5C: the browser reads that 0x5C as a
            # backslash of its own, so the script argument doubles it.
            ("0x80 is a lead byte", [], b"\\\x80\\x", [(1, b"\\\\\x80\\\\x", b"\x80\\x")], []),
            ("0x9F is a lead byte", [], b"\\\x9f\\x", [(1, b"\\\\\x9f\\x", b"\x9f\\x")], []),
            ("0xE0 is a lead byte", [], b"\\\xe0\\x", [(1, b"\\\\\xe0\\x", b"\xe0\\x")], []),
            ("0xFD is a lead byte", [], b"\\\xfd\\x", [(1, b"\\\\\xfd\\\\x", b"\xfd\\x")], []),
            ("0xFF is a lead byte", [], b"\\\xff\\x", [(1, b"\\\\\xff\\\\x", b"\xff\\x")], []),
            ("0xA0 is not", [], b"\\\xa0\\x",
             [(1, b"\\\\\xa0", b"\xa0"), (2, b"\\\\\xa0\\\\x", b"x")], []),
            ("half-width katakana 0xB1 is not", [], b"\\\xb1\\x",
             [(1, b"\\\\\xb1", b"\xb1"), (2, b"\\\\\xb1\\\\x", b"x")], []),
            ("0xDF is not", [], b"\\\xdf\\x",
             [(1, b"\\\\\xdf", b"\xdf"), (2, b"\\\\\xdf\\\\x", b"x")], []),
            # A byte below 0x40 is never a second byte, so the apostrophe is escaped; the lead
            # byte before it goes as the U+FFFD the browser reads for it, else the browser would
            # pair it with the backslash of the escape.
            ("apostrophe after a lead byte", [], b"\\\x83'x",
             [(1, b"\\\\\\uFFFD\\x27x", b"\x83'x")], []),
            ("apostrophe after 0x82 0x5C", [], b"\\\x82\\'",
             [(1, b"\\\\\x82\\\\\\x27", b"\x82\\'")], []),
            # Undoubled, this 0x5C would escape the closing apostrophe of the script string.
            ("0x82 0x5C at the end", [], b"\\x\x82\\", [(1, b"\\\\x\x82\\\\", b"x\x82\\")], []),
            ("0x95 0x5C at the end is a character", [], b"\\x\x95\\",
             [(1, b"\\\\x\x95\\", b"x\x95\\")], []),
            ("percent after a lead byte", [], b"\\\x83%", [(1, b"\\\\\x83%25", b"\x83%")], []),
            ("ampersand after a lead byte", [], b"\\\x83&",
             [(1, b"\\\\\x83&amp;", b"\x83&amp;")], []),
        ]
        for label, made, selected, path_rows, folders in cases:
            with self.subTest(label):
                site = self.site()
                for rel in made:
                    site.folder(rel)
                expected = page(path_rows=[path_row(*r) for r in path_rows],
                                folders=[folder_row(*r) for r in folders])
                self.assertPage(self.select(site, selected), expected)

    @unittest.skipIf(harness.windows_paths(), "Windows names hold no unpaired lead byte")
    def test_names_ending_in_an_unpaired_lead_byte_and_0x5c(self):
        site = self.site()
        for name in (b"x\x82\\", b"y\xfd\\"):
            os.makedirs(os.path.join(os.fsencode(site.share), name))
        with open(os.path.join(os.fsencode(site.share), b"z\x80\\.log"), "wb"):
            pass
        os.utime(os.path.join(os.fsencode(site.share), b"z\x80\\.log"),
                 (harness.FIXED_MTIME, harness.FIXED_MTIME))
        expected = page(
            folders=[folder_row(1, b"\\\\x\x82\\\\", b"x\x82\\"),
                     folder_row(1, b"\\\\y\xfd\\\\", b"y\xfd\\")],
            files=[row(1, script_link(b"\\\\z\x80\\\\.log", "1"), NOTFOUND, b"z\x80\\.log")])
        self.assertPage(self.select(site), expected)


# ------------------------------------------------------------ directory scan


class DirectoryScanTest(PageCase):

    def listing(self, site, names, indent=1):
        return [folder_row(indent, cat(r"\\", n), n) for n in names]

    def test_sort_order(self):
        cases = [
            ("case folded, prefix first", ["b", "A", "_x", "a1", "A0"],
             ["_x", "A", "A0", "a1", "b"]),
            ("ties stay in the order the names are reported", ["b", "B"], ["B", "b"]),
            ("bytes above 0x7F compare unsigned", ["ｱ", "z", "表"], ["z", "表", "ｱ"]),
            # 0x83 0x41 and 0x83 0x61 fold alike, so the byte after decides.
            ("second bytes fold too", ["アb", "ヂa", "ア", "ヂ"], ["ア", "ヂ", "ヂa", "アb"]),
        ]
        for label, made, listed in cases:
            with self.subTest(label):
                site = self.site()
                for name in made:
                    site.folder(name)
                self.assertPage(self.select(site), page(folders=self.listing(site, listed)))

    def test_files_sorted_like_folders(self):
        site = self.site()
        for name in ["b.bin", "A.bin", "_x.bin", "a1.bin", "A0.bin"]:
            site.file(name)
        files = [row(1, url_link(url("/" + n)), NOTFOUND, n)
                 for n in ["_x.bin", "A.bin", "A0.bin", "a1.bin", "b.bin"]]
        self.assertPage(self.select(site), page(files=files))

    def test_attributes(self):
        site = self.site()
        entries = [
            # (name, folder?, DOSATTRIB or None, listed?)
            ("hidden", True, "0x12", True),
            ("not-indexed", True, "0x2010", True),
            ("system", True, "0x14", False),
            ("hidden.bin", False, "0x22", True),
            ("readonly.bin", False, "0x21", True),
            ("not-indexed.bin", False, "0x2020", True),
            ("system.bin", False, "0x24", False),
            ("hidden-system.bin", False, "0x6", False),
        ]
        for name, is_folder, attr, _ in entries:
            site.folder(name) if is_folder else site.file(name)
            site.dosattrib(name, attr)
        folders = [n for n, f, _, listed in entries if f and listed]
        files = [n for n, f, _, listed in entries if not f and listed]
        expected = page(
            folders=self.listing(site, sorted(folders, key=str.lower)),
            files=[row(1, url_link(url("/" + n)), NOTFOUND, n)
                   for n in sorted(files, key=str.lower)])
        self.assertPage(self.select(site), expected)

    def test_directory_bit_comes_from_the_entry_not_the_attribute_text(self):
        site = self.site()
        site.file("plain.bin")
        site.dosattrib("plain.bin", "0x10")
        expected = page(files=[row(1, url_link(url("/plain.bin")), NOTFOUND, "plain.bin")])
        self.assertPage(self.select(site), expected)

    def test_entries_that_are_neither_file_nor_folder_are_not_listed(self):
        site = self.site()
        site.folder("real")
        site.file("real.bin")
        if not harness.windows_paths():
            # FIFOs and sockets exist only on POSIX disks; Wine shows them to a Windows program
            # as plain files of its own making, which says nothing about the program.
            site.fifo("pipe.bin")
            site.unix_socket("sock.bin")
        site.symlink("broken.bin", "does-not-exist")
        site.symlink("linked", "real")
        site.symlink("linked.bin", "real.bin")
        expected = page(
            folders=self.listing(site, ["linked", "real"]),
            files=[row(1, url_link(url("/" + n)), NOTFOUND, n)
                   for n in ["linked.bin", "real.bin"]])
        self.assertPage(self.select(site), expected)

    def test_size_is_the_whole_size_as_an_unsigned_number(self):
        # Sizes of 2 GiB and more once showed as their low 32 bits read as a signed number
        # (3 GiB as -1073741824, 4 GiB and 5 bytes as 5).
        cases = [
            ("zero", 0, "0"),
            ("largest positive 32-bit", 2 ** 31 - 1, "2147483647"),
            ("2 GiB", 2 ** 31, "2147483648"),
            ("3 GiB", 3 * 2 ** 30, "3221225472"),
            ("4 GiB and 5 bytes", 2 ** 32 + 5, "4294967301"),
            ("1 TiB", 2 ** 40, "1099511627776"),
        ]
        for label, size, shown in cases:
            with self.subTest(label):
                site = self.site()
                site.sparse_file("big.bin", size)
                expected = page(files=[row(1, url_link(url("/big.bin")), NOTFOUND,
                                           "big.bin", size=shown)])
                self.assertPage(self.select(site), expected)

    def test_date_text_follows_the_time_zone_of_the_settings(self):
        fixed = harness.FIXED_MTIME
        cases = [
            ("UTC", "TZ=UTC0", {}, fixed, DATE_UTC),
            ("JST crosses midnight", "TZ=JST-9", {}, fixed, DATE_JST),
            ("settings replace the server's zone", "TZ=JST-9", {"TZ": "UTC0"}, fixed, DATE_JST),
            ("zero-padded day and hour", "TZ=UTC0", {}, 946782245, "Sun Jan 02 03:04:05 2000\n"),
            ("start of the count", "TZ=UTC0", {}, 0, "Thu Jan 01 00:00:00 1970\n"),
            ("before the start of the count", "TZ=UTC0", {}, -86400,
             "--- --- -- --:--:-- ----\n"),
        ]
        for label, line, env, mtime, date in cases:
            with self.subTest(label):
                site = self.site(omit=("TZ",), extra_settings=[line])
                site.file("a.bin", mtime=mtime)
                expected = page(files=[row(1, url_link(url("/a.bin")), NOTFOUND, "a.bin",
                                           date=date)])
                self.assertPage(self.select(site, env=env), expected)

    def test_many_names_keep_the_described_order(self):
        # Enough names, with many ties under case folding, to catch an unstable
        # or partial sort; ties keep the byte order in which names are reported.
        import random
        rng = random.Random(7)
        names = set()
        while len(names) < 600:
            names.add("".join(rng.choice("aAbB_~0ｱ") for _ in range(rng.randint(1, 4))))
        site = self.site()
        for name in names:
            site.folder(name)

        def folded(name):
            return bytes(b + 32 if 0x41 <= b <= 0x5A else b for b in sj(name))

        listed = sorted(names, key=lambda n: (folded(n), sj(n)))
        self.assertPage(self.select(site), page(folders=self.listing(site, listed)))


# ------------------------------------------------------------ file rows


class FileRowsTest(PageCase):

    def test_one_row_per_kind(self):
        T = True
        cases = [
            # (name, icons present, link, image, shown)
            ("a.log", ["txt.gif"], script_link(r"\\a.log", "1"), icon("txt.gif"), "a.log"),
            ("a.log", [], script_link(r"\\a.log", "1"), NOTFOUND, "a.log"),
            ("a.js", ["txt.gif", "js.gif"], script_link(r"\\a.js", "1"), icon("txt.gif"), "a.js"),
            ("SETUP.BAT", ["txt.gif"], script_link(r"\\SETUP.BAT", "1"), icon("txt.gif"),
             "SETUP.BAT"),
            ("q.sql", ["txt.gif"], script_link(r"\\q.sql", "1"), icon("txt.gif"), "q.sql"),
            ("p.gif", ["gif.gif"], url_link(url("/p.gif"), T), picture(url("/p.gif")), "p.gif"),
            ("p.JPEG", [], url_link(url("/p.JPEG"), T), picture(url("/p.JPEG")), "p.JPEG"),
            ("p.pjp", [], url_link(url("/p.pjp"), T), picture(url("/p.pjp")), "p.pjp"),
            ("a b#&.gif", [], url_link(url("/a%20b%23%26.gif"), T),
             picture(url("/a%20b%23%26.gif")), "a b#&amp;.gif"),
            ("d.html", ["html.gif"], url_link(url("/d.html"), T), icon("html.gif"), "d.html"),
            ("d.html", ["htm.gif"], url_link(url("/d.html"), T), NOTFOUND, "d.html"),
            ("d.txt", ["txt.gif"], url_link(url("/d.txt"), T), icon("txt.gif"), "d.txt"),
            ("d.mocha", [], url_link(url("/d.mocha"), T), NOTFOUND, "d.mocha"),
            ("x.pdf", ["pdf.gif"], url_link(url("/x.pdf")), icon("pdf.gif"), "x.pdf"),
            ("x.pdf", [], url_link(url("/x.pdf")), NOTFOUND, "x.pdf"),
            ("report.PDF", ["pdf.gif"], url_link(url("/report.PDF")), icon("PDF.gif"),
             "report.PDF"),
            ("a.b.zip", ["zip.gif", "b.gif"], url_link(url("/a.b.zip")), icon("zip.gif"),
             "a.b.zip"),
            (".htaccess", ["htaccess.gif"], url_link(url("/.htaccess")), icon("htaccess.gif"),
             ".htaccess"),
            (".htaccess", [], url_link(url("/.htaccess")), NOTFOUND, ".htaccess"),
            ("README", ["notfound.gif", ".gif"], url_link(url("/README")), NOTFOUND, "README"),
        ]
        for name, icons, link, img, shown in cases:
            with self.subTest(name=name, icons=icons):
                site = self.site(icons={i: b"GIF89a" for i in icons})
                site.file(name, "abc")
                expected = page(files=[row(1, link, img, shown, size=3)])
                self.assertPage(self.select(site), expected)

    def test_icon_folder_removed_by_the_settings(self):
        site = self.site(icons={"txt.gif": b"GIF", "pdf.gif": b"GIF"},
                         extra_settings=["CURRENT_DIRECTORY="])
        site.file("a.log")
        site.file("x.pdf")
        expected = page(files=[
            row(1, script_link(r"\\a.log", "1"), NOTFOUND, "a.log"),
            row(1, url_link(url("/x.pdf")), NOTFOUND, "x.pdf")])
        self.assertPage(self.select(site), expected)

    def test_names_in_links_and_text(self):
        cases = [
            ("100%.pdf", url_link(url("/100%25.pdf")), "100%.pdf"),
            ("a#b.pdf", url_link(url("/a%23b.pdf")), "a#b.pdf"),
            ("why?.pdf", url_link(url("/why%3F.pdf")), "why?.pdf"),
            ("R&D.pdf", url_link(url("/R%26D.pdf")), "R&amp;D.pdf"),
            ("a b's.pdf", url_link(url("/a%20b%27s.pdf")), "a b's.pdf"),
            ('<q">.pdf', url_link(url("/%3Cq%22%3E.pdf")), "&lt;q&quot;&gt;.pdf"),
            ("tab\there.pdf", url_link(url("/tab%09here.pdf")), "tab\there.pdf"),
            ("表.pdf", url_link(url("/表.pdf")), "表.pdf"),
            ("x~y.pdf", url_link(url("/x~y.pdf")), "x~y.pdf"),
            ("del\x7f.pdf", url_link(url("/del%7F.pdf")), "del\x7f.pdf"),
            ("it's.log", script_link(r"\\it\x27s.log", "1"), "it's.log"),
            ("100%.log", script_link(r"\\100%25.log", "1"), "100%.log"),
            ("R&D.log", script_link(r"\\R&amp;D.log", "1"), "R&amp;D.log"),
            ('<"q">.log', script_link(r"\\&lt;&quot;q&quot;&gt;.log", "1"),
             "&lt;&quot;q&quot;&gt;.log"),
            ("表.log", script_link(cat(r"\\", "表.log"), "1"), "表.log"),
            ("a#b c.log", script_link(r"\\a#b c.log", "1"), "a#b c.log"),
            # The link's URL would drop a tab: the script string carries it as an escape.
            ("tab\there.log", script_link(r"\\tab\there.log", "1"), "tab\there.log"),
        ]
        for name, link, shown in cases:
            with self.subTest(name=name):
                site = self.site()
                site.file(name)
                expected = page(files=[row(1, link, NOTFOUND, shown)])
                self.assertPage(self.select(site), expected)

    def test_selected_path_in_file_links(self):
        cases = [
            ("my docs", "/my%20docs", r"\\my docs"),
            ("表", cat("/", "表"), cat(r"\\", "表")),
            ("100%", "/100%25", r"\\100%25"),
            ("a#b&c", "/a%23b%26c", r"\\a#b&amp;c"),
            ("it's", "/it%27s", r"\\it\x27s"),
        ]
        for folder, url_path, arg in cases:
            with self.subTest(folder=folder):
                site = self.site()
                site.file(folder + "/x.pdf")
                site.file(folder + "/a.log")
                shown = folder.replace("&", "&amp;")
                expected = page(
                    path_rows=[path_row(1, arg, shown)],
                    files=[row(2, script_link(cat(arg, r"\\a.log"), "1"), NOTFOUND, "a.log"),
                           row(2, url_link(url(cat(url_path, "/x.pdf"))), NOTFOUND, "x.pdf")])
                self.assertPage(self.select(site, "\\" + folder), expected)

    def test_file_url_base(self):
        cases = [
            ("absent: links are paths on the same server", None, "/docs/x.pdf"),
            ("blank and apostrophe escaped", "http://h/my share's", "http://h/my%20share%27s/docs/x.pdf"),
            ("escapes and query characters kept", "http://h/a%41?b&c#", "http://h/a%41?b&c#/docs/x.pdf"),
        ]
        for label, base, link in cases:
            with self.subTest(label):
                extra = [] if base is None else ["FILE_URL=" + base]
                site = self.site(omit=("FILE_URL",), extra_settings=extra)
                site.file("docs/x.pdf")
                expected = page(path_rows=[path_row(1, r"\\docs", "docs")],
                                files=[row(2, url_link(link), NOTFOUND, "x.pdf")])
                self.assertPage(self.select(site, "\\docs"), expected)


# ------------------------------------------------------------ shortcuts


def shortcut_row(arg, shown, size, img=icon("htm.gif"), indent=1):
    return row(indent, script_link(arg, "2"), img, shown, size=size)


class ShortcutRowsTest(PageCase):

    def test_addresses(self):
        plain = object()  # the row of a file without an address
        cases = [
            ("second line URL=", b"[InternetShortcut]\nURL=http://example.com/a\n",
             "http://example.com/a"),
            ("CRLF lines carry no carriage return",
             b"[InternetShortcut]\r\nURL=http://example.com/a\r\n", "http://example.com/a"),
            ("http before ftp on one line", b"[InternetShortcut]\nURL=ftp://a/?u=http://b\n",
             "http://b"),
            ("ftp on an earlier line", b"X=ftp://a\nURL=http://b\n", "ftp://a"),
            ("blanks around the line", b"  URL=http://h/x \t\n", "http://h/x"),
            ("escaped apostrophe stays three characters", b"URL=http://h/a%27b\n",
             "http://h/a%2527b"),
            ("script and markup characters", b"URL=http://h/?a='1'&b=\"<2>\"\n",
             r"http://h/?a=\x271\x27&amp;b=&quot;&lt;2&gt;&quot;"),
            ("long line read whole", b"URL=http://h/" + b"a" * 3000 + b"\n",
             "http://h/" + "a" * 3000),
            ("only file:", b"[InternetShortcut]\nURL=file://server/x\n", plain),
            ("https: alone is no address", b"URL=https://h/\n", plain),
            ("upper-case scheme is no address", b"URL=HTTP://h/\n", plain),
            ("empty file", b"", plain),
            ("text ends at 0x1A", b"[InternetShortcut]\n\x1a\nURL=http://h/\n", plain),
        ]
        for label, content, address in cases:
            with self.subTest(label):
                site = self.site(icons={"htm.gif": b"GIF"})
                site.file("site.url", content)
                if address is plain:
                    expected_row = row(1, url_link(url("/site.url")), NOTFOUND, "site.url",
                                       size=len(content))
                else:
                    expected_row = shortcut_row(address, "site", len(content))
                self.assertPage(self.select(site), page(files=[expected_row]))

    def test_names_and_places(self):
        content = b"URL=http://h/\n"
        n = len(content)
        cases = [
            ("icon missing", "site.url", None, [],
             shortcut_row("http://h/", "site", n, img=NOTFOUND)),
            ("upper-case extension", "Site.URL", None, ["htm.gif"],
             shortcut_row("http://h/", "Site", n)),
            ("name shown escaped", "R&D <1>.url", None, ["htm.gif"],
             shortcut_row("http://h/", "R&amp;D &lt;1&gt;", n)),
            ("double-byte name", "表.url", None, ["htm.gif"],
             shortcut_row("http://h/", "表", n)),
            ("in a sub-folder", "docs/site.url", "\\docs", ["htm.gif"],
             shortcut_row("http://h/", "site", n, indent=2)),
            ("in a double-byte folder", "表/site.url", "\\表", ["htm.gif"],
             shortcut_row("http://h/", "site", n, indent=2)),
        ]
        path_rows = {"\\docs": path_row(1, r"\\docs", "docs"),
                     "\\表": path_row(1, cat(r"\\", "表"), "表")}
        for label, rel, selected, icons, expected_row in cases:
            with self.subTest(label):
                if harness.windows_paths() and any(c in rel for c in '<>'):
                    # No Windows file name holds "<" or ">"; Wine maps such a POSIX name to
                    # characters that code page 932 lacks, so the file cannot be named back.
                    continue
                site = self.site(icons={i: b"GIF" for i in icons})
                site.file(rel, content)
                rows = [path_rows[selected]] if selected else []
                self.assertPage(self.select(site, selected),
                                page(path_rows=rows, files=[expected_row]))

    @unittest.skipIf(harness.RUNNER, "needs a run as another user")
    def test_shortcut_that_cannot_be_read_gets_a_plain_row(self):
        site = self.site(icons={"htm.gif": b"GIF"})
        site.file("locked.url", b"URL=http://h/\n")
        site.file("open.url", b"URL=http://o/\n")
        user = None
        if os.geteuid() == 0:
            site.open_to_everyone()
            user = 65534  # root reads any file; nobody does not
        os.chmod(site.path("locked.url"), 0)
        expected = page(files=[
            row(1, url_link(url("/locked.url")), NOTFOUND, "locked.url", size=14),
            shortcut_row("http://o/", "open", 14)])
        self.assertPage(self.select(site, user=user), expected)


# ------------------------------------------------------------ outside input in attributes


class ScriptNameTest(PageCase):

    def test_script_name_is_escaped_for_its_attributes(self):
        # SCRIPT_NAME comes from the web server; it stands in the form's address and in every
        # icon address, escaped as each attribute needs. A plain one keeps its bytes.
        cases = [
            ("plain", "/cgi-bin/folderview.cgi", "/cgi-bin/folderview.cgi"),
            ("markup and quote", '/cgi-bin/f"x<y>&z.cgi', "/cgi-bin/f&quot;x&lt;y&gt;&amp;z.cgi"),
            ("reference", "/cgi-bin/&#233;.cgi", "/cgi-bin/&amp;#233;.cgi"),
        ]
        for label, script_name, written in cases:
            with self.subTest(label):
                site = self.site(icons={"pdf.gif": b"GIF"})
                site.folder("docs")
                site.file("x.pdf", "abc")
                expected = page(sn=written,
                                folders=[folder_row(1, r"\\docs", "docs", sn=written)],
                                files=[row(1, url_link(url("/x.pdf")), icon("pdf.gif", sn=written),
                                           "x.pdf", size=3)])
                self.assertPage(self.select(site, env={"SCRIPT_NAME": script_name}), expected)


if __name__ == "__main__":
    unittest.main()

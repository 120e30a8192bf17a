"""A folder page reads each folder once: a folder written in another letter case, its shortcuts, the IMAGES folder, and names that look alike in the program."""

import os
import unittest

import harness
from harness import TEXT_HEADER, cat, form, sj
from test_folder_page import (NOTFOUND, PageCase, folder_row, icon, page, path_row, row,
                              script_link, shortcut_row, url, url_link)


def setUpModule():
    harness.require_program()


PAD = b"; " + b"x" * 2030 + b"\n"  # a first line of 2,033 bytes
SHORTCUTS = [  # name, content, address (None: a plain row)
    ("a.url", b"URL=http://a/\n", "http://a/"),
    ("far.url", PAD * 3 + b"URL=http://far/\r\n", "http://far/"),
    ("none.url", PAD * 2, None),
    ("tls.url", PAD * 2 + b"URL=https://far/\n", "https://far/"),
    ("表.url", b"[InternetShortcut]\r\nURL=http://wide/\r\n", "http://wide/"),
]


class MisCasedFolderTest(PageCase):

    def test_shortcuts_of_a_folder_written_in_another_case(self):
        site = self.site(icons={"htm.gif": b"GIF"})
        for parent in ("", "表/"):
            for name, content, _ in SHORTCUTS:
                site.file(parent + "Sub/" + name, content)
        for written in ("\\Sub", "\\SUB", "\\sub", "\\表\\Sub", "\\表\\SUB"):
            with self.subTest(written):
                parts = written.split("\\")[1:]
                path_rows = [path_row(i + 1, cat(*(r"\\" + p for p in parts[:i + 1])), part)
                             for i, part in enumerate(parts)]
                depth = len(parts) + 1
                files = []
                for name, content, address in SHORTCUTS:
                    if address:
                        files.append(shortcut_row(address, name[:-4], len(content),
                                                  indent=depth))
                    else:
                        link = url_link(url("".join("/" + p for p in parts) + "/" + name))
                        files.append(row(depth, link, NOTFOUND, name, size=len(content)))
                self.assertPage(site.get(form(SELECT_PATH=written)),
                                page(path_rows=path_rows, files=files))


class IconFolderTest(PageCase):

    def test_icons_matched_as_opening_them_would_find_them(self):
        posix = not harness.windows_paths()
        cases = [  # label, make the IMAGES entry, file name, icon cell
            ("exact", lambda s: s.icon("zip.gif", b"GIF"), "a.zip", icon("zip.gif")),
            ("other case", lambda s: s.icon("Zip.GIF", b"GIF"), "a.zip", icon("zip.gif")),
            ("extension in capitals", lambda s: s.icon("zip.gif", b"GIF"), "a.ZIP",
             icon("ZIP.gif")),
            ("a folder", lambda s: os.makedirs(os.path.join(s.images, "pdf.gif")), "a.pdf",
             NOTFOUND),
            ("missing", lambda s: None, "a.rar", NOTFOUND),
        ]
        if posix:
            cases += [
                ("a link to an icon", lambda s: (s.icon("zip.gif", b"GIF"), os.symlink(
                    "zip.gif", os.path.join(s.images, "lnk.gif"))), "a.lnk", icon("lnk.gif")),
                ("a broken link", lambda s: os.symlink(
                    "nothere", os.path.join(s.images, "gone.gif")), "a.gone", NOTFOUND),
                ("a pipe", lambda s: os.mkfifo(os.path.join(s.images, "fifo.gif")), "a.fifo",
                 NOTFOUND),
            ]
        for label, make, name, img in cases:
            with self.subTest(label):
                site = self.site()
                make(site)
                site.file(name, "abc")
                expected = page(files=[row(1, url_link(url("/" + name)), img, name, size=3)])
                self.assertPage(site.get(), expected)

    def test_many_extensions_against_one_listing(self):
        site = self.site()
        files = []
        for i in range(300):
            ext = "e%03d" % i
            if i % 3 == 0:
                site.icon(ext + ".gif", b"GIF")
            elif i % 3 == 1:
                site.icon(ext.upper() + ".GIF", b"GIF")
            site.file("f." + ext, "")
            img = icon(ext + ".gif") if i % 3 != 2 else NOTFOUND
            files.append(row(1, url_link(url("/f." + ext)), img, "f." + ext))
        self.assertPage(site.get(), page(files=files))


def in_script(held):
    return held.replace("&", "&amp;")


class LookAlikeNamesTest(PageCase):
    """Two disk names that the program shows alike: one row, and it reaches its own file."""

    def cases(self):
        cases = [  # label, disk names (the reached one first), name held, is a folder
            ("a reference beside its character", [b"&#233;.log", "é.log".encode()],
             "&#233;.log", False),
            ("folders", [b"&#233;", "é".encode()], "&#233;", True),
        ]
        if not harness.windows_paths():
            # No Windows name is raw Shift-JIS bytes.
            cases.append(("raw Shift-JIS beside UTF-8", [sj("表.log"), "表.log".encode()],
                          "表.log", False))
        return cases

    def test_one_row_that_reaches_its_file(self):
        for label, disk_names, held, is_folder in self.cases():
            with self.subTest(label):
                site = self.site()
                share = os.fsencode(site.share)
                for n, disk in enumerate(disk_names):
                    path = os.path.join(share, disk)
                    data = b"file %d" % n
                    if is_folder:
                        os.mkdir(path)
                        path = os.path.join(path, b"in.log")
                    with open(path, "wb") as f:
                        f.write(data)
                    os.utime(path, (harness.FIXED_MTIME, harness.FIXED_MTIME))
                if is_folder:
                    expected = page(folders=[folder_row(1, r"\\" + in_script(held), held)])
                    self.assertPage(site.get(), expected)
                    got = site.post(form(SELECT_PATH="\\" + held + "\\in.log", FLAG="1"))
                else:
                    link = script_link(r"\\" + in_script(held), "1")
                    expected = page(files=[row(1, link, NOTFOUND, held, size=6)])
                    self.assertPage(site.get(), expected)
                    got = site.post(form(SELECT_PATH="\\" + held, FLAG="1"))
                self.assertReply(got, TEXT_HEADER + b"file 0")


if __name__ == "__main__":
    unittest.main()

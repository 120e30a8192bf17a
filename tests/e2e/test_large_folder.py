"""A folder large enough for the look-up threads: the page is the described one, byte for byte, with
the threads and with the look-ups all on one thread."""
import unittest

import harness
from harness import DATE_UTC, sj
from test_folder_page import (NOTFOUND, PageCase, folder_row, icon, page, row, shortcut_row,
                              url, url_link)


def setUpModule():
    harness.require_program()


def folded(name):
    return bytes(b + 32 if 0x41 <= b <= 0x5A else b for b in sj(name))


def in_page_order(names):
    return sorted(names, key=lambda n: (folded(n), sj(n)))


# Shortcuts whose address sits around the end of the part of a shortcut that is read with the
# listing (2,048 bytes), each with the address the page must show, or None for a plain row.
PAD = b"; " + b"x" * 2030 + b"\n"  # a first line of 2,033 bytes
BOUNDARY_SHORTCUTS = [
    ("far.url", PAD * 3 + b"URL=http://far/\n", "http://far/"),
    ("across.url", PAD + b"URL=http://across/" + b"y" * 40 + b"\n", "http://across/" + "y" * 40),
    ("crlf-split.url", b"z" * 2046 + b"\r\nURL=http://crlf/\r\n", "http://crlf/"),
    ("cr-alone.url", b"z" * 2047 + b"\rURL=http://cr/\n", "http://cr/"),
    ("none.url", PAD * 2, None),
    ("ends-early.url", PAD + b"\x1a" + b"URL=http://after/\n", None),
    ("ends-late.url", PAD * 2 + b"\x1aURL=http://after/\n", None),
    ("short.url", b"[InternetShortcut]\r\nURL=http://short/\r\n", "http://short/"),
    ("表.url", b"URL=http://wide/\n", "http://wide/"),  # reached through the name mapping
]


class LargeFolderTest(PageCase):

    def test_threads_and_one_thread_give_the_described_page(self):
        site = self.site(icons={"htm.gif": b"GIF"})
        files = {}  # name -> size
        # Case ties and names that differ only in case, spread through many look-up slices.
        for i in range(2400):
            stem = ("Item" if i % 3 == 0 else "item") + "%05d" % (i // 2)
            name = stem + (".bin" if i % 2 else ".BIN")
            if name in files:
                continue
            data = b"d" * (i % 50)
            site.file(name, data)
            files[name] = len(data)
        for i in range(60):
            site.folder("Dir%03d" % i if i % 2 else "dir%03d" % i)
        hidden = ["hidden%02d.bin" % i for i in range(5)]
        system = ["system%02d.bin" % i for i in range(5)]
        for name in hidden + system:
            site.file(name)
        try:
            for name in hidden:
                site.dosattrib(name, "0x22")
            for name in system:
                site.dosattrib(name, "0x24")
            files.update({n: 0 for n in hidden})
        except unittest.SkipTest:
            files.update({n: 0 for n in hidden + system})
        addresses = {}
        for name, content, address in BOUNDARY_SHORTCUTS:
            site.file(name, content)
            files[name] = len(content)
            addresses[name] = address

        def file_row(name):
            if name in addresses and addresses[name] is not None:
                return shortcut_row(addresses[name], name[:-4], files[name])
            return row(1, url_link(url("/" + name)), NOTFOUND, name, DATE_UTC, files[name])

        folders = in_page_order(n for n in site_folders(site))
        expected = page(folders=[folder_row(1, "\\\\" + n, n) for n in folders],
                        files=[file_row(n) for n in in_page_order(files)])
        for threads in ("1", "2", ""):
            with self.subTest(threads=threads or "default"):
                env = {"FOLDERVIEW_THREADS": threads} if threads else None
                self.assertPage(site.get(env=env), expected)


def site_folders(site):
    import os
    return [n for n in os.listdir(site.share) if os.path.isdir(os.path.join(site.share, n))]


if __name__ == "__main__":
    unittest.main()

"""End-to-end checks of the picture view: the folder page's link to it only where it is on and the
folder holds pictures, the grid's cells (order, names, links, thumbnail addresses, sizes known
from the header), and the entries it leaves out."""

import re

import harness
import pictures
from harness import FILE_URL, SCRIPT_NAME, form, sj

VIEW_LINK = sj("このフォルダの画像を一覧で表示")


def setUpModule():
    harness.require_program()


def cells(page):
    """Each cell of the grid: (picture link, thumbnail address, srcset, width, height, name)."""
    return re.findall(
        rb'<DIV STYLE="width:160px;[^"]*"><A HREF="([^"]*)" TARGET="TEMP_DISPLAY"><IMG '
        rb'SRC="([^"]*)" SRCSET="([^"]*)" loading="lazy" decoding="async" width="(\d+)" '
        rb'height="(\d+)"[^>]*></A><BR><FONT SIZE=-1><A HREF="[^"]*" '
        rb'TARGET="TEMP_DISPLAY">(.*?)</A></FONT></DIV>\n', page)


class PictureViewTest(harness.SiteTestCase):

    def test_folder_page_link_only_with_the_setting_and_pictures(self):
        plain = self.site()
        on = self.site(extra_settings=["THUMBNAILS=1"])
        for s in (plain, on):
            s.file("pics/a.jpg", pictures.jpeg(pictures.photo(40, 30)))
            s.file("text/a.txt", b"x")
        for label, s, path, linked in [("off", plain, "\\pics", False),
                                       ("on, pictures", on, "\\pics", True),
                                       ("on, none", on, "\\text", False)]:
            with self.subTest(label):
                out, status = s.post(form(SELECT_PATH=path))
                out = out.replace(b"\r\n", b"\n")
                self.assertEqual(status, 0)
                self.assertEqual(VIEW_LINK in out, linked)
                if linked:
                    self.assertIn(b'<FORM NAME="VIEW_SELECT" ACTION="' + SCRIPT_NAME.encode() +
                                  b'" METHOD="POST">\n<INPUT TYPE="HIDDEN" NAME="SELECT_PATH" '
                                  b'VALUE="\\pics">\n<INPUT TYPE="HIDDEN" NAME="VIEW" '
                                  b'VALUE="pictures">\n', out)
        with self.subTest("a folder without pictures: the same page as without the setting"):
            self.assertEqual(on.post(form(SELECT_PATH="\\text")),
                             plain.post(form(SELECT_PATH="\\text")))

    def test_grid_cells(self):
        s = self.site(extra_settings=["THUMBNAILS=1"])
        big_exif = pictures.exif_block(thumbnail=pictures.jpeg(pictures.photo(320, 240)))
        s.file("f/b.png", pictures.encoded(pictures.edges(300, 100), "PNG"))
        s.file("f/A.gif", pictures.encoded(pictures.edges(50, 80), "GIF"))
        s.file("f/c.jpg", pictures.jpeg(pictures.photo(400, 300)))
        s.file("f/turned.jpg", pictures.with_app1(pictures.jpeg(pictures.photo(400, 300)),
                                                  pictures.exif_block(orientation=6)))
        s.file("f/d.webp", pictures.encoded(pictures.edges(200, 100), "WEBP"))
        s.file("f/exif.jpeg", pictures.with_app1(pictures.jpeg(pictures.photo(400, 300)), big_exif))
        s.file("f/a&b #1%.jpg", pictures.jpeg(pictures.photo(16, 16)))
        s.file("f/\u8868.jpg", pictures.jpeg(pictures.photo(16, 16)))  # 0x95 0x5C
        s.file("f/broken.png", b"not a png")
        s.file("f/notes.txt", b"x")
        s.folder("f/sub.jpg")
        s.file("f/hidden-by-pattern.jpg", pictures.jpeg(pictures.photo(16, 16)))
        s.write_settings(s.standard_settings() + ["THUMBNAILS=1", "HIDE=hidden-by-*"])
        s.file("f/system.jpg", pictures.jpeg(pictures.photo(16, 16)))
        s.dosattrib("f/system.jpg", "0x24")
        out, status = s.post(form(SELECT_PATH="\\f", VIEW="pictures"))
        out = out.replace(b"\r\n", b"\n")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith(harness.HTML_HEADER.encode()))
        self.assertIn(b'<INPUT TYPE="HIDDEN" NAME="SELECT_PATH" VALUE="">', out)
        thumb = SCRIPT_NAME.encode() + b"?THUMB="
        got = cells(out)
        expected = [
            (b"/f/a%26b%20%231%25.jpg", b"%5Cf%5Ca%26b%20%231%25.jpg", 16, 16, b"a&amp;b #1%.jpg"),
            (b"/f/A.gif", b"%5Cf%5CA.gif", 50, 80, b"A.gif"),  # smaller than the box
            (b"/f/b.png", b"%5Cf%5Cb.png", 160, 53, b"b.png"),
            (b"/f/broken.png", b"%5Cf%5Cbroken.png", 160, 160, b"broken.png"),
            (b"/f/c.jpg", b"%5Cf%5Cc.jpg", 160, 120, b"c.jpg"),
            (b"/f/d.webp", b"%5Cf%5Cd.webp", 160, 80, b"d.webp"),
            # The frame header lies past the first bytes read: the square box.
            (b"/f/exif.jpeg", b"%5Cf%5Cexif.jpeg", 160, 160, b"exif.jpeg"),
            (b"/f/turned.jpg", b"%5Cf%5Cturned.jpg", 120, 160, b"turned.jpg"),
            (b"/f/" + sj("\u8868") + b".jpg", b"%5Cf%5C%95%5C.jpg", 16, 16, sj("\u8868") + b".jpg"),
        ]
        self.assertEqual(len(got), len(expected), got)
        for (link, src, srcset, w, h, name), (e_link, e_path, e_w, e_h, e_name) in zip(got, expected):
            with self.subTest(e_name):
                self.assertEqual(link, FILE_URL.encode() + e_link)
                self.assertEqual(src, thumb + e_path)
                self.assertEqual(srcset, thumb + e_path + b"&amp;DENSITY=2 2x")
                self.assertEqual((int(w), int(h)), (e_w, e_h))
                self.assertEqual(name, e_name)

    def test_view_and_thumbnails_refused_outside_the_tree(self):
        s = self.site(extra_settings=["THUMBNAILS=1"])
        out, status = s.post(form(SELECT_PATH="\\..", VIEW="pictures"))
        self.assertEqual(out, harness.error_page(harness.MSG_CANNOT_OPEN))
        self.assertEqual(status, 1)


if __name__ == "__main__":
    import unittest
    unittest.main()

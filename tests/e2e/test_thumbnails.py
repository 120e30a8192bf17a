"""End-to-end checks of the thumbnail reply: sizes and pixels of every format and variant against
an area-filter reduction, the EXIF thumbnail and orientations, the bounds and the icon for every
picture that gives no thumbnail, the HTTP validators and 304, and the feature off by default."""

import os
import re
import unittest

import harness
import pictures
from harness import ICON_HEADER_SENT, form

# How close a thumbnail is to the reference reduction (the picture as EXIF shows it, reduced by
# an area filter): JPEG's own loss at quality 90 and the DCT-scaled decode stay above these.
PHOTO_DB = 35
EDGES_DB = 28
# Wine's JPEG encoder takes neither the quality nor the full colour resolution it is asked for
# (it writes quality 75 with colour halved each way), which costs a photo's fine colour detail
# some 4 dB; Windows' own encoder takes both.
if harness.windows_paths():
    PHOTO_DB = 28
# WebP is decoded by the platform's codec on Windows, which Windows 10 and 11 hold only with the
# WebP Image Extensions and Wine not at all: there a WebP's thumbnail may be its icon.
WEBP_MAY_BE_ICON = harness.windows_paths()

ICONS = {"notfound.gif": b"GIF89a-notfound", "png.gif": b"GIF89a-png"}


def setUpModule():
    harness.require_program()


def split_reply(out):
    """The header lines of a reply (names in small letters) and its body."""
    end = re.search(rb"\r?\n\r?\n", out)
    head, body = out[:end.start()], out[end.end():]
    headers = {}
    for line in head.splitlines():
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    return headers, body


class ThumbnailTestCase(harness.SiteTestCase):

    def setUp(self):
        self.s = self.site(extra_settings=["THUMBNAILS=1"], icons=ICONS)

    def thumb(self, path, density=None, env=None, site=None):
        query = form(THUMB=path) + ("&DENSITY=" + density if density else "")
        out, status = (site or self.s).get(query, env=env)
        self.assertEqual(status, 0)
        return split_reply(out)

    def assertThumbnail(self, data, path, size, db, density=None, like=None, site=None):
        """The reply is a JPEG of that size within db of the reference reduction of the picture
        (or of the picture like, where the reference cannot read this one)."""
        headers, body = self.thumb(path, density, site=site)
        if WEBP_MAY_BE_ICON and path.endswith(".webp") and headers.get("content-type") == "image/gif":
            self.assertEqual(body, b"GIF89a-notfound")
            return body
        self.assertEqual(headers.get("content-type"), "image/jpeg", headers)
        self.assertEqual(int(headers["content-length"]), len(body))
        got = pictures.decoded(body)
        self.assertEqual(got.format, "JPEG")
        self.assertEqual(got.size, size)
        self.assertGreaterEqual(pictures.psnr(got, pictures.reference(like or data, size)), db)
        return body

    def assertIcon(self, path, icon=b"GIF89a-notfound", site=None):
        out, status = (site or self.s).get(form(THUMB=path))
        self.assertEqual((out, status), (ICON_HEADER_SENT + icon, 0))


class FormatsTest(ThumbnailTestCase):

    def test_every_format_and_variant_reduced_to_the_box(self):
        photo, edges = pictures.photo(1200, 900), pictures.edges(700, 500)
        rgba = edges.convert("RGBA")
        rgba.putalpha(pictures.Image.linear_gradient("L").resize(rgba.size))
        animated = pictures.encoded(edges, "GIF", save_all=True,
                                    append_images=[photo.resize(edges.size)], duration=100)
        cases = [
            ("JPEG photo", "photo.jpg", pictures.jpeg(photo), (160, 120), PHOTO_DB),
            ("JPEG photo, portrait", "tall.jpeg", pictures.jpeg(photo.transpose(
                pictures.Image.Transpose.ROTATE_90)), (120, 160), PHOTO_DB),
            ("JPEG hard edges", "edges.JPG", pictures.jpeg(edges), (160, 114), EDGES_DB),
            ("JPEG grey", "grey.jpg", pictures.jpeg(photo.convert("L")), (160, 120), PHOTO_DB),
            ("JPEG progressive", "prog.jpg", pictures.encoded(photo, "JPEG", quality=90,
                                                            progressive=True), (160, 120), PHOTO_DB),
            ("JPEG smaller than the box", "small.jpg", pictures.jpeg(photo.resize((100, 40))),
             (100, 40), PHOTO_DB),
            ("JPEG of odd size", "odd.jpg", pictures.jpeg(photo.resize((1001, 333))),
             (160, 53), PHOTO_DB),
            ("PNG photo", "photo.png", pictures.encoded(photo, "PNG"), (160, 120), PHOTO_DB),
            ("PNG edges", "edges.png", pictures.encoded(edges, "PNG"), (160, 114), EDGES_DB),
            ("PNG with alpha, over white", "alpha.png", pictures.encoded(rgba, "PNG"),
             (160, 114), EDGES_DB),
            ("PNG palette", "palette.png", pictures.encoded(edges.convert("P"), "PNG"),
             (160, 114), EDGES_DB),
            ("PNG grey", "grey.png", pictures.encoded(photo.convert("L"), "PNG"),
             (160, 120), PHOTO_DB),
            # Pillow reads 16-bit PNGs as 8-bit ones cut off: held to the 8-bit picture.
            ("PNG 16-bit grey", "grey16.png", pictures.encoded(
                photo.convert("L").point(lambda v: v * 257, "I"), "PNG"), (160, 120), PHOTO_DB,
             pictures.encoded(photo.convert("L"), "PNG")),
            ("GIF", "edges.gif", pictures.encoded(edges, "GIF"), (160, 114), EDGES_DB),
            ("GIF animated: its first frame", "anim.gif", animated, (160, 114), EDGES_DB),
            ("WebP lossy", "photo.webp", pictures.encoded(photo, "WEBP", quality=90),
             (160, 120), PHOTO_DB),
            ("WebP lossless with alpha", "alpha.webp", pictures.encoded(rgba, "WEBP",
                                                                       lossless=True),
             (160, 114), EDGES_DB),
        ]
        for label, name, data, size, db, *like in cases:
            with self.subTest(label):
                self.s.file(name, data)
                self.assertThumbnail(data, "\\" + name, size, db, like=like[0] if like else None)

    def test_interlaced_png(self):
        data = pictures.encoded(pictures.edges(500, 400), "PNG")
        self.s.file("plain.png", data)
        import subprocess
        interlaced = self.s.path("interlaced.png")
        try:
            subprocess.run(["convert", self.s.path("plain.png"), "-interlace", "PNG",
                            interlaced], check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError) as e:
            raise unittest.SkipTest("ImageMagick cannot write an interlaced PNG: %s" % e)
        with open(interlaced, "rb") as f:
            data = f.read()
        self.assertEqual(data[28], 1, "the PNG is interlaced")
        self.assertThumbnail(data, "\\interlaced.png", (160, 128), EDGES_DB)

    def test_twice_the_size_for_a_high_density_screen(self):
        data = pictures.jpeg(pictures.photo(1200, 900))
        self.s.file("photo.jpg", data)
        self.assertThumbnail(data, "\\photo.jpg", (320, 240), PHOTO_DB, density="2")

    def test_thumb_size_setting(self):
        data = pictures.jpeg(pictures.photo(1200, 900))
        for setting, size in [("THUMB_SIZE=64", (64, 48)), ("THUMB_SIZE=5000", (1024, 768)),
                              ("THUMB_SIZE=x", (160, 120))]:
            with self.subTest(setting):
                s = self.site(extra_settings=["THUMBNAILS=1", setting], icons=ICONS)
                s.file("photo.jpg", data)
                headers, body = self.thumb("\\photo.jpg", site=s)
                self.assertEqual(pictures.decoded(body).size, size)


class OrientationTest(ThumbnailTestCase):

    def test_each_exif_orientation_applied(self):
        edges = pictures.edges(400, 300)
        for orientation in range(1, 9):
            with self.subTest(orientation=orientation):
                data = pictures.with_app1(pictures.jpeg(edges),
                                          pictures.exif_block(orientation=orientation))
                name = "o%d.jpg" % orientation
                self.s.file(name, data)
                size = (120, 160) if orientation >= 5 else (160, 120)
                self.assertThumbnail(data, "\\" + name, size, EDGES_DB)


class ExifThumbnailTest(ThumbnailTestCase):
    """The embedded thumbnail is red, the picture blue: the reply's colour tells which it is."""

    def picture(self, thumb_size, orientation=None, picture_size=(1200, 900)):
        thumb = pictures.jpeg(pictures.Image.new("RGB", thumb_size, (230, 20, 20)))
        main = pictures.jpeg(pictures.Image.new("RGB", picture_size, (20, 20, 230)))
        return thumb, pictures.with_app1(main, pictures.exif_block(orientation, thumb))

    def colour(self, body):
        return pictures.decoded(body).convert("RGB").getpixel((5, 5))

    def test_embedded_thumbnail_used_where_large_enough(self):
        cases = [
            # label, embedded size, orientation, density, reply size, from the embedded one
            ("exactly the box: sent as it is", (160, 120), None, None, (160, 120), True),
            ("larger: reduced", (320, 240), None, None, (160, 120), True),
            ("turned by the orientation", (160, 120), 6, None, (120, 160), True),
            ("too small for twice the size", (160, 120), None, "2", (320, 240), False),
            ("of another aspect (black bars)", (160, 160), None, None, (160, 120), False),
        ]
        for label, size, orientation, density, reply, embedded in cases:
            with self.subTest(label):
                thumb, data = self.picture(size, orientation)
                self.s.file("p.jpg", data)
                headers, body = self.thumb("\\p.jpg", density)
                self.assertEqual(pictures.decoded(body).size, reply)
                red, _, blue = self.colour(body)
                self.assertEqual(red > blue, embedded, (red, blue))
                if label.endswith("as it is"):
                    self.assertEqual(body, thumb)


class IconTest(ThumbnailTestCase):

    def test_every_picture_that_gives_no_thumbnail_is_its_icon(self):
        photo = pictures.jpeg(pictures.photo(300, 200))
        cmyk = pictures.encoded(pictures.photo(300, 200).convert("CMYK"), "JPEG")
        animated_webp = pictures.encoded(pictures.edges(60, 40), "WEBP", save_all=True,
                                         append_images=[pictures.edges(60, 40).rotate(180)])
        cases = [
            ("truncated JPEG", "cut.jpg", photo[:len(photo) // 2], b"GIF89a-notfound"),
            ("corrupt JPEG", "bad.jpg", photo[:600] + bytes(range(256)) * 8 + photo[2648:],
             b"GIF89a-notfound"),
            ("CMYK JPEG, refused", "cmyk.jpg", cmyk, b"GIF89a-notfound"),
            ("text named .jpg", "text.jpg", b"hello", b"GIF89a-notfound"),
            ("empty PNG: the kind's own icon", "empty.png", b"", b"GIF89a-png"),
            ("truncated PNG", "cut.png", pictures.encoded(pictures.photo(300, 200), "PNG")[:3000],
             b"GIF89a-png"),
            ("PNG bomb, 65535 x 65535", "bomb.png", pictures.png_bomb(), b"GIF89a-png"),
            ("JPEG claiming 65500 x 65500", "bomb.jpg",
             pictures.jpeg_claiming(photo, 65500, 65500), b"GIF89a-notfound"),
            ("animated WebP, refused", "anim.webp", animated_webp, b"GIF89a-notfound"),
            ("GIF without a frame", "none.gif", b"GIF89a\x10\x00\x10\x00\x00\x00\x00;",
             b"GIF89a-notfound"),
        ]
        for label, name, data, icon in cases:
            with self.subTest(label):
                self.s.file(name, data)
                self.assertIcon("\\" + name, icon)

    def test_paths_that_name_no_picture(self):
        self.s.file("a.txt", b"text")
        self.s.folder("dir.jpg")
        for label, path in [("missing", "\\nothere.jpg"), ("not a picture", "\\a.txt"),
                            ("a folder", "\\dir.jpg"), ("leaves the tree", "\\..\\x.jpg"),
                            ("relative", "x.jpg")]:
            with self.subTest(label):
                self.assertIcon(path)

    def test_names_hide_hides_are_refused_as_the_text_reply_refuses_them(self):
        s = self.site(extra_settings=["THUMBNAILS=1", "HIDE=secret*;private"], icons=ICONS)
        data = pictures.jpeg(pictures.photo(300, 200))
        s.file("secret.jpg", data)
        s.file("private/p.jpg", data)
        s.file("open/p.jpg", data)
        for label, path in [("the picture's name", "\\secret.jpg"),
                            ("a folder on its path", "\\private\\p.jpg")]:
            with self.subTest(label):
                self.assertIcon(path, site=s)
        with self.subTest("beside them, a picture of its own"):
            self.assertThumbnail(data, "\\open\\p.jpg", (160, 107), PHOTO_DB, site=s)

    def test_bounds_settings(self):
        data = pictures.jpeg(pictures.photo(1200, 900))
        for setting in ["THUMB_MAX_PIXELS=1000000", "THUMB_MAX_BYTES=%d" % (len(data) - 1)]:
            with self.subTest(setting):
                s = self.site(extra_settings=["THUMBNAILS=1", setting], icons=ICONS)
                s.file("photo.jpg", data)
                out, status, log = s.get(form(THUMB="\\photo.jpg"), with_log=True)
                self.assertEqual((out, status), (ICON_HEADER_SENT + b"GIF89a-notfound", 0))
                if not harness.windows_paths():
                    self.assertIn(setting.split("=")[0].encode(), log)


class CachingTest(ThumbnailTestCase):

    def setUp(self):
        super().setUp()
        self.s.file("photo.jpg", pictures.jpeg(pictures.photo(400, 300)), mtime=harness.FIXED_MTIME)

    def test_validators(self):
        headers, body = self.thumb("\\photo.jpg")
        self.assertEqual(headers["last-modified"], "Thu, 04 Mar 2021 20:06:07 GMT")
        self.assertEqual(headers["cache-control"], "max-age=86400")
        self.assertRegex(headers["etag"], r'^"[0-9a-f]+-[0-9a-f]+-160-t1"$')
        twice, _ = self.thumb("\\photo.jpg", "2")
        self.assertNotEqual(twice["etag"], headers["etag"])

    def test_not_modified(self):
        etag = self.thumb("\\photo.jpg")[0]["etag"]
        cases = [
            ("matching tag", {"HTTP_IF_NONE_MATCH": etag}, True),
            ("weak form of it", {"HTTP_IF_NONE_MATCH": "W/" + etag}, True),
            ("among others", {"HTTP_IF_NONE_MATCH": '"x", ' + etag + ' , "y"'}, True),
            ("any", {"HTTP_IF_NONE_MATCH": "*"}, True),
            ("another tag", {"HTTP_IF_NONE_MATCH": '"x"'}, False),
            ("another tag, a date that matches: the tag decides",
             {"HTTP_IF_NONE_MATCH": '"x"', "HTTP_IF_MODIFIED_SINCE": "Thu, 04 Mar 2021 20:06:07 GMT"},
             False),
            ("same date", {"HTTP_IF_MODIFIED_SINCE": "Thu, 04 Mar 2021 20:06:07 GMT"}, True),
            ("later date", {"HTTP_IF_MODIFIED_SINCE": "Fri, 05 Mar 2021 00:00:00 GMT"}, True),
            ("earlier date", {"HTTP_IF_MODIFIED_SINCE": "Thu, 04 Mar 2021 20:06:06 GMT"}, False),
            ("date of another form", {"HTTP_IF_MODIFIED_SINCE": "Thursday, 04-Mar-21 20:06:07 GMT"},
             False),
        ]
        for label, env, unchanged in cases:
            with self.subTest(label):
                out, status = self.s.get(form(THUMB="\\photo.jpg"), env=env)
                headers, body = split_reply(out)
                if unchanged:
                    self.assertEqual(headers["status"], "304 Not Modified")
                    self.assertEqual(headers["etag"], etag)
                    self.assertEqual(body, b"")
                else:
                    self.assertNotIn("status", headers)
                    self.assertEqual(headers["content-type"], "image/jpeg")

    def test_a_changed_picture_has_another_tag(self):
        etag = self.thumb("\\photo.jpg")[0]["etag"]
        self.s.file("photo.jpg", pictures.jpeg(pictures.photo(400, 300, seed=1)),
                    mtime=harness.FIXED_MTIME + 1)
        headers, _ = self.thumb("\\photo.jpg", env={"HTTP_IF_NONE_MATCH": etag})
        self.assertEqual(headers["content-type"], "image/jpeg")
        self.assertNotEqual(headers["etag"], etag)


class OffByDefaultTest(harness.SiteTestCase):

    def test_fields_change_nothing_without_the_setting(self):
        s = self.site(icons=ICONS)
        s.file("photo.jpg", pictures.jpeg(pictures.photo(100, 80)))
        plain = s.get("")
        for query in [form(THUMB="\\photo.jpg"), "VIEW=pictures", form(THUMB="\\photo.jpg") + "&DENSITY=2"]:
            with self.subTest(query):
                self.assertEqual(s.get(query), plain)


if __name__ == "__main__":
    unittest.main()

"""End-to-end checks of the shared thumbnail cache: an entry made once and then served without a
decode, a changed picture naming a new entry, many processes at once, the bound in bytes, and a
folder that cannot be used (missing, inside the tree, full) being no cache, never an error."""

import concurrent.futures
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import pictures
from harness import form
from test_thumbnails import ICONS, split_reply


def setUpModule():
    harness.require_program()


class CacheTestCase(harness.SiteTestCase):

    def cache_site(self, cache, *extra):
        return self.site(extra_settings=["THUMBNAILS=1", "THUMB_CACHE=" + harness.native(cache),
                                         *extra], icons=ICONS)

    def new_folder(self):
        folder = tempfile.mkdtemp(prefix="folderview-cache-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def thumb(self, s, path, density=None, with_log=False):
        query = form(THUMB=path) + ("&DENSITY=" + density if density else "")
        got = s.get(query, with_log=with_log)
        self.assertEqual(got[1], 0)
        headers, body = split_reply(got[0])
        self.assertEqual(headers["content-type"], "image/jpeg")
        return (body, got[2]) if with_log else body

    def entries(self, cache):
        names = sorted(os.listdir(cache))
        self.assertEqual([n for n in names if not re.fullmatch(r"[0-9a-f]{32}\.jpg", n)], [],
                         "nothing but whole entries: no temporary file left")
        return names


class CacheTest(CacheTestCase):

    def test_entry_made_once_then_served_without_a_decode(self):
        cache = self.new_folder()
        s = self.cache_site(cache)
        s.file("photo.jpg", pictures.jpeg(pictures.photo(800, 600)))
        first = self.thumb(s, "\\photo.jpg")
        [entry] = self.entries(cache)
        with open(os.path.join(cache, entry), "rb") as f:
            self.assertEqual(f.read(), first)
        # An entry of other bytes is what the next reply gives: it was not decoded again.
        marker = pictures.jpeg(pictures.Image.new("RGB", (16, 12), (1, 2, 3)))
        with open(os.path.join(cache, entry), "wb") as f:
            f.write(marker)
        self.assertEqual(self.thumb(s, "\\photo.jpg"), marker)
        with self.subTest("twice the size: an entry of its own"):
            self.assertEqual(pictures.decoded(self.thumb(s, "\\photo.jpg", "2")).size, (320, 240))
            self.assertEqual(len(self.entries(cache)), 2)
        with self.subTest("a changed picture: a new entry"):
            s.file("photo.jpg", pictures.jpeg(pictures.photo(400, 300, seed=2)),
                   mtime=harness.FIXED_MTIME + 60)
            self.assertEqual(pictures.decoded(self.thumb(s, "\\photo.jpg")).size, (160, 120))
            self.assertEqual(len(self.entries(cache)), 3)
        with self.subTest("an entry cut short is made again"):
            for name in self.entries(cache):
                with open(os.path.join(cache, name), "wb") as f:
                    f.write(b"\xff\xd8")
                    f.truncate(0)
            self.assertEqual(pictures.decoded(self.thumb(s, "\\photo.jpg")).size, (160, 120))

    def test_many_processes_at_once(self):
        cache = self.new_folder()
        s = self.cache_site(cache)
        names = ["p%d.jpg" % i for i in range(4)]
        for i, name in enumerate(names):
            s.file(name, pictures.jpeg(pictures.photo(640, 480, seed=i)))
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            replies = list(pool.map(lambda n: (n, self.thumb(s, "\\" + n)), names * 6))
        for name in names:
            bodies = {body for n, body in replies if n == name}
            self.assertEqual(len(bodies), 1, "every reply of a picture is the same thumbnail")
            self.assertEqual(pictures.decoded(bodies.pop()).size, (160, 120))
        self.assertEqual(len(self.entries(cache)), len(names))

    def test_kept_within_its_bytes(self):
        cache = self.new_folder()
        one = len(pictures.jpeg(pictures.photo(160, 120)))
        s = self.cache_site(cache, "THUMB_CACHE_MAX_BYTES=%d" % (one * 5))
        for i in range(12):
            s.file("p%02d.jpg" % i, pictures.jpeg(pictures.photo(320, 240, seed=i)))
            self.thumb(s, "\\p%02d.jpg" % i)
            total = sum(os.path.getsize(os.path.join(cache, n)) for n in self.entries(cache))
            self.assertLessEqual(total, one * 5 * 1.5, "within the bound, give or take a size")
        self.assertLess(len(self.entries(cache)), 12)


class UnusableCacheTest(CacheTestCase):

    def assertNoCache(self, s, cache_problem):
        s.file("photo.jpg", pictures.jpeg(pictures.photo(400, 300)))
        body, log = self.thumb(s, "\\photo.jpg", with_log=True)
        self.assertEqual(pictures.decoded(body).size, (160, 120))
        if not harness.windows_paths():
            self.assertIn(cache_problem, log)

    def test_missing_folder(self):
        self.assertNoCache(self.cache_site(os.path.join(self.new_folder(), "none")),
                           b"cannot be written")

    def test_inside_the_tree(self):
        s = self.site(icons=ICONS)
        cache = s.folder("Cache")
        # Named in another letter case, as Windows would find it.
        s.write_settings(s.standard_settings() + [
            "THUMBNAILS=1", "THUMB_CACHE=" + harness.native(os.path.join(s.share, "cache"))])
        self.assertNoCache(s, b"inside FILE_PATH")
        self.assertEqual(os.listdir(cache), [])

    def test_full_disk(self):
        if harness.windows_paths():
            raise unittest.SkipTest("a file system of a bounded size is mounted on Linux only")
        cache = self.new_folder()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", cache],
                                 capture_output=True)
        if mounted.returncode != 0:
            raise unittest.SkipTest("cannot mount a small tmpfs: %s" % mounted.stderr.decode())
        self.addCleanup(subprocess.run, ["umount", cache], capture_output=True)
        fd = os.open(os.path.join(cache, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 4096):
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        s = self.cache_site(cache)
        self.assertNoCache(s, b"cannot be written")
        self.assertEqual(sorted(os.listdir(cache)), ["filler"], "no half entry left")


if __name__ == "__main__":
    unittest.main()

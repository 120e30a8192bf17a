"""Checks that tools/make_icons.py writes every icon the pages name, as GIFs that decode to their text art."""

import importlib
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "tools", "make_icons.py")

# Named by the folder page and the file rows; the extension icons are those people meet in a shared folder.
REQUIRED = [
    "disk.gif", "open.gif", "folder.gif", "txt.gif", "htm.gif", "notfound.gif",
    "pdf.gif", "doc.gif", "docx.gif", "xls.gif", "xlsx.gif", "ppt.gif", "pptx.gif", "csv.gif",
    "zip.gif", "lzh.gif", "exe.gif", "png.gif", "bmp.gif", "mp3.gif", "mp4.gif", "wav.gif",
]


def load_tool():
    sys.path.insert(0, os.path.dirname(SCRIPT))
    try:
        return importlib.import_module("make_icons")
    finally:
        sys.path.pop(0)


def lzw_decode(data, min_code_size):
    """Colour indices of GIF LZW data, written from the format's rules rather than from the encoder."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    pos = 0  # in bits
    size = min_code_size + 1
    table = None
    prev = None
    out = []
    while True:
        if pos + size > 8 * len(data):
            raise ValueError("data ends before the end code")
        code = (int.from_bytes(data[pos // 8:pos // 8 + 3], "little") >> (pos % 8)) & ((1 << size) - 1)
        pos += size
        if code == clear:
            table = [[i] for i in range(clear)] + [None, None]
            size = min_code_size + 1
            prev = None
            continue
        if table is None:
            raise ValueError("data does not start with a clear code")
        if code == end:
            return out
        if code < len(table) and table[code] is not None:
            entry = table[code]
        elif code == len(table) and prev is not None:
            entry = prev + prev[:1]
        else:
            raise ValueError(f"code {code} names no string (table {len(table)})")
        if prev is not None and len(table) < 4096:
            table.append(prev + entry[:1])
        out.extend(entry)
        prev = entry
        if len(table) == (1 << size) and size < 12:
            size += 1


def decode_gif(blob):
    """(width, height, colour table, transparent index, pixel indices) of a one-image GIF89a."""
    if blob[:6] != b"GIF89a":
        raise ValueError("not GIF89a")
    width, height, flags, _, _ = struct.unpack_from("<HHBBB", blob, 6)
    if not flags & 0x80:
        raise ValueError("no global colour table")
    count = 2 << (flags & 7)
    colours = [tuple(blob[13 + 3 * i:16 + 3 * i]) for i in range(count)]
    pos = 13 + 3 * count
    transparent = None
    while blob[pos] == 0x21:
        label = blob[pos + 1]
        if label == 0xF9:
            if blob[pos + 2] != 4 or blob[pos + 7] != 0:
                raise ValueError("bad graphic control extension")
            if blob[pos + 3] & 1:
                transparent = blob[pos + 6]
            pos += 8
        else:
            raise ValueError(f"unexpected extension {label:#x}")
    if blob[pos] != 0x2C:
        raise ValueError("no image descriptor")
    left, top, w, h, image_flags = struct.unpack_from("<HHHHB", blob, pos + 1)
    if (left, top, w, h) != (0, 0, width, height) or image_flags:
        raise ValueError("image does not fill the screen plainly")
    pos += 10
    min_code_size = blob[pos]
    pos += 1
    data = bytearray()
    while blob[pos]:
        data += blob[pos + 1:pos + 1 + blob[pos]]
        pos += 1 + blob[pos]
    if blob[pos + 1:] != b"\x3B":
        raise ValueError("no trailer right after the image")
    return width, height, colours, transparent, lzw_decode(bytes(data), min_code_size)


class IconSetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = load_tool()
        cls.palette, cls.art = cls.tool.load_icons(os.path.join(ROOT, "icons"))
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = cls.tmp.name

        def run(folder):
            subprocess.run([sys.executable, SCRIPT, folder], check=True)
            files = {}
            for name in os.listdir(folder):
                with open(os.path.join(folder, name), "rb") as f:
                    files[name] = f.read()
            return files

        cls.files = run(os.path.join(cls.out, "a"))
        cls.again = run(os.path.join(cls.out, "b"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_named_icon_is_made(self):
        self.assertEqual([], [n for n in REQUIRED if n not in self.files])
        self.assertEqual(sorted(self.art), sorted(self.files))

    def test_output_is_the_same_every_run(self):
        self.assertEqual(self.files, self.again)

    def test_each_gif_decodes_to_its_art(self):
        for name, blob in sorted(self.files.items()):
            with self.subTest(name):
                width, height, colours, transparent, pixels = decode_gif(blob)
                grid = self.art[name]
                self.assertEqual((width, height), (len(grid[0]), len(grid)))
                self.assertLessEqual(max(width, height), 32)
                self.assertEqual(len(pixels), width * height)
                self.assertIsNotNone(transparent)
                for i, (index, char) in enumerate(zip(pixels, "".join(grid))):
                    if char == ".":
                        self.assertEqual(index, transparent, f"pixel {i}")
                    else:
                        self.assertNotEqual(index, transparent, f"pixel {i}")
                        self.assertEqual(colours[index], self.palette[char][1], f"pixel {i}")

    def test_label_is_written_on_the_band(self):
        # The same drawing under two labels: the pictures must differ, and only where the band is.
        pdf, doc = self.art["pdf.gif"], self.art["doc.gif"]
        diff = {y for y, (a, b) in enumerate(zip(pdf, doc)) if a != b}
        band = {y for y, row in enumerate(self.tool.read_drawing(
            os.path.join(ROOT, "icons", "page-text.txt"), self.palette)[1]) if "*" in row}
        self.assertTrue(diff)
        self.assertLessEqual(diff, band)
        self.assertEqual(self.art["doc.gif"], self.art["docx.gif"])

    def test_encoder_round_trips_long_and_wide_data(self):
        # Icons are too small to fill the code table; noise of many colours makes the codes
        # widen to 12 bits and the table restart, which a 16x16 icon never reaches.
        rng = random.Random(4)
        cases = [
            ("two colours", 2, [rng.randrange(2) for _ in range(20000)]),
            ("one run", 4, [3] * 5000),
            ("noise", 8, [rng.randrange(256) for _ in range(30000)]),
            ("single pixel", 2, [1]),
        ]
        for label, bits, pixels in cases:
            with self.subTest(label):
                data = self.tool.lzw_encode(pixels, bits)
                self.assertEqual(pixels, lzw_decode(data, bits))


class ArtFaultTest(unittest.TestCase):
    """A fault in the art stops the run with the file and line named, rather than making a wrong icon."""

    FOLDER = ["kkk", "k.k", "kkk"]
    PAGE = ["k" * 14, "*" * 14, "*" * 14, "*" * 14, "*" * 14, "*" * 14, "*" * 14]

    def make(self, tmp, folder=None, page=None, labels="doc.gif page blue DOC"):
        with open(os.path.join(ROOT, "icons", "palette.txt"), encoding="ascii") as f:
            palette = f.read()
        with open(os.path.join(ROOT, "icons", "font.txt"), encoding="ascii") as f:
            font = f.read()
        files = {
            "palette.txt": palette,
            "font.txt": font,
            "folder.txt": "gifs: folder.gif\n" + "\n".join(folder or self.FOLDER) + "\n",
            "page.txt": "\n".join(page or self.PAGE) + "\n",
            "labels.txt": labels + "\n",
        }
        for name, text in files.items():
            with open(os.path.join(tmp, name), "w", encoding="ascii") as f:
                f.write(text)

    def test_faults_are_reported(self):
        cases = [
            ("good art", {}, 0, ""),
            ("ragged rows", {"folder": ["kkk", "kk", "kkk"]}, 1, "folder.txt:3:"),
            ("colour not in palette", {"folder": ["kkk", "kZk", "kkk"]}, 1, "folder.txt:3:"),
            ("label wider than the band", {"labels": "doc.gif page blue DOCX"}, 1, "labels.txt:1:"),
            ("glyph missing", {"labels": "doc.gif page blue D?C"}, 1, "labels.txt:1:"),
            ("no such drawing", {"labels": "doc.gif paper blue DOC"}, 1, "labels.txt:1:"),
            ("too big", {"folder": ["k" * 33] * 2}, 1, "folder.txt:"),
        ]
        for label, change, status, where in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as tmp:
                src, out = os.path.join(tmp, "src"), os.path.join(tmp, "out")
                os.mkdir(src)
                self.make(src, **change)
                run = subprocess.run([sys.executable, SCRIPT, "--source", src, out],
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(where, run.stderr)
                if status:
                    self.assertFalse(os.path.exists(out), "nothing is written from faulty art")
                else:
                    self.assertEqual(sorted(os.listdir(out)), ["doc.gif", "folder.gif"])


if __name__ == "__main__":
    unittest.main()

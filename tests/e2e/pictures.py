"""Pictures for the thumbnail tests, made with Pillow: photo-like and hard-edged ones of every
format and variant, hand-made EXIF blocks, and the reference reduction a thumbnail is held to."""

import io
import math
import struct
import unittest
import zlib

try:
    from PIL import Image, ImageChops, ImageDraw, ImageOps
except ImportError as e:  # scripts/test installs python3-pil; a Python without it skips these
    raise unittest.SkipTest("no Pillow to make and read the pictures: %s" % e)


def photo(width, height, seed=0):
    """Smooth shading with some fine detail, as a photograph has."""
    r = Image.radial_gradient("L").resize((width, height), Image.Resampling.BICUBIC)
    g = Image.linear_gradient("L").rotate(30 + 20 * seed).resize((width, height))
    detail = Image.effect_noise((max(1, width // 30), max(1, height // 30)), 70)
    b = ImageChops.add(detail.resize((width, height), Image.Resampling.BICUBIC),
                       Image.linear_gradient("L").resize((width, height)), 2.0)
    return Image.merge("RGB", (r, g, b))


def edges(width, height):
    """Blocks of flat colour with hard edges, and a red mark top left that shows any turn."""
    img = Image.new("RGB", (width, height), (255, 255, 255))
    draw = ImageDraw.Draw(img)
    step_x, step_y = width / 7, height / 5
    for i in range(7):
        for j in range(5):
            if (i + j) % 2:
                draw.rectangle([i * step_x, j * step_y, (i + 1) * step_x - 1, (j + 1) * step_y - 1],
                               fill=(20, 40, 200))
    draw.rectangle([0, 0, width // 3 - 1, height // 4 - 1], fill=(230, 30, 30))
    return img


def encoded(img, fmt, **options):
    out = io.BytesIO()
    img.save(out, fmt, **options)
    return out.getvalue()


def jpeg(img, quality=90, exif=None):
    options = {"quality": quality}
    if exif is not None:
        options["exif"] = exif
    return encoded(img, "JPEG", **options)


def exif_block(orientation=None, thumbnail=None):
    """An APP1 segment's contents, "Exif\\0\\0" and a big-endian TIFF block: IFD0 with the
    orientation, IFD1 with an embedded JPEG thumbnail."""
    def ifd(entries, next_offset):
        data = struct.pack(">H", len(entries))
        for tag, typ, value in entries:
            if typ == 3:
                data += struct.pack(">HHIHH", tag, typ, 1, value, 0)
            else:
                data += struct.pack(">HHII", tag, typ, 1, value)
        return data + struct.pack(">I", next_offset)

    ifd0_entries = [(0x0112, 3, orientation)] if orientation else []
    ifd0_size = 2 + 12 * len(ifd0_entries) + 4
    ifd1_at = 8 + ifd0_size
    tiff_ifd0 = ifd(ifd0_entries, ifd1_at if thumbnail else 0)
    tiff = b"MM\x00\x2a" + struct.pack(">I", 8) + tiff_ifd0
    if thumbnail:
        thumb_at = ifd1_at + 2 + 12 * 2 + 4
        tiff += ifd([(0x0201, 4, thumb_at), (0x0202, 4, len(thumbnail))], 0) + thumbnail
    return b"Exif\x00\x00" + tiff


def with_app1(jpeg_bytes, block):
    """The JPEG with an APP1 segment of the block just after its start."""
    assert jpeg_bytes[:2] == b"\xff\xd8"
    return jpeg_bytes[:2] + b"\xff\xe1" + struct.pack(">H", len(block) + 2) + block + jpeg_bytes[2:]


def png_bomb(width=65535, height=65535):
    """A PNG whose header claims width x height pixels, with a little image data after it."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    rows = zlib.compress(b"\x00" * (1 + 3 * width) * 16, 9)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", rows) + chunk(b"IEND", b"")


def jpeg_claiming(jpeg_bytes, width, height):
    """The JPEG with its frame header saying another size."""
    data = bytearray(jpeg_bytes)
    at = 2
    while at < len(data):
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            data[at + 5:at + 9] = struct.pack(">HH", height, width)
            return bytes(data)
        at += 2 + length
    raise ValueError("no frame header")


def thumbnail_size(size, longest):
    """The thumbnail's size of a picture of that size: the long side longest, the other rounded."""
    w, h = size
    long_side = max(w, h)
    if long_side <= longest:
        return size
    return (max(1, (w * longest * 2 + long_side) // (2 * long_side)),
            max(1, (h * longest * 2 + long_side) // (2 * long_side)))


def over_white(img):
    img = img.convert("RGBA")
    white = Image.new("RGBA", img.size, (255, 255, 255, 255))
    return Image.alpha_composite(white, img).convert("RGB")


def reference(data, size):
    """What a thumbnail is held to: the picture as EXIF orientation shows it, transparency over
    white, reduced to size by an area filter."""
    img = Image.open(io.BytesIO(data))
    img.seek(0)
    img = ImageOps.exif_transpose(img)
    return over_white(img).resize(size, Image.Resampling.BOX)


def psnr(a, b):
    """Peak signal-to-noise ratio of two pictures of one size, in dB."""
    assert a.size == b.size, (a.size, b.size)
    pa, pb = a.convert("RGB").tobytes(), b.convert("RGB").tobytes()
    mse = sum((x - y) ** 2 for x, y in zip(pa, pb)) / len(pa)
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)


def decoded(data):
    img = Image.open(io.BytesIO(data))
    img.load()
    return img

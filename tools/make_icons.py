"""Makes the GIF icons of the IMAGES folder from the text art in icons/."""

import argparse
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SOURCE = os.path.join(os.path.dirname(HERE), "icons")

TRANSPARENT = "."
BAND = "*"
LABEL_INK = "white"
MAX_SIDE = 32


class ArtError(Exception):
    """A fault in the text art, reported with the file and line it was found in."""


def _lines(path):
    """The meaningful lines of an art file as (line number, text): comments and blank ends dropped."""
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\r\n").rstrip()
            if line and not line.startswith("#"):
                yield number, line


def read_palette(path):
    """Character -> (name, (r, g, b)), in file order, which is also the order in every GIF's table."""
    palette = {}
    for number, line in _lines(path):
        parts = line.split()
        if len(parts) != 3 or len(parts[0]) != 1 or len(parts[2]) != 6:
            raise ArtError(f"{path}:{number}: expected 'CHAR NAME RRGGBB'")
        try:
            rgb = bytes.fromhex(parts[2])
        except ValueError:
            raise ArtError(f"{path}:{number}: bad colour {parts[2]!r}") from None
        if parts[0] == BAND or parts[0] in palette:
            raise ArtError(f"{path}:{number}: {parts[0]!r} is the band mark or already used")
        palette[parts[0]] = (parts[1], tuple(rgb))
    if TRANSPARENT not in palette:
        raise ArtError(f"{path}: the transparent colour {TRANSPARENT!r} is missing")
    return palette


def read_font(path):
    """Glyph -> five rows of equal width, "x" for ink."""
    glyphs = {}
    lines = list(_lines(path))
    i = 0
    while i < len(lines):
        number, header = lines[i]
        names = header.split()
        if not all(len(n) == 1 for n in names):
            raise ArtError(f"{path}:{number}: expected a line of glyph names")
        rows = [line.split() for _, line in lines[i + 1:i + 6]]
        if len(rows) != 5 or any(len(r) != len(names) for r in rows):
            raise ArtError(f"{path}:{number}: each glyph needs five rows")
        for k, name in enumerate(names):
            glyph = [r[k] for r in rows]
            if any(len(g) != len(glyph[0]) or set(g) - set("x.") for g in glyph):
                raise ArtError(f"{path}:{number}: glyph {name!r} is not five equal rows of 'x' and '.'")
            glyphs[name] = glyph
        i += 6
    return glyphs


def read_drawing(path, palette):
    """A drawing file: (gif names, grid as a list of rows of palette characters)."""
    gifs = []
    grid = []
    for number, line in _lines(path):
        if line.startswith("gifs:"):
            gifs = line[len("gifs:"):].split()
            continue
        unknown = set(line) - set(palette) - {BAND}
        if unknown:
            raise ArtError(f"{path}:{number}: characters not in the palette: {''.join(sorted(unknown))}")
        if grid and len(line) != len(grid[0]):
            raise ArtError(f"{path}:{number}: row is {len(line)} wide, the first is {len(grid[0])}")
        grid.append(line)
    if not grid or len(grid) > MAX_SIDE or len(grid[0]) > MAX_SIDE:
        raise ArtError(f"{path}: a drawing needs 1 to {MAX_SIDE} rows of 1 to {MAX_SIDE} characters")
    return gifs, grid


def read_labels(path):
    """Rows of (gif names, drawing name, band colour name, label text)."""
    rows = []
    for number, line in _lines(path):
        parts = line.split()
        gifs = [p for p in parts if p.endswith(".gif")]
        rest = parts[len(gifs):]
        if not gifs or parts[:len(gifs)] != gifs or len(rest) != 3:
            raise ArtError(f"{path}:{number}: expected 'NAME.gif... DRAWING BAND LABEL'")
        rows.append((gifs, rest[0], rest[1], rest[2], f"{path}:{number}"))
    return rows


def label_grid(grid, band_char, ink_char, text, font, where):
    """The drawing with its band coloured and the text written in the middle of the band."""
    cells = [(x, y) for y, row in enumerate(grid) for x, c in enumerate(row) if c == BAND]
    if not cells:
        raise ArtError(f"{where}: the drawing has no band ({BAND!r}) to write on")
    left = min(x for x, _ in cells)
    right = max(x for x, _ in cells)
    top = min(y for _, y in cells)
    bottom = max(y for _, y in cells)
    missing = sorted(set(text) - set(font))
    if missing:
        raise ArtError(f"{where}: the font has no glyph {''.join(missing)!r}")
    width = sum(len(font[ch][0]) for ch in text) + len(text) - 1
    if width > right - left + 1 or bottom - top + 1 < 5:
        raise ArtError(f"{where}: label {text!r} does not fit on the band")
    out = [list(row.replace(BAND, band_char)) for row in grid]
    # Odd slack goes to the left, where the band sticks out of the page, so the text keeps
    # off the page's outline; a label as wide as the band still fits.
    x = left + (right - left + 2 - width) // 2
    y0 = top + (bottom - top + 1 - 5) // 2
    for ch in text:
        glyph = font[ch]
        for dy, glyph_row in enumerate(glyph):
            for dx, ink in enumerate(glyph_row):
                if ink == "x":
                    out[y0 + dy][x + dx] = ink_char
        x += len(glyph[0]) + 1
    return ["".join(row) for row in out]


def load_icons(source):
    """Reads the art folder: (palette, {gif name: grid}), every grid made of palette characters only."""
    palette = read_palette(os.path.join(source, "palette.txt"))
    font = read_font(os.path.join(source, "font.txt"))
    by_name = {name: char for char, (name, _) in palette.items()}
    drawings = {}
    icons = {}

    def add(gif, grid, where):
        if gif in icons:
            raise ArtError(f"{where}: {gif} is made twice")
        icons[gif] = grid

    for entry in sorted(os.listdir(source)):
        stem, ext = os.path.splitext(entry)
        if ext != ".txt" or stem in ("palette", "font", "labels"):
            continue
        path = os.path.join(source, entry)
        gifs, grid = read_drawing(path, palette)
        drawings[stem] = grid
        if gifs and any(BAND in row for row in grid):
            raise ArtError(f"{path}: a drawing with a band is only used through labels.txt")
        for gif in gifs:
            add(gif, grid, path)

    for gifs, drawing, band, text, where in read_labels(os.path.join(source, "labels.txt")):
        if drawing not in drawings:
            raise ArtError(f"{where}: no drawing {drawing!r}")
        if band not in by_name:
            raise ArtError(f"{where}: no colour {band!r} in the palette")
        grid = label_grid(drawings[drawing], by_name[band], by_name[LABEL_INK], text, font, where)
        for gif in gifs:
            add(gif, grid, where)
    return palette, icons


def lzw_encode(indices, min_code_size):
    """GIF's variable-length LZW of a sequence of colour indices, packed least significant bit first."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    bit_buffer = 0
    bit_count = 0

    def emit(code, size):
        nonlocal bit_buffer, bit_count
        bit_buffer |= code << bit_count
        bit_count += size
        while bit_count >= 8:
            out.append(bit_buffer & 0xFF)
            bit_buffer >>= 8
            bit_count -= 8

    code_size = min_code_size + 1
    table = {}
    next_code = end + 1
    emit(clear, code_size)
    prefix = None
    for index in indices:
        if prefix is None:
            prefix = index
            continue
        key = (prefix, index)
        if key in table:
            prefix = table[key]
            continue
        emit(prefix, code_size)
        table[key] = next_code
        next_code += 1
        # The decoder learns each code one step later than we do, so it widens its reads
        # only once the code just made no longer fits: widen after that code, not at it.
        if next_code > (1 << code_size) and code_size < 12:
            code_size += 1
        if next_code == 4096:
            emit(clear, code_size)
            table = {}
            next_code = end + 1
            code_size = min_code_size + 1
        prefix = index
    if prefix is not None:
        emit(prefix, code_size)
    emit(end, code_size)
    if bit_count:
        out.append(bit_buffer & 0xFF)
    return bytes(out)


def encode_gif(grid, palette):
    """A GIF89a of one grid: a global table of the colours it uses, the clear colour first and transparent."""
    used = set("".join(grid)) | {TRANSPARENT}
    chars = [c for c in palette if c in used]
    bits = max(1, (len(chars) - 1).bit_length())
    table = bytearray()
    for c in chars:
        table += bytes(palette[c][1])
    table += bytes(3 * ((1 << bits) - len(chars)))
    index_of = {c: i for i, c in enumerate(chars)}
    width, height = len(grid[0]), len(grid)
    pixels = [index_of[c] for row in grid for c in row]
    min_code_size = max(2, bits)
    data = lzw_encode(pixels, min_code_size)

    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", width, height, 0x80 | ((bits - 1) << 4) | (bits - 1), 0, 0)
    out += table
    # Graphic control extension: no disposal, no delay, transparent colour index 0.
    out += bytes([0x21, 0xF9, 4, 0x01, 0, 0, index_of[TRANSPARENT], 0])
    out += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    out.append(min_code_size)
    for start in range(0, len(data), 255):
        chunk = data[start:start + 255]
        out.append(len(chunk))
        out += chunk
    out += b"\x00\x3B"
    return bytes(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("outdir", help="folder to write the GIF files into (made if missing)")
    parser.add_argument("--source", default=DEFAULT_SOURCE, help="folder of the text art (default: %(default)s)")
    args = parser.parse_args(argv)
    try:
        palette, icons = load_icons(args.source)
    except (ArtError, OSError) as e:
        print(f"make_icons: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.outdir, exist_ok=True)
    for name in sorted(icons):
        with open(os.path.join(args.outdir, name), "wb") as f:
            f.write(encode_gif(icons[name], palette))
    return 0


if __name__ == "__main__":
    sys.exit(main())

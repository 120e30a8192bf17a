"""Writes the code page 932 tables of the text helpers (a C++ include file) from Python's cp932 codec."""

import argparse
import os
import sys

# Lead bytes of the double-byte characters, as the program's lead-byte rule has them; 0x80 and
# 0xFD-0xFF are lead bytes to that rule but begin no character of code page 932.
LEADS = list(range(0x81, 0xA0)) + list(range(0xE0, 0xFD))
# Single bytes that stand for a character of their own under the lead-byte rule. Code page 932
# also gives 0x80, 0xA0 and 0xFD-0xFF single-byte characters (U+0080, U+F8F0-U+F8F3), but the
# program reads 0x80 and 0xFD-0xFF as lead bytes, so those characters have no usable form here.
SINGLES = [b for b in range(0x100) if b < 0x80 or 0xA1 <= b <= 0xDF]


def decode(data):
    try:
        text = data.decode("cp932")
    except UnicodeDecodeError:
        return None
    return ord(text) if len(text) == 1 else None


def rank(code):
    # Where a character has several forms, Windows writes the JIS, NEC or IBM one before the
    # NEC-selected copy of the IBM extensions (leads 0xED and 0xEE).
    return (1 if code >> 8 in (0xED, 0xEE) else 0, code)


def tables():
    decode_double = []
    encode = {}
    for b in SINGLES:
        cp = decode(bytes([b]))
        if cp is not None:
            encode.setdefault(cp, []).append(b)
    for lead in LEADS:
        row = []
        for trail in range(0x100):
            cp = decode(bytes([lead, trail])) if trail >= 0x40 else None
            row.append(cp or 0)
            if cp is not None:
                encode.setdefault(cp, []).append(lead << 8 | trail)
        decode_double.append(row)
    best = {cp: min(forms, key=rank) for cp, forms in encode.items()}
    return decode_double, best


def write(path):
    decode_double, best = tables()
    if max(best) > 0xFFFF:
        sys.exit("code page 932 holds a character beyond the Basic Multilingual Plane")
    blocks = [[0] * 256]
    pages = []
    for page in range(256):
        block = [best.get(page << 8 | low, 0) for low in range(256)]
        if any(block):
            blocks.append(block)
            pages.append(len(blocks) - 1)
        else:
            pages.append(0)
    lines = ["// Made by tools/make_cp932_table.py: code page 932 as Windows converts it.", ""]
    lines.append("// Lead bytes 0x81-0x9F, then 0xE0-0xFC; a row per lead, by second byte; 0: none.")
    lines.append("static const std::uint16_t cp932_decode_double[%d][256] = {" % len(LEADS))
    for row in decode_double:
        lines.append("    {" + ",".join(str(v) for v in row) + "},")
    lines.append("};")
    lines.append("")
    lines.append("// The block of each 256 characters of the Basic Multilingual Plane; block 0 is empty.")
    lines.append("static const std::uint8_t cp932_encode_page[256] = {" +
                 ",".join(str(p) for p in pages) + "};")
    lines.append("// A character's form: a single byte below 0x100, else lead byte * 256 + second byte;")
    lines.append("// 0 where it has none (U+0000 is the byte 0x00).")
    lines.append("static const std::uint16_t cp932_encode_block[%d][256] = {" % len(blocks))
    for block in blocks:
        lines.append("    {" + ",".join(str(v) for v in block) + "},")
    lines.append("};")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", help="the include file to write")
    write(parser.parse_args().output)


if __name__ == "__main__":
    main()

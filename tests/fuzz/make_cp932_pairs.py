"""Writes the table of double-byte pairs that code page 932 makes a character of, for the fuzz targets' page reader."""
import sys

leads = list(range(0x81, 0xA0)) + list(range(0xE0, 0xFD))
bits = bytearray(len(leads) * 32)
for i, lead in enumerate(leads):
    for trail in range(256):
        try:
            text = bytes([lead, trail]).decode("cp932")
        except UnicodeDecodeError:
            continue
        if len(text) == 1:
            bits[i * 32 + trail // 8] |= 1 << (trail % 8)
with open(sys.argv[1], "w") as out:
    out.write("// Made by make_cp932_pairs.py: bit (trail % 8) of byte [lead index * 32 + trail / 8] is set\n")
    out.write("// where code page 932 makes one character of the pair; lead indexes run over 0x81-0x9F, 0xE0-0xFC.\n")
    out.write("#pragma once\nstatic const unsigned char cp932_pair_bits[%d] = {\n" % len(bits))
    for i in range(0, len(bits), 16):
        out.write("    " + ", ".join("0x%02X" % b for b in bits[i:i + 16]) + ",\n")
    out.write("};\n")

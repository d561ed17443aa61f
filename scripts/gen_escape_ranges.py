#!/usr/bin/env python3
"""Prints the code point ranges that the quoted form of a text writes as \\u{hex} escapes.

Escaped: control and format characters, private use, line and paragraph separators, spaces other
than U+0020, every combining mark (Mn, Mc, Me) and the noncharacters. Code points that the Unicode
data of this Python leaves unassigned print as themselves, so text from a newer Unicode stays legible.
Paste the output into the table of src/common/quoted.cpp.
"""
import unicodedata

ESCAPED = {"Cc", "Cf", "Cs", "Co", "Zl", "Zp", "Zs", "Mn", "Mc", "Me"}


def escaped(cp: int) -> bool:
    if cp == 0x20:
        return False
    if 0xFDD0 <= cp <= 0xFDEF or (cp & 0xFFFE) == 0xFFFE:
        return True
    return unicodedata.category(chr(cp)) in ESCAPED


def main() -> None:
    ranges = []
    start = None
    for cp in range(0x110000 + 1):
        hit = cp <= 0x10FFFF and escaped(cp)
        if hit and start is None:
            start = cp
        elif not hit and start is not None:
            ranges.append((start, cp - 1))
            start = None
    print(f"// Unicode {unicodedata.unidata_version}: {len(ranges)} ranges")
    line = ""
    for lo, hi in ranges:
        item = f"{{0x{lo:X}, 0x{hi:X}}}, "
        if len(line) + len(item) > 110:
            print(line.rstrip())
            line = ""
        line += item
    if line:
        print(line.rstrip())


if __name__ == "__main__":
    main()

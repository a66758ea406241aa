#!/usr/bin/env python3
"""Writes src/base/alnum_table.inc: the code points that count as letters or
digits in event names, as sorted [first, last] ranges, read from the C
library's built-in C.UTF-8 locale of the machine that runs it. Both builds
classify with this one table (the Windows C library knows only the basic
plane); tests/text_test.cpp checks it against the C library on Linux.

usage: tools/make_alnum_table.py [out]
"""
import ctypes
import ctypes.util
import os
import sys

LC_CTYPE_MASK = 1 << 0


def ranges():
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.newlocale.restype = ctypes.c_void_p
    libc.newlocale.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p]
    libc.iswalnum_l.argtypes = [ctypes.c_uint32, ctypes.c_void_p]
    locale = libc.newlocale(LC_CTYPE_MASK, b"C.UTF-8", None)
    if not locale:
        sys.exit("make_alnum_table.py: no C.UTF-8 locale in this C library")
    out, start = [], None
    for c in range(0x110001):
        alnum = c <= 0x10FFFF and not 0xD800 <= c <= 0xDFFF and libc.iswalnum_l(c, locale) != 0
        if alnum and start is None:
            start = c
        elif not alnum and start is not None:
            out.append((start, c - 1))
            start = None
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src", "base", "alnum_table.inc")
    lines = ["// Made by tools/make_alnum_table.py; do not edit. Letters and digits of",
             "// every script, as sorted, disjoint [first, last] ranges of code points."]
    row = []
    for first, last in ranges():
        row.append(f"{{0x{first:X}, 0x{last:X}}},")
        if len(row) == 5:
            lines.append(" ".join(row))
            row = []
    if row:
        lines.append(" ".join(row))
    with open(target, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

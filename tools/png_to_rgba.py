#!/usr/bin/env python3
"""Build step: turns a PNG image into raw RGBA pixels (rows top to bottom).

usage: png_to_rgba.py <in.png> <out.rgba> <width> <height>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pnglib import read_png_rgba  # noqa: E402


def main():
    src, dst, want_w, want_h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    width, height, pixels = read_png_rgba(src)
    if (width, height) != (want_w, want_h):
        sys.exit(f"{src}: expected {want_w}x{want_h}, found {width}x{height}")
    with open(dst, "wb") as f:
        f.write(pixels)


if __name__ == "__main__":
    main()

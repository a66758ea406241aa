#!/usr/bin/env python3
"""Draws the application icons in icons/: an amber ring on the brand's navy
with a cream centre. Run from the repository root: python3 tools/make_icons.py"""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pnglib import write_png  # noqa: E402

NAVY = (12, 30, 74)
AMBER = (212, 160, 23)
CREAM = (255, 251, 235)


def icon_rows(side):
    c = (side - 1) / 2
    rows = []
    for y in range(side):
        row = bytearray()
        for x in range(side):
            r = math.hypot(x - c, y - c) / (side / 2)
            if r > 0.98:
                px = (0, 0, 0, 0)
            elif r > 0.86:
                px = NAVY + (255,)
            elif r > 0.62:
                px = AMBER + (255,)
            elif r > 0.5:
                px = NAVY + (255,)
            else:
                px = CREAM + (255,)
            row += bytes(px)
        rows.append(row)
    return rows


def main():
    os.makedirs("icons", exist_ok=True)
    for name, side in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        write_png(os.path.join("icons", name), side, side, icon_rows(side))


if __name__ == "__main__":
    main()

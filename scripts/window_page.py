#!/usr/bin/python3
"""Reads a screenshot of the settings window: which sidebar entry the page marks as its current
page, and how much of the page's content differs from other screenshots. The page marks its
current entry by drawing that entry's icon in the accent colour (every other icon is grey), so an
entry with accent pixels in its icon's place is the page the window shows, as painted on the screen.

Usage: window_page.py SHOT.png X Y WIDTH HEIGHT ROW_Y[,ROW_Y...] [OTHER.png ...]
  X Y WIDTH HEIGHT: the window's place on the screen; ROW_Y: the sidebar entries' heights in it.
Prints "current=N changed=A,B,...": N the index of the marked row (-1: none, or more than one); A,
B... per mille of the content's pixels that differ from each OTHER screenshot (1000 when it is
missing or of another size).
"""
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GLib, GdkPixbuf  # noqa: E402

SIDEBAR_WIDTH = 224
ICON_BAND = (14, 64)  # the icons' columns within the sidebar
ROW_HALF = 14
SATURATED = 70  # the spread of the colour channels above which a pixel is the accent, not grey
NEAR = 24  # the largest channel difference two pixels of the same drawing may show


class Shot:
    def __init__(self, file):
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(file)
        self.width, self.height = pixbuf.get_width(), pixbuf.get_height()
        self.stride, self.channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
        self.pixels = pixbuf.get_pixels()

    def rgb(self, x, y):
        at = y * self.stride + x * self.channels
        return self.pixels[at], self.pixels[at + 1], self.pixels[at + 2]


def main():
    shot = Shot(sys.argv[1])
    wx, wy, ww, wh = (int(word) for word in sys.argv[2:6])
    rows = [int(word) for word in sys.argv[6].split(",")]

    def saturated(x, y):
        if not (0 <= x < shot.width and 0 <= y < shot.height):
            return False
        r, g, b = shot.rgb(x, y)
        return max(r, g, b) - min(r, g, b) > SATURATED

    marked = [index for index, row in enumerate(rows)
              if sum(saturated(wx + x, wy + y)
                     for y in range(row - ROW_HALF, row + ROW_HALF + 1)
                     for x in range(*ICON_BAND)) >= 12]

    # The content: the window right of the sidebar, every second pixel each way.
    left, right = max(wx + SIDEBAR_WIDTH, 0), min(wx + ww, shot.width)
    top, bottom = max(wy, 0), min(wy + wh, shot.height)
    points = [(x, y) for y in range(top, bottom, 2) for x in range(left, right, 2)]
    changed = []
    for file in sys.argv[7:]:
        try:
            other = Shot(file)
        except GLib.Error:
            other = None
        if other is None or (other.width, other.height) != (shot.width, shot.height) or not points:
            changed.append(1000)
            continue
        differ = sum(1 for x, y in points
                     if max(abs(a - b) for a, b in zip(shot.rgb(x, y), other.rgb(x, y))) > NEAR)
        changed.append(differ * 1000 // len(points))
    print(f"current={marked[0] if len(marked) == 1 else -1} changed={','.join(map(str, changed))}")


if __name__ == "__main__":
    main()

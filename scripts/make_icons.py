#!/usr/bin/env python3
"""Draws the program's status icons and its notice icon as PNG files in
resources/, and its application icon for the desktop's menu in
resources/desktop/. The pictures are this project's own: a small video
camera, grey while stopped and with a red dot while running; the "_alt"
variants are white for a highlighted status area; the application icon is
the camera in white with its red dot on a blue tile. Run it again after
changing a shape; it needs only the Python standard library."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "resources")
SUPER = 4  # samples per pixel side


def camera_coverage(x, y):
    """1 inside the camera glyph, 0 outside; coordinates in a 22x22 box."""
    # Body: a rounded rectangle with a lens cut out of it.
    bx0, by0, bx1, by1, r = 1.5, 6.0, 14.5, 17.0, 2.0
    inside_body = bx0 <= x <= bx1 and by0 <= y <= by1
    if inside_body:
        cx = min(max(x, bx0 + r), bx1 - r)
        cy = min(max(y, by0 + r), by1 - r)
        inside_body = (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    lens = (x - 8.0) ** 2 + (y - 11.5) ** 2
    if inside_body and 2.2 ** 2 < lens < 3.4 ** 2:
        return 0.0
    if inside_body:
        return 1.0
    # The lens hood on the right: a trapezoid widening to the right.
    if 15.5 <= x <= 20.5:
        half = 2.0 + (x - 15.5) * 0.8
        if abs(y - 11.5) <= half:
            return 1.0
    return 0.0


def dot_coverage(x, y):
    return 1.0 if (x - 17.5) ** 2 + (y - 4.5) ** 2 <= 3.2 ** 2 else 0.0


def tile_coverage(x, y):
    """A rounded square filling the 22x22 box."""
    r = 4.5
    cx = min(max(x, r), 22.0 - r)
    cy = min(max(y, r), 22.0 - r)
    return 1.0 if (x - cx) ** 2 + (y - cy) ** 2 <= r * r else 0.0


def shrunk(cover, factor=1.35):
    """The shape drawn smaller about the box's centre, to sit on a tile."""
    return lambda x, y: cover((x - 11.0) * factor + 11.0, (y - 11.0) * factor + 11.0)


def render(size, layers):
    """layers: list of (coverage function, (r, g, b)) painted in order."""
    scale = 22.0 / size
    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    x = (px + (sx + 0.5) / SUPER) * scale
                    y = (py + (sy + 0.5) / SUPER) * scale
                    colour, alpha = (0.0, 0.0, 0.0), 0.0
                    for cover, rgb in layers:
                        if cover(x, y) > 0:
                            colour, alpha = rgb, 1.0
                    acc[0] += colour[0] * alpha
                    acc[1] += colour[1] * alpha
                    acc[2] += colour[2] * alpha
                    acc[3] += alpha
            n = SUPER * SUPER
            a = acc[3] / n
            if a > 0:
                rgb = [min(255, round(c / acc[3])) for c in acc[:3]]
            else:
                rgb = [0, 0, 0]
            row.append((rgb[0], rgb[1], rgb[2], round(a * 255)))
        pixels.append(row)
    return pixels


def write_png(path, pixels):
    height = len(pixels)
    width = len(pixels[0])
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    grey = (64, 64, 64)
    white = (255, 255, 255)
    red = (220, 30, 30)
    blue = (40, 90, 170)
    icons = {
        "TaviSourceStatus_Stopped.png": (22, [(camera_coverage, grey)]),
        "TaviSourceStatus_Stopped_alt.png": (22, [(camera_coverage, white)]),
        "TaviSourceStatus_Running.png": (22, [(camera_coverage, grey), (dot_coverage, red)]),
        "TaviSourceStatus_Running_alt.png": (22, [(camera_coverage, white), (dot_coverage, white)]),
        "tavi_menu_bar_icon_alert.png": (64, [(camera_coverage, blue), (dot_coverage, red)]),
    }
    for name, (size, layers) in icons.items():
        write_png(os.path.join(OUT, name), render(size, layers))
    app_icon = [(tile_coverage, blue), (shrunk(camera_coverage), white), (shrunk(dot_coverage), red)]
    for size in (48, 128, 256):
        write_png(os.path.join(OUT, "desktop", "tavisource_%d.png" % size), render(size, app_icon))


if __name__ == "__main__":
    main()

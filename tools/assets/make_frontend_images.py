#!/usr/bin/python3
"""Draws the front end's own pictures into shell/frontend/public/.

logo.png (1024x1024): a rounded violet tile with a face whose lower half is a mosaic, the app's
mark in the window icon and the About popover. overlays/accessory_beard.png (96x87) and
overlays/accessory_mustache.png (96x48): the two sticker buttons that have no emoji. Shapes are
rendered at 4x and averaged down for smooth edges; only the standard library and numpy are needed.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from png_file import png_bytes  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
PUBLIC = ROOT / "shell/frontend/public"
SCALE = 4


def canvas(width, height):
    return np.zeros((height * SCALE, width * SCALE, 4), dtype=np.float64)


def grid(image):
    height, width = image.shape[:2]
    ys, xs = np.mgrid[0:height, 0:width]
    return (xs + 0.5) / SCALE, (ys + 0.5) / SCALE


def paint(image, mask, colour):
    # Source-over with straight alpha, colour as (r, g, b, a) in 0..255.
    r, g, b, a = (c / 255.0 for c in colour)
    alpha = mask * a
    keep = 1.0 - alpha
    out_alpha = alpha + image[..., 3] * keep
    for channel, value in enumerate((r, g, b)):
        premultiplied = value * alpha + image[..., channel] * image[..., 3] * keep
        image[..., channel] = np.where(out_alpha > 0, premultiplied / np.maximum(out_alpha, 1e-9), 0)
    image[..., 3] = out_alpha


def ellipse(image, cx, cy, rx, ry):
    x, y = grid(image)
    return (((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0).astype(np.float64)


def rounded_rect(image, left, top, right, bottom, radius):
    x, y = grid(image)
    qx = np.maximum(np.maximum(left + radius - x, x - (right - radius)), 0)
    qy = np.maximum(np.maximum(top + radius - y, y - (bottom - radius)), 0)
    inside = (x >= left) & (x <= right) & (y >= top) & (y <= bottom)
    return (inside & (qx ** 2 + qy ** 2 <= radius ** 2)).astype(np.float64)


def finish(image):
    height, width = image.shape[0] // SCALE, image.shape[1] // SCALE
    # Average premultiplied colour so edges do not darken.
    premultiplied = image.copy()
    premultiplied[..., :3] *= image[..., 3:4]
    small = premultiplied.reshape(height, SCALE, width, SCALE, 4).mean(axis=(1, 3))
    alpha = small[..., 3:4]
    small[..., :3] = np.where(alpha > 0, small[..., :3] / np.maximum(alpha, 1e-9), 0)
    return np.clip(np.rint(small * 255), 0, 255).astype(np.uint8)


def logo():
    image = canvas(1024, 1024)
    x, y = grid(image)
    tile = rounded_rect(image, 64, 64, 960, 960, 210)
    # A vertical violet gradient on the tile.
    t = np.clip((y - 64) / 896, 0, 1)
    for channel, (top, bottom) in enumerate(((132, 58), (92, 36), (255, 168))):
        image[..., channel] = (top + (bottom - top) * t) / 255.0
    image[..., 3] = tile
    paint(image, ellipse(image, 512, 470, 250, 300), (255, 255, 255, 255))
    paint(image, ellipse(image, 430, 400, 34, 40), (58, 36, 168, 255))
    paint(image, ellipse(image, 594, 400, 34, 40), (58, 36, 168, 255))
    # The redaction: a mosaic of violet squares over the face's lower half.
    face = ellipse(image, 512, 470, 250, 300)
    shades = ((176, 150, 255), (140, 108, 246), (108, 78, 226), (196, 178, 255))
    cell = 72
    for row in range(5):
        for column in range(8):
            left, top = 224 + column * cell, 486 + row * cell
            square = ((x >= left + 3) & (x < left + cell - 3) & (y >= top + 3) & (y < top + cell - 3)).astype(np.float64)
            paint(image, square * face, shades[(row * 3 + column) % len(shades)] + (255,))
    return finish(image)


def mustache():
    image = canvas(96, 48)
    brown = (92, 58, 34, 255)
    paint(image, ellipse(image, 30, 26, 26, 11), brown)
    paint(image, ellipse(image, 66, 26, 26, 11), brown)
    # Upturned tips, then the philtrum notch cut back out.
    paint(image, ellipse(image, 8, 18, 7, 6), brown)
    paint(image, ellipse(image, 88, 18, 7, 6), brown)
    notch = ellipse(image, 48, 15, 7, 7)
    image[..., 3] *= 1.0 - notch
    return finish(image)


def beard():
    image = canvas(96, 87)
    brown = (86, 54, 30, 255)
    x, y = grid(image)
    jaw = ellipse(image, 48, 36, 46, 50) * (y >= 14)
    paint(image, jaw, brown)
    # The mouth opening and a lighter shade along the chin.
    mouth = ellipse(image, 48, 34, 17, 8)
    image[..., 3] *= 1.0 - mouth
    paint(image, ellipse(image, 48, 70, 22, 12) * jaw, (120, 80, 48, 255))
    return finish(image)


def main():
    outputs = {
        PUBLIC / "logo.png": logo(),
        PUBLIC / "overlays/accessory_mustache.png": mustache(),
        PUBLIC / "overlays/accessory_beard.png": beard(),
    }
    for path, pixels in outputs.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(png_bytes(pixels))
        print(f"wrote {path.relative_to(ROOT)} ({pixels.shape[1]}x{pixels.shape[0]})")


if __name__ == "__main__":
    main()

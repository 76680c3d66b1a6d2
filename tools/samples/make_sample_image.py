#!/usr/bin/python3
"""Writes samples/street.png, the picture the README's main job redacts.

It is drawn for the bundled synthetic models, which find solid coloured blobs on a dark
background: two people (a white face inside a red head above a green body) and a car's yellow
licence plate. Only the standard library and numpy are needed.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from png_file import png_bytes  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
OUTPUT = ROOT / "samples/street.png"

WIDTH, HEIGHT = 640, 400
BACKGROUND = (38, 40, 46)
WHITE, RED, GREEN, YELLOW = (255, 255, 255), (230, 30, 30), (30, 200, 60), (240, 220, 20)


def fill(image, left, top, width, height, colour):
    image[top:top + height, left:left + width] = colour


def person(image, left, top):
    # Body first, then the head over its top, then the face inside the head.
    fill(image, left, top + 72, 96, 176, GREEN)
    fill(image, left + 16, top, 64, 64, RED)
    fill(image, left + 28, top + 12, 40, 40, WHITE)


def main():
    image = np.empty((HEIGHT, WIDTH, 3), dtype=np.uint8)
    image[:] = BACKGROUND
    person(image, 60, 90)
    person(image, 250, 70)
    fill(image, 470, 300, 96, 32, YELLOW)
    OUTPUT.parent.mkdir(parents=True, exist_ok=True)
    OUTPUT.write_bytes(png_bytes(image))


if __name__ == "__main__":
    main()

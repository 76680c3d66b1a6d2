"""PNG bytes of an 8-bit RGB or RGBA numpy image, for the drawing scripts under tools/.

Standard library only (zlib, struct): one IDAT chunk, no filtering, best compression.
"""
import struct
import zlib

COLOUR_TYPES = {3: 2, 4: 6}


def png_bytes(image):
    rows = b"".join(b"\x00" + image[y].tobytes() for y in range(image.shape[0]))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", image.shape[1], image.shape[0], 8, COLOUR_TYPES[image.shape[2]], 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")

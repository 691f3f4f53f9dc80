#!/usr/bin/env python3
"""Packs varnholt-updater.ico for the Windows resources from the rendered
PNGs (render.sh): 16, 32, 48 and 256 pixels, each entry a PNG as Windows
Vista and later read them."""
import struct
import sys
from pathlib import Path

SIZES = (16, 32, 48, 256)


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG")
    return struct.unpack(">II", data[16:24])


def main() -> int:
    here = Path(__file__).resolve().parent
    images = []
    for size in SIZES:
        path = here / f"varnholt-updater-{size}.png"
        data = path.read_bytes()
        if png_size(data) != (size, size):
            print(f"{path}: not {size} x {size} pixels", file=sys.stderr)
            return 1
        images.append((size, data))
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for size, data in images:
        # 0 stands for 256 in an entry's width and height.
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    (here / "varnholt-updater.ico").write_bytes(header + entries + b"".join(data for _, data in images))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The front-panel display of the device as a picture."""
from __future__ import annotations

import io
import os
from typing import Union

WIDTH = 128
HEIGHT = 64
PAGES = HEIGHT // 8
SIZE = WIDTH * PAGES

# Half blocks by (top pixel, bottom pixel); quadrants by (top left, top right, bottom left,
# bottom right).
_HALVES = {(False, False): " ", (True, False): "\u2580", (False, True): "\u2584", (True, True): "\u2588"}
_QUADRANTS = " \u2598\u259d\u2580\u2596\u258c\u259e\u259b\u2597\u259a\u2590\u259c\u2584\u2599\u259f\u2588"


class Display:
    """The 128 x 64 monochrome screen as the device keeps it: 1024 bytes in 8 rows ("pages") of
    128 columns. Byte ``page * 128 + x`` holds the column of 8 pixels at x from y = ``page * 8``
    (bit 0, the top pixel) to ``page * 8 + 7`` (bit 7, the bottom one). A set bit is a lit pixel.
    """

    def __init__(self, data: bytes) -> None:
        if len(data) != SIZE:
            raise ValueError(f"a display is {SIZE} bytes, not {len(data)}")
        self.data = bytes(data)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Display) and other.data == self.data

    def __repr__(self) -> str:
        return f"Display({sum(bin(b).count('1') for b in self.data)} pixels lit)"

    def pixel(self, x: int, y: int) -> bool:
        """Whether the pixel at column x (0 to 127, from the left) and row y (0 to 63, from the
        top) is lit."""
        if not (0 <= x < WIDTH and 0 <= y < HEIGHT):
            raise IndexError(f"pixel ({x}, {y}) is outside the {WIDTH} x {HEIGHT} screen")
        return bool(self.data[(y // 8) * WIDTH + x] >> (y % 8) & 1)

    def text(self, quadrants: bool = False) -> str:
        """The screen for a terminal, one line per character row: half blocks (128 characters
        by 32 lines, each character two pixels high), or with ``quadrants`` 2 x 2 pixels a
        character (64 by 32)."""
        lines = []
        for y in range(0, HEIGHT, 2):
            if quadrants:
                line = "".join(
                    _QUADRANTS[self.pixel(x, y) | self.pixel(x + 1, y) << 1
                               | self.pixel(x, y + 1) << 2 | self.pixel(x + 1, y + 1) << 3]
                    for x in range(0, WIDTH, 2))
            else:
                line = "".join(_HALVES[self.pixel(x, y), self.pixel(x, y + 1)] for x in range(WIDTH))
            lines.append(line)
        return "\n".join(lines) + "\n"

    def to_pbm(self) -> bytes:
        """The screen as a binary PBM image (P4), a lit pixel black."""
        rows = bytearray()
        for y in range(HEIGHT):
            for x0 in range(0, WIDTH, 8):
                rows.append(sum(self.pixel(x0 + i, y) << (7 - i) for i in range(8)))
        return f"P4\n{WIDTH} {HEIGHT}\n".encode("ascii") + bytes(rows)

    def save_png(self, path: Union[str, os.PathLike], scale: int = 4) -> None:
        """Writes the screen as a PNG, each pixel ``scale`` x ``scale``, lit pixels black on
        white. Needs Pillow (Debian: python3-pil)."""
        data = self.png(scale)  # nothing is written when Pillow is missing
        with open(path, "wb") as file:
            file.write(data)

    def png(self, scale: int = 4) -> bytes:
        """The screen as PNG data (see :meth:`save_png`)."""
        try:
            from PIL import Image  # pylint: disable=import-outside-toplevel
        except ImportError as error:
            raise ImportError("save_png needs Pillow (Debian package python3-pil); "
                              "to_pbm() needs nothing") from error
        if scale < 1:
            raise ValueError(f"scale must be 1 or more, not {scale}")
        image = Image.new("1", (WIDTH, HEIGHT), 1)
        image.putdata([0 if self.pixel(x, y) else 1 for y in range(HEIGHT) for x in range(WIDTH)])
        data = io.BytesIO()
        image.resize((WIDTH * scale, HEIGHT * scale), Image.NEAREST).save(data, "PNG")
        return data.getvalue()

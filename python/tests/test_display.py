"""Display: the device's memory layout, the terminal rendering, PBM and PNG."""
from __future__ import annotations

import sys
from pathlib import Path

import pytest

import zorline

GOLDEN = Path(__file__).parent / "golden" / "status_screen.txt"


def screen_with(*pixels):
    """A display with exactly the given (x, y) pixels lit, built by the documented layout."""
    data = bytearray(1024)
    for x, y in pixels:
        data[(y // 8) * 128 + x] |= 1 << (y % 8)
    return zorline.Display(bytes(data))


def test_layout_pages_of_columns_bit_0_on_top():
    data = bytearray(1024)
    data[0] = 0x01          # page 0, column 0, top pixel
    data[127] = 0x80        # page 0, column 127, pixel row 7
    data[7 * 128 + 5] = 0x81  # last page, column 5: rows 56 and 63
    screen = zorline.Display(bytes(data))
    lit = {(x, y) for y in range(64) for x in range(128) if screen.pixel(x, y)}
    assert lit == {(0, 0), (127, 7), (5, 56), (5, 63)}
    for x, y in ((128, 0), (0, 64), (-1, 0)):
        with pytest.raises(IndexError):
            screen.pixel(x, y)
    with pytest.raises(ValueError):
        zorline.Display(bytes(128))


def test_text_in_half_blocks_and_quadrants():
    screen = screen_with((0, 0), (1, 1), (2, 0), (2, 1), (5, 62), (4, 63))
    lines = screen.text().split("\n")
    assert len(lines) == 33 and lines[-1] == "" and all(len(l) == 128 for l in lines[:-1])
    assert lines[0][:4] == "\u2580\u2584\u2588 "
    assert lines[31][4:6] == "\u2584\u2580"
    quads = screen.text(quadrants=True).split("\n")
    assert len(quads) == 33 and all(len(l) == 64 for l in quads[:-1])
    # (0,0) top left and (1,1) bottom right of the first cell; column 2 both rows of the second.
    assert quads[0][:2] == "\u259a\u258c"
    assert quads[31][2] == "\u259e"


def test_status_screen_of_the_simulator_matches_the_golden_rendering(sim):
    with zorline.Device(sim.url) as dev:
        assert dev.display().text() == GOLDEN.read_text(encoding="utf-8")


def test_pbm():
    pbm = screen_with((0, 0), (9, 0), (127, 63)).to_pbm()
    header = b"P4\n128 64\n"
    assert pbm.startswith(header) and len(pbm) == len(header) + 64 * 16
    body = pbm[len(header):]
    assert body[0:2] == bytes([0x80, 0x40]) and body[-1] == 0x01
    assert sum(bin(b).count("1") for b in body) == 3


def test_png_scaled(tmp_path):
    pil = pytest.importorskip("PIL.Image")
    path = tmp_path / "screen.png"
    screen_with((0, 0), (127, 63), (64, 10)).save_png(path, scale=3)
    image = pil.open(path)
    assert image.size == (384, 192)
    black = {(x, y) for y in range(192) for x in range(384) if not image.getpixel((x, y))}
    expected = {(3 * px + i, 3 * py + j) for px, py in ((0, 0), (127, 63), (64, 10))
                for i in range(3) for j in range(3)}
    assert black == expected


def test_png_without_pillow_says_what_to_install(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "PIL", None)
    with pytest.raises(ImportError, match="python3-pil"):
        screen_with().save_png(tmp_path / "x.png")
    assert not (tmp_path / "x.png").exists()

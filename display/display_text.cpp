/*
 * Renders the page-organised display memory as framed Unicode text. DrawDisplay walks the screen
 * in cells of ShapeOf's size. For each cell, CellCharacter gathers the lit pixels through PixelAt
 * into a bit mask. That mask indexes the half-block or quadrant table or, for Braille, is added to
 * the Braille base code point. The frame sizes come from the same shapes. KindThatFits tries half
 * blocks, then quadrants, then falls back to Braille.
 */
#include "display_text.h"

#include <algorithm>
#include <cstdio>

namespace zorpanel {
namespace {

// UTF-8 of a code point of the Basic Multilingual Plane.
void AppendUtf8(std::string& text, char32_t code) {
  // Covers code points below 0x10000 in at most three bytes, and every character used here lies
  // below that.
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | (code >> 6));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    text += static_cast<char>(0xE0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Quadrants by their lit pixels: bit 0 top left, 1 top right, 2 bottom left, 3 bottom right.
constexpr char32_t kQuadrants[16] = {U' ', U'▘', U'▝', U'▀', U'▖', U'▌', U'▞', U'▛',
                                     U'▗', U'▚', U'▐', U'▜', U'▄', U'▙', U'▟', U'█'};
constexpr char32_t kHalfBlocks[4] = {U' ', U'▀', U'▄', U'█'};  // bit 0 top, bit 1 bottom
// Braille dot bits by the dot's column and row in its 2 x 4 cell.
constexpr uint8_t kBrailleDots[2][4] = {{0x01, 0x02, 0x04, 0x40}, {0x08, 0x10, 0x20, 0x80}};

// The character of the cell whose top left pixel is (x, y).
char32_t CellCharacter(const DisplayBytes& display, CellKind kind, int x, int y) {
  const CellShape shape = ShapeOf(kind);
  unsigned bits = 0;
  for (int dy = 0; dy < shape.height; ++dy) {
    for (int dx = 0; dx < shape.width; ++dx) {
      if (!PixelAt(display, x + dx, y + dy)) continue;
      // Outside Braille, bit dy * width + dx is used: for quadrants, pixel (1, 1) sets bit 3,
      // bottom right; for half blocks, dy = 1 sets bit 1, bottom.
      bits |= kind == CellKind::Braille ? kBrailleDots[dx][dy] : 1u << (dy * shape.width + dx);
    }
  }
  switch (kind) {
    case CellKind::HalfBlocks:
      return kHalfBlocks[bits];
    case CellKind::Quadrants:
      return kQuadrants[bits];
    case CellKind::Braille:
      break;
  }
  // Braille patterns start at U+2800 with the dot mask as the low byte, so all eight dots lit give
  // U+28FF.
  return static_cast<char32_t>(0x2800 + bits);
}

std::string FrameEdge(char32_t left, int inner, char32_t right) {
  std::string line;
  AppendUtf8(line, left);
  for (int i = 0; i < inner; ++i) AppendUtf8(line, U'─');
  AppendUtf8(line, right);
  return line;
}

}  // namespace

bool PixelAt(const DisplayBytes& display, int x, int y) {
  // Coordinates outside the screen read as dark, so no index passes the end of the array.
  if (x < 0 || x >= kDisplayWidth || y < 0 || y >= kDisplayHeight) return false;
  // Page y / 8 selects the 128-byte row, and bit y % 8 the pixel: y = 13 reads bit 5 of byte 128 +
  // x.
  return (display[static_cast<std::size_t>((y / 8) * kPageBytes + x)] >> (y % 8) & 1) != 0;
}

CellShape ShapeOf(CellKind kind) {
  switch (kind) {
    case CellKind::HalfBlocks:
      return {1, 2};
    case CellKind::Quadrants:
      return {2, 2};
    case CellKind::Braille:
      break;
  }
  return {2, 4};
}

std::optional<CellKind> ParseCellKind(std::string_view name) {
  if (name == "half") return CellKind::HalfBlocks;
  if (name == "quadrant") return CellKind::Quadrants;
  if (name == "braille") return CellKind::Braille;
  return std::nullopt;
}

// Inner width plus two frame columns: 130 for half blocks, 66 for quadrants and Braille. The rows
// are 34, 34 and 18.
int FramedColumns(CellKind kind) { return kDisplayWidth / ShapeOf(kind).width + 2; }
int FramedRows(CellKind kind) { return kDisplayHeight / ShapeOf(kind).height + 2; }

CellKind KindThatFits(int columns, int rows) {
  // Finest first: half blocks need 130 x 34 and quadrants 66 x 34. Braille (66 x 18) is returned
  // even when it does not fit either.
  for (CellKind kind : {CellKind::HalfBlocks, CellKind::Quadrants}) {
    if (FramedColumns(kind) <= columns && FramedRows(kind) <= rows) return kind;
  }
  return CellKind::Braille;
}

std::vector<std::string> DrawDisplay(const DisplayBytes& display, CellKind kind) {
  const CellShape shape = ShapeOf(kind);
  const int inner = kDisplayWidth / shape.width;
  std::vector<std::string> lines;
  lines.push_back(FrameEdge(U'┌', inner, U'┐'));
  for (int y = 0; y < kDisplayHeight; y += shape.height) {
    std::string line;
    AppendUtf8(line, U'│');
    for (int x = 0; x < kDisplayWidth; x += shape.width) AppendUtf8(line, CellCharacter(display, kind, x, y));
    AppendUtf8(line, U'│');
    lines.push_back(std::move(line));
  }
  lines.push_back(FrameEdge(U'└', inner, U'┘'));
  return lines;
}

std::string ChannelText(const ChannelReadout& readout) {
  char text[96];
  // The fixed widths keep the fields of the channel lines aligned, and snprintf cuts the text at
  // 95 characters.
  std::snprintf(text, sizeof text, "CH%u set %+9.1fV out %+10.2fV %s", readout.channel, readout.set_voltage,
                readout.measured_voltage, readout.on ? "on" : "off");
  return text;
}

}  // namespace zorpanel

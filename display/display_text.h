// The device's 128 x 64 display as text: Unicode block, quadrant or Braille characters in a frame,
// and the line of one output channel. Shared by zor-panel and zor-sim's status, so that both show
// a screen the same way.
//
// The display memory is 8 rows ("pages") of 128 column bytes; byte page * 128 + x holds the pixels
// of column x, rows page * 8 to page * 8 + 7, bit 0 at the top.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorpanel {

inline constexpr int kDisplayWidth = 128;
inline constexpr int kDisplayHeight = 64;
inline constexpr int kDisplayPages = 8;
inline constexpr int kPageBytes = kDisplayWidth;

using DisplayBytes = std::array<uint8_t, kDisplayWidth * kDisplayPages>;

bool PixelAt(const DisplayBytes& display, int x, int y);

// How many pixels one character shows: half blocks 1 x 2 (128 x 32 characters), quadrants 2 x 2
// (64 x 32), Braille dots 2 x 4 (64 x 16).
enum class CellKind { HalfBlocks, Quadrants, Braille };

struct CellShape {
  int width;
  int height;
};
CellShape ShapeOf(CellKind kind);

// "half", "quadrant", "braille".
std::optional<CellKind> ParseCellKind(std::string_view name);

// The frame's outer size in characters.
int FramedColumns(CellKind kind);
int FramedRows(CellKind kind);

// The finest kind whose frame fits `columns` x `rows` characters; Braille when none does.
CellKind KindThatFits(int columns, int rows);

// The display in a frame of box-drawing characters, one UTF-8 line per character row.
std::vector<std::string> DrawDisplay(const DisplayBytes& display, CellKind kind);

// One output channel as the panel and the simulator list it, channel counted from 1:
// "CH1 set     +10.0V out     +9.99V on".
struct ChannelReadout {
  unsigned channel = 1;
  double set_voltage = 0.0;
  double measured_voltage = 0.0;
  bool on = false;
};
std::string ChannelText(const ChannelReadout& readout);

}  // namespace zorpanel

// zor-panel's pieces on their own: the display drawn as characters (checked against the simulated
// device's screen model), the PNG checksums, the order of reads and the layout of the lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "display.h"
#include "display_text.h"
#include "panel_menu.h"
#include "panel_view.h"
#include "png_image.h"
#include "refresh_plan.h"

namespace zorpanel {
namespace {

DisplayBytes MemoryOf(const zorsim::Screen& screen) {
  DisplayBytes bytes{};
  std::copy(screen.Memory().begin(), screen.Memory().end(), bytes.begin());
  return bytes;
}

// The characters of a line (each a UTF-8 sequence), the frame's first and last taken off.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t length = 1;
    while (i + length < line.size() && (static_cast<unsigned char>(line[i + length]) & 0xC0) == 0x80) ++length;
    cells.push_back(line.substr(i, length));
    i += length;
  }
  return std::vector<std::string>(cells.begin() + 1, cells.end() - 1);
}

// The cell at text `row`, `column` inside the frame.
std::string CellAt(const std::vector<std::string>& lines, int row, int column) {
  return Cells(lines.at(static_cast<std::size_t>(row) + 1)).at(static_cast<std::size_t>(column));
}

struct SinglePixel {
  CellKind kind;
  int x, y;            // the one lit pixel
  int row, column;     // the character cell it must appear in
  const char* glyph;   // and as which character
};

// One lit pixel at a time, placed in the screen model: the bit order (bit 0 at the top of a page),
// the pages and the place inside each kind of cell.
TEST(DisplayText, EachPixelAppearsInItsCellAtItsPlace) {
  const SinglePixel cases[] = {
      {CellKind::HalfBlocks, 0, 0, 0, 0, "▀"},     {CellKind::HalfBlocks, 0, 1, 0, 0, "▄"},
      {CellKind::HalfBlocks, 5, 7, 3, 5, "▄"},     {CellKind::HalfBlocks, 127, 8, 4, 127, "▀"},
      {CellKind::HalfBlocks, 64, 63, 31, 64, "▄"}, {CellKind::Quadrants, 0, 0, 0, 0, "▘"},
      {CellKind::Quadrants, 1, 0, 0, 0, "▝"},      {CellKind::Quadrants, 0, 1, 0, 0, "▖"},
      {CellKind::Quadrants, 3, 9, 4, 1, "▗"},      {CellKind::Braille, 0, 0, 0, 0, "⠁"},
      {CellKind::Braille, 0, 3, 0, 0, "⡀"},        {CellKind::Braille, 1, 2, 0, 0, "⠠"},
      {CellKind::Braille, 127, 63, 15, 63, "⢀"},   {CellKind::Braille, 10, 13, 3, 5, "⠂"},
  };
  for (const SinglePixel& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel " << c.x << "," << c.y);
    DisplayBytes bytes{};
    bytes[static_cast<std::size_t>((c.y / 8) * 128 + c.x)] = static_cast<uint8_t>(1 << (c.y % 8));
    const std::vector<std::string> lines = DrawDisplay(bytes, c.kind);
    EXPECT_EQ(CellAt(lines, c.row, c.column), c.glyph);
    int lit_cells = 0;
    for (std::size_t row = 1; row + 1 < lines.size(); ++row) {
      for (const std::string& cell : Cells(lines[row])) lit_cells += cell != " " && cell != "⠀";
    }
    EXPECT_EQ(lit_cells, 1);
  }
}

// A screen of the simulated device (text, an inverted title and a highlighted cell): every
// character shows exactly the pixels that the screen model has lit in its cell.
TEST(DisplayText, SimulatorScreenAppearsCellByCell) {
  zorsim::Screen screen;
  screen.DrawText(0, 0, "ZORLINE 4ch");
  screen.InvertPage(0);
  screen.DrawText(3, 2, "+12.5V on");
  screen.InvertCells(7, 20, 1);  // the last cell of the bottom row: x 120 to 125, y 56 to 63
  const DisplayBytes bytes = MemoryOf(screen);
  for (CellKind kind : {CellKind::HalfBlocks, CellKind::Quadrants, CellKind::Braille}) {
    const CellShape shape = ShapeOf(kind);
    const std::vector<std::string> lines = DrawDisplay(bytes, kind);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(FramedRows(kind)));
    for (int y = 0; y < 64; y += shape.height) {
      for (int x = 0; x < 128; x += shape.width) {
        DisplayBytes cell{};  // the model's pixels of this cell alone, at the top left
        for (int dy = 0; dy < shape.height; ++dy) {
          for (int dx = 0; dx < shape.width; ++dx) {
            if (screen.Pixel(x + dx, y + dy)) cell[static_cast<std::size_t>(dx)] |= static_cast<uint8_t>(1 << dy);
          }
        }
        ASSERT_EQ(CellAt(lines, y / shape.height, x / shape.width), CellAt(DrawDisplay(cell, kind), 0, 0))
            << "cell at pixel " << x << "," << y;
      }
    }
  }
  const std::vector<std::string> half = DrawDisplay(bytes, CellKind::HalfBlocks);
  for (int column = 120; column < 126; ++column) EXPECT_EQ(CellAt(half, 30, column), "█");
  EXPECT_EQ(CellAt(half, 30, 119), " ");
  EXPECT_EQ(half.front(), "┌" + [] { std::string s; for (int i = 0; i < 128; ++i) s += "─"; return s; }() + "┐");
}

TEST(DisplayText, FinestKindThatFitsTheTerminal) {
  EXPECT_EQ(KindThatFits(160, 50), CellKind::HalfBlocks);
  EXPECT_EQ(KindThatFits(130, 34), CellKind::HalfBlocks);
  EXPECT_EQ(KindThatFits(129, 50), CellKind::Quadrants);
  EXPECT_EQ(KindThatFits(80, 34), CellKind::Quadrants);
  EXPECT_EQ(KindThatFits(80, 24), CellKind::Braille);
  EXPECT_EQ(FramedColumns(CellKind::Braille), 66);
  EXPECT_EQ(FramedRows(CellKind::Braille), 18);
}

TEST(PngImage, ChecksumsOfKnownTexts) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32("IEND"), 0xAE426082u);
  EXPECT_EQ(Adler32("Wikipedia"), 0x11E60398u);
  EXPECT_EQ(Adler32(""), 1u);
}

TEST(PngImage, StoredBlocksSplitAtTheirLargestSize) {
  DisplayBytes bytes{};
  // 16 times: 1024 rows of 257 bytes, more than 65535 bytes, so several stored blocks.
  const std::string png = EncodePng(bytes, 16);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
  EXPECT_GT(png.size(), 1024u * 257u);
}

TEST(RefreshPlan, RoundsOfRowsThenInterlockAndChannels) {
  RefreshPlan plan(2);
  std::string order;
  for (int i = 0; i < 22; ++i) {
    const RefreshPlan::Job job = plan.Next();
    order += job.kind == RefreshPlan::Job::Kind::Row ? 'r' : job.kind == RefreshPlan::Job::Kind::Interlock ? 'i' : 'c';
    order += static_cast<char>('0' + job.index);
  }
  EXPECT_EQ(order, "r0r1r2r3r4r5r6r7i0c0c1r0r1r2r3r4r5r6r7i0c0c1");
}

TEST(RefreshPlan, KeyStartsARoundWithTheRowsThatChangedLast) {
  RefreshPlan plan(1);
  for (int i = 0; i < 11; ++i) {  // a first round: rows 5 and 2 changed
    const RefreshPlan::Job job = plan.Next();
    if (job.kind == RefreshPlan::Job::Kind::Row) {
      EXPECT_FALSE(plan.RowRead(job.index, job.index == 5 || job.index == 2));
    }
  }
  plan.Next();
  plan.RowRead(0, false);
  plan.Next();
  plan.RowRead(1, true);  // row 1 changed in the second round: the latest
  plan.KeyPressed();
  std::vector<int> rows;
  bool answered = false;
  for (int i = 0; i < 8; ++i) {
    const RefreshPlan::Job job = plan.Next();
    ASSERT_EQ(job.kind, RefreshPlan::Job::Kind::Row);
    rows.push_back(job.index);
    EXPECT_FALSE(answered);
    answered = plan.RowRead(job.index, false);
  }
  EXPECT_EQ(rows, (std::vector<int>{1, 2, 5, 0, 3, 4, 6, 7}));
  EXPECT_TRUE(answered);  // the eighth row read after the key
  EXPECT_EQ(plan.Next().kind, RefreshPlan::Job::Kind::Interlock);
}

TEST(PanelView, ChannelsSideBySideAsTheWidthAllows) {
  PanelState state;
  for (unsigned i = 1; i <= 5; ++i) state.channels.push_back({i, i * 10.0, i * 10.0 - 0.01, i % 2 == 1});
  state.interlock_known = true;
  state.interlock_closed = true;
  const std::vector<std::string> narrow = StatusLines(state, 80);
  ASSERT_EQ(narrow.size(), 4u);
  EXPECT_EQ(narrow[0], "CH1 set     +10.0V out      +9.99V on   CH2 set     +20.0V out     +19.99V off");
  EXPECT_EQ(narrow[2], "CH5 set     +50.0V out     +49.99V on");
  EXPECT_EQ(narrow[3], "Interlock closed   Last error: none");
  EXPECT_EQ(StatusLines(state, 200).size(), 2u);
  state.channels.clear();
  state.interlock_closed = false;
  state.last_error = "COM_ZOR4_ReadDisplayRow: Timeout";
  state.notice = "Saved x.png and x.txt";
  EXPECT_EQ(StatusLines(state, 80), (std::vector<std::string>{"No output channels",
                                                              "Interlock OPEN   Last error: COM_ZOR4_ReadDisplayRow: Timeout",
                                                              "Saved x.png and x.txt"}));
}

TEST(PanelView, LinesCutToTheTerminalsWidthByCharacters) {
  EXPECT_EQ(CutToWidth("┌──┐", 2), "┌─");
  EXPECT_EQ(CutToWidth("abc", 5), "abc");
  EXPECT_EQ(CutToWidth("abc", 0), "");
  const std::vector<std::string> lines = LayOut(PanelState{}, CellKind::HalfBlocks, 40, true);
  for (const std::string& line : lines) EXPECT_LE(Cells("x" + line + "x").size(), 40u) << line;
  EXPECT_EQ(lines.back(), "Arrows/Enter keypad  Space button  PgUp/");
}

// The mode the panel keeps for the device's menu follows the simulated device's menu through
// every kind of key, whatever the keys did before.
TEST(MenuMode, FollowsTheDevicesMenu) {
  using zortester::KeyAction;
  using zortester::PanelInput;
  const KeyAction enter{0, PanelInput::Keypad, 0x04}, up{0, PanelInput::Keypad, 0x10},
      left{0, PanelInput::Keypad, 0x01}, button{0, PanelInput::EncoderButton, 0},
      turn{0, PanelInput::Encoder, 0x8};
  const std::vector<std::vector<KeyAction>> sequences = {
      {}, {enter}, {enter, enter}, {enter, button}, {button, enter}, {enter, up, turn, left},
      {enter, button, button, enter, turn}, {up, left, enter, enter, enter},
  };
  for (const auto& keys : sequences) {
    zorsim::FrontPanel menu(2);
    bool edit = false;
    for (const KeyAction& key : keys) {
      switch (key.input) {
        case PanelInput::Keypad: (void)menu.Key(key.code); break;
        case PanelInput::EncoderButton: (void)menu.EncoderButton(); break;
        case PanelInput::Encoder: (void)menu.EncoderTurn(key.code); break;
      }
      edit = EditModeAfter(edit, key);
    }
    EXPECT_EQ(edit, menu.CurrentMode() == zorsim::FrontPanel::Mode::Edit) << keys.size() << " keys";
  }
}

// Below the smallest layout (Braille: 66 columns, 18 rows of display and the status lines below
// at that width) one line says so instead of a clipped screen; from that size on the screen is
// drawn.
TEST(PanelView, TerminalTooSmallForTheSmallestLayout) {
  PanelState state;
  state.channels.resize(2);
  // 80 columns: the frame, the channels side by side, the interlock; 66 columns: a channel a line.
  ASSERT_EQ(LayOut(state, CellKind::Braille, 80, false).size(), 18u + 2);
  ASSERT_EQ(LayOut(state, CellKind::Braille, 66, false).size(), 18u + 3);
  const struct {
    int columns, rows;
    std::optional<std::string> line;
  } cases[] = {
      {80, 24, std::nullopt},
      {80, 20, std::nullopt},
      {66, 21, std::nullopt},
      {80, 19, "Terminal too small: needs 66 x 20, has 80 x 19"},
      {66, 20, "Terminal too small: needs 66 x 21, has 66 x 20"},
      {65, 24, "Terminal too small: needs 66 x 21, has 65 x 24"},
      {50, 15, "Terminal too small: needs 66 x 21, has 50 x 15"},
      {20, 5, "Terminal too small: "},  // cut to the width, never wrapped
      {0, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TooSmallLine(state, c.columns, c.rows), c.line) << c.columns << " x " << c.rows;
  }
}

}  // namespace
}  // namespace zorpanel

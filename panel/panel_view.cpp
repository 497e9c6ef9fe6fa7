/*
 * Turns a PanelState into terminal lines. LayOut stacks the drawn display, the status lines from
 * StatusLines and an optional help line, then cuts each line to the width with CutToWidth.
 * TooSmallLine measures the Braille layout to decide whether the terminal can hold any screen at
 * all. EditModeAfter follows the device menu's mode from the keys sent.
 */
#include "panel_view.h"

#include <algorithm>
#include <cstdio>

namespace zorpanel {
namespace {

constexpr uint8_t kEnterCode = 0x04;  // the keypad's Enter
constexpr char kKeyHelp[] = "Arrows/Enter keypad  Space button  PgUp/PgDn(+Ctrl/Alt) encoder  s save  q quit";
constexpr char kGap[] = "  ";

std::string InterlockLine(const PanelState& state) {
  // Three cases: not read yet, closed, or open. The open case is in capitals so it stands out.
  std::string line = !state.interlock_known ? "Interlock ?" : state.interlock_closed ? "Interlock closed" : "Interlock OPEN";
  line += "   Last error: ";
  line += state.last_error.empty() ? "none" : state.last_error;
  return line;
}

}  // namespace

std::string CutToWidth(const std::string& text, int columns) {
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so a multi-byte character is never
    // split.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continues a character
    // The cut falls at the first byte of character columns+1. With 3 columns, "abcd" stops at
    // index 3 and gives "abc".
    if (count++ == columns) return text.substr(0, i);
  }
  return text;
}

std::vector<std::string> StatusLines(const PanelState& state, int columns) {
  std::vector<std::string> lines;
  // Even with no channels, the interlock line and the notice still follow.
  if (state.channels.empty()) lines.emplace_back("No output channels");
  const auto width = ChannelText({}).size();  // the longest: "off"
  // Each entry takes width plus a 2-column gap, and the last entry in a line has no gap, hence
  // columns + 2. With width 10 and 80 columns, 82 / 12 gives 6 per line, and never fewer than 1.
  const auto per_line = static_cast<std::size_t>(std::max(1, (columns + 2) / (static_cast<int>(width) + 2)));
  for (std::size_t i = 0; i < state.channels.size(); i += per_line) {
    std::string line;
    for (std::size_t j = i; j < std::min(i + per_line, state.channels.size()); ++j) {
      if (j > i) line.append(kGap);
      const std::string entry = ChannelText(state.channels[j]);
      line += entry;
      // Pads every entry except the last in its line to the common width, so the columns line up
      // without trailing spaces.
      if (j + 1 < std::min(i + per_line, state.channels.size())) line.append(width - std::min(width, entry.size()), ' ');
    }
    lines.push_back(line);
  }
  lines.push_back(InterlockLine(state));
  if (!state.notice.empty()) lines.push_back(state.notice);
  return lines;
}

std::vector<std::string> LayOut(const PanelState& state, CellKind kind, int columns, bool help) {
  std::vector<std::string> lines = DrawDisplay(state.display, kind);
  const std::vector<std::string> status = StatusLines(state, columns);
  lines.insert(lines.end(), status.begin(), status.end());
  if (help) lines.emplace_back(kKeyHelp);
  // Cut after assembly, so the display, the status lines and the help line are all held to the
  // same width.
  for (std::string& line : lines) line = CutToWidth(line, columns);
  return lines;
}

std::optional<std::string> TooSmallLine(const PanelState& state, int columns, int rows) {
  const int needed_columns = FramedColumns(CellKind::Braille);
  // Measured at no less than the Braille width, so a narrow terminal cannot push up the needed row
  // count by wrapping the channels onto more lines.
  const auto needed_rows =
      static_cast<int>(LayOut(state, CellKind::Braille, std::max(columns, needed_columns), false).size());
  if (columns >= needed_columns && rows >= needed_rows) return std::nullopt;
  char line[96];
  std::snprintf(line, sizeof line, "Terminal too small: needs %d x %d, has %d x %d", needed_columns, needed_rows,
                columns, rows);
  // Even this message is cut to fit a very narrow terminal.
  return CutToWidth(line, columns);
}

bool EditModeAfter(bool edit, const zortester::KeyAction& action) {
  switch (action.input) {
    // Only Enter on the keypad toggles the mode; the other keypad codes keep it.
    case zortester::PanelInput::Keypad: return action.code == kEnterCode ? !edit : edit;
    case zortester::PanelInput::EncoderButton: return false;
    case zortester::PanelInput::Encoder: return edit;
  }
  // Reached only for an input value outside the named cases, which keeps the mode unchanged.
  return edit;
}

}  // namespace zorpanel

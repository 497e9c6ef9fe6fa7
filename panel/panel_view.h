// What zor-panel shows, laid out as lines of text for a terminal of a given size: the display in
// its frame, the channels, the interlock and the last error, a line of key help.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "display_text.h"
#include "panel_keys.h"

namespace zorpanel {

struct PanelState {
  DisplayBytes display{};
  std::vector<ChannelReadout> channels;
  bool interlock_known = false;
  bool interlock_closed = false;
  std::string last_error;  // the label of the failed call and the library's text; empty: none
  std::string notice;      // what the last key of the panel itself did (a snapshot saved)
};

// The lines below the display: the channels (as many side by side as `columns` allow), the
// interlock with the last error, and the notice when there is one.
std::vector<std::string> StatusLines(const PanelState& state, int columns);

// The whole screen: display, status lines and, when `help`, the key help; every line cut to
// `columns` characters.
std::vector<std::string> LayOut(const PanelState& state, CellKind kind, int columns, bool help);

// For a terminal of `columns` x `rows` smaller than the smallest layout (the display in Braille
// dots and the status lines below it), the one line shown instead of a clipped screen:
// "Terminal too small: needs 66 x 22, has 50 x 15", cut to the width; nothing when it fits.
std::optional<std::string> TooSmallLine(const PanelState& state, int columns, int rows);

// Whether the device's menu is in its edit mode after `action`, as the keys drive it: Enter
// enters and leaves the edit mode, the encoder's button leaves it; the other keys keep the mode.
// The menu is taken to be in its select mode when the panel starts.
bool EditModeAfter(bool edit, const zortester::KeyAction& action);

// The text cut to `columns` characters (code points, each one column wide here).
std::string CutToWidth(const std::string& text, int columns);

}  // namespace zorpanel

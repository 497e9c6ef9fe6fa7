// The device as zor-panel reads and operates it, through the library's exported C functions only:
// one port slot, the display a row at a time or whole, the channels and the interlock.
#pragma once

#include <cstdint>
#include <string>

#include "panel_keys.h"
#include "panel_view.h"

namespace zorpanel {

class Device {
 public:
  explicit Device(uint16_t slot) : slot_(slot) {}
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // A port by number (COM n) or by name (a device path, rfc2217://HOST:PORT). On failure the
  // library's text in `error`.
  bool Open(const std::string& port, std::string& error);

  // Each reads into `state`; a failure becomes its last error and the call returns false.
  bool ReadChannelCount(PanelState& state);
  // `changed`: the row differs from what `state` held.
  bool ReadRow(int row, PanelState& state, bool& changed);
  bool ReadDisplay(PanelState& state);
  bool ReadChannel(unsigned channel, PanelState& state);
  bool ReadInterlock(PanelState& state);
  bool Send(const zortester::KeyAction& action, PanelState& state);
  // Whether the keys sent so far have left the device's menu in its edit mode.
  bool MenuInEditMode() const { return edit_mode_; }

 private:
  bool Check(int32_t status, const char* label, PanelState& state) const;

  uint16_t slot_;
  bool open_ = false;
  bool edit_mode_ = false;
};

}  // namespace zorpanel

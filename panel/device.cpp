/*
 * Drives one library slot for zor-panel and copies what it reads into a PanelState. Open chooses
 * between opening by COM number and opening by name. Every later call goes through Check, which
 * turns a nonzero status into state.last_error: the call's label followed by the library's text
 * for the slot. Reads build their result on the side and store it only on success. ReadChannel
 * also reports each channel's on or off state to the interruption code, and Send tracks the menu's
 * edit mode from the keys that were sent.
 */
#include "device.h"

#include <algorithm>
#include <cstring>

#include "COM-ZOR4.h"
#include "interruption.h"

namespace zorpanel {
namespace {

// A COM port number: digits only, 1 to 255.
bool PortNumber(const std::string& port, uint8_t& number) {
  // Three digits at most, so stoi can neither throw nor overflow; "COM3" and "/dev/ttyUSB0" go to
  // OpenByName, while "7" opens COM 7.
  if (port.empty() || port.size() > 3 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int value = std::stoi(port);
  // "0" and "300" pass the digit test but are refused here, so they are opened by name instead.
  if (value < 1 || value > 255) return false;
  number = static_cast<uint8_t>(value);
  return true;
}

}  // namespace

Device::~Device() {
  // Closes only a port whose Open returned 0.
  if (open_) COM_ZOR4_Close(slot_);
}

bool Device::Open(const std::string& port, std::string& error) {
  uint8_t number = 0;
  const int32_t status = PortNumber(port, number) ? COM_ZOR4_Open(slot_, number) : COM_ZOR4_OpenByName(slot_, port.c_str());
  open_ = status == 0;
  // Read right after the failure, so the message describes this attempt to open.
  if (!open_) error = COM_ZOR4_ErrorMessage(slot_);
  return open_;
}

bool Device::Check(int32_t status, const char* label, PanelState& state) const {
  if (status == 0) return true;
  state.last_error = std::string(label) + ": " + COM_ZOR4_ErrorMessage(slot_);
  return false;
}

bool Device::ReadChannelCount(PanelState& state) {
  uint8_t channels = 0;
  double minimum = 0, maximum = 0, precision = 0, shutdown = 0;
  int32_t sensor = 0;
  if (!Check(COM_ZOR4_GetHardwareCapability(slot_, &channels, &minimum, &maximum, &precision, &sensor, &shutdown),
             "COM_ZOR4_GetHardwareCapability", state)) {
    return false;
  }
  // Every readout is reset, and the channels are numbered from 1 for display while their indices
  // stay 0-based: 4 channels give channels 1 to 4 at indices 0 to 3.
  state.channels.assign(channels, ChannelReadout{});
  for (unsigned i = 0; i < channels; ++i) state.channels[i].channel = i + 1;
  return true;
}

bool Device::ReadRow(int row, PanelState& state, bool& changed) {
  uint8_t bytes[kPageBytes] = {};
  if (!Check(COM_ZOR4_ReadDisplayRow(slot_, static_cast<uint16_t>(row), bytes), "COM_ZOR4_ReadDisplayRow", state)) {
    return false;
  }
  // Row n starts n * kPageBytes bytes into the display; row 2 starts at 2 * kPageBytes.
  uint8_t* target = state.display.data() + row * kPageBytes;
  // The comparison comes before the copy, so `changed` tells the new row from the old one.
  changed = std::memcmp(target, bytes, kPageBytes) != 0;
  std::memcpy(target, bytes, kPageBytes);
  return true;
}

bool Device::ReadDisplay(PanelState& state) {
  DisplayBytes bytes{};
  if (!Check(COM_ZOR4_ReadDisplay(slot_, bytes.data()), "COM_ZOR4_ReadDisplay", state)) return false;
  state.display = bytes;
  return true;
}

bool Device::ReadChannel(unsigned channel, PanelState& state) {
  // An index past the channel count fails without setting last_error.
  if (channel >= state.channels.size()) return false;
  const auto wire = static_cast<uint16_t>(channel);
  // Works on a copy so that a failure partway through leaves the stored readout whole. The &&
  // chain stops at the first failing call, so last_error names that call.
  ChannelReadout readout = state.channels[channel];
  int32_t on = 0;
  const bool read = Check(COM_ZOR4_Get_OutputState(slot_, wire, &on), "COM_ZOR4_Get_OutputState", state) &&
                    Check(COM_ZOR4_Get_OutputVoltage(slot_, wire, &readout.set_voltage), "COM_ZOR4_Get_OutputVoltage",
                          state) &&
                    Check(COM_ZOR4_Get_OutputMonitor(slot_, wire, &readout.measured_voltage),
                          "COM_ZOR4_Get_OutputMonitor", state);
  if (!read) return false;
  readout.on = on != 0;
  state.channels[channel] = readout;
  // Ctrl+\ names the channels last seen on.
  if (readout.on) {
    // One bit per channel index: channel 2 gives mask 4.
    zortester::MarkOutputsOn(1u << channel);
  } else {
    zortester::MarkOutputsOff(1u << channel);
  }
  return true;
}

bool Device::ReadInterlock(PanelState& state) {
  int32_t closed = 0;
  if (!Check(COM_ZOR4_Get_InterlockState(slot_, &closed), "COM_ZOR4_Get_InterlockState", state)) return false;
  // Known only after a successful read; until then the interlock line shows "Interlock ?".
  state.interlock_known = true;
  state.interlock_closed = closed != 0;
  return true;
}

bool Device::Send(const zortester::KeyAction& action, PanelState& state) {
  const char* label = "";
  if (!Check(zortester::SendKeyAction(slot_, action, label), label, state)) return false;
  // The mode changes only when the key was actually sent.
  edit_mode_ = EditModeAfter(edit_mode_, action);
  return true;
}

}  // namespace zorpanel

#include "panel_keys.h"

#include "COM-ZOR4.h"
#include "console.h"

namespace zortester {
namespace {

// Bit 3 of an encoder code turns clockwise (Page Up); the low bits: 0 plain, 2 Ctrl, 1 Alt.
constexpr KeyAction kKeyActions[] = {
    {0x148, PanelInput::Keypad, 0x10},  // Up
    {0x150, PanelInput::Keypad, 0x02},  // Down
    {0x14B, PanelInput::Keypad, 0x01},  // Left
    {0x14D, PanelInput::Keypad, 0x08},  // Right
    {kEnterKey, PanelInput::Keypad, 0x04},
    {0x020, PanelInput::EncoderButton, 0},  // Space
    {0x149, PanelInput::Encoder, 0x8},  // Page Up
    {0x151, PanelInput::Encoder, 0x0},  // Page Down: code 0, told from no action by the key
    {0x184, PanelInput::Encoder, 0xA},  // Ctrl + Page Up
    {0x176, PanelInput::Encoder, 0x2},  // Ctrl + Page Down
    {0x199, PanelInput::Encoder, 0x9},  // Alt + Page Up
    {0x1A1, PanelInput::Encoder, 0x1},  // Alt + Page Down
};

}  // namespace

const KeyAction* FindKeyAction(int key) {
  for (const KeyAction& action : kKeyActions) {
    if (action.key == key) return &action;
  }
  return nullptr;
}

int32_t SendKeyAction(uint16_t port, const KeyAction& action, const char*& label) {
  switch (action.input) {
    case PanelInput::Keypad:
      label = "COM_ZOR4_SimulateKeypad";
      return COM_ZOR4_SimulateKeypad(port, action.code);
    case PanelInput::EncoderButton:
      label = "COM_ZOR4_SimulateEncoderButton";
      return COM_ZOR4_SimulateEncoderButton(port);
    case PanelInput::Encoder:
      break;
  }
  label = "COM_ZOR4_SimulateEncoder";
  return COM_ZOR4_SimulateEncoder(port, action.code);
}

}  // namespace zortester

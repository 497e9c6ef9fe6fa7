/*
 * Maps PC key codes to front-panel inputs through one fixed table, and sends the matching library
 * call. FindKeyAction scans the table and returns a pointer into it, or nullptr. SendKeyAction
 * chooses the call by the kind of input and reports its name through label.
 */
#include "panel_keys.h"

#include "COM-ZOR4.h"
#include "console.h"

namespace zortester {
namespace {

// Bit 3 of an encoder code turns clockwise (Page Up); the low bits: 0 plain, 2 Ctrl, 1 Alt.
constexpr KeyAction kKeyActions[] = {
    {kUpKey, PanelInput::Keypad, 0x10},
    {kDownKey, PanelInput::Keypad, 0x02},
    {kLeftKey, PanelInput::Keypad, 0x01},
    {kRightKey, PanelInput::Keypad, 0x08},
    {kEnterKey, PanelInput::Keypad, 0x04},
    {kSpaceKey, PanelInput::EncoderButton, 0},
    {kPageUpKey, PanelInput::Encoder, 0x8},
    {kPageDownKey, PanelInput::Encoder, 0x0},  // code 0, told from no action by the key
    {kCtrlPageUpKey, PanelInput::Encoder, 0xA},
    {kCtrlPageDownKey, PanelInput::Encoder, 0x2},
    {kAltPageUpKey, PanelInput::Encoder, 0x9},
    {kAltPageDownKey, PanelInput::Encoder, 0x1},
};

}  // namespace

const KeyAction* FindKeyAction(int key) {
  // Each key appears once in the table, so the first match is the only one.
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
    // Encoder reaches the call after the switch, so every path sets label before it returns a
    // status.
    case PanelInput::Encoder:
      break;
  }
  label = "COM_ZOR4_SimulateEncoder";
  return COM_ZOR4_SimulateEncoder(port, action.code);
}

}  // namespace zortester

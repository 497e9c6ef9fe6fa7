// The PC keys that operate the device's front panel, shared by ZorTester's keypad simulation and
// zor-panel: which key presses which keypad key or turns the encoder, and sending it.
#pragma once

#include <cstdint>

namespace zortester {

enum class PanelInput { Keypad, EncoderButton, Encoder };

// What a PC key does on the device's front panel.
struct KeyAction {
  int key;  // key code (see console.h)
  PanelInput input;
  uint8_t code;  // keypad bit or encoder code
};

// The action of a key code; nothing for a key without one.
const KeyAction* FindKeyAction(int key);

// The library call that carries out `action` on port slot `port`: its status, and its name for
// the error line in `label`.
int32_t SendKeyAction(uint16_t port, const KeyAction& action, const char*& label);

}  // namespace zortester

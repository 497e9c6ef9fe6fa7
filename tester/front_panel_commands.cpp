// The device's front panel from the PC: keypad and encoder simulation, display dump.
#include <cstdio>
#include <string>

#include "COM-ZOR4.h"
#include "commands.h"
#include "interruption.h"
#include "panel_keys.h"

namespace zortester {
namespace {

// SendKeyAction names the library call it made through label, so the error line names that call.
void Send(const KeyAction& action) {
  const char* label = "";
  if (SendKeyAction(kPort, action, label) != 0) PrintErrorLine(label);
}

// The key code in place: the next echo overwrites this one.
void EchoKey(Console& console, int key) {
  char text[32];
  // %03X pads the code to three hex digits, so Space (0x20) echoes as 020 and every echo has the
  // same width.
  std::snprintf(text, sizeof text, "KeyCode: %03X", static_cast<unsigned>(key));
  console.ClearToEndOfLine();
  console.WriteDirect(text);
  console.PlaceCursor(1, console.CursorRow());
}

// Two upper-case hex digits per byte, high nibble first, with no separators: 3 bytes give 6
// characters.
std::string Hex(const uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace

void RunKeypadSimulation(Run& run) {
  if (run.debug) std::fputs("Simulating the keypad and the encoder:\n", stdout);
  if (!run.quiet) {
    std::fputs("Press 'Esc' to quit, arrow keys or 'Enter' to simulate the keypad, 'Space' or 'PgDn'/'PgUp' to "
               "simulate the encoder\n",
               stdout);
  }
  std::fflush(stdout);
  // Polls like the key loop, so Esc or an end request ends the simulation; keys without a panel
  // action are ignored.
  while (!Interrupted()) {
    if (!run.console.KeyWaiting()) {
      run.console.AwaitKey(kIdleKeyWaitMs);
      continue;
    }
    const int key = run.console.ReadKey();
    if (key == kEscKey) break;
    if (run.debug) EchoKey(run.console, key);
    if (const KeyAction* action = FindKeyAction(key)) Send(*action);
    std::fflush(stdout);
  }
  if (!run.quiet) std::fputs("Keypad simulation stopped\n", stdout);
}

void GetDisplayData(Run& run, bool whole_display) {
  if (run.debug) std::fputs("Getting the display data:\n", stdout);
  if (whole_display) {
    uint8_t display[1024] = {};
    if (COM_ZOR4_ReadDisplay(kPort, display) != 0) {
      PrintErrorLine("COM_ZOR4_ReadDisplay");
      return;
    }
    // The whole display is printed as one line of 2048 hex digits.
    std::printf("%s\n", Hex(display, sizeof display).c_str());
    return;
  }
  // Eight rows of 128 bytes, 1024 in all like the whole read; a failed row stops after the rows
  // already printed.
  for (uint16_t row = 0; row < 8; ++row) {
    uint8_t bytes[128] = {};
    if (COM_ZOR4_ReadDisplayRow(kPort, row, bytes) != 0) {
      PrintErrorLine("COM_ZOR4_ReadDisplayRow");
      return;
    }
    std::printf("LDC row %d: %s\n", row, Hex(bytes, sizeof bytes).c_str());
  }
}

}  // namespace zortester

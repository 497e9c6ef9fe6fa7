// Keypad, encoder and display functions over the scripted device.
#include <gtest/gtest.h>

#include <array>

#include "COM-ZOR4.h"
#include "slots.h"
#include "support/hex_digits.h"
#include "support/test_env.h"

namespace zor::test {
namespace {

using FrontPanelTest = DeviceTest;

// Each case sets a sentinel status and a reply, runs one front-panel call, and checks the code,
// the stored status, the bytes sent and, where given, the last debug entry.
TEST_F(FrontPanelTest, KeypadAndEncoderEchoTheirCodes) {
  const struct {
    char kind;  // K keypad, E encoder, B button
    unsigned code;
    std::string reply;
    std::string sent;
    // Expected return code.
    int32_t code_out;
    // Expected last debug entry. When it is empty, the entry is not compared.
    std::string last_entry;
  } cases[] = {
      {'K', 0x104, "K04\r", "K04\r", 0, ""},
      {'K', 0x10, "K10\r", "K10\r", 0, ""},
      {'K', 0x04, "K4\r", "K04\r", -11, ""},
      {'K', 0x04, "K05\r", "K04\r", -14,
       "PortNumber: 7, COM_ZOR4_SimulateKeypad: Wrong argument received: KeyCode=04h expected, "
       "05h read\n"},
      {'K', 0x04, "KXY\r", "K04\r", -14,
       "PortNumber: 7, ReadCommand-int: Wrong argument received: command='K', Data read: "
       "'XY\\x00'\n"},
      {'E', 0x0A, "EA\r", "EA\r", 0, ""},
      {'E', 0x0A, "Ea\r", "EA\r", 0, ""},
      {'E', 0x09, "E8\r", "E9\r", -14,
       "PortNumber: 7, COM_ZOR4_SimulateEncoder: Wrong argument received: EncCode=09h expected, "
       "08h read\n"},
      {'E', 0x10, "E0\r", "", -15,
       "PortNumber: 7, WriteCommand-long: Wrong argument passed to the function: long=16, "
       "digits=1 => '10'\n"},
      {'B', 0, "E\r", "E\r", 0, ""},
      {'B', 0, "Eanything at all\r", "E\r", 0, ""},
      {'B', 0, "K\r", "E\r", -13, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent + " -> " + c.reply);
    // Reopening debug per case keeps LastEntry to this case's own entries.
    OpenDebug(kPort);
    Answer({c.reply});
    // The sentinel -7 shows whether a call overwrites the stored status.
    FindSlot(kPort)->LastStatus = -7;
    int32_t code = 0;
    switch (c.kind) {
      case 'K': code = COM_ZOR4_SimulateKeypad(kPort, static_cast<uint8_t>(c.code)); break;
      case 'E': code = COM_ZOR4_SimulateEncoder(kPort, static_cast<uint8_t>(c.code)); break;
      default: code = COM_ZOR4_SimulateEncoderButton(kPort); break;
    }
    EXPECT_EQ(code, c.code_out);
    // The button's success leaves the last status alone.
    EXPECT_EQ(LastStatus(), c.kind == 'B' && code == 0 ? -7 : c.code_out);
    EXPECT_EQ(device->written, c.sent);
    if (!c.last_entry.empty()) {
      EXPECT_EQ(LastEntry(), c.last_entry);
    }
  }
}

// Byte i is (i*37+11) mod 256, e.g. 11, 48, 85, so a shifted or dropped byte shows up as a
// mismatch.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  return bytes;
}

TEST_F(FrontPanelTest, WholeDisplayIsDecodedByteForByte) {
  const auto bytes = Pattern(1024);
  // The reply is 'L' followed by 2048 hex digits, two per byte.
  Answer({"L" + HexDigits(bytes) + "\r"});
  std::array<uint8_t, 1024> display{};
  ASSERT_EQ(COM_ZOR4_ReadDisplay(kPort, display.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(display.begin(), display.end()), bytes);
  EXPECT_EQ(device->written, "L\r");
}

TEST_F(FrontPanelTest, BadDisplayDigitKeepsWhatWasDecodedBeforeIt) {
  std::string hex = HexDigits(Pattern(1024));
  // Index 21 is the low digit of byte 10, and index 22 is the high digit of byte 11.
  hex[2 * 10 + 1] = 'x';  // low digit of byte 10
  hex[2 * 11] = 'a';
  Answer({"L" + hex + "\r"});
  std::array<uint8_t, 1024> display;
  display.fill(0xEE);
  EXPECT_EQ(COM_ZOR4_ReadDisplay(kPort, display.data()), -14);
  const auto bytes = Pattern(1024);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(display[i], bytes[i]) << i;
  // Byte 10 keeps the high nibble written before its low digit failed. Byte 11 is never touched,
  // and decoding stops at 'x' before the lower-case 'a'.
  EXPECT_EQ(display[10], bytes[10] & 0xF0);
  EXPECT_EQ(display[11], 0xEE);
  const std::string entry = LastEntry();
  EXPECT_EQ(entry.rfind("PortNumber: 7, COM_ZOR4_ReadDisplay: Wrong argument received: Data read: '", 0), 0u);
  EXPECT_TRUE(entry.ends_with("\\x00'\nCannot convert character 'x'\n")) << entry;
}

TEST_F(FrontPanelTest, DisplayRow) {
  const auto bytes = Pattern(128);
  // A row reply echoes the row digit and then carries 128 bytes as 256 hex digits.
  Answer({"l2" + HexDigits(bytes) + "\r"});
  std::array<uint8_t, 128> row{};
  ASSERT_EQ(COM_ZOR4_ReadDisplayRow(kPort, 2, row.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.end()), bytes);
  EXPECT_EQ(device->written, "l2\r");

  row.fill(0xEE);
  Answer({"l3" + HexDigits(bytes) + "\r"});
  // The echo says row 3 for a request for row 2, so the call fails with -14 before any byte is
  // stored.
  EXPECT_EQ(COM_ZOR4_ReadDisplayRow(kPort, 2, row.data()), -14);
  EXPECT_EQ(row[0], 0xEE);
  EXPECT_EQ(LastEntry(), "PortNumber: 7, COM_ZOR4_ReadDisplayRow: Wrong argument received: Row=02h "
                         "expected, 03h read\n");

  OpenDebug(kPort);
  std::string hex = HexDigits(bytes);
  // A lower-case first digit fails the decoding. The dump begins at the row digit '2'.
  hex[0] = 'f';
  Answer({"l2" + hex + "\r"});
  EXPECT_EQ(COM_ZOR4_ReadDisplayRow(kPort, 2, row.data()), -14);
  const std::string entry = LastEntry();
  EXPECT_EQ(entry.rfind("PortNumber: 7, COM_ZOR4_ReadDisplayRow: Wrong argument received:Data read: '2", 0), 0u);
  EXPECT_TRUE(entry.ends_with("\\x00'\nCannot convert character 'f'\n")) << entry;

  OpenDebug(kPort);
  Answer({});
  // Row 8 is out of range and is refused before anything is written.
  EXPECT_EQ(COM_ZOR4_ReadDisplayRow(kPort, 8, row.data()), -15);
  EXPECT_EQ(device->written, "");
  EXPECT_EQ(LastEntry(), "PortNumber: 7, COM_ZOR4_ReadDisplayRow: Wrong argument passed to the "
                         "function: Row=8 out of range\n");
}

}  // namespace
}  // namespace zor::test

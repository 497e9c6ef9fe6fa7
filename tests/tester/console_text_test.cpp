// The texts the shared console forms itself: device texts made safe to show, and the warning that
// a signal handler writes about outputs that may still be on.
#include <gtest/gtest.h>

#include <string>

#include "interruption.h"
#include "visible_text.h"

namespace zortester {
namespace {

TEST(VisibleText, ControlBytesShownAsHexAndOtherBytesUnchanged) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"ZORLINE HV-4 simulated", "ZORLINE HV-4 simulated"},
      {"", ""},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {"line\nnext\r", "line\\x0anext\\x0d"},
      {std::string("\0\x01\x1f", 3), "\\x00\\x01\\x1f"},
      {"\x7f\x80\x9b\x9f", "\\x7f\\x80\\x9b\\x9f"},
      {"\xa0\xb1\xe9\xff", "\xa0\xb1\xe9\xff"},  // ISO 8859-1 letters and signs, and UTF-8 bytes
      {"\xc3\xa9 \\x41 ~", "\xc3\xa9 \\x41 ~"},
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleText(c.text), c.shown) << c.shown;
}

TEST(HighVoltageWarning, NamesEveryChannelAndFitsItsBuffer) {
  const struct {
    unsigned channels;
    std::size_t size;
    std::string line;
  } cases[] = {
      {0b1, 128, "Warning: high voltage may still be on at Ch1\n"},
      {0b10101, 128, "Warning: high voltage may still be on at Ch1, Ch3, Ch5\n"},
      {1u << 9 | 1u << 11, 128, "Warning: high voltage may still be on at Ch10, Ch12\n"},
      {1u << 31, 128, "Warning: high voltage may still be on at Ch32\n"},
      {0b11, 16, "Warning: high voltage may still be on at Ch1, Ch2\n"},  // cut to 15, NUL-ended
      {0b11, 1, "Warning: high voltage may still be on at Ch1, Ch2\n"},   // nothing but the NUL
  };
  for (const auto& c : cases) {
    char line[128];
    const std::size_t length = FormatHighVoltageWarning(c.channels, line, c.size);
    EXPECT_EQ(std::string(line, length), c.line.substr(0, c.size - 1));
    EXPECT_EQ(line[length], '\0');
  }
}

}  // namespace
}  // namespace zortester

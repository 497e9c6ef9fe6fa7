#include "reply_fields.h"

#include <cstring>

namespace zor {

namespace {

bool HexValue(char c, uint32_t& value) {
  if (c >= '0' && c <= '9') value = static_cast<uint32_t>(c - '0');
  else if (c >= 'A' && c <= 'F') value = static_cast<uint32_t>(c - 'A' + 10);
  else if (c >= 'a' && c <= 'f') value = static_cast<uint32_t>(c - 'a' + 10);
  else return false;
  return true;
}

}  // namespace

bool ConvertHexDigit(char c, uint8_t& value) {
  if (c >= 'a' && c <= 'f') return false;
  uint32_t v = 0;
  if (!HexValue(c, v)) return false;
  value = static_cast<uint8_t>(v);
  return true;
}

namespace {

// The count characters at text as one hex number; false at the first that is no hex digit (the
// text's end included), so that a byte the line corrupted never passes as the end of a number.
bool HexDigits(const char* text, size_t count, uint32_t& value) {
  if (count == 0) return false;
  uint32_t result = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t digit = 0;
    if (!HexValue(text[i], digit)) return false;
    result = (result << 4) | digit;
  }
  value = result;
  return true;
}

}  // namespace

bool ParseHex(const char* text, uint32_t& value) {
  return HexDigits(text, std::strlen(text), value);
}

bool HexField(const char* reply, uint32_t offset, uint32_t width, uint32_t& value) {
  if (width >= 16) return false;
  return HexDigits(reply + offset, width, value);
}

}  // namespace zor

#include "reply_fields.h"

#include <cstring>

namespace zor {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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

bool ScanHex(const char* text, uint32_t& value) {
  const char* p = text;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t digit = 0;
  // "0x" counts as a prefix only when a digit follows; otherwise the "0" is the number.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexValue(p[2], digit)) p += 2;
  if (!HexValue(*p, digit)) return false;
  uint32_t result = 0;
  while (HexValue(*p, digit)) {
    result = (result << 4) | digit;
    ++p;
  }
  value = negative ? 0u - result : result;
  return true;
}

bool HexField(const char* reply, uint32_t offset, uint32_t width, uint32_t& value) {
  char field[16] = {};
  if (width >= sizeof field) return false;
  std::memcpy(field, reply + offset, width);
  return ScanHex(field, value);
}

}  // namespace zor

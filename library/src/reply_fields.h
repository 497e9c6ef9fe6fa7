// The decoding of reply data: hex digits and numbers, the fixed-width fields of a reply with their
// units and sign widths, and the yes-or-no character. Nothing here touches the line or the debug
// file; the exchange (framing.h) hands the reply data over and reports what does not decode.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zor {

// "0"-"9" and "A"-"F" only.
bool ConvertHexDigit(char c, uint8_t& value);
// The whole text as one hex number: one or more digits of either case and nothing else, neither
// blanks nor a sign nor a prefix (a number of more than 8 digits keeps its last 8). False for
// anything else, the value then untouched.
bool ParseHex(const char* text, uint32_t& value);
// The field of width characters at offset of the reply as one hex number: every one of them a hex
// digit of either case, else false and the value untouched.
bool HexField(const char* reply, uint32_t offset, uint32_t width, uint32_t& value);

inline double Milli(uint32_t raw) { return raw * 0.001; }

// Temperatures travel in hundredths of a kelvin.
inline double Celsius(uint32_t raw) { return (static_cast<int32_t>(raw & 0xFFFF) - 27315) * 0.01; }

inline int32_t Signed16(uint32_t raw) { return static_cast<int16_t>(static_cast<uint16_t>(raw)); }
inline int32_t Signed24(uint32_t raw) {
  return (raw & 0x800000u) != 0 ? static_cast<int32_t>(raw | 0xFF000000u)
                                : static_cast<int32_t>(raw & 0xFFFFFFu);
}
inline int32_t Signed32(uint32_t raw) { return static_cast<int32_t>(raw); }

// Converts the field at offset into *out through conv, writing it only when it converts.
template <class T, class Conv>
bool TakeField(const char* reply, uint32_t offset, uint32_t width, T* out, Conv conv) {
  uint32_t raw = 0;
  if (!HexField(reply, offset, width, raw)) return false;
  *out = static_cast<T>(conv(raw));
  return true;
}

// One fixed-width hex field of a reply: where it lies, how it converts, where it goes.
struct Field {
  uint32_t offset;
  uint32_t width;
  double (*convert)(uint32_t raw);
  double* out;
};

// Converts the fields of a fixed-layout reply from the last to the first, handing each out as soon
// as it converts; false at the first that does not, whose predecessors keep their old values.
template <size_t N>
bool TakeFields(const char* reply, const Field (&fields)[N]) {
  for (size_t i = N; i-- > 0;) {
    if (!TakeField(reply, fields[i].offset, fields[i].width, fields[i].out, fields[i].convert)) {
      return false;
    }
  }
  return true;
}

// A "Y" or "N" character as 1 or 0.
inline bool TakeFlag(char c, int32_t* out) {
  if (c != 'Y' && c != 'N') return false;
  *out = c == 'Y' ? 1 : 0;
  return true;
}

}  // namespace zor

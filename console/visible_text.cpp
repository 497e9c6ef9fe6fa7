/*
 * Copies text byte by byte, keeping printable bytes and writing C0, DEL and C1 bytes as an escape:
 * a tab becomes \x09, and 0x9B becomes \x9b.
 */
#include "visible_text.h"

namespace zortester {

std::string VisibleText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F && (byte < 0x80 || byte > 0x9F)) {
      shown += c;
      continue;
    }
    shown += "\\x";
    shown += kHex[byte >> 4];
    shown += kHex[byte & 0xF];
  }
  return shown;
}

}  // namespace zortester

// A table of codes and their texts, built from one of the lists of the public headers.
#pragma once

#include <cstdint>

namespace zor {

struct CodeText {
  int32_t code;
  const char* text;  // nullptr: the code has no text of its own
};

#define ZOR_CODE_TEXT(name, code, text) {name, text},

// The text of code, or "Unknown error".
template <unsigned N>
const char* TextOf(const CodeText (&table)[N], int32_t code) {
  for (const CodeText& entry : table) {
    if (entry.code == code && entry.text != nullptr) return entry.text;
  }
  return "Unknown error";
}

}  // namespace zor

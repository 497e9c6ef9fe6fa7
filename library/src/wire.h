// The line format every part of the library shares: a command and a reply each end with one
// carriage return.
#pragma once

#include <cstdint>
#include <cstring>

namespace zor {

inline constexpr char kTerminator = 0x0D;

// Whether a terminator is among the count bytes at data.
inline bool HasTerminator(const char* data, uint32_t count) {
  return count > 0 && std::memchr(data, kTerminator, count) != nullptr;
}

}  // namespace zor

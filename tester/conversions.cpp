#include "conversions.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace zortester {
namespace {

// `read` by reference: it is set by the sscanf call that gives `conversions`.
bool Converted(int conversions, const int& read, std::size_t* consumed) {
  if (conversions != 1) return false;
  if (consumed != nullptr) *consumed = static_cast<std::size_t>(read);
  return true;
}

// A decimal integer read as scanf reads one (white space, an optional sign, the digits up to the
// first other character), refused when it lies outside lowest..highest: scanf would wrap it, and a
// channel of 65536 would be channel 0, all of them.
bool ToInteger(const char* text, long long lowest, unsigned long long highest, long long& value,
               std::size_t* consumed) {
  const char* at = text + std::strspn(text, " \t\n\v\f\r");
  const bool negative = *at == '-';
  if (*at == '-' || *at == '+') ++at;
  const std::size_t digits = std::strspn(at, "0123456789");
  if (digits == 0) return false;
  // Any magnitude beyond highest (or beyond -lowest) is refused, so it stops growing there.
  const unsigned long long limit = negative ? 0ULL - static_cast<unsigned long long>(lowest) : highest;
  unsigned long long magnitude = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    magnitude = magnitude * 10 + static_cast<unsigned>(at[i] - '0');
    if (magnitude > limit) return false;
  }
  value = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
  if (consumed != nullptr) *consumed = static_cast<std::size_t>(at - text) + digits;
  return true;
}

template <typename Integer>
bool ToIntegerOf(const char* text, Integer& value, std::size_t* consumed) {
  long long number = 0;
  if (!ToInteger(text, std::numeric_limits<Integer>::min(), std::numeric_limits<Integer>::max(), number, consumed)) {
    return false;
  }
  value = static_cast<Integer>(number);
  return true;
}

}  // namespace

bool ToInt(const char* text, int32_t& value, std::size_t* consumed) { return ToIntegerOf(text, value, consumed); }

bool ToUnsigned(const char* text, uint32_t& value, std::size_t* consumed) {
  return ToIntegerOf(text, value, consumed);
}

bool ToUShort(const char* text, uint16_t& value, std::size_t* consumed) { return ToIntegerOf(text, value, consumed); }

bool ToDouble(const char* text, double& value, std::size_t* consumed) {
  int read = 0;
  return Converted(std::sscanf(text, "%lf%n", &value, &read), read, consumed);
}

bool ToFileName(const char* text, std::string& word, std::size_t* consumed) {
  static constexpr const char* kBlanks = " \t\n\v\f\r";
  const std::size_t blanks = std::strspn(text, kBlanks);
  const std::size_t length = std::strcspn(text + blanks, kBlanks);
  if (length == 0 || length > kLongestFileName) return false;
  word.assign(text + blanks, length);
  if (consumed != nullptr) *consumed = blanks + length;
  return true;
}

}  // namespace zortester

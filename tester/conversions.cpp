#include "conversions.h"

#include <cstdio>
#include <cstring>

namespace zortester {
namespace {

// `read` by reference: it is set by the sscanf call that gives `conversions`.
bool Converted(int conversions, const int& read, std::size_t* consumed) {
  if (conversions != 1) return false;
  if (consumed != nullptr) *consumed = static_cast<std::size_t>(read);
  return true;
}

}  // namespace

bool ToInt(const char* text, int32_t& value, std::size_t* consumed) {
  int number = 0, read = 0;
  if (!Converted(std::sscanf(text, "%d%n", &number, &read), read, consumed)) return false;
  value = number;
  return true;
}

bool ToUnsigned(const char* text, uint32_t& value, std::size_t* consumed) {
  unsigned number = 0;
  int read = 0;
  if (!Converted(std::sscanf(text, "%u%n", &number, &read), read, consumed)) return false;
  value = number;
  return true;
}

bool ToUShort(const char* text, uint16_t& value, std::size_t* consumed) {
  unsigned short number = 0;
  int read = 0;
  if (!Converted(std::sscanf(text, "%hu%n", &number, &read), read, consumed)) return false;
  value = number;
  return true;
}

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

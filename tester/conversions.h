// Numbers and words from the command line and the prompts, converted as the C library's scanf
// does: leading white space skipped, the longest valid beginning taken, the rest ignored. An
// integer outside the range of its type does not convert (scanf would wrap it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zortester {

// The longest file name a prompt takes.
constexpr std::size_t kLongestFileName = 259;

// Each gives, through `consumed` when it is not null, how many characters of `text` it read: the
// white space before the value and the value.
bool ToInt(const char* text, int32_t& value, std::size_t* consumed = nullptr);        // "%d"
bool ToUnsigned(const char* text, uint32_t& value, std::size_t* consumed = nullptr);  // "%u"
bool ToUShort(const char* text, uint16_t& value, std::size_t* consumed = nullptr);    // "%hu"
bool ToDouble(const char* text, double& value, std::size_t* consumed = nullptr);      // "%lf"
// The first word ("%s"), refused when there is none or it is longer than kLongestFileName.
bool ToFileName(const char* text, std::string& word, std::size_t* consumed = nullptr);

}  // namespace zortester

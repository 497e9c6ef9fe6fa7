// The answers to a command's prompts, read from the console's lines as the C library's scanf reads
// a stream: white space, blank lines included, skipped before each answer; several answers may
// stand on one line, and what a conversion leaves on the line is read by the next prompt.
#pragma once

#include <cstddef>
#include <string>

#include "console.h"

namespace zortester {

class PromptAnswers {
 public:
  // Converts the text at its start; gives the count of characters read through the last argument.
  template <typename Value>
  using Converter = bool (*)(const char*, Value&, std::size_t*);

  explicit PromptAnswers(Console& console) : console_(console) {}

  // Prints the prompt, then converts the next answer; false when it does not convert, when the
  // input ends first or when the program is asked to end. The rest of the line read last is
  // dropped with this object: after the last prompt of a command, or after a failed answer.
  template <typename Value>
  bool Ask(const char* prompt, Converter<Value> convert, Value& value) {
    Prompt(prompt);
    std::size_t consumed = 0;
    if (!NextAnswer() || !convert(line_.c_str() + at_, value, &consumed)) return false;
    at_ += consumed;
    return true;
  }

 private:
  static void Prompt(const char* prompt);
  // Skips white space, reading lines until one has more; false at the end of the input.
  bool NextAnswer();

  Console& console_;
  std::string line_;    // the line read last
  std::size_t at_ = 0;  // where in it the next answer starts
};

}  // namespace zortester

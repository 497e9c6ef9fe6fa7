/*
 * Finds where the next prompt answer starts, reading further console lines while the held line has
 * only white space left.
 */
#include "prompt_answers.h"

#include <cstdio>

#include "interruption.h"

namespace zortester {

void PromptAnswers::Prompt(const char* prompt) { std::fputs(prompt, stdout); }

bool PromptAnswers::NextAnswer() {
  static constexpr const char* kBlanks = " \t\n\v\f\r";
  while (true) {
    at_ = line_.find_first_not_of(kBlanks, at_);
    if (at_ != std::string::npos) return true;
    // An end request is checked only before a new line is read, so text still left on the held
    // line is answered first.
    if (Interrupted()) return false;
    auto next = console_.ReadLine();
    if (!next) return false;
    line_ = std::move(*next);
    at_ = 0;
  }
}

}  // namespace zortester

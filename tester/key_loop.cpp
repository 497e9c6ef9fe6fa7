/*
 * Runs the interactive part of the tester: it waits for console keys, prints help for '?', and for
 * a key found in the command table it asks that command's prompts and then runs it. RunKeyLoop
 * polls with KeyWaiting and AwaitKey, so an end request is seen between keys, and Esc returns.
 * RunFromKey fills Arguments through AskFor, which picks the prompt sequence from the entry's
 * Parameters. The resulting Answer decides whether the command runs, whether nothing is said, or
 * whether an invalid-answer line is printed.
 */
#include "key_loop.h"

#include <cstdio>

#include "command_table.h"
#include "conversions.h"
#include "interruption.h"
#include "prompt_answers.h"

namespace zortester {
namespace {

void PrintHelp() {
  std::fputs(
      "Press 'b','B' to get device buffer status,   'z','Z' to purge communication,\n"
      "      'u','U' to get uptime,                 'k','K' to simulate the keypad,\n"
      "      'l','L' to get display data, L: whole display at once,\n"
      "      'd','D' to get firmware date,          'v','V' to get firmware version,\n"
      "      'p','P' to get product identification, 'n','N' to get product number,\n"
      "      'h','H' to get housekeeping data,      's','S' to get HV supply data,\n"
      "      'i','I' to get interlock state,        'r','R' to get sensor current,\n"
      "      'c','C' to get hardware capabilities,\n"
      "      'o','O' to get/set output voltages,    'e','E' to get/set output state,\n"
      "      'm','M' to get measured output voltages,\n"
      "      'w','W' to cycle the output voltages,\n"
      "      'x','X' to create test protocol, X: pause after each voltage step,\n"
      "      'q','Q' to set quiet mode off/on,\n"
      "      'Esc' to stop,                             '?' to get this help...\n",
      stdout);
}


// Run means every answer converted. Nothing stops silently, for a state outside 0 and 1 or an end
// request during a prompt. Invalid means an answer did not convert or the input ended, and
// RunFromKey reports it.
enum class Answer { Run, Nothing, Invalid };

// The prompts of each command in their order; one PromptAnswers a command, so that the rest of
// the line after its last answer is dropped, not taken as keys.
Answer AskVoltage(PromptAnswers& ask, Arguments& a) {
  // The && stops at the first failed answer, so later prompts are never printed.
  const bool ok = ask.Ask("Enter the channel number (1-5): ", ToUShort, a.channel) &&
                  ask.Ask("Enter the new voltage in V: ", ToDouble, a.voltage);
  return ok ? Answer::Run : Answer::Invalid;
}

Answer AskState(PromptAnswers& ask, Arguments& a) {
  int32_t state = 0;
  if (!ask.Ask("Enter the channel number (1-5, 0 for all): ", ToUShort, a.channel) ||
      !ask.Ask("Enter the new state (0 for off, 1 for on): ", ToInt, state)) {
    return Answer::Invalid;
  }
  // A state such as 2 converts but runs nothing and prints nothing, unlike an answer that fails to
  // convert.
  a.on = state == 1;
  return state == 0 || state == 1 ? Answer::Run : Answer::Nothing;
}

Answer AskCycle(PromptAnswers& ask, Arguments& a) {
  const bool ok = ask.Ask("Enter the channel number (1-5): ", ToUShort, a.channel) &&
                  ask.Ask("Enter the minimum voltage in V: ", ToDouble, a.minimum) &&
                  ask.Ask("Enter the maximum voltage in V: ", ToDouble, a.maximum) &&
                  ask.Ask("Enter the period in ms: ", ToUnsigned, a.period_ms);
  return ok ? Answer::Run : Answer::Invalid;
}

Answer AskProtocol(PromptAnswers& ask, Arguments& a) {
  // The file name is the first word of at most kLongestFileName characters; a longer word fails
  // the whole command.
  const bool ok =
      ask.Ask("Enter the filename for the test protocol: ", ToFileName, a.file_name) &&
      ask.Ask("Enter the voltage step for the output test in V: ", ToDouble, a.voltage_step) &&
      ask.Ask("Enter the number of voltage steps at voltage limits that should not be considered: ", ToInt,
              a.skipped_steps);
  return ok ? Answer::Run : Answer::Invalid;
}

Answer AskFor(Parameters parameters, Console& console, Arguments& a) {
  PromptAnswers ask(console);
  Answer answer = Answer::Run;
  switch (parameters) {
    case Parameters::Voltage: answer = AskVoltage(ask, a); break;
    case Parameters::State: answer = AskState(ask, a); break;
    case Parameters::Cycle: answer = AskCycle(ask, a); break;
    case Parameters::Protocol: answer = AskProtocol(ask, a); break;
    // Commands without parameters run at once with default-constructed Arguments.
    case Parameters::None: break;
  }
  // Asked to end while a prompt waited: nothing to say about the answer.
  return answer == Answer::Invalid && Interrupted() ? Answer::Nothing : answer;
}

void RunFromKey(Run& run, const CommandEntry& entry) {
  Arguments arguments;
  switch (AskFor(entry.parameters, run.console, arguments)) {
    case Answer::Run: entry.run(run, arguments); break;
    case Answer::Nothing: break;
    case Answer::Invalid: std::fputs("Invalid answer, nothing done\n", stdout); break;
  }
}

}  // namespace

void RunKeyLoop(Run& run) {
  while (!Interrupted()) {
    // The hint is shown once each time help_hint_pending is set, and the flag is cleared even in
    // quiet mode.
    if (run.help_hint_pending) {
      if (!run.quiet) std::fputs("Press '?' for help\n", stdout);
      run.help_hint_pending = false;
      std::fflush(stdout);
    }
    // Waiting in slices of kIdleKeyWaitMs lets the loop recheck Interrupted between them.
    if (!run.console.KeyWaiting()) {
      run.console.AwaitKey(kIdleKeyWaitMs);
      continue;
    }
    const int key = run.console.ReadKey();
    // Esc only leaves the loop; RunProgram closes the port afterwards.
    if (key == kEscKey) return;
    if (key == '?') {
      PrintHelp();
    } else if (const CommandEntry* entry = FindKey(key)) {
      RunFromKey(run, *entry);
    }
    std::fflush(stdout);
  }
}

}  // namespace zortester

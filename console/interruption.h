// A request from outside to end the program (a signal such as Ctrl+C, SIGTERM or a hang-up, or a
// console control event on Windows). It is only noted where it arrives; the commands act on it at
// their next safe point: a library call under way is finished first, outputs are left in a stated
// state, files are closed, and the program runs its closing sequence.
#pragma once

#include <cstddef>

namespace zortester {

// Notes the request; the first one counts. Safe from a signal handler and from another thread.
void RequestInterruption(int signal_number) noexcept;
// The signal number of the request, 0 while none has come.
int InterruptionSignal() noexcept;
inline bool Interrupted() noexcept { return InterruptionSignal() != 0; }
// The exit status the request asks for, as a shell reports a program ended by its signal.
inline int InterruptionStatus() noexcept { return 128 + InterruptionSignal(); }
// Forgets the request (tests that interrupt several runs in one process).
void ClearInterruption() noexcept;

// The channels that may carry high voltage because the program switched them on and has not seen
// them off since (bit n for channel n + 1). While there are any, a further request to end is only
// noted: switching them off finishes first (it is bounded). Safe from a signal handler.
void MarkOutputsOn(unsigned channels) noexcept;
void MarkOutputsOff(unsigned channels) noexcept;
unsigned OutputsMaybeOn() noexcept;
// A further request that came while outputs were being made safe; true once for it.
void NoteRepeatedInterruption() noexcept;
bool TakeRepeatedInterruption() noexcept;

// "Warning: high voltage may still be on at Ch1, Ch3\n" for `channels` into `line`, cut to its
// `size` and NUL-ended; its length. Safe from a signal handler (no allocation, no locale).
std::size_t FormatHighVoltageWarning(unsigned channels, char* line, std::size_t size) noexcept;

}  // namespace zortester

// A request from outside to end the program (a signal such as Ctrl+C, SIGTERM or a hang-up, or a
// console control event on Windows). It is only noted where it arrives; the commands act on it at
// their next safe point: a library call under way is finished first, outputs are left in a stated
// state, files are closed, and the program runs its closing sequence.
#pragma once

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

}  // namespace zortester

/*
 * Holds the end request, the mask of channels that may still carry high voltage, and a flag for a
 * further request, all in lock-free atomics so that a signal handler can write them while the
 * commands poll. The first request's signal is the one kept. ClearInterruption resets the signal
 * and the flag but leaves the output mask. The warning line is built into the caller's buffer
 * without allocating.
 */
#include "interruption.h"

#include <atomic>

namespace zortester {
namespace {
// Lock-free, so that a signal handler may touch them.
std::atomic<int> g_signal{0};
std::atomic<unsigned> g_outputs_on{0};
std::atomic<bool> g_repeated{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// Appends `text` to the line being formed, as far as it fits with its NUL.
void Append(const char* text, char* line, std::size_t size, std::size_t& length) noexcept {
  // Stops with one byte still free, so the caller can always add the NUL.
  for (; *text != '\0' && length + 1 < size; ++text) line[length++] = *text;
}
}  // namespace

void RequestInterruption(int signal_number) noexcept {
  // The signal is swapped in only while the slot still holds 0, so a later request leaves the
  // first one in place.
  int none = 0;
  (void)g_signal.compare_exchange_strong(none, signal_number);
}

int InterruptionSignal() noexcept { return g_signal.load(); }

void ClearInterruption() noexcept {
  g_signal.store(0);
  g_repeated.store(false);
}

// Read-modify-write keeps the bits that another caller sets or clears at the same moment.
void MarkOutputsOn(unsigned channels) noexcept { g_outputs_on.fetch_or(channels); }
void MarkOutputsOff(unsigned channels) noexcept { g_outputs_on.fetch_and(~channels); }
unsigned OutputsMaybeOn() noexcept { return g_outputs_on.load(); }

void NoteRepeatedInterruption() noexcept { g_repeated.store(true); }
bool TakeRepeatedInterruption() noexcept { return g_repeated.exchange(false); }

std::size_t FormatHighVoltageWarning(unsigned channels, char* line, std::size_t size) noexcept {
  if (size == 0) return 0;
  std::size_t length = 0;
  Append("Warning: high voltage may still be on at", line, size, length);
  const char* separator = " ";
  // Bit 0 is Ch1. With channels 0b101 the line reads "... at Ch1, Ch3".
  for (unsigned channel = 1; channel <= 32 && channels != 0; ++channel, channels >>= 1) {
    if ((channels & 1u) == 0) continue;
    const char tens = static_cast<char>('0' + channel / 10), ones = static_cast<char>('0' + channel % 10);
    const char number[] = {channel < 10 ? ones : tens, channel < 10 ? '\0' : ones, '\0'};
    Append(separator, line, size, length);
    Append("Ch", line, size, length);
    Append(number, line, size, length);
    separator = ", ";
  }
  Append("\n", line, size, length);
  // Append keeps length below size, so this index is in the buffer.
  line[length] = '\0';
  return length;
}

}  // namespace zortester

#include "line.h"

#include "wire.h"

namespace zor {

bool Line::Read(char* data, uint32_t count, uint32_t& received) {
  return ReadUntil(data, count, received, false);
}

bool Line::ReadToTerminator(char* data, uint32_t count, uint32_t& received) {
  return ReadUntil(data, count, received, true);
}

// As a serial port's read time-out: the whole read is bounded, bytes trickling in do not stretch it.
bool Line::ReadUntil(char* data, uint32_t count, uint32_t& received, bool to_terminator) {
  received = 0;
  ++reads_;
  if (data == nullptr && count > 0) return false;
  const auto window =
      read_timing_ == ReadTiming::Waiting ? read_window_ : std::chrono::milliseconds{0};
  const auto until = WithinOperation(SteadyClock::now() + window);
  while (received < count) {
    uint32_t got = 0;
    if (!Receive(data + received, count - received, got, until)) return received > 0;
    if (got == 0) break;
    const char* fresh = data + received;
    received += got;
    if (to_terminator && HasTerminator(fresh, got)) break;
  }
  return true;
}

}  // namespace zor

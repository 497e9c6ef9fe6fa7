// The deadline of the library operation under way (the interface check, the read of a reply, the
// purge handshake, one port method), so a line backend's own waits, sends included, end with it
// whatever the peer does. Scopes nest: an inner one never reaches past the outer one.
#pragma once

#include <algorithm>
#include <chrono>

namespace zor {

using SteadyClock = std::chrono::steady_clock;

class OperationDeadline {
public:
  explicit OperationDeadline(std::chrono::milliseconds bound);
  ~OperationDeadline();
  OperationDeadline(const OperationDeadline&) = delete;
  OperationDeadline& operator=(const OperationDeadline&) = delete;

private:
  SteadyClock::time_point outer_;
};

// The innermost deadline in force on this thread; time_point::max() outside every operation.
SteadyClock::time_point CurrentDeadline();

// Milliseconds left until deadline, rounded up so that a wait never ends before it; 0 once it has
// passed.
inline int RemainingMs(SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The earlier of a wait's own deadline and the operation's.
inline SteadyClock::time_point WithinOperation(SteadyClock::time_point own) {
  return std::min(own, CurrentDeadline());
}

}  // namespace zor

#include "interruption.h"

#include <atomic>

namespace zortester {
namespace {
// Lock-free, so that a signal handler may touch it.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
}  // namespace

void RequestInterruption(int signal_number) noexcept {
  int none = 0;
  (void)g_signal.compare_exchange_strong(none, signal_number);
}

int InterruptionSignal() noexcept { return g_signal.load(); }

void ClearInterruption() noexcept { g_signal.store(0); }

}  // namespace zortester

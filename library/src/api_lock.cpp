#include "api_lock.h"

#include <atomic>

namespace zor {

std::recursive_mutex& ApiMutex() {
  // Never destroyed: the ports are closed at unload, after function statics may have gone.
  static std::recursive_mutex* const mutex = new std::recursive_mutex;
  return *mutex;
}

namespace {
std::atomic<bool> g_process_ending{false};
}

void SetProcessEnding() { g_process_ending = true; }

bool ProcessEnding() { return g_process_ending; }

}  // namespace zor

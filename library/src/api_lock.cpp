#include "api_lock.h"

#include <atomic>
#include <new>

namespace zor {

std::recursive_mutex& ApiMutex() {
  // Built in place and never destroyed: a port may be closed at unload or at exit after the other
  // statics have gone, and no allocation is left behind when the library is unloaded.
  alignas(std::recursive_mutex) static unsigned char storage[sizeof(std::recursive_mutex)];
  static std::recursive_mutex* const mutex = new (storage) std::recursive_mutex;
  return *mutex;
}

namespace {
std::atomic<bool> g_process_ending{false};
}

void SetProcessEnding() { g_process_ending = true; }

bool ProcessEnding() { return g_process_ending; }

}  // namespace zor

#include "api_lock.h"

namespace zor {

std::recursive_mutex& ApiMutex() {
  // Never destroyed: the ports are closed at unload, after function statics may have gone.
  static std::recursive_mutex* const mutex = new std::recursive_mutex;
  return *mutex;
}

}  // namespace zor

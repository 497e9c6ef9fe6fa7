// The one lock of the library: every exported function and every COMPort method holds it while it
// runs, so calls from several threads wait for each other instead of sharing the command and reply
// buffers or a port being closed under them. Recursive, because exported functions call COMPort
// methods and COMPort methods call each other.
#pragma once

#include <mutex>

namespace zor {

std::recursive_mutex& ApiMutex();

// Set when the process ends and its other threads are gone already (Windows ends them before the
// library's detach): a lock one of them held is then not waited for.
void SetProcessEnding();
bool ProcessEnding();

// Holds the library's lock for its scope; put at the top of every exported entry point.
class ApiLock {
public:
  ApiLock() : lock_(ApiMutex(), std::defer_lock) {
    if (!ProcessEnding()) lock_.lock();
  }

private:
  std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace zor

// The one lock of the library: every exported function and every COMPort method holds it while it
// runs, so calls from several threads wait for each other instead of sharing the command and reply
// buffers or a port being closed under them. Recursive, because exported functions call COMPort
// methods and COMPort methods call each other.
#pragma once

#include <mutex>

namespace zor {

std::recursive_mutex& ApiMutex();

// Holds the library's lock for its scope; put at the top of every exported entry point.
class ApiLock {
public:
  ApiLock() : lock_(ApiMutex()) {}

private:
  std::lock_guard<std::recursive_mutex> lock_;
};

}  // namespace zor

// The socket wrapper's ownership, the same on every platform; the system calls are in
// socket_posix.cpp and socket_win32.cpp.
#include "socket.h"

namespace zor::net {

Socket::~Socket() { Close(); }

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

}  // namespace zor::net

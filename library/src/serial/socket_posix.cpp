/*
 * The POSIX half of Socket. Connect resolves the host, then tries each address in turn under one
 * shared deadline: a non-blocking connect finished by poll and checked through SO_ERROR. The
 * descriptor that connects gets TCP_NODELAY and keep-alive. Receive and Send retry only on EINTR
 * and map errno onto Io. Wait turns poll's events into kReadable and kWritable bits, and Close
 * releases the descriptor.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "deadline.h"
#include "os_reason.h"
#include "socket.h"

namespace zor::net {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a vanished peer is an error, not a SIGPIPE
#else
constexpr int kSendFlags = 0;
#endif

// The setsockopt results are ignored, so a system that lacks an option keeps its own default for
// it.
void KeepAlive(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
  // TCP_KEEPIDLE and TCP_KEEPINTVL take whole seconds: 2000 ms becomes 2 and 1000 ms becomes 1,
  // with 3 probes.
  int idle = kKeepAliveIdleMs / 1000, interval = kKeepAliveIntervalMs / 1000, probes = kKeepAliveProbes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
#ifdef TCP_USER_TIMEOUT
  // TCP_USER_TIMEOUT takes milliseconds: 2000 + 3 * 1000 = 5000.
  unsigned dead_after = kDeadAfterMs;  // also for bytes sent and never acknowledged
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &dead_after, sizeof dead_after);
#endif
}

// A non-blocking socket connected to one address, or -1.
int ConnectOne(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
  // The socket is non-blocking from the start, so connect returns at once with EINPROGRESS and the
  // wait is bounded by the deadline below.
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) {
    NoteOpenErrno(errno);
    return -1;
  }
  // A connect that succeeds at once skips the poll.
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      NoteOpenErrno(errno);
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    int ready;
    do {
      ready = ::poll(&p, 1, RemainingMs(deadline));
    } while (ready < 0 && errno == EINTR);
    // The reason is chosen in order: a poll time-out becomes ETIMEDOUT, then the connect's own
    // SO_ERROR (such as a refusal), then the errno of a failed poll or getsockopt.
    if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      NoteOpenErrno(ready == 0 ? ETIMEDOUT : error != 0 ? error : errno);
      ::close(fd);
      return -1;
    }
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // commands are a few bytes each
  KeepAlive(fd);
  return fd;
}

}  // namespace

Socket Socket::Connect(const char* host, const char* port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be numeric, and AF_UNSPEC lets both IPv4 and IPv6 results through.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (const int failed = ::getaddrinfo(host, port, &hints, &list); failed != 0) {
    // getaddrinfo reports its own codes rather than errno, so gai_strerror gives the text.
    NoteOpenFailure(std::string("host ") + host + ": " + ::gai_strerror(failed));
    return Socket();
  }
  // All addresses share one deadline, so an address whose poll waits out the remaining time leaves
  // none for the next; the loop then stops.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    if (RemainingMs(deadline) == 0) break;
    fd = ConnectOne(*ai, deadline);
  }
  ::freeaddrinfo(list);
  // When fd is still -1 the result is an invalid Socket, and Valid() is false.
  return Socket(fd);
}

Socket::Io Socket::Receive(uint8_t* buffer, size_t capacity, size_t& received) {
  received = 0;
  if (fd_ < 0) return Io::Failed;
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(fd_), buffer, capacity, 0);
    if (n > 0) {
      received = static_cast<size_t>(n);
#ifdef TCP_QUICKACK
      // Acknowledge at once: a server that sends its answers in small writes without TCP_NODELAY
      // would otherwise hold each one back until our delayed acknowledgement, some 40 ms.
      int one = 1;
      ::setsockopt(static_cast<int>(fd_), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
      return Io::Ok;
    }
    // A zero return means end of stream only when there was room to receive.
    if (n == 0) return capacity == 0 ? Io::Ok : Io::Closed;
    if (errno == EINTR) continue;
    // Any other errno, such as a reset, or a keep-alive or user time-out, is Failed.
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::WouldBlock : Io::Failed;
  }
}

// A partial send is Ok, with sent smaller than size, and the caller sends the rest.
Socket::Io Socket::Send(const uint8_t* data, size_t size, size_t& sent) {
  sent = 0;
  if (fd_ < 0) return Io::Failed;
  for (;;) {
    ssize_t n = ::send(static_cast<int>(fd_), data, size, kSendFlags);
    if (n >= 0) {
      sent = static_cast<size_t>(n);
      return Io::Ok;
    }
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::WouldBlock : Io::Failed;
  }
}

std::string LastErrorText() {
  // errno is captured before the string work, which could change it.
  const int error = errno;
  return std::generic_category().message(error) + " (errno " + std::to_string(error) + ")";
}

int Socket::Wait(int events, int timeout_ms) {
  if (fd_ < 0) return -1;
  pollfd p{static_cast<int>(fd_), 0, 0};
  if (events & kReadable) p.events |= POLLIN;
  if (events & kWritable) p.events |= POLLOUT;
  int ready = ::poll(&p, 1, timeout_ms);
  // An interrupted poll is reported as a time-out (0), so the caller checks its own deadline
  // again.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  int result = 0;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) result |= kReadable;
  if (p.revents & (POLLOUT | POLLERR)) result |= kWritable;
  if (p.revents & POLLNVAL) return -1;
  // Readable passes even when not asked for, so a writer waiting on kWritable still learns of a
  // hang-up.
  return result & (events | kReadable);
}

// fd_ becomes -1, so the destructor and move assignment never close the descriptor twice.
void Socket::Close() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  fd_ = -1;
}

}  // namespace zor::net

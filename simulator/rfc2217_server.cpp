/*
 * Serves one TCP client at a time from a single-threaded poll loop. Bytes from the client go to
 * the session object, and the bytes the session queues are sent back. Each round of Run runs
 * posted tasks, drops a silent client, lets the session do timed work, and flushes output. It then
 * waits in ppoll until the session's next wake, the idle deadline, socket or watched-descriptor
 * activity, or a byte in the wake-up pipe. Listen must succeed before Run. settings_ is a
 * mutex-guarded copy of the session's settings, republished after every connect, close and
 * receive, so Settings and Post may be called from other threads.
 */
#include "rfc2217_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorsim {

namespace {

#ifdef MSG_NOSIGNAL
// MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE where the flag exists.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

using Clock = Rfc2217Server::Clock;

}  // namespace

// The kernel stamp is on the system clock, so its age is measured against system_now and
// subtracted from now: a stamp 3 ms before system_now gives now minus 3 ms. A negative age, an age
// beyond kLatestArrival, or no timestamp message at all gives now.
Clock::time_point ArrivalTime(msghdr& message, Clock::time_point now, std::chrono::system_clock::time_point system_now) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    // The stamp is copied out because CMSG_DATA need not be aligned for a timespec.
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    const auto since_epoch = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
    const auto age = system_now.time_since_epoch() - since_epoch;
    if (age < std::chrono::nanoseconds::zero() || age > kLatestArrival) return now;
    return now - std::chrono::duration_cast<Clock::duration>(age);
  }
  return now;
}

Rfc2217Server::Rfc2217Server(DeviceModel& model, ServerOptions options)
    : model_(model), options_(std::move(options)), session_(model, options_.pacing, options_.trace, Clock::now()) {
  // On failure both ends become -1, and Listen then reports the error.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Rfc2217Server::~Rfc2217Server() {
  if (client_fd_ >= 0) ::close(client_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

bool Rfc2217Server::Listen(std::string& error) {
  if (wake_[0] < 0) {
    error = "cannot create the wake-up pipe";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(options_.host.c_str(), options_.port.c_str(), &hints, &list); rc != 0) {
    error = "cannot resolve " + options_.host + ":" + options_.port + ": " + ::gai_strerror(rc);
    return false;
  }
  int last_errno = 0;
  // Each resolved address is tried until one binds and listens; last_errno holds the last bind or
  // listen failure.
  for (addrinfo* ai = list; ai != nullptr && listen_fd_ < 0; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 4) == 0) {
      listen_fd_ = fd;
    } else {
      last_errno = errno;
      ::close(fd);
    }
  }
  ::freeaddrinfo(list);
  if (listen_fd_ < 0) {
    error = "cannot listen on " + options_.host + ":" + options_.port + ": " + std::strerror(last_errno);
    return false;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  // The port is read back so that port 0 in the options reports the port the kernel picked.
  port_ = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                              : reinterpret_cast<sockaddr_in&>(address).sin_port);
  return true;
}

std::string Rfc2217Server::Url() const {
  const bool v6 = options_.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + options_.host + "]" : options_.host;
  return "rfc2217://" + host + ":" + std::to_string(port_);
}

void Rfc2217Server::Run() {
  while (!stop_.load()) {
    RunPosted();
    DropSilentClient(Clock::now());
    Service(Clock::now());
    Flush();
    WaitForEvents(Clock::now());
  }
  CloseClient(Clock::now(), "zor-sim ends");
}

void Rfc2217Server::Stop() {
  // Stop does only an atomic store and a pipe write, which is why OnSignal may call it; the byte
  // wakes ppoll so the loop sees stop_.
  stop_.store(true);
  if (::write(wake_[1], "s", 1) < 0) {
    // the pipe is full, so the loop wakes anyway
  }
}

void Rfc2217Server::Post(std::function<void(DeviceModel&)> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The byte wakes ppoll, so the task runs at the start of the next round, on the loop thread.
    posted_.push_back(std::move(task));
  }
  if (::write(wake_[1], "p", 1) < 0) {
    // the pipe is full, so the loop wakes anyway
  }
}

void Rfc2217Server::WatchInput(int fd, std::function<bool()> on_readable) {
  watches_.push_back(Watch{fd, std::move(on_readable)});
}

SerialSettings Rfc2217Server::Settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

void Rfc2217Server::Publish() {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = session_.Settings();
}

void Rfc2217Server::RunPosted() {
  std::vector<std::function<void(DeviceModel&)>> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tasks are swapped out under the lock and run without it, so a task may call Post without
    // deadlocking.
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task(model_);
}

// ---- connection ----

// One client at a time, as on a serial line: a newcomer is refused at once (its connection
// closed), or with kick_old takes the place of the client before it.
void Rfc2217Server::Arrive(Clock::time_point now) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  char host[NI_MAXHOST] = "?", service[NI_MAXSERV] = "?";
  ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, service, sizeof service,
                NI_NUMERICHOST | NI_NUMERICSERV);
  const std::string name = std::string(host) + " port " + service;
  // Told before the connection ends, so whoever sees it end finds the line written.
  if (client_fd_ >= 0 && !options_.kick_old) {
    Log("client " + name + " refused: client " + client_name_ + " is connected");
    ::close(fd);
    return;
  }
  if (client_fd_ >= 0) CloseClient(now, "taken over by a new client");
  Accept(fd, name, now);
}

void Rfc2217Server::Accept(int fd, const std::string& name, Clock::time_point now) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The kernel's time of arrival of each read, so the wire starts when the bytes came, not when
  // this loop woke up to them.
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  client_fd_ = fd;
  client_name_ = name;
  // The idle timer counts from the moment of connection.
  last_heard_ = now;
  Log("client " + name + " connected");
  session_.Open(name, now);
  Publish();
}

void Rfc2217Server::CloseClient(Clock::time_point now, const char* reason) {
  if (client_fd_ < 0) return;
  Log("client " + client_name_ + " left: " + reason);
  ::close(client_fd_);
  client_fd_ = -1;
  session_.Close(now);
  Publish();
}

void Rfc2217Server::DropClient(const char* reason) {
  // Flushing first sends whatever the socket accepts now, before the close.
  Flush();
  CloseClient(Clock::now(), reason);
}

void Rfc2217Server::DropSilentClient(Clock::time_point now) {
  // An idle timeout of 0 disables this. With 30 s and the last data at t, the client is dropped on
  // the first round at or after t + 30 s.
  if (client_fd_ < 0 || options_.idle_timeout.count() == 0 || now - last_heard_ < options_.idle_timeout) return;
  const std::string reason = "silent for " + std::to_string(options_.idle_timeout.count()) + " s";
  DropClient(reason.c_str());
}

void Rfc2217Server::Log(const std::string& text) const {
  if (options_.log == nullptr) return;
  std::fprintf(options_.log, "zor-sim: %s\n", text.c_str());
  std::fflush(options_.log);
}

void Rfc2217Server::ReceiveFromClient(Clock::time_point now) {
  uint8_t buffer[4096];
  iovec data{buffer, sizeof buffer};
  // The control buffer has room for exactly one SO_TIMESTAMPNS message and is aligned for cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = ::recvmsg(client_fd_, &message, 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // Zero means the peer closed in order; any other error ends the connection too.
  if (got <= 0) {
    CloseClient(now, got == 0 ? "closed the connection" : "connection failed");
    return;
  }
  // The time is re-read after the call so that last_heard_ reflects when the read finished; the
  // wire timing uses the kernel's arrival stamp instead.
  now = Clock::now();
  last_heard_ = now;
  session_.Receive({buffer, static_cast<size_t>(got)}, now, ArrivalTime(message, now, std::chrono::system_clock::now()));
  Publish();
}

void Rfc2217Server::Service(Clock::time_point now) {
  // A false return means the session wants the client gone, so pending output is flushed before
  // closing.
  if (!session_.Service(now)) DropClient("dropped by the device");
}

void Rfc2217Server::Flush() {
  // The loop ends on empty output, on EAGAIN (POLLOUT then wakes the loop later), or on a failure
  // whose close makes client_fd_ negative. Partial sends consume only what went out.
  while (client_fd_ >= 0 && !session_.Output().empty()) {
    const std::string_view out = session_.Output();
    ssize_t sent = ::send(client_fd_, out.data(), out.size(), kSendFlags);
    if (sent > 0) {
      session_.Consumed(static_cast<size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      CloseClient(Clock::now(), "connection failed");
    }
  }
}

// ---- waiting ----

void Rfc2217Server::WaitForEvents(Clock::time_point now) {
  std::vector<pollfd> fds;
  fds.push_back({wake_[0], POLLIN, 0});
  fds.push_back({listen_fd_, POLLIN, 0});
  // A negative descriptor is left out by poll; hang-ups are reported even while not reading.
  const bool reading = session_.Reading();
  // POLLOUT is requested only while output is pending; otherwise a writable socket would end every
  // ppoll at once.
  fds.push_back({client_fd_, static_cast<short>((reading ? POLLIN : 0) | (session_.Output().empty() ? 0 : POLLOUT)), 0});
  for (const Watch& watch : watches_) fds.push_back({watch.fd, POLLIN, 0});

  Clock::time_point next = session_.NextWake(now);
  if (client_fd_ >= 0 && options_.idle_timeout.count() != 0) next = std::min(next, last_heard_ + options_.idle_timeout);
  auto wait = std::max(next - now, Clock::duration::zero());
  if (options_.spin.count() > 0 && session_.NextWakeIsEdge(now)) {
    // Sleep until shortly before, then poll without waiting, round the loop, until it is due.
    wait = wait > options_.spin ? wait - options_.spin : Clock::duration::zero();
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timespec timeout{static_cast<time_t>(seconds.count()),
                   static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count())};
  // On a timeout, error or signal the loop simply goes round again and rechecks everything.
  if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) <= 0) return;

  if (fds[0].revents & POLLIN) {
    char drain[64];
    // The pipe is non-blocking and drained fully, so many Stop or Post bytes collapse into one
    // wake.
    while (::read(wake_[0], drain, sizeof drain) > 0) {
    }
  }
  // The client first: one that has just closed is gone before the next one arrives.
  const short ready = fds[2].revents;
  if (client_fd_ >= 0 && (ready & POLLOUT)) Flush();
  if (client_fd_ >= 0 && !session_.Reading() && (ready & (POLLHUP | POLLERR))) {
    CloseClient(Clock::now(), "connection closed unread");  // what it sent would only be queued
  } else if (client_fd_ >= 0 && (ready & (POLLIN | POLLHUP | POLLERR))) {
    ReceiveFromClient(Clock::now());
  }
  if (fds[1].revents & POLLIN) Arrive(Clock::now());
  // The loop walks backwards so that erasing a watch whose callback returned false leaves the
  // indices of unvisited watches intact; fds[3 + i] matches watches_[i] because both were built in
  // the same order.
  for (size_t i = watches_.size(); i-- > 0;) {
    if ((fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR)) && !watches_[i].on_readable()) {
      watches_.erase(watches_.begin() + static_cast<long>(i));
    }
  }
}

}  // namespace zorsim

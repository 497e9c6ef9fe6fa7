// The simulated device's serial line offered as an RFC 2217 network serial port: the sockets and
// the poll() loop around an Rfc2217Session, which speaks the protocol. One client at a time; a
// client that stays silent is dropped. Other threads reach the loop only through Post, Stop and
// Settings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "device_model.h"
#include "rfc2217_session.h"

namespace zorsim {

struct ServerOptions {
  std::string host = "127.0.0.1";  // a name, an IPv4 or an IPv6 address
  std::string port = "4001";       // "0" picks a free one
  // Every serial byte takes the time of one character at 230400 baud 8E1 (11 bits), both ways.
  bool pacing = false;
  // How long before a reply's first and last byte are due the loop stops sleeping and watches
  // the clock instead: a timer's wake-up comes tens of microseconds late, a device's UART does
  // not. Zero sleeps throughout.
  std::chrono::microseconds spin{60};
  // A hex and ASCII trace of the exchange, Telnet commands decoded.
  FILE* trace = nullptr;
  // Every client's arrival, refusal and departure, one line each.
  FILE* log = nullptr;
  // A client that sends nothing for this long is dropped; zero keeps a silent client for ever.
  std::chrono::seconds idle_timeout{30};
  // A client arriving while another is connected takes its place; otherwise it is refused at once.
  bool kick_old = false;
};

// When the bytes of a read reached the socket, on the steady clock: the kernel's receive stamp
// (SCM_TIMESTAMPNS, on the system clock) in `message`, moved over by the difference of the two
// clocks as read at `now` and `system_now`. `now` when there is no stamp, or one in the future or
// older than kLatestArrival: the system clock has been set meanwhile.
inline constexpr std::chrono::milliseconds kLatestArrival{100};
DeviceModel::Clock::time_point ArrivalTime(msghdr& message, DeviceModel::Clock::time_point now,
                                           std::chrono::system_clock::time_point system_now);

class Rfc2217Server {
public:
  using Clock = DeviceModel::Clock;

  Rfc2217Server(DeviceModel& model, ServerOptions options);
  ~Rfc2217Server();
  Rfc2217Server(const Rfc2217Server&) = delete;
  Rfc2217Server& operator=(const Rfc2217Server&) = delete;

  // Binds and listens; false with the reason in error.
  bool Listen(std::string& error);
  uint16_t Port() const { return port_; }
  // rfc2217://HOST:PORT, the name to give the library.
  std::string Url() const;

  // Serves until Stop. Runs the posted tasks and the watched inputs in this thread.
  void Run();
  // From any thread or a signal handler.
  void Stop();
  // Runs task in the loop's thread, with the model; from any thread.
  void Post(std::function<void(DeviceModel&)> task);
  // Calls on_readable in the loop whenever fd is readable; it returns false to stop watching.
  void WatchInput(int fd, std::function<bool()> on_readable);
  // Closes the current client's connection, as a device server losing it; loop thread only.
  void DropClient(const char* reason = "dropped by the device");
  SerialSettings Settings() const;

private:
  struct Watch {
    int fd;
    std::function<bool()> on_readable;
  };

  void Arrive(Clock::time_point now);
  void Accept(int fd, const std::string& name, Clock::time_point now);
  void CloseClient(Clock::time_point now, const char* reason);
  void DropSilentClient(Clock::time_point now);
  void Log(const std::string& text) const;
  void ReceiveFromClient(Clock::time_point now);
  void Service(Clock::time_point now);
  void Flush();
  void RunPosted();
  void WaitForEvents(Clock::time_point now);
  void Publish();

  DeviceModel& model_;
  ServerOptions options_;
  Rfc2217Session session_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;  // guards posted_ and settings_
  std::vector<std::function<void(DeviceModel&)>> posted_;
  SerialSettings settings_;  // published copy of the session's
  std::vector<Watch> watches_;

  // The current client's connection.
  int client_fd_ = -1;
  std::string client_name_;       // "HOST port PORT"
  Clock::time_point last_heard_;  // when it last sent something
};

}  // namespace zorsim

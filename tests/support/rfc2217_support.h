// What the RFC 2217 tests share: Telnet bytes written compactly, a loopback port where nothing
// listens, and the wait for a line's status lines.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include "serial/line.h"
#include "serial/telnet_codec.h"

namespace zor::test::rfc2217 {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
namespace telnet = zor::telnet;
namespace cpo = zor::telnet::cpo;

inline std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string ComPortCommand(uint8_t code, std::string_view value) {
  std::string out(telnet::SubnegotiationSize(1 + value.size()), '\0');
  out.resize(telnet::EncodeComPort(code, {reinterpret_cast<const uint8_t*>(value.data()), value.size()},
                                   reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

inline double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A loopback port where nothing listens.
inline uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Polls the status lines until `pick` of them reads `want`; the last status read.
inline uint32_t StatusWhen(zor::Line& line, uint32_t want, uint32_t pick = 0xF0, std::chrono::milliseconds bound = 2s) {
  uint32_t status = 0xFFFF;
  auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (!line.ReadStatusLines(status) || (status & pick) == want) break;
    std::this_thread::sleep_for(1ms);
  }
  return status;
}

}  // namespace zor::test::rfc2217

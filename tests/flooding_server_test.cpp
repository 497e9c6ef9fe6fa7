// The library against a network serial port server that turns hostile after the opening: it
// floods the connection with option requests and then reads slowly or not at all, or it vanishes
// with the network. Every call must still end within the bound of the waits it makes, and a dead
// connection must be found.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include "COM-ZOR4.h"
#include "serial/socket.h"
#include "serial/telnet_codec.h"
#include "slots.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace telnet = zor::telnet;
namespace cpo = zor::telnet::cpo;

constexpr uint16_t kPort = 2;
constexpr uint8_t kLinesOn = cpo::MODEM_DCD | cpo::MODEM_DSR | cpo::MODEM_CTS;

enum class Flood {
  Refusals,  // requests of options the client does not support, each declined
  Toggles,   // a supported option switched on and off, each change confirmed
};
enum class Reading { Slow, Never };

std::string Negotiation(uint8_t verb, uint8_t option) {
  return {static_cast<char>(telnet::IAC), static_cast<char>(verb), static_cast<char>(option)};
}

std::string ComPort(uint8_t code, uint8_t value) {
  std::string out(telnet::kMaxComPortCommand, '\0');
  out.resize(telnet::EncodeComPort(code, {&value, 1}, reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

// One device with all its lines active that answers every command letter with "0102", and that
// drops CTS while RTS is inactive; after Start it floods and reads as told.
class FloodingServer {
public:
  FloodingServer() {
    listen_fd_ = zor::test::ListenOnLoopback(port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FloodingServer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }
  FloodingServer(const FloodingServer&) = delete;
  FloodingServer& operator=(const FloodingServer&) = delete;

  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  void Start(Flood flood, Reading reading) {
    reading_ = static_cast<int>(reading);
    flood_ = static_cast<int>(flood);
  }

private:
  void Loop() {
    auto next_read = Clock::now();
    while (!stop_) {
      TakeNewcomer();
      if (fd_ < 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      const int flood = flood_.load();
      if (flood >= 0 && out_.size() < 65536) out_ += Pattern(static_cast<Flood>(flood));
      const int reading = reading_.load();
      const bool read_now = reading < 0 || (reading == static_cast<int>(Reading::Slow) &&
                                            Clock::now() >= next_read);
      pollfd p{fd_, static_cast<short>((read_now ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, 5) != 1) continue;
      if (p.revents & POLLIN) {
        char buffer[1024];
        const size_t want = reading < 0 ? sizeof buffer : 64;
        const ssize_t got = ::recv(fd_, buffer, want, 0);
        if (got <= 0) {
          Drop();
          continue;
        }
        for (ssize_t i = 0; i < got; ++i) Handle(static_cast<uint8_t>(buffer[i]));
        next_read = Clock::now() + 20ms;
      }
      if (p.revents & POLLOUT) {
        const ssize_t sent = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (sent > 0) out_.erase(0, static_cast<size_t>(sent));
      }
    }
  }

  // A new client takes the place of the one before, which may be gone without a word.
  void TakeNewcomer() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    Drop();
    fd_ = fd;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }

  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    parser_.Reset();
    out_.clear();
    command_.clear();
  }

  static std::string Pattern(Flood flood) {
    std::string pattern;
    if (flood == Flood::Refusals) {
      for (int option = 100; option < 240; ++option) {
        pattern += Negotiation(telnet::DO, static_cast<uint8_t>(option));
      }
    } else {
      for (int i = 0; i < 64; ++i) {
        pattern += Negotiation(telnet::DONT, telnet::OPT_BINARY) + Negotiation(telnet::DO, telnet::OPT_BINARY);
      }
    }
    return pattern;
  }

  void Handle(uint8_t byte) {
    switch (parser_.Feed(byte)) {
      case telnet::Parser::Event::Data:
        if (parser_.data() == '\r') {
          if (!command_.empty()) out_ += command_.substr(0, 1) + "0102\r";
          command_.clear();
        } else {
          command_.push_back(static_cast<char>(parser_.data()));
        }
        break;
      case telnet::Parser::Event::Negotiation:
        if (parser_.verb() == telnet::WILL && parser_.option() == telnet::OPT_COM_PORT) {
          out_ += Negotiation(telnet::DO, telnet::OPT_COM_PORT) + ComPort(cpo::SERVER + cpo::NOTIFY_MODEMSTATE, kLinesOn);
        }
        break;
      case telnet::Parser::Event::Subnegotiation: {
        auto sub = parser_.subnegotiation();
        if (sub.size() < 3 || sub[0] != telnet::OPT_COM_PORT) break;
        const uint8_t code = sub[1], value = sub[2];
        if (code == cpo::SET_CONTROL && value == cpo::RTS_OFF) {
          out_ += ComPort(cpo::SERVER + cpo::NOTIFY_MODEMSTATE, kLinesOn & ~cpo::MODEM_CTS);
        } else if (code == cpo::SET_CONTROL && value == cpo::RTS_ON) {
          out_ += ComPort(cpo::SERVER + cpo::NOTIFY_MODEMSTATE, kLinesOn);
        }
        if (code <= cpo::SET_CONTROL || code == cpo::PURGE_DATA) {
          out_ += ComPort(static_cast<uint8_t>(cpo::SERVER + code), value);
        }
        break;
      }
      default:
        break;
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> flood_{-1};    // a Flood, or -1 for none
  std::atomic<int> reading_{-1};  // a Reading, or -1 for reading at once
  std::thread thread_;
  telnet::Parser parser_;
  std::string command_, out_;
};

struct Scenario {
  const char* name;
  Flood flood;
  Reading reading;
  // Declined once each, the requests leave a server that reads at all able to take the commands.
  bool answered;
  // Confirmations pile up faster than the server takes them: the connection is given up.
  bool given_up;
};

// A scenario and the call that meets the flood first.
class FloodingServerTest : public ::testing::TestWithParam<std::tuple<Scenario, int>> {
protected:
  void SetUp() override { zor::LoadSlots(); }
  void TearDown() override { zor::UnloadSlots(); }
};

// The calls once the flood has begun, each with the longest its waits may take (an exchange the
// reads of echo and data, the purge the purge handshake), and its status on a connection given up,
// the same as on a closed one.
struct Call {
  const char* name;
  double bound_s;
  int32_t broken_status;
  std::function<int32_t()> run;
};

constexpr const char* kCallNames[] = {"FwVer", "ProdId", "Purge"};

TEST_P(FloodingServerTest, EveryCallEndsWithinItsBound) {
  const Scenario& scenario = std::get<0>(GetParam());
  const int first = std::get<1>(GetParam());
  FloodingServer server;
  ASSERT_EQ(COM_ZOR4_OpenByName(kPort, server.Url().c_str()), 0) << COM_ZOR4_ErrorMessage(kPort);
  uint16_t version = 0;
  ASSERT_EQ(COM_ZOR4_FW_Ver(kPort, &version), 0) << COM_ZOR4_ErrorMessage(kPort);
  EXPECT_EQ(version, 0x0102);
  server.Start(scenario.flood, scenario.reading);
  std::this_thread::sleep_for(200ms);  // the client's socket fills up meanwhile

  char id[8192] = {};
  const Call calls[] = {
      {"COM_ZOR4_FW_Ver", 3.0, -6, [&] { return COM_ZOR4_FW_Ver(kPort, &version); }},
      {"COM_ZOR4_Prod_ID", 3.0, -6, [&] { return COM_ZOR4_Prod_ID(kPort, id); }},
      {"COM_ZOR4_Purge", 4.0, -5, [&] { return COM_ZOR4_Purge(kPort); }},
  };
  bool broken = false;
  for (int i = 0; i < 3; ++i) {
    const Call& call = calls[(first + i) % 3];
    const auto start = Clock::now();
    const int32_t status = call.run();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s / %s: %s %d after %.2f s\n", scenario.name, scenario.reading == Reading::Slow ? "slow" : "never",
                call.name, status, took);
    // Half the bound again for a loaded machine, whose polls by count take longer than their
    // nominal time; a wait that is not bounded (a socket stalled for 5 s) still goes past it.
    EXPECT_LE(took, call.bound_s * 1.5) << call.name;
    if (scenario.answered) {
      EXPECT_EQ(status, 0) << call.name;
    }
    // A connection given up fails every later call at once, as a closed one does.
    if (broken) {
      EXPECT_EQ(status, call.broken_status) << call.name;
    }
    broken = broken || status == -6;
  }
  EXPECT_EQ(broken, scenario.given_up);
  const auto start = Clock::now();
  COM_ZOR4_Close(kPort);
  EXPECT_LE(std::chrono::duration<double>(Clock::now() - start).count(), 2.5) << "COM_ZOR4_Close";
}

INSTANTIATE_TEST_SUITE_P(
    Floods, FloodingServerTest,
    ::testing::Combine(::testing::Values(Scenario{"refusals", Flood::Refusals, Reading::Never, false, false},
                                         Scenario{"refusals", Flood::Refusals, Reading::Slow, true, false},
                                         Scenario{"toggles", Flood::Toggles, Reading::Never, false, true},
                                         Scenario{"toggles", Flood::Toggles, Reading::Slow, false, true}),
                       ::testing::Values(0, 1, 2)),
    [](const ::testing::TestParamInfo<std::tuple<Scenario, int>>& param) {
      const Scenario& scenario = std::get<0>(param.param);
      return std::string(scenario.name) + (scenario.reading == Reading::Slow ? "ReadSlowly" : "NeverRead") +
             "_" + kCallNames[std::get<1>(param.param)] + "First";
    });

// ---- a peer that vanishes ----

// Brings the loopback interface of this network namespace up or down.
bool SetLoopback(bool up) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
  }
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

constexpr int kCannotIsolate = 77;

// Run in a child process of its own network namespace, where the network can be taken down under
// an open connection: the peer's host is as good as gone, nothing answers and nothing closes. The
// exit status is 0 when the library behaved, else the step that failed.
int VanishedPeer(const std::filesystem::path& debug_path) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || !SetLoopback(true)) return kCannotIsolate;
  zor::LoadSlots();
  FloodingServer server;
  if (COM_ZOR4_OpenDebugFile(kPort, debug_path.c_str()) != 0) return 1;
  if (COM_ZOR4_OpenByName(kPort, server.Url().c_str()) != 0) return 2;
  uint16_t version = 0;
  if (COM_ZOR4_FW_Ver(kPort, &version) != 0) return 3;
  if (!SetLoopback(false)) return kCannotIsolate;
  // Found within the keep-alive's bound plus one call's waits, then every call fails at once.
  const auto down = Clock::now();
  int32_t status = 0;
  while (status != -6 && Clock::now() - down < std::chrono::milliseconds(zor::net::kDeadAfterMs) + 4s) {
    status = COM_ZOR4_FW_Ver(kPort, &version);
  }
  std::fprintf(stderr, "dead connection: status %d after %.2f s\n", status,
               std::chrono::duration<double>(Clock::now() - down).count());
  if (status != -6) return 4;
  const auto after = Clock::now();
  if (COM_ZOR4_FW_Ver(kPort, &version) != -6 || Clock::now() - after > 500ms) return 5;
  // The network back, the user's reopening works.
  if (!SetLoopback(true)) return kCannotIsolate;
  COM_ZOR4_Close(kPort);
  if (COM_ZOR4_OpenByName(kPort, server.Url().c_str()) != 0) return 6;
  if (COM_ZOR4_FW_Ver(kPort, &version) != 0 || version != 0x0102) return 7;
  COM_ZOR4_Close(kPort);
  zor::UnloadSlots();
  return 0;
}

TEST(VanishedPeerTest, ADeadConnectionFailsTheCallsAfterItAsAClosedOneAndTheSlotReopens) {
  const auto debug_path = std::filesystem::temp_directory_path() / ("vanished-" + std::to_string(::getpid()) + ".txt");
  const pid_t child = ::fork();
  if (child == 0) ::_exit(VanishedPeer(debug_path));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotIsolate) GTEST_SKIP() << "no network namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
  std::string debug;
  if (FILE* file = std::fopen(debug_path.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) debug.append(buffer, n);
    std::fclose(file);
  }
  std::filesystem::remove(debug_path);
  EXPECT_NE(debug.find("CheckIfc: Error getting status"), std::string::npos) << debug;
  // The debug file says why: the keep-alive (or the bytes left unacknowledged) timed out.
  EXPECT_NE(debug.find("COMPort: Connection to the server lost: connection failed: "), std::string::npos) << debug;
  EXPECT_NE(debug.find("(errno 110)"), std::string::npos) << debug;
}

}  // namespace

// zor-sim towards clients that misbehave: one that never reads, one that stays silent, one that
// arrives while another is connected. The simulator keeps its memory, its port and its log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "serial/telnet_codec.h"
#include "support/simulator.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer only through __has_feature, while GCC defines
// __SANITIZE_ADDRESS__, which the flood test checks beside this macro.
#define ZOR_CLANG_ASAN 1
#endif
#endif
#ifndef ZOR_CLANG_ASAN
// Without the Clang feature the macro is 0, so the flood test can use it in a plain #if.
#define ZOR_CLANG_ASAN 0
#endif

namespace zor::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain TCP client of the simulator's port.
class Client {
public:
  explicit Client(const std::string& url) {
    // The port is the text after the last colon of the URL; the host part is not parsed, as the
    // address is always loopback.
    const size_t colon = url.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(colon + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A failed connect leaves fd_ at -1, which Connected reports and the destructor skips.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // Reads what arrives within bound; true when the simulator closed the connection meanwhile.
  bool ClosedWithin(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    char buffer[4096];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // poll ignores a negative descriptor and returns 0, so an unconnected client waits out the
      // whole bound and reports false. Each wait lasts at most 10 ms, which keeps the deadline
      // check fine-grained.
      if (::poll(&p, 1, 10) != 1) continue;
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      // Zero is an orderly close by the simulator; a negative result after poll reported the
      // socket readable counts as closed too. Received data is discarded and the loop keeps
      // waiting.
      if (got <= 0) return true;
    }
    return false;
  }

  // Sends pattern over and over for the given time without reading anything.
  void Flood(const std::string& pattern, std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    // Offset in pattern where the next send starts, so partial sends keep the stream an unbroken
    // repetition: if 4 of 6 bytes go out, at becomes 4 and the next send begins with the last two
    // bytes.
    size_t at = 0;
    while (Clock::now() < deadline) {
      const ssize_t sent = ::send(fd_, pattern.data() + at, pattern.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        at = (at + static_cast<size_t>(sent)) % pattern.size();
      } else {
        // The non-blocking send fails once the socket buffer is full; the short sleep avoids a
        // busy loop while it drains.
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  // MSG_NOSIGNAL makes a write to a connection the simulator already closed return an error
  // instead of raising SIGPIPE; the result is ignored.
  void Send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

private:
  int fd_ = -1;
};

// Resident memory of a process in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The line holds "VmRSS:", spaces, the number and its unit; std::stol skips the spaces and
    // stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // -1 when there is no status file or no VmRSS line, which the flood test's check on the baseline
  // catches.
  return -1;
}

class SimClientsTest : public ::testing::Test {
protected:
  // Reads the whole log afresh on each call; a log not yet created yields an empty string.
  std::string Log() {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits until the log holds text, as the simulator writes it once it has dealt with a client.
  bool AwaitLog(const std::string& text, std::chrono::milliseconds bound = 5000ms) {
    const auto deadline = Clock::now() + bound;
    // Polls every 5 ms, so a test waits only as long as the simulator needs, up to bound.
    while (Log().find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  void TearDown() override { std::filesystem::remove(log_path_); }

  // The process id in the name keeps concurrent runs of this binary from sharing a log.
  const std::string log_path_ =
      (std::filesystem::temp_directory_path() / ("zor-sim-clients-" + std::to_string(::getpid()) + ".log")).string();
};

TEST_F(SimClientsTest, ANewcomerIsRefusedAtOnceAndEveryArrivalAndDepartureIsLogged) {
  {
    // Held in a unique_ptr so it can be destroyed mid-test while the third client is still open,
    // which produces the "zor-sim ends" entry.
    auto sim = std::make_unique<Simulator>(std::vector<std::string>{}, log_path_);
    auto first = std::make_unique<Client>(sim->url());
    ASSERT_TRUE(first->Connected());
    EXPECT_FALSE(first->ClosedWithin(200ms));
    Client second(sim->url());
    ASSERT_TRUE(second.Connected());
    const auto start = Clock::now();
    EXPECT_TRUE(second.ClosedWithin(1000ms)) << "the newcomer waits instead of being refused";
    // Closing within the 1000 ms bound is not enough; it must happen in under 500 ms, a refusal
    // rather than some timeout.
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_FALSE(first->ClosedWithin(100ms)) << "the first client keeps the port";
    // Waiting for the logged departure makes sure the port is free before the third client
    // connects.
    first.reset();
    ASSERT_TRUE(AwaitLog("left: closed the connection")) << Log();
    Client third(sim->url());
    EXPECT_FALSE(third.ClosedWithin(300ms)) << "the port is free once the first has gone";
    sim.reset();  // with the third client still connected
  }
  // Read after the block, once the simulator has ended and written its last entry.
  const std::string log = Log();
  EXPECT_NE(log.find("connected"), std::string::npos) << log;
  EXPECT_NE(log.find("refused: client 127.0.0.1 port"), std::string::npos) << log;
  EXPECT_NE(log.find("left: closed the connection"), std::string::npos) << log;
  EXPECT_NE(log.find("left: zor-sim ends"), std::string::npos) << log;
}

TEST_F(SimClientsTest, WithKickOldTheNewcomerTakesOver) {
  Simulator sim({"--kick-old"}, log_path_);
  Client first(sim.url());
  ASSERT_TRUE(first.Connected());
  EXPECT_FALSE(first.ClosedWithin(200ms));
  Client second(sim.url());
  // With --kick-old the second arrival closes the first client instead of the second.
  EXPECT_TRUE(first.ClosedWithin(1000ms)) << "the old client keeps the port";
  EXPECT_FALSE(second.ClosedWithin(300ms)) << "the newcomer is not served";
  EXPECT_NE(Log().find("left: taken over by a new client"), std::string::npos) << Log();
}

TEST_F(SimClientsTest, ASilentClientIsDroppedAndOneThatSendsIsKept) {
  Simulator sim({"--idle-timeout", "2"}, log_path_);
  {
    Client talking(sim.url());
    ASSERT_TRUE(talking.Connected());
    const std::string nop = {static_cast<char>(telnet::IAC), static_cast<char>(telnet::NOP)};
    // Ten rounds of a NOP and 300 ms of listening span about 3 s, longer than the 2 s idle
    // timeout, so only the traffic keeps this client connected.
    for (int i = 0; i < 10; ++i) {
      talking.Send(nop);
      EXPECT_FALSE(talking.ClosedWithin(300ms)) << "after " << i * 300 << " ms";
    }
  }
  ASSERT_TRUE(AwaitLog("left: closed the connection")) << Log();
  Client silent(sim.url());
  ASSERT_TRUE(silent.Connected());
  const auto start = Clock::now();
  EXPECT_TRUE(silent.ClosedWithin(4000ms));
  // The drop must not come at once but after most of the 2 s timeout; 1500 ms leaves room for
  // timing slack.
  EXPECT_GT(Clock::now() - start, 1500ms);
  EXPECT_NE(Log().find("left: silent for 2 s"), std::string::npos) << Log();
}

// A client that writes and never reads: option changes each answered, or commands each replied.
TEST_F(SimClientsTest, MemoryStaysFlatUnderAFloodThatIsNeverRead) {
#if defined(__SANITIZE_ADDRESS__) || ZOR_CLANG_ASAN
  GTEST_SKIP() << "AddressSanitizer keeps freed memory resident (its quarantine)";
#endif
  std::string toggles;
  for (int i = 0; i < 256; ++i) {
    // 256 rounds of these 6 bytes make a 1536-byte pattern of option requests that switch binary
    // mode on and off again.
    toggles += {static_cast<char>(telnet::IAC), static_cast<char>(telnet::DO), static_cast<char>(telnet::OPT_BINARY),
                static_cast<char>(telnet::IAC), static_cast<char>(telnet::DONT), static_cast<char>(telnet::OPT_BINARY)};
  }
  std::string commands;
  // 256 commands of 2 bytes, 512 in all, each with a reply the client never reads.
  for (int i = 0; i < 256; ++i) commands += "W\r";
  for (const std::string& pattern : {toggles, commands}) {
    // A fresh simulator per pattern, so growth under one pattern does not count towards the other.
    Simulator sim({});
    Client client(sim.url());
    ASSERT_TRUE(client.Connected());
    // The first second fills socket and output buffers, so the baseline taken after it leaves out
    // that one-off growth; the 4 s that follow must stay under 4096 KiB.
    client.Flood(pattern, 1000ms);
    const long before = ResidentKiB(sim.pid());
    client.Flood(pattern, 4000ms);
    const long after = ResidentKiB(sim.pid());
    // A -1 baseline means the status file could not be read.
    ASSERT_GT(before, 0);
    std::printf("zor-sim grew %ld KiB in 4 s of %s\n", after - before, pattern == toggles ? "option changes" : "commands");
    EXPECT_LT(after - before, 4096) << "KiB grown in 4 s; " << (pattern == toggles ? "option changes" : "commands");
  }
}

}  // namespace
}  // namespace zor::test

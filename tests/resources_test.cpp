// Ports are held exclusively and given back whole: a second opener of an open port, in the same
// process on another slot or in another process, is refused; a failed opening keeps nothing;
// opening and closing a port again and again leaves no descriptor and no memory behind. Once over a pseudo-terminal, which opens and is
// then refused at the line settings, so every cycle takes and releases the device; once over the
// network port of zor-sim, where every opening also runs the purge handshake.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

#include "COM-ZOR4.h"
#include "serial/line.h"
#include "slots.h"
#include "support/simulator.h"

// Under AddressSanitizer the heap is the sanitizer's, which counts it itself.
#if defined(__SANITIZE_ADDRESS__)
#define ZOR_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOR_SANITIZER_HEAP 1
#endif
#endif
#if defined(ZOR_SANITIZER_HEAP)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace zor::test {
namespace {

// A pseudo-terminal pair; the slave's name is the port.
class Pty {
public:
  Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) name_ = ::ptsname(master_);
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  const char* name() const { return name_.c_str(); }

private:
  int master_;
  std::string name_;
};

size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds) != nullptr) ++count;
    ::closedir(fds);
  }
  return count;
}

// Bytes held by the program's allocations.
size_t AllocatedBytes() {
#if defined(ZOR_SANITIZER_HEAP)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class ResourcesTest : public ::testing::Test {
protected:
  void SetUp() override {
    LoadSlots();
    ASSERT_FALSE(std::string(pty_.name()).empty());
  }
  void TearDown() override { UnloadSlots(); }

  // Opens the pty on a slot: -2 either way; the port error tells whether the device was taken (4,
  // its settings refused) or refused to this opener (2).
  int32_t OpenPty(uint16_t slot) {
    EXPECT_EQ(COM_ZOR4_OpenByName(slot, pty_.name()), -2);
    return COM_ZOR4_IO_State(slot);
  }

  Pty pty_;
};

// Every opening of the pty fails at its line settings, so the device is held here by a line of its
// own while the slots try it.
TEST_F(ResourcesTest, ASecondOpenerIsRefusedOnAnotherSlotAndInAnotherProcess) {
  std::unique_ptr<Line> held = OpenPlatformLine(pty_.name());
  ASSERT_NE(held, nullptr) << "the device is taken";
  EXPECT_EQ(OpenPty(1), 2) << "another slot";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(COM_ZOR4_OpenByName(2, pty_.name()) == -2 && COM_ZOR4_IO_State(2) == 2 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the port too";

  held.reset();
  EXPECT_EQ(OpenPty(1), 4) << "free again once closed";
  (void)COM_ZOR4_Close(1);
}

// A failed opening releases the device and its lock at once: the slot opens it again without
// Close, and neither another slot nor another process finds it in use. Close afterwards returns
// what closing the device returned (DTR and RTS cannot be dropped on a pty: -3).
TEST_F(ResourcesTest, AFailedOpeningOfTheDeviceKeepsNothing) {
  ASSERT_EQ(OpenPty(0), 4) << "the device was taken, then refused its settings";
  EXPECT_EQ(OpenPty(0), 4) << "the same slot, without Close";
  EXPECT_EQ(OpenPty(1), 4) << "another slot";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool taken = COM_ZOR4_OpenByName(2, pty_.name()) == -2 && COM_ZOR4_IO_State(2) == 4 &&
                       std::string(COM_ZOR4_OS_ErrorMessage(2)).find("in use") == std::string::npos;
    ::_exit(taken ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process found it in use";
  EXPECT_NE(OpenPlatformLine(pty_.name()), nullptr);
  EXPECT_EQ(COM_ZOR4_Close(0), -3);
  EXPECT_EQ(COM_ZOR4_IO_State(0), 10);
  EXPECT_EQ(COM_ZOR4_Close(0), -3) << "a second Close finds the port closed";
  EXPECT_EQ(COM_ZOR4_IO_State(0), 1);
}

TEST_F(ResourcesTest, TenThousandOpeningsAndClosingsLeaveNothingBehind) {
  // The first cycle sets up what lives on (the stream buffers, the opener).
  ASSERT_EQ(OpenPty(0), 4);
  (void)COM_ZOR4_Close(0);
  const size_t descriptors = OpenDescriptors(), bytes = AllocatedBytes();
  // Each opening takes the device afresh, so each closing has released it.
  for (int cycle = 0; cycle < 10000; ++cycle) {
    if (COM_ZOR4_OpenByName(0, pty_.name()) != -2 || COM_ZOR4_IO_State(0) != 4) FAIL() << "cycle " << cycle;
    (void)COM_ZOR4_Close(0);
  }
  std::printf("10000 cycles: %zu open descriptors before, %zu after; %zu bytes allocated before, %zu after\n",
              descriptors, OpenDescriptors(), bytes, AllocatedBytes());
  EXPECT_EQ(OpenDescriptors(), descriptors);
  // Not a byte per cycle may stay.
  EXPECT_LT(AllocatedBytes(), bytes + 10000) << "from " << bytes;
  EXPECT_EQ(OpenPty(1), 4) << "the port is free";
  (void)COM_ZOR4_Close(1);
}

// The network port is held by one client at a time: another slot of this process and another
// process are refused while it is open, within the bound of the negotiation, and take it once it
// is closed.
TEST_F(ResourcesTest, ASecondClientOfTheNetworkPortIsRefused) {
  Simulator sim({});
  ASSERT_EQ(COM_ZOR4_OpenByName(0, sim.url().c_str()), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(COM_ZOR4_OpenByName(4, sim.url().c_str()), -2) << "another slot";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // A port that failed after its device was opened stays open until it is closed.
  (void)COM_ZOR4_Close(4);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(COM_ZOR4_OpenByName(5, sim.url().c_str()) == -2 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the port too";
  uint16_t version = 0;
  EXPECT_EQ(COM_ZOR4_FW_Ver(0, &version), 0) << "the open port keeps working";
  EXPECT_EQ(COM_ZOR4_Close(0), 0);
  EXPECT_EQ(COM_ZOR4_OpenByName(4, sim.url().c_str()), 0) << "free once closed";
  EXPECT_EQ(COM_ZOR4_FW_Ver(4, &version), 0);
}

// A server that takes connections (the system's backlog does) and never answers: each failed
// opening gives its connection back, and the slot then opens another port without Close.
TEST_F(ResourcesTest, FailedOpeningsAgainstASilentServerHoldNoConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silent = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const size_t descriptors = OpenDescriptors();
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(COM_ZOR4_OpenByName(0, silent.c_str()), -2);
    EXPECT_EQ(OpenDescriptors(), descriptors) << "attempt " << attempt;
  }
  EXPECT_EQ(COM_ZOR4_Close(0), 0) << "as closing the connection returned";
  EXPECT_EQ(COM_ZOR4_OpenByName(0, silent.c_str()), -2);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  Simulator sim({});
  EXPECT_EQ(COM_ZOR4_OpenByName(0, sim.url().c_str()), 0) << "the slot opens without Close";
  uint16_t version = 0;
  EXPECT_EQ(COM_ZOR4_FW_Ver(0, &version), 0);
  EXPECT_EQ(COM_ZOR4_Close(0), 0);
  ::close(listener);
}

// Every opening makes a connection and runs the purge handshake; every closing gives it all back.
TEST_F(ResourcesTest, OpeningsAndClosingsOfTheNetworkPortLeaveNothingBehind) {
  Simulator sim({});
  ASSERT_EQ(COM_ZOR4_OpenByName(0, sim.url().c_str()), 0);
  ASSERT_EQ(COM_ZOR4_Close(0), 0);
  const size_t descriptors = OpenDescriptors(), bytes = AllocatedBytes();
  constexpr int kCycles = 1000;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    if (COM_ZOR4_OpenByName(0, sim.url().c_str()) != 0) FAIL() << "cycle " << cycle;
    if (COM_ZOR4_Close(0) != 0) FAIL() << "cycle " << cycle;
  }
  std::printf("%d cycles: %zu open descriptors before, %zu after; %zu bytes allocated before, %zu after\n",
              kCycles, descriptors, OpenDescriptors(), bytes, AllocatedBytes());
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_LT(AllocatedBytes(), bytes + kCycles) << "from " << bytes;
}

}  // namespace
}  // namespace zor::test

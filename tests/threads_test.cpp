// Calls from several threads at once, against simulated devices over loopback: the library makes
// them wait for each other, so every value belongs to the slot asked and closing a port under
// another thread's call is safe (run under the sanitizers too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "COM-ZOR4.h"
#include "COMPort.h"
#include "slots.h"
#include "support/simulator.h"

namespace zor::test {
namespace {

using namespace std::chrono_literals;

class ThreadsTest : public ::testing::Test {
protected:
  void SetUp() override { LoadSlots(); }
  void TearDown() override { UnloadSlots(); }
};

// One slot's device as its thread sees it.
struct Device {
  uint16_t slot;
  uint16_t version;
  uint8_t channels;
};

// The firmware version and channel count of the slot's own device, many times; the count of
// answers that were wrong or failed.
int WrongAnswers(const Device& device, int calls) {
  int wrong = 0;
  for (int i = 0; i < calls; ++i) {
    uint16_t version = 0;
    if (COM_ZOR4_FW_Ver(device.slot, &version) != 0 || version != device.version) ++wrong;
    uint8_t channels = 0;
    double vmin = 0, vmax = 0, precision = 0, shutdown = 0;
    int32_t sensor = 0;
    if (COM_ZOR4_GetHardwareCapability(device.slot, &channels, &vmin, &vmax, &precision, &sensor,
                                       &shutdown) != 0 ||
        channels != device.channels) {
      ++wrong;
    }
    if (std::strcmp(COM_ZOR4_ErrorMessage(device.slot), "No error") != 0) ++wrong;
  }
  return wrong;
}

TEST_F(ThreadsTest, TwoThreadsOnTwoSlotsEachGetTheirOwnDevicesValues) {
  Simulator first({"--no-pacing", "--firmware-version", "0203", "--channels", "2"});
  Simulator second({"--no-pacing", "--firmware-version", "0405", "--channels", "5"});
  const Device devices[] = {{0, 0x0203, 2}, {1, 0x0405, 5}};
  ASSERT_EQ(COM_ZOR4_OpenByName(0, first.url().c_str()), 0);
  ASSERT_EQ(COM_ZOR4_OpenByName(1, second.url().c_str()), 0);

  constexpr int kCalls = 4000;
  std::atomic<int> wrong[2] = {0, 0};
  std::thread other([&] { wrong[1] = WrongAnswers(devices[1], kCalls); });
  wrong[0] = WrongAnswers(devices[0], kCalls);
  other.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
}

TEST_F(ThreadsTest, ClosingASlotWhileAnotherThreadCallsIt) {
  Simulator sim({"--no-pacing", "--firmware-version", "0203"});
  ASSERT_EQ(COM_ZOR4_OpenByName(0, sim.url().c_str()), 0);
  std::atomic<bool> done{false};
  std::atomic<int> calls{0}, unexpected{0};
  // A call finds the port open (the right version) or closed (status lines unreadable).
  std::thread caller([&] {
    while (!done) {
      uint16_t version = 0;
      const int32_t status = COM_ZOR4_FW_Ver(0, &version);
      if (!(status == 0 && version == 0x0203) && status != -6) ++unexpected;
      ++calls;
      std::this_thread::sleep_for(100us);  // the lock is not fair: let the other thread in
    }
  });
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(COM_ZOR4_Close(0), 0);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(COM_ZOR4_OpenByName(0, sim.url().c_str()), 0);
  }
  done = true;
  caller.join();
  EXPECT_EQ(unexpected, 0) << "of " << calls << " calls";
  EXPECT_GT(calls, 20);
}

// The exported class on its own: one thread reads and polls a port while another closes and
// reopens it.
TEST_F(ThreadsTest, APortClosedWhileAnotherThreadWorksIt) {
  Simulator sim({"--no-pacing"});
  COMPort port;
  ASSERT_TRUE(port.Open(sim.url().c_str()));
  std::atomic<bool> done{false};
  std::thread worker([&] {
    char reply[64];
    while (!done) {
      bool cts = false, dsr = false, ring = false, dcd = false;
      (void)port.Status(cts, dsr, ring, dcd);
      (void)port.Write("W\r", 2);
      uint32_t count = sizeof reply - 1;
      (void)port.Read(reply, count, true, true);
      (void)port.DataAvailable();
      (void)port.Purge();
      (void)port.ErrorMessage();
      std::this_thread::sleep_for(100us);
    }
  });
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(port.Close());
    EXPECT_TRUE(port.Open(sim.url().c_str()));
  }
  done = true;
  worker.join();
  EXPECT_TRUE(port.Close());
}

}  // namespace
}  // namespace zor::test

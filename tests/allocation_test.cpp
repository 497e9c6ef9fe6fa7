// Opening a port when memory runs out: each allocation of an open fails in turn, and the open
// reports its failure instead of letting an exception out of the C interface or the class.
// The replaced operator new and delete below are malloc and free underneath, which GCC's check of
// matching allocation functions does not see through once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "COM-ZOR4.h"
#include "COMPort.h"
#include "slots.h"
#include "support/simulator.h"

namespace {
// How many allocations succeed before one fails; below 0 none fails.
std::atomic<long> g_allocations_left{-1};
}  // namespace

void* operator new(std::size_t size) {
  if (g_allocations_left.load() >= 0 && g_allocations_left.fetch_sub(1) == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zor::test {
namespace {

constexpr uint16_t kPort = 4;

class AllocationTest : public ::testing::Test {
protected:
  void SetUp() override { LoadSlots(); }
  void TearDown() override { UnloadSlots(); }
};

// Runs open with its n-th allocation failing, for n = 0, 1, ... until an open meets no failure;
// every open that met one must have failed with `failure` and left the port closed.
template <typename Open, typename Closed>
void EveryAllocationFailingInTurn(Open open, int32_t failure, Closed closed) {
  int failures_met = 0;
  for (long n = 0; n < 1000; ++n) {
    g_allocations_left = n;
    int32_t status = 1;
    bool threw = false;
    try {
      status = open();
    } catch (...) {
      threw = true;
    }
    const bool met = g_allocations_left.exchange(-1) < 0;
    EXPECT_FALSE(threw) << "allocation " << n;
    if (!met) {
      EXPECT_EQ(status, 0) << "without a failing allocation";
      EXPECT_GT(failures_met, 0) << "the open allocates nothing";
      return;
    }
    ++failures_met;
    EXPECT_EQ(status, failure) << "allocation " << n;
    EXPECT_TRUE(closed()) << "allocation " << n;
  }
  ADD_FAILURE() << "the open never got through";
}

// The host in its IPv6 form makes the parsed host name long enough to be allocated.
TEST_F(AllocationTest, OpenByNameReportsAFailedAllocationAsAFailedOpen) {
  Simulator sim({"--no-pacing"});
  const std::string port = sim.url().substr(sim.url().rfind(':') + 1);
  const std::string url = "rfc2217://[::ffff:127.0.0.1]:" + port;
  EveryAllocationFailingInTurn([&] { return COM_ZOR4_OpenByName(kPort, url.c_str()); }, -2,
                               [] { return COM_ZOR4_Close(kPort) == -3; });
}

TEST_F(AllocationTest, ThePortClassReportsAFailedAllocationAsAFailedOpen) {
  Simulator sim({"--no-pacing"});
  COMPort port;
  EveryAllocationFailingInTurn([&] { return port.Open(sim.url().c_str()) ? 0 : -2; }, -2,
                               [&] { return port.Handle == nullptr && port.PortError == 2; });
  EXPECT_TRUE(port.Close());
}

}  // namespace
}  // namespace zor::test

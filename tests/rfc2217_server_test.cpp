// The simulator's RFC 2217 server: the library's line and port over it for the whole path, and the
// move of the kernel's receive stamps to the server's clock.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <COMPort.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "device_model.h"
#include "rfc2217_server.h"
#include "serial/line.h"

#include "support/rfc2217_support.h"

namespace {

using namespace zor::test::rfc2217;

// ---- against the simulator's server ----

class Rfc2217Simulator : public ::testing::Test {
protected:
  static zorsim::DeviceConfig Config() {
    zorsim::DeviceConfig config;
    config.noise = 0.0;
    return config;
  }
  // Port "0" has the system pick a free port, which Url() then reports; Listen must succeed before
  // Run starts on its own thread, and the failing assertion returns before any thread exists.
  void Start() {
    model_ = std::make_unique<zorsim::DeviceModel>(Config(), zorsim::DeviceModel::Clock::now());
    zorsim::ServerOptions options;
    options.port = "0";
    server_ = std::make_unique<zorsim::Rfc2217Server>(*model_, options);
    std::string error;
    ASSERT_TRUE(server_->Listen(error)) << error;
    thread_ = std::thread([this] { server_->Run(); });
  }
  // Stop comes before join, since join would otherwise wait on a Run that never returns.
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url() const { return server_->Url(); }
  // Opens the line the way the library does, and gives null at the first step that fails, which
  // callers turn into a failed assertion.
  std::unique_ptr<zor::Line> Open() {
    auto line = zor::OpenLine(Url().c_str());
    if (!line || !line->ReadSettings() || !line->ApplySettings() || !line->SetReadTiming(zor::ReadTiming::Waiting) ||
        !line->Purge() || !line->SetControlLine(zor::ControlLine::Rts, true) || !line->SetControlLine(zor::ControlLine::Dtr, true)) {
      return nullptr;
    }
    return line;
  }
  // Sends a command once CTS is active and reads up to the carriage return.
  static std::string Exchange(zor::Line& line, const std::string& command, size_t max = 64) {
    StatusWhen(line, zor::status_line::kCts, zor::status_line::kCts);
    uint32_t written = 0;
    const std::string request = command + "\r";
    if (!line.Write(request.data(), static_cast<uint32_t>(request.size()), written)) return "<write failed>";
    std::string reply;
    auto deadline = Clock::now() + 2s;
    char buffer[4096];
    while (Clock::now() < deadline && (reply.empty() || reply.back() != '\r') && reply.size() < max) {
      uint32_t n = 0;
      // Each read asks only for what is left under max: with max 64 and 10 bytes in, it asks for
      // 54.
      if (!line.Read(buffer, static_cast<uint32_t>(std::min(sizeof buffer, max - reply.size())), n)) break;
      reply.append(buffer, n);
    }
    return reply;
  }

  std::unique_ptr<zorsim::DeviceModel> model_;
  std::unique_ptr<zorsim::Rfc2217Server> server_;
  std::thread thread_;
};

TEST_F(Rfc2217Simulator, FaultsReachTheClientAndTheNextClientIsServed) {
  Start();
  auto line = Open();
  ASSERT_NE(line, nullptr);
  // The parity fault on one 'V' still lets the full reply through; the error shows in TakeErrors,
  // and the second call returns 0 because the first one cleared it.
  server_->Post([](zorsim::DeviceModel& model) { model.InjectFault(zorsim::FaultKind::ParityError, 1, 'V'); });
  EXPECT_EQ(Exchange(*line, "V"), "V0102\r");
  EXPECT_EQ(line->TakeErrors(), zor::line_error::kParity);
  EXPECT_EQ(line->TakeErrors(), 0u);

  // After the disconnect fault the reply is empty, and both a status read and a write on the old
  // line fail.
  server_->Post([](zorsim::DeviceModel& model) { model.InjectFault(zorsim::FaultKind::Disconnect, 1, 'V'); });
  EXPECT_EQ(Exchange(*line, "V"), "");
  uint32_t status = 0, n = 0;
  EXPECT_FALSE(line->ReadStatusLines(status));
  EXPECT_FALSE(line->Write("V\r", 2, n));

  // A fresh line on the same server gets the normal reply, and the server counts two connections.
  line = Open();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(Exchange(*line, "V"), "V0102\r");
  EXPECT_EQ(server_->Settings().connections, 2u);
}

TEST_F(Rfc2217Simulator, ComPortTalksToTheDeviceOverTheNetwork) {
  Start();
  COMPort port;
  ASSERT_TRUE(port.Open(Url().c_str()));
  EXPECT_EQ(port.PortError, 0);
  // ring starts true, so the later check proves Status wrote false into it.
  bool cts = false, dsr = false, ring = true, dcd = false;
  auto deadline = Clock::now() + 2s;
  while (!(cts && dsr && dcd) && Clock::now() < deadline) ASSERT_TRUE(port.Status(cts, dsr, ring, dcd));
  EXPECT_TRUE(cts && dsr && dcd);
  EXPECT_FALSE(ring);
  ASSERT_TRUE(port.Write('V'));
  ASSERT_TRUE(port.Write('\r'));
  // The device is busy, CTS inactive, until its reply comes; DataAvailable waits for both.
  deadline = Clock::now() + 2s;
  while (!port.DataAvailable() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  char echo = 0;
  ASSERT_TRUE(port.Read(echo, false)) << port.PortError;
  EXPECT_EQ(echo, 'V');
  char data[16];
  // After the one-character echo, five bytes remain: the four digits and the carriage return.
  uint32_t count = 5;
  ASSERT_TRUE(port.Read(data, count, false, true));
  EXPECT_EQ(std::string(data, count), "0102\r");
  EXPECT_TRUE(port.Close());

  COMPort nowhere;
  const std::string closed = "rfc2217://127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_FALSE(nowhere.Open(closed.c_str()));
  // Opening a port with no listener fails and leaves PortError at 2.
  EXPECT_EQ(nowhere.PortError, 2);
}

// The kernel stamps a read on the system clock; the server's loop runs on the steady clock. A stamp
// is moved over by the two clocks' difference, unless it cannot be right.
TEST(Rfc2217ServerArrival, ReceiveStampMovedToTheSteadyClock) {
  using SystemClock = std::chrono::system_clock;
  // Both clocks are read once, and each case's stamp is built from system_now, so the expected
  // offsets come out exact.
  const zorsim::DeviceModel::Clock::time_point now = zorsim::DeviceModel::Clock::now();
  const SystemClock::time_point system_now = SystemClock::now();
  struct Case {
    const char* what;
    std::optional<std::chrono::nanoseconds> age;  // of the stamp against system_now; none: no stamp
    std::chrono::nanoseconds expected;            // before now
  };
  // A stamp older than kLatestArrival, one in the future, or none at all gives now itself, 0 ns
  // before now.
  for (const Case& c : {Case{"5 ms old", 5ms, 5ms}, Case{"just now", 0ns, 0ns}, Case{"37 us old", 37us, 37us},
                        Case{"older than the latest plausible", zorsim::kLatestArrival + 1ms, 0ns},
                        Case{"in the future", -1ms, 0ns}, Case{"no stamp", std::nullopt, 0ns}}) {
    SCOPED_TRACE(c.what);
    // The control buffer is attached only when the case has an age, so the no-stamp case passes a
    // message with no control data.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
    msghdr message{};
    if (c.age) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_TIMESTAMPNS;
      header->cmsg_len = CMSG_LEN(sizeof(timespec));
      const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>((system_now - *c.age).time_since_epoch());
      // The stamp is split into seconds and nanoseconds: 1,500,000,000 ns becomes {1, 500000000}.
      const timespec value{static_cast<time_t>(stamp.count() / 1000000000), static_cast<long>(stamp.count() % 1000000000)};
      std::memcpy(CMSG_DATA(header), &value, sizeof value);
    }
    // The difference is how far before now the returned time lies: a stamp 5 ms old gives now
    // minus 5 ms.
    EXPECT_EQ(now - zorsim::ArrivalTime(message, now, system_now), c.expected);
  }
}

}  // namespace

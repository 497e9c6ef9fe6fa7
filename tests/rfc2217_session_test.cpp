// The simulator's RFC 2217 session on its own, in virtual time: the opening, the pacing of the
// wire and the status lines on the right side of a reply.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "device_model.h"
#include "rfc2217_session.h"
#include "serial/telnet_codec.h"

#include "support/rfc2217_support.h"

namespace {

using namespace zor::test::rfc2217;

// ---- the simulator's session, in virtual time ----

// A client of the session as the library's line is one: it opens with the shared Telnet opening,
// answers negotiations, keeps the last modem state told and the serial bytes received, and notes
// when each data byte came in. Time is the test's: the session is run from one wake-up to the next.
class Rfc2217Session : public ::testing::Test {
protected:
  using SimClock = zorsim::DeviceModel::Clock;
  static constexpr uint32_t kAll = cpo::MODEM_CTS | cpo::MODEM_DSR | cpo::MODEM_DCD;

  void Start(bool pacing, zorsim::DeviceConfig config) {
    config.noise = 0.0;
    model_ = std::make_unique<zorsim::DeviceModel>(config, now_);
    session_ = std::make_unique<zorsim::Rfc2217Session>(*model_, pacing, nullptr, now_);
    session_->Open("test client", now_);
    uint8_t opening[telnet::kMaxOpeningSize];
    Send(std::string(reinterpret_cast<char*>(opening), telnet::RequestOpening(options_, true, opening)));
    RunFor(1ms);
  }

  void Send(const std::string& bytes) { SendArrived(bytes, now_); }
  // Bytes that reached the server at `arrival`, read now.
  void SendArrived(const std::string& bytes, SimClock::time_point arrival) {
    session_->Receive({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, now_, arrival);
  }
  void Control(uint8_t value) { Send(ComPortCommand(cpo::SET_CONTROL, std::string(1, static_cast<char>(value)))); }

  // Runs the session until `done` holds or `bound` has passed; whether `done` held.
  template <typename Done>
  bool RunUntil(Done&& done, std::chrono::nanoseconds bound = 2s) {
    const SimClock::time_point end = now_ + bound;
    while (true) {
      if (!session_->Service(now_)) return false;
      Take();
      if (done()) return true;
      const SimClock::time_point next = std::max(session_->NextWake(now_), now_ + 1us);
      if (next > end) return false;
      edge_ = session_->NextWakeIsEdge(now_);
      now_ = next + late_;
    }
  }
  void RunFor(std::chrono::nanoseconds span) {
    (void)RunUntil([] { return false; }, span);
  }
  // Sends a command once CTS is active and runs until its reply is in, up to `size` bytes.
  std::string Exchange(const std::string& command, size_t size) {
    EXPECT_TRUE(RunUntil([&] { return (modem_ & cpo::MODEM_CTS) != 0; }));
    data_.clear();
    Send(command + "\r");
    EXPECT_TRUE(RunUntil([&] { return data_.size() >= size; }));
    return data_;
  }

  // The session's output as the client takes it in.
  void Take() {
    const std::string_view out = session_->Output();
    for (char c : out) {
      switch (parser_.Feed(static_cast<uint8_t>(c))) {
        case telnet::Parser::Event::Data:
          if (data_.empty()) lines_at_first_byte_ = modem_;
          data_.push_back(static_cast<char>(parser_.data()));
          data_times_.push_back(now_);
          data_edges_.push_back(edge_);
          break;
        case telnet::Parser::Event::Negotiation: {
          uint8_t answer[telnet::kNegotiationSize];
          if (size_t n = options_.Receive(parser_.verb(), parser_.option(), answer); n > 0) {
            Send(std::string(reinterpret_cast<char*>(answer), n));
          }
          break;
        }
        case telnet::Parser::Event::Subnegotiation: {
          const auto sub = parser_.subnegotiation();
          if (sub.size() == 3 && sub[1] == cpo::SERVER + cpo::NOTIFY_MODEMSTATE) {
            modem_ = sub[2] & 0xF0;
          }
          break;
        }
        default:
          break;
      }
    }
    session_->Consumed(out.size());
  }

  SimClock::time_point now_ = SimClock::now();
  std::unique_ptr<zorsim::DeviceModel> model_;
  std::unique_ptr<zorsim::Rfc2217Session> session_;
  telnet::Options options_;
  telnet::Parser parser_;
  std::string data_;
  std::vector<SimClock::time_point> data_times_;  // when each byte of data_ came
  std::vector<bool> data_edges_;  // whether the wake-up that brought it was told to be punctual
  bool edge_ = false;
  std::chrono::nanoseconds late_{0};  // how late each wake-up comes
  uint32_t modem_ = 0;                // the modem state last told, without the change flags
  uint32_t lines_at_first_byte_ = 0;  // and as it was when the first byte of data_ came
};

// As the library's line opens the port: 230400 8E1, no flow control, the queues purged, RTS and
// DTR raised.
TEST_F(Rfc2217Session, OpeningSetsTheLineAndTheDeviceLinesFollowDtrAndRts) {
  Start(/*pacing=*/false, {});
  for (const std::string& command :
       {ComPortCommand(cpo::SET_BAUDRATE, Bytes({0, 3, 0x84, 0})), ComPortCommand(cpo::SET_DATASIZE, "\x08"),
        ComPortCommand(cpo::SET_PARITY, "\x03"), ComPortCommand(cpo::SET_STOPSIZE, "\x01"),
        ComPortCommand(cpo::SET_CONTROL, "\x01"), ComPortCommand(cpo::PURGE_DATA, "\x03")}) {
    Send(command);
  }
  Control(cpo::RTS_ON);
  Control(cpo::DTR_ON);
  const zorsim::SerialSettings settings = session_->Settings();
  EXPECT_EQ(settings.baud_rate, 230400u);
  EXPECT_EQ(settings.data_size, 8);
  EXPECT_EQ(settings.parity, cpo::PARITY_EVEN);
  EXPECT_EQ(settings.stop_size, cpo::STOPSIZE_ONE);
  EXPECT_EQ(settings.flow, cpo::FLOW_NONE);
  EXPECT_TRUE(settings.com_port);

  const uint32_t connected = cpo::MODEM_DSR | cpo::MODEM_DCD;
  EXPECT_TRUE(RunUntil([&] { return modem_ == (connected | cpo::MODEM_CTS); }));
  Control(cpo::RTS_OFF);
  EXPECT_TRUE(RunUntil([&] { return modem_ == connected; })) << "CTS drops with RTS, the device stays connected";
  Control(cpo::DTR_OFF);
  EXPECT_TRUE(RunUntil([&] { return modem_ == 0; }));
  EXPECT_FALSE(session_->Settings().dtr);
  Control(cpo::DTR_ON);
  Control(cpo::RTS_ON);
  EXPECT_TRUE(RunUntil([&] { return modem_ == (connected | cpo::MODEM_CTS); }));
  EXPECT_EQ(Exchange("V", 6), "V0102\r");
}

TEST_F(Rfc2217Session, PacingSpendsTheWireTimeOnEveryByte) {
  Start(/*pacing=*/true, {});
  EXPECT_EQ(Exchange("V", 6), "V0102\r");
  ASSERT_TRUE(RunUntil([&] { return (modem_ & cpo::MODEM_CTS) != 0; }));
  const SimClock::time_point start = now_;
  const std::string display = Exchange("L", 2050);
  const double ms = std::chrono::duration<double, std::milli>(now_ - start).count();
  ASSERT_EQ(display.size(), 2050u) << "echo, 2048 hex digits, terminator";
  EXPECT_EQ(display.front(), 'L');
  EXPECT_EQ(display.back(), '\r');
  EXPECT_GE(ms, 2052 * 0.0477) << "the command and the reply at 11 bits a character, 230400 baud";
}

// The echo leaves as a UART sends it: a character after the terminator has arrived (plus the
// processing time), counted from when the command reached the server, not from when the server's
// loop happened to wake up; then one byte a character, never closer together.
TEST_F(Rfc2217Session, ReplyStartsOnTheWiresScheduleFromTheCommandsArrival) {
  constexpr auto kChar = zorsim::Rfc2217Session::kCharacterTime;
  struct Case {
    const char* what;
    std::chrono::microseconds processing;
    std::chrono::microseconds read_after;  // from the command's arrival to its read by the server
    std::chrono::microseconds late;        // every wake-up of the server comes this late
  };
  for (const Case& c : {Case{"on time", 0us, 0us, 0us}, Case{"read 100 us after it came", 0us, 100us, 0us},
                        Case{"processing 250 us", 250us, 0us, 0us}, Case{"wake-ups 20 us late", 0us, 0us, 20us}}) {
    SCOPED_TRACE(c.what);
    zorsim::DeviceConfig config;
    config.processing_time = c.processing;
    Start(/*pacing=*/true, config);
    ASSERT_TRUE(RunUntil([&] { return modem_ == kAll; }));
    data_.clear();
    data_times_.clear();
    data_edges_.clear();
    late_ = c.late;
    const SimClock::time_point arrival = now_;
    now_ += c.read_after;
    SendArrived("V\r", arrival);
    ASSERT_TRUE(RunUntil([&] { return data_.size() >= 6; }));
    late_ = 0ns;
    ASSERT_EQ(data_, "V0102\r");
    // Two characters in, then the first one back; a late wake-up delays the byte it releases only.
    EXPECT_EQ(data_times_.front() - arrival, 3 * kChar + c.processing + c.late);
    for (size_t i = 1; i < data_times_.size(); ++i) EXPECT_GE(data_times_[i] - data_times_[i - 1], kChar) << i;
    EXPECT_EQ(data_times_.back() - data_times_.front(), 5 * kChar + c.late);
    // The first and the last byte are the ones a client can time: the wake-ups for them are marked.
    EXPECT_EQ(data_edges_, (std::vector<bool>{true, false, false, false, false, true}));
  }
}

// A device raises its lines before it answers and drops them only after the answer is out; on a
// paced line the client sees each change on the right side of the reply.
TEST_F(Rfc2217Session, CtsComesBackBeforeTheReply) {
  zorsim::DeviceConfig config;
  config.busy_time = 5ms;
  Start(/*pacing=*/true, config);
  ASSERT_TRUE(RunUntil([&] { return modem_ == kAll; }));
  data_.clear();
  Send("V\r");
  EXPECT_TRUE(RunUntil([&] { return modem_ == (kAll & ~cpo::MODEM_CTS); })) << "busy";
  ASSERT_TRUE(RunUntil([&] { return data_.size() >= 1; }));
  EXPECT_EQ(data_, "V");
  EXPECT_EQ(lines_at_first_byte_, kAll);
  ASSERT_TRUE(RunUntil([&] { return data_.size() >= 6; }));
  EXPECT_EQ(data_, "V0102\r");
}

TEST_F(Rfc2217Session, LinesDroppedAfterAReplyFollowIt) {
  zorsim::DeviceConfig config;
  config.fault_hold = 300ms;
  Start(/*pacing=*/true, config);
  struct Case {
    zorsim::FaultKind fault;
    uint32_t after;  // the lines once the reply is out
  };
  for (const Case& c : {Case{zorsim::FaultKind::HoldCts, cpo::MODEM_DSR | cpo::MODEM_DCD},
                        Case{zorsim::FaultKind::DropDsr, 0u}}) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    model_->InjectFault(c.fault, 1, 'L');
    ASSERT_TRUE(RunUntil([&] { return modem_ == kAll; }));
    data_.clear();
    Send("L\r");
    ASSERT_TRUE(RunUntil([&] { return data_.size() >= 1; }));
    EXPECT_EQ(lines_at_first_byte_, kAll) << "while the reply crosses the wire";
    ASSERT_TRUE(RunUntil([&] { return data_.size() >= 2050; }));
    EXPECT_EQ(data_.size(), 2050u);
    EXPECT_TRUE(RunUntil([&] { return modem_ == c.after; })) << "after the reply";
    EXPECT_TRUE(RunUntil([&] { return modem_ == kAll; })) << "after the fault's hold";
  }
}

}  // namespace

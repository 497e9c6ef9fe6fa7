// The library's RFC 2217 client line: its port names, and the line against a hand-driven peer for
// the awkward server behaviours.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serial/line.h"
#include "serial/rfc2217_line.h"
#include "support/loopback.h"

#include "support/rfc2217_support.h"

namespace {

using namespace zor::test::rfc2217;

// Each name goes through ParseRfc2217Name, and host and port are compared only for accepted names,
// since a refused name's outputs are not checked. An accepted name is a host (a bracketed IPv6
// address comes back without its brackets and keeps its zone) and a port of digits from 1 to
// 65535, with nothing after it.
TEST(Rfc2217Name, AcceptsHostPortFormsOnly) {
  struct Case {
    const char* name;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1:4001", true, "127.0.0.1", "4001"},
      {"rfc2217://lab-server.example:65535", true, "lab-server.example", "65535"},
      {"rfc2217://[::1]:1", true, "::1", "1"},
      {"rfc2217://[fe80::1%eth0]:4001", true, "fe80::1%eth0", "4001"},
      {"rfc2217://host", false, "", ""},
      {"rfc2217://host:", false, "", ""},
      {"rfc2217://host:0", false, "", ""},
      {"rfc2217://host:65536", false, "", ""},
      {"rfc2217://host:40a1", false, "", ""},
      {"rfc2217://host:4001/x", false, "", ""},
      {"rfc2217://:4001", false, "", ""},
      {"rfc2217://::1:4001", false, "", ""},
      {"rfc2217://[::1]4001", false, "", ""},
      {"rfc2217://[]:4001", false, "", ""},
      {"rfc2217://user@host:4001", false, "", ""},
      {"/dev/ttyS0", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string host, port;
    EXPECT_EQ(zor::ParseRfc2217Name(c.name, host, port), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.name;
      EXPECT_EQ(port, c.port) << c.name;
    }
  }
  // A name without a port is refused before any connection is tried, and a port where the
  // connection fails makes OpenLine itself return null.
  EXPECT_EQ(zor::OpenRfc2217Line("rfc2217://host"), nullptr);
  const std::string closed = "rfc2217://127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_EQ(zor::OpenLine(closed.c_str()), nullptr);
}

// ---- a hand-driven peer ----

struct PeerBehaviour {
  // Agree accepts the client's offer of the option, Refuse declines it, and Silent sends nothing,
  // so ReadSettings goes on, fails at once, or waits out its bound.
  enum class ComPort { Agree, Refuse, Silent } com_port = ComPort::Agree;
  // When false, settings commands go unanswered, while DTR and RTS changes and purges still follow
  // their own fields.
  bool ack_settings = true;
  std::string baud_answer;  // answers the baud rate with these 4 bytes instead of an echo
  bool ack_lines = true;    // DTR and RTS changes
  std::string before_purge_ack;  // data sent between a purge request and its acknowledgement
};

// Starts from the defaults and applies the lambda, so each case names only the field it changes.
template <typename Change>
PeerBehaviour With(Change change) {
  PeerBehaviour behaviour;
  change(behaviour);
  return behaviour;
}

// A loopback RFC 2217 server that answers as told and records what the client sent.
class ScriptedPeer {
public:
  // The thread is started last, so Loop finds listen_fd_ and behaviour_ already set.
  explicit ScriptedPeer(PeerBehaviour behaviour = {}) : behaviour_(std::move(behaviour)) {
    listen_fd_ = zor::test::ListenOnLoopback(port_);
    thread_ = std::thread([this] { Loop(); });
  }
  // stop_ is set first so that Loop's 5 ms polls see it and return, and the join comes before the
  // descriptors are closed under the thread.
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    Disconnect();
    ::close(listen_fd_);
  }

  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  // Waits up to 2 s for the client's connection to be accepted, since a test may send right after
  // opening. With no connection the bytes are dropped. mutex_ keeps Disconnect from closing the
  // descriptor during the send.
  void Send(const std::string& bytes) {
    auto deadline = Clock::now() + 2s;
    while (fd_.load() < 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void Notify(uint8_t code, uint8_t value) { Send(ComPortCommand(code, std::string(1, static_cast<char>(value)))); }
  // Can be called twice. Afterwards Loop finds fd_ negative and returns, so a peer serves a single
  // connection.
  void Disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // These three getters copy under mutex_ because Loop appends concurrently. Controls holds every
  // SET_CONTROL value in arrival order, Data the payload after telnet parsing, and Raw every byte
  // as received.
  std::vector<uint8_t> Controls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return controls_;
  }
  std::string Data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  std::string Raw() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
  }

private:
  // The first phase accepts one connection, polling every 5 ms so stop_ is seen. The second reads
  // until stop_, end of connection, a receive error or Disconnect. Each chunk is recorded and fed
  // byte by byte to the parser under mutex_, so replies leave this thread in the order of the
  // requests.
  void Loop() {
    while (!stop_ && fd_ < 0) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) == 1) fd_ = ::accept(listen_fd_, nullptr, nullptr);
    }
    char buffer[1024];
    while (!stop_) {
      // A local copy. A negative value means Disconnect has run.
      int fd = fd_;
      if (fd < 0) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5) != 1) continue;
      ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      raw_.append(buffer, static_cast<size_t>(got));
      for (ssize_t i = 0; i < got; ++i) Handle(static_cast<uint8_t>(buffer[i]));
    }
  }

  // Called with mutex_ held.
  void Handle(uint8_t byte) {
    // The parser reassembles commands split across reads. Only data, the client's offer of
    // COM-PORT and subnegotiations are acted on.
    switch (parser_.Feed(byte)) {
      case telnet::Parser::Event::Data:
        data_.push_back(static_cast<char>(parser_.data()));
        break;
      case telnet::Parser::Event::Negotiation:
        // Silent falls through both branches, which leaves the client waiting.
        if (parser_.verb() == telnet::WILL && parser_.option() == telnet::OPT_COM_PORT) {
          if (behaviour_.com_port == PeerBehaviour::ComPort::Agree) Reply(Bytes({255, 253, 44}));
          if (behaviour_.com_port == PeerBehaviour::ComPort::Refuse) Reply(Bytes({255, 254, 44}));
        }
        break;
      case telnet::Parser::Event::Subnegotiation:
        ComPort(parser_.subnegotiation());
        break;
      default:
        break;
    }
  }

  // Short or foreign subnegotiations are ignored. SET_CONTROL values are recorded before deciding
  // whether to answer, so unanswered changes still show in Controls. A purge first sends
  // before_purge_ack (nothing when empty) and is always acknowledged. DTR and RTS commands follow
  // ack_lines, the rest ack_settings. The answer echoes the value under SERVER plus the code, or
  // for the baud rate substitutes baud_answer.
  void ComPort(std::span<const uint8_t> sub) {
    if (sub.size() < 3 || sub[0] != telnet::OPT_COM_PORT) return;
    const uint8_t code = sub[1];
    std::string value(reinterpret_cast<const char*>(sub.data() + 2), sub.size() - 2);
    if (code == cpo::SET_CONTROL) controls_.push_back(sub[2]);
    const bool line_control = code == cpo::SET_CONTROL && sub[2] >= cpo::DTR_ASK && sub[2] <= cpo::RTS_OFF;
    if (code == cpo::PURGE_DATA) {
      Reply(behaviour_.before_purge_ack);
    } else if (line_control ? !behaviour_.ack_lines : !behaviour_.ack_settings) {
      return;
    } else if (code > cpo::SET_CONTROL) {
      return;  // the masks go unanswered, as pyserial's server leaves them
    }
    if (code == cpo::SET_BAUDRATE && !behaviour_.baud_answer.empty()) value = behaviour_.baud_answer;
    Reply(ComPortCommand(static_cast<uint8_t>(cpo::SERVER + code), value));
  }

  // Runs on the Loop thread with mutex_ held. An empty string sends nothing.
  void Reply(const std::string& bytes) {
    if (fd_ >= 0 && !bytes.empty()) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  PeerBehaviour behaviour_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because Send polls it without the lock while Loop stores the accepted descriptor.
  std::atomic<int> fd_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards the parser, the three records and the closing of fd_.
  std::mutex mutex_;
  telnet::Parser parser_;
  std::vector<uint8_t> controls_;
  std::string data_, raw_;
};

// Short waits for the negotiation, the settings and the control lines; reads as asked.
zor::Rfc2217Timing Fast(std::chrono::milliseconds read_interval = zor::Rfc2217Timing{}.read_interval) {
  // read_interval defaults to that of a default Rfc2217Timing, so unless asked only the handshake
  // bounds are shortened.
  zor::Rfc2217Timing timing;
  timing.negotiation = 300ms;
  timing.settings = 300ms;
  timing.control = 60ms;
  timing.read_interval = read_interval;
  return timing;
}

// Opens the line as the port does: state, settings, time-outs.
std::unique_ptr<zor::Line> OpenReady(const std::string& url, const zor::Rfc2217Timing& timing = Fast()) {
  // Any failing step gives null, so one ASSERT_NE covers the whole opening. The settings are read
  // before they are applied.
  auto line = zor::OpenRfc2217Line(url.c_str(), timing);
  if (!line || !line->ReadSettings() || !line->ApplySettings() || !line->SetReadTiming(zor::ReadTiming::Waiting)) return nullptr;
  return line;
}

// Sends the pieces from a thread of its own, each after the pause given with it; the caller joins it.
std::thread Trickle(ScriptedPeer& peer, std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces) {
  // Each pause counts from the previous piece. For example 0, 200 and 1000 ms send at 0, 200 and
  // 1200 ms. peer is captured by reference and must outlive the join.
  return std::thread([&peer, pieces = std::move(pieces)] {
    for (const auto& [pause, bytes] : pieces) {
      std::this_thread::sleep_for(pause);
      peer.Send(bytes);
    }
  });
}

// A peer with the default behaviour, and the line opened on it as the port opens it.
class Rfc2217PeerLine : public ::testing::Test {
protected:
  // The member peer is built before SetUp, so it already listens.
  void SetUp() override {
    line = OpenReady(peer.Url());
    ASSERT_NE(line, nullptr);
  }

  ScriptedPeer peer;
  std::unique_ptr<zor::Line> line;
};

// Reads until want bytes are in or the bound passes, each time asking only for what is still
// missing, so later bytes stay for the next read. A failed read ends the loop with what came. A
// single Read may run past the bound by its own read interval.
std::string ReadFor(zor::Line& line, std::chrono::milliseconds bound, size_t want) {
  std::string got;
  char buffer[4096];
  auto deadline = Clock::now() + bound;
  while (got.size() < want && Clock::now() < deadline) {
    uint32_t n = 0;
    if (!line.Read(buffer, static_cast<uint32_t>(std::min(sizeof buffer, want - got.size())), n)) break;
    got.append(buffer, n);
  }
  return got;
}


// A refusal fails ReadSettings at once, and ApplySettings then fails too. The silent peer is
// opened without Fast, so the default negotiation bound applies.
TEST(Rfc2217Peer, ComPortOptionRefusedOrUnansweredFailsReadSettings) {
  ScriptedPeer refusing(With([](PeerBehaviour& b) { b.com_port = PeerBehaviour::ComPort::Refuse; }));
  auto line = zor::OpenRfc2217Line(refusing.Url().c_str());
  ASSERT_NE(line, nullptr);
  auto start = Clock::now();
  EXPECT_FALSE(line->ReadSettings());
  EXPECT_LT(MsSince(start), 500.0) << "a refusal needs no waiting";
  EXPECT_FALSE(line->ApplySettings());

  // The one real wait of the suite: a silent server is given about a second.
  ScriptedPeer silent(With([](PeerBehaviour& b) { b.com_port = PeerBehaviour::ComPort::Silent; }));
  line = zor::OpenRfc2217Line(silent.Url().c_str());
  ASSERT_NE(line, nullptr);
  start = Clock::now();
  EXPECT_FALSE(line->ReadSettings());
  EXPECT_GE(MsSince(start), 950.0);
  EXPECT_LT(MsSince(start), 2500.0);
}

// An acknowledgement carrying another value still counts. A missing one fails within Fast's 300 ms
// settings bound. The raw bytes are then searched for each command, in any order.
TEST(Rfc2217Peer, SettingsNeedAcknowledgementsButNotTheValuesAsked) {
  struct Case {
    const char* what;
    PeerBehaviour behaviour;
    bool ok;
  };
  const Case cases[] = {
      {"echoed", {}, true},
      {"another baud rate in force", With([](PeerBehaviour& b) { b.baud_answer = Bytes({0, 1, 0xC2, 0}); }), true},
      {"no acknowledgement", With([](PeerBehaviour& b) { b.ack_settings = false; }), false},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(c.behaviour);
    auto line = zor::OpenRfc2217Line(peer.Url().c_str(), Fast());
    ASSERT_NE(line, nullptr) << c.what;
    ASSERT_TRUE(line->ReadSettings()) << c.what;
    auto start = Clock::now();
    EXPECT_EQ(line->ApplySettings(), c.ok) << c.what;
    EXPECT_LT(MsSince(start), 1000.0) << c.what;
  }
  // What went out: 230400 8E1 and no flow control.
  ScriptedPeer peer;
  ASSERT_NE(OpenReady(peer.Url()), nullptr);
  const std::string raw = peer.Raw();
  for (const std::string& command :
       {ComPortCommand(cpo::SET_BAUDRATE, Bytes({0, 3, 0x84, 0})), ComPortCommand(cpo::SET_DATASIZE, "\x08"),
        ComPortCommand(cpo::SET_PARITY, "\x03"), ComPortCommand(cpo::SET_STOPSIZE, "\x01"),
        ComPortCommand(cpo::SET_CONTROL, "\x01")}) {
    EXPECT_NE(raw.find(command), std::string::npos);
  }
}

// The first unanswered change waits the full 400 ms. After that the line stops waiting, so three
// changes fit in 300 ms.
TEST(Rfc2217Peer, UnacknowledgedDtrAndRtsChangesCarryOn) {
  // A bound long enough beside the loose limits below that a loaded machine cannot blur them.
  zor::Rfc2217Timing timing = Fast();
  timing.control = 400ms;
  ScriptedPeer peer(With([](PeerBehaviour& b) { b.ack_lines = false; }));
  auto line = OpenReady(peer.Url(), timing);
  ASSERT_NE(line, nullptr);
  auto start = Clock::now();
  EXPECT_TRUE(line->SetControlLine(zor::ControlLine::Dtr, true));
  EXPECT_GE(MsSince(start), 395.0) << "the first change is given its bound";
  start = Clock::now();
  EXPECT_TRUE(line->SetControlLine(zor::ControlLine::Rts, true));
  EXPECT_TRUE(line->SetControlLine(zor::ControlLine::Rts, false));
  EXPECT_TRUE(line->SetControlLine(zor::ControlLine::Dtr, false));
  EXPECT_LT(MsSince(start), 300.0) << "a server that never answers is not waited for again";
  // Waits for five values because the peer thread records them asynchronously. FLOW_NONE comes
  // from ApplySettings and shows the unanswered changes were still sent in order.
  auto deadline = Clock::now() + 1s;
  while (peer.Controls().size() < 5 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(peer.Controls(), (std::vector<uint8_t>{cpo::FLOW_NONE, cpo::DTR_ON, cpo::RTS_ON, cpo::RTS_OFF, cpo::DTR_OFF}));

  ScriptedPeer answering;
  line = OpenReady(answering.Url(), timing);
  ASSERT_NE(line, nullptr);
  start = Clock::now();
  EXPECT_TRUE(line->SetControlLine(zor::ControlLine::Dtr, true));
  EXPECT_LT(MsSince(start), 300.0) << "an acknowledgement ends the wait";
}

// Before any notification every status line reads inactive.
TEST_F(Rfc2217PeerLine, StatusLinesAreInactiveUntilTheFirstNotification) {
  uint32_t status = 0xFFFF;
  ASSERT_TRUE(line->ReadStatusLines(status));
  EXPECT_EQ(status, 0u);

  // DCD, DSR and CTS with their change flags, split inside the subnegotiation.
  const std::string notify = ComPortCommand(cpo::SERVER + cpo::NOTIFY_MODEMSTATE, "\xBB");
  // The first four bytes stop inside the subnegotiation, and the status must not move until the
  // rest arrives.
  peer.Send(notify.substr(0, 4));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(line->ReadStatusLines(status));
  EXPECT_EQ(status, 0u);
  peer.Send(notify.substr(4));
  EXPECT_EQ(StatusWhen(*line, zor::status_line::kCts | zor::status_line::kDsr | zor::status_line::kDcd, 0xFFFF),
            zor::status_line::kCts | zor::status_line::kDsr | zor::status_line::kDcd);
  peer.Notify(cpo::SERVER + cpo::NOTIFY_MODEMSTATE, 0x40 | 0x0B);
  EXPECT_EQ(StatusWhen(*line, zor::status_line::kRing, 0xFFFF), zor::status_line::kRing);
}

TEST_F(Rfc2217PeerLine, LineStateErrorsAreFetchedOnce) {
  // The marker byte follows the notification on the same connection, so reading it proves the
  // notification was processed. TakeErrors clears what it returns, so an immediate second call
  // gives 0.
  const auto errors_after = [&](uint8_t line_state) {
    peer.Notify(cpo::SERVER + cpo::NOTIFY_LINESTATE, line_state);
    peer.Send("!");  // the marker: once it is read, the notification has been taken in
    EXPECT_EQ(ReadFor(*line, 1s, 1), "!");
    return line->TakeErrors();
  };
  EXPECT_EQ(errors_after(0x04), zor::line_error::kParity);
  EXPECT_EQ(line->TakeErrors(), 0u);
  EXPECT_EQ(errors_after(0x1A), zor::line_error::kBreak | zor::line_error::kFraming | zor::line_error::kOverrun);
  EXPECT_EQ(errors_after(0x61), 0u) << "data ready and empty registers are no errors";
}

// Data received before the disconnect is still delivered. After it, each operation fails within
// 100 ms instead of waiting out a bound.
TEST_F(Rfc2217PeerLine, BrokenConnectionFailsReadWriteAndStatusQuickly) {
  peer.Send("AB");
  std::this_thread::sleep_for(20ms);
  peer.Disconnect();
  std::this_thread::sleep_for(20ms);
  auto start = Clock::now();
  char buffer[8];
  uint32_t n = 0;
  EXPECT_TRUE(line->Read(buffer, sizeof buffer, n)) << "what arrived before the end is still delivered";
  EXPECT_EQ(std::string(buffer, n), "AB");
  EXPECT_FALSE(line->Read(buffer, sizeof buffer, n));
  EXPECT_FALSE(line->Write("V\r", 2, n));
  uint32_t status = 0;
  bool drained = true;
  EXPECT_FALSE(line->ReadStatusLines(status));
  EXPECT_FALSE(line->DrainOutput(drained));
  EXPECT_FALSE(line->SetControlLine(zor::ControlLine::Dtr, false));
  EXPECT_LT(MsSince(start), 100.0);
}

// The doubled 255 arrives split across two sends, and the parser must join it into one data byte.
// On the way out each 255 is doubled, so three data bytes become five raw ones.
TEST_F(Rfc2217PeerLine, IacIsDoubledBothWays) {
  peer.Send(Bytes({255}));
  std::this_thread::sleep_for(20ms);
  peer.Send(Bytes({255, 'A'}));
  EXPECT_EQ(ReadFor(*line, 1s, 2), Bytes({255, 'A'}));

  uint32_t written = 0;
  const std::string data = Bytes({255, 0, 255});
  ASSERT_TRUE(line->Write(data.data(), 3, written));
  EXPECT_EQ(written, 3u);
  auto deadline = Clock::now() + 1s;
  while (peer.Data().size() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(peer.Data(), data);
  const std::string raw = peer.Raw();
  EXPECT_EQ(raw.substr(raw.size() - 5), Bytes({255, 255, 0, 255, 255}));
}

// With a 400 ms time-out an empty read succeeds with n = 0 after the whole wait, and in Immediate
// mode it returns at once.
TEST(Rfc2217Peer, ReadTimeOutsBoundTheWholeRead) {
  ScriptedPeer peer;
  // A read time-out long enough that a loaded machine cannot blur the cases.
  auto line = OpenReady(peer.Url(), Fast(400ms));
  ASSERT_NE(line, nullptr);
  char buffer[16];
  uint32_t n = 99;

  auto start = Clock::now();
  EXPECT_TRUE(line->Read(buffer, sizeof buffer, n));
  EXPECT_EQ(n, 0u);
  EXPECT_GE(MsSince(start), 395.0);

  ASSERT_TRUE(line->SetReadTiming(zor::ReadTiming::Immediate));
  start = Clock::now();
  EXPECT_TRUE(line->Read(buffer, sizeof buffer, n));
  EXPECT_EQ(n, 0u);
  EXPECT_LT(MsSince(start), 200.0);
  ASSERT_TRUE(line->SetReadTiming(zor::ReadTiming::Waiting));

  // As a serial port with a total time-out: bytes trickling in do not stretch the read.
  std::thread sender = Trickle(peer, {{0ms, "A"}, {200ms, "B"}, {1000ms, "C"}});
  start = Clock::now();
  EXPECT_TRUE(line->Read(buffer, sizeof buffer, n));
  const double took = MsSince(start);
  EXPECT_EQ(std::string(buffer, n), "AB") << "a gap shorter than the time-out does not end the read";
  EXPECT_GE(took, 395.0);
  EXPECT_LT(took, 560.0) << "a time-out counted from the last byte would end the read at 600 ms";
  sender.join();
  EXPECT_TRUE(line->Read(buffer, sizeof buffer, n));
  EXPECT_EQ(std::string(buffer, n), "C");

  peer.Send("XYZ");
  std::this_thread::sleep_for(20ms);
  start = Clock::now();
  EXPECT_TRUE(line->Read(buffer, 3, n));
  EXPECT_EQ(std::string(buffer, n), "XYZ");
  // When all the bytes asked for are already in, the read returns without waiting.
  EXPECT_LT(MsSince(start), 200.0) << "all bytes asked for end the read at once";
}

// A reply of unknown length: the read ends when its terminator is in, not at the time-out, and
// what comes later is left for the next read.
TEST(Rfc2217Peer, ReadToTerminatorEndsOnceTheTerminatorIsIn) {
  ScriptedPeer peer;
  // The 1 s time-out sits far above the 600 ms limit, so finishing under it shows the terminator
  // ended the read.
  auto line = OpenReady(peer.Url(), Fast(1000ms));
  ASSERT_NE(line, nullptr);
  std::thread sender = Trickle(peer, {{0ms, "ZOR"}, {20ms, "LINE\r"}, {20ms, "next"}});
  char buffer[64];
  uint32_t n = 0;
  const auto start = Clock::now();
  EXPECT_TRUE(line->ReadToTerminator(buffer, sizeof buffer, n));
  const double took = MsSince(start);
  sender.join();
  // A late thread may find "next" in already: it is then handed out with the terminator, and
  // COMPort keeps it for its next read.
  std::string all(buffer, n);
  EXPECT_EQ(all.substr(0, 8), "ZORLINE\r");
  EXPECT_LT(took, 600.0) << "the read waited out its time-out";
  std::this_thread::sleep_for(20ms);
  // If "next" was not handed out with the terminator, a plain read fetches the missing bytes, for
  // example 4 when all holds 8.
  if (all.size() < 12) {
    EXPECT_TRUE(line->Read(buffer, static_cast<uint32_t>(12 - all.size()), n));
    all.append(buffer, n);
  }
  EXPECT_EQ(all, "ZORLINE\rnext");
}

// Bytes that arrived together with the terminator are handed out with it, those behind it too:
// COMPort keeps them for its next read, the same for every backend (com_port_test).
TEST_F(Rfc2217PeerLine, ReadToTerminatorHandsOutAllThatCameWithTheTerminator) {
  // Sent in one piece, so the terminated reply and what follows it arrive together.
  peer.Send("ZORLINE\rV0102\r0");
  std::this_thread::sleep_for(20ms);
  char buffer[64];
  uint32_t n = 0;
  EXPECT_TRUE(line->ReadToTerminator(buffer, sizeof buffer, n));
  EXPECT_EQ(std::string(buffer, n), "ZORLINE\rV0102\r0");
}

// "stale" arrives before the purge and "in flight" between the request and its acknowledgement.
// Both must be discarded, leaving only "new" to read.
TEST(Rfc2217Peer, PurgeDiscardsWhatWasSentBeforeItsAcknowledgement) {
  ScriptedPeer peer(With([](PeerBehaviour& b) { b.before_purge_ack = "in flight"; }));
  auto line = OpenReady(peer.Url());
  ASSERT_NE(line, nullptr);
  peer.Send("stale");
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(line->Purge());
  peer.Send("new");
  EXPECT_EQ(ReadFor(*line, 1s, 3), "new");
  EXPECT_NE(peer.Raw().find(ComPortCommand(cpo::PURGE_DATA, "\x03")), std::string::npos);
}

}  // namespace

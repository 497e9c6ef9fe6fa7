// The RFC 2217 network serial line: the Telnet codec, the client line against a hand-driven peer
// for the awkward server behaviours and against the simulator's server for the whole path, and
// the simulator's session on its own in virtual time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <COMPort.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_model.h"
#include "rfc2217_server.h"
#include "rfc2217_session.h"
#include "serial/line.h"
#include "serial/rfc2217_line.h"
#include "serial/telnet_codec.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
namespace telnet = zor::telnet;
namespace cpo = zor::telnet::cpo;

// Turns a list of byte values into a string, so tests can write protocol bytes such as 255 (IAC)
// as numbers. Each value is cast to char, so values above 255 would wrap.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Builds a COM-PORT-OPTION subnegotiation the way the client does: the buffer is sized for the
// worst case, then cut to what EncodeComPort reports it wrote. The worst case is the code byte
// plus a value in which every byte needs doubling.
std::string ComPortCommand(uint8_t code, std::string_view value) {
  std::string out(telnet::SubnegotiationSize(1 + value.size()), '\0');
  out.resize(telnet::EncodeComPort(code, {reinterpret_cast<const uint8_t*>(value.data()), value.size()},
                                   reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

// Wall time in milliseconds, as a double so that short waits compare against fractional bounds.
double MsSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// A loopback port where nothing listens.
uint16_t ClosedPort() {
  // Binding to port 0 makes the kernel pick a free loopback port. Its number is read back, and the
  // socket is closed without listening, so a connect to it is refused.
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

// ---- codec ----

// The parser's events, written compactly: D<hex> data, N<verb>/<option>, C<hex> command, S[<hex>...].
std::string Events(std::string_view input) {
  // A fresh Parser for each call, so no state carries over between test inputs. Only non-None
  // events are written out. Each event is formatted into the 16-byte item buffer, which holds the
  // longest form, "N255/255 ", with room to spare.
  telnet::Parser parser;
  std::string out;
  char item[16];
  for (char c : input) {
    switch (parser.Feed(static_cast<uint8_t>(c))) {
      case telnet::Parser::Event::Data:
        std::snprintf(item, sizeof item, "D%02X ", parser.data());
        out += item;
        break;
      case telnet::Parser::Event::Negotiation:
        std::snprintf(item, sizeof item, "N%d/%d ", parser.verb(), parser.option());
        out += item;
        break;
      case telnet::Parser::Event::Command:
        std::snprintf(item, sizeof item, "C%02X ", parser.verb());
        out += item;
        break;
      case telnet::Parser::Event::Subnegotiation:
        out += "S[";
        for (uint8_t b : parser.subnegotiation()) {
          std::snprintf(item, sizeof item, "%02X", b);
          out += item;
        }
        out += "] ";
        break;
      case telnet::Parser::Event::None:
        break;
    }
  }
  return out;
}

// Each case feeds its input through Events and compares the result with the expected event string.
// The `what` text names the case when it fails.
TEST(TelnetCodec, ParserSplitsTheStream) {
  struct Case {
    const char* what;
    std::string input;
    std::string events;
  };
  // A subnegotiation with 300 value bytes, then a plain 'A'. The parser is expected to drop the
  // whole oversized block and still report the 'A' that follows, so its limit must lie below 300
  // bytes.
  const std::string long_sub = Bytes({255, 250}) + std::string(300, 'x') + Bytes({255, 240, 'A'});
  const Case cases[] = {
      {"plain data, CR NUL kept in binary mode", "A\r\0"s, "D41 D0D D00 "},
      {"doubled IAC is one data byte", Bytes({255, 255, 'B'}), "DFF D42 "},
      {"negotiation", Bytes({255, 253, 44}), "N253/44 "},
      {"subnegotiation with a doubled IAC in its value", Bytes({255, 250, 44, 107, 255, 255, 255, 240}),
       "S[2C6BFF] "},
      {"other commands", Bytes({255, 241, 'A'}), "CF1 D41 "},
      {"stray SE is dropped", Bytes({255, 240, 'A'}), "D41 "},
      {"a command inside a subnegotiation ends it", Bytes({255, 250, 44, 107, 255, 253, 1, 'A'}), "N253/1 D41 "},
      {"an empty subnegotiation is nothing", Bytes({255, 250, 255, 240, 'A'}), "D41 "},
      {"an overlong subnegotiation is dropped whole", long_sub, "D41 "},
  };
  // A data byte comes out as "D" plus hex, a negotiation as verb/option in decimal (253 is DO, 44
  // is COM-PORT-OPTION), and a subnegotiation as its unescaped bytes inside S[...].
  for (const Case& c : cases) EXPECT_EQ(Events(c.input), c.events) << c.what;
}

// Checks three things. EscapeData doubles each 0xFF, so three data bytes become five. A
// SET_BAUDRATE command is framed as IAC SB 44 code value IAC SE. Values full of 0xFF come back
// unchanged when the encoded command is run through the parser.
TEST(TelnetCodec, EncodersDoubleIacAndRoundTripThroughTheParser) {
  uint8_t out[64];
  const uint8_t data[] = {0xFF, 'a', 0xFF};
  size_t n = telnet::EscapeData(data, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), Bytes({255, 255, 'a', 255, 255}));

  // 0x00038400 is 230400, sent big-endian in four bytes. The result is IAC SB, option 44, code 1,
  // the value, and IAC SE.
  EXPECT_EQ(ComPortCommand(cpo::SET_BAUDRATE, Bytes({0, 3, 0x84, 0})),
            Bytes({255, 250, 44, 1, 0, 3, 0x84, 0, 255, 240}));
  // Values made of 0xFF bytes force doubling inside the subnegotiation. "ab" is the case with
  // nothing to escape. For each one, the encoded size must stay within the SubnegotiationSize
  // bound.
  for (const std::string& value : {Bytes({0xFF}), Bytes({0xFF, 0xFF, 0, 0xFF}), std::string("ab")}) {
    const std::string encoded = ComPortCommand(cpo::SET_MODEMSTATE_MASK, value);
    EXPECT_LE(encoded.size(), telnet::SubnegotiationSize(1 + value.size()));
    // The expected parser output: option 44, then code 0x0B (SET_MODEMSTATE_MASK), then the
    // original, undoubled value bytes in hex.
    std::string expected = "S[2C0B";
    for (char c : value) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", static_cast<uint8_t>(c));
      expected += hex;
    }
    EXPECT_EQ(Events(encoded), expected + "] ");
  }
}

// Each case starts from fresh Options where BINARY (option 0) is allowed both ways, and option 1
// is not supported. Requests are sent first, then each received verb is answered. The reply bytes
// must match: nothing when the state does not change, and WONT or DONT once for an unsupported
// option. At the end the local and remote BINARY states are checked.
TEST(TelnetCodec, OptionsAnswerOnlyChangesAndDeclineTheUnsupported) {
  struct Step {
    uint8_t verb, option;
    std::string answer;  // empty: no answer
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> requests;  // WILL or DO of BINARY, sent first
    std::vector<Step> steps;
    bool local, remote;  // BINARY at the end
  };
  const Case cases[] = {
      {"our request agreed: no reply", {telnet::WILL}, {{telnet::DO, 0, ""}}, true, false},
      {"an offer of a supported option is accepted once", {},
       {{telnet::WILL, 0, Bytes({255, 253, 0})}, {telnet::WILL, 0, ""}}, false, true},
      {"unsupported options are declined", {},
       {{telnet::DO, 1, Bytes({255, 252, 1})}, {telnet::WILL, 1, Bytes({255, 254, 1})}}, false, false},
      {"an unsupported option is declined once however often it is asked", {},
       {{telnet::DO, 1, Bytes({255, 252, 1})}, {telnet::DO, 1, ""}, {telnet::WILL, 1, Bytes({255, 254, 1})},
        {telnet::WILL, 1, ""}, {telnet::DO, 1, ""}}, false, false},
      {"switching an enabled option off is confirmed once", {telnet::WILL},
       {{telnet::DO, 0, ""}, {telnet::DONT, 0, Bytes({255, 252, 0})}, {telnet::DONT, 0, ""}}, false, false},
      {"our request refused: no reply", {telnet::DO}, {{telnet::WONT, 0, ""}}, false, false},
  };
  for (const Case& c : cases) {
    telnet::Options options;
    // Both ends may enable BINARY. Any other option, such as option 1 in the cases, has no support
    // and so is declined.
    options.Support(telnet::OPT_BINARY, true, true);
    uint8_t out[8];
    // Requests write their own bytes into `out`. Those bytes are not checked here; only the
    // answers to the later steps are.
    for (uint8_t verb : c.requests) options.Request(verb, telnet::OPT_BINARY, out);
    for (const Step& step : c.steps) {
      size_t n = options.Receive(step.verb, step.option, out);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), step.answer) << c.what;
    }
    EXPECT_EQ(options.Local(telnet::OPT_BINARY), c.local) << c.what;
    EXPECT_EQ(options.Remote(telnet::OPT_BINARY), c.remote) << c.what;
  }
}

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
  // A malformed name fails before any connection is tried. A well-formed name that points at a
  // closed port fails at connect, through the generic OpenLine as well.
  EXPECT_EQ(zor::OpenRfc2217Line("rfc2217://host"), nullptr);
  const std::string closed = "rfc2217://127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_EQ(zor::OpenLine(closed.c_str()), nullptr);
}

// ---- a hand-driven peer ----

struct PeerBehaviour {
  // Agree answers WILL COM-PORT-OPTION with DO, Refuse answers it with DONT, and Silent sends
  // nothing, so the client waits out its own bound.
  enum class ComPort { Agree, Refuse, Silent } com_port = ComPort::Agree;
  bool ack_settings = true;
  std::string baud_answer;  // answers the baud rate with these 4 bytes instead of an echo
  bool ack_lines = true;    // DTR and RTS changes
  std::string before_purge_ack;  // data sent between a purge request and its acknowledgement
};

// Starts from the default behaviour, lets a lambda change one field, and returns the result. This
// keeps each test's deviation to a single line.
template <typename Change>
PeerBehaviour With(Change change) {
  PeerBehaviour behaviour;
  change(behaviour);
  return behaviour;
}

// A loopback RFC 2217 server that answers as told and records what the client sent.
class ScriptedPeer {
public:
  // Listens on a loopback port chosen by ListenOnLoopback, which writes it into port_, and starts
  // the loop thread at once. Url() is therefore valid as soon as the constructor returns.
  explicit ScriptedPeer(PeerBehaviour behaviour = {}) : behaviour_(std::move(behaviour)) {
    listen_fd_ = zor::test::ListenOnLoopback(port_);
    thread_ = std::thread([this] { Loop(); });
  }
  // stop_ is set first, so the loop thread, which polls in 5 ms steps, sees it and exits. It is
  // joined before the connection is closed, so the thread never uses a closed descriptor.
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    Disconnect();
    ::close(listen_fd_);
  }

  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  // Waits up to two seconds for the client to connect, because a test may send right after opening
  // the line, before the loop thread has accepted. If no client turns up, the bytes are dropped.
  void Send(const std::string& bytes) {
    auto deadline = Clock::now() + 2s;
    while (fd_.load() < 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Sends a server notification with a one-byte value. Codes are passed already offset by
  // cpo::SERVER.
  void Notify(uint8_t code, uint8_t value) { Send(ComPortCommand(code, std::string(1, static_cast<char>(value)))); }
  // Closing the socket under the mutex keeps a concurrent Send from writing to a descriptor number
  // that has just been freed. Setting fd_ to -1 makes the loop thread stop at its next turn.
  void Disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Each accessor returns a copy taken under the mutex, so tests can poll while the loop thread
  // appends.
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
  // Accepts a single client, polling in 5 ms steps so that stop_ is noticed. It then reads until
  // the peer closes, an error occurs, Disconnect is called, or stop_ is set. Every received byte
  // is logged to raw_ and passed through the Telnet parser under the same lock.
  void Loop() {
    while (!stop_ && fd_ < 0) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) == 1) fd_ = ::accept(listen_fd_, nullptr, nullptr);
    }
    char buffer[1024];
    while (!stop_) {
      // fd_ is read once per turn. If Disconnect closed it meanwhile, the loop ends instead of
      // reading a stale descriptor.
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
    // Plain data bytes are kept in data_. WILL COM-PORT-OPTION is answered according to the
    // behaviour. Subnegotiations go to ComPort. Every other negotiation or command is ignored.
    switch (parser_.Feed(byte)) {
      case telnet::Parser::Event::Data:
        data_.push_back(static_cast<char>(parser_.data()));
        break;
      case telnet::Parser::Event::Negotiation:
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

  // A subnegotiation needs at least option, code and one value byte; anything shorter or for
  // another option is ignored. Purge requests are always acknowledged, after sending any
  // configured in-flight data. DTR/RTS changes and other settings are echoed only when their flag
  // allows it. Codes above SET_CONTROL get no answer.
  void ComPort(std::span<const uint8_t> sub) {
    if (sub.size() < 3 || sub[0] != telnet::OPT_COM_PORT) return;
    const uint8_t code = sub[1];
    std::string value(reinterpret_cast<const char*>(sub.data() + 2), sub.size() - 2);
    // Every SET_CONTROL value is recorded, acknowledged or not. This lets tests check the order of
    // flow and line changes.
    if (code == cpo::SET_CONTROL) controls_.push_back(sub[2]);
    const bool line_control = code == cpo::SET_CONTROL && sub[2] >= cpo::DTR_ASK && sub[2] <= cpo::RTS_OFF;
    if (code == cpo::PURGE_DATA) {
      Reply(behaviour_.before_purge_ack);
    } else if (line_control ? !behaviour_.ack_lines : !behaviour_.ack_settings) {
      return;
    } else if (code > cpo::SET_CONTROL) {
      return;  // the masks go unanswered, as pyserial's server leaves them
    }
    // The baud acknowledgement can carry a different rate than the one asked for. The client must
    // accept it as long as an answer comes.
    if (code == cpo::SET_BAUDRATE && !behaviour_.baud_answer.empty()) value = behaviour_.baud_answer;
    // RFC 2217 numbers a server's reply to a command as SERVER plus the command's code. The value
    // is echoed back.
    Reply(ComPortCommand(static_cast<uint8_t>(cpo::SERVER + code), value));
  }

  // Called from Handle with the mutex held. Empty strings are skipped, so a purge with no
  // in-flight data sends only its acknowledgement.
  void Reply(const std::string& bytes) {
    if (fd_ >= 0 && !bytes.empty()) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  PeerBehaviour behaviour_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because Send checks it without the lock while waiting for the connection. The loop
  // thread reads it each turn.
  std::atomic<int> fd_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  telnet::Parser parser_;
  std::vector<uint8_t> controls_;
  std::string data_, raw_;
};

// Shortens the client's waits, so tests of unanswered requests finish quickly. The 60 ms control
// bound is what the DTR test measures against.
zor::Rfc2217Timing Fast() {
  zor::Rfc2217Timing timing;
  timing.negotiation = 300ms;
  timing.settings = 300ms;
  timing.control = 60ms;
  return timing;
}

// Opens the line as the port does: state, settings, time-outs.
std::unique_ptr<zor::Line> OpenReady(const std::string& url, const zor::Rfc2217Timing& timing = Fast()) {
  // GetState negotiates COM-PORT-OPTION, and SetState sends the serial settings. Any failure in
  // the sequence gives a null line.
  auto line = zor::OpenRfc2217Line(url.c_str(), timing);
  if (!line || !line->GetState() || !line->SetState() || !line->SetTimeouts(zor::Timeouts::Normal)) return nullptr;
  return line;
}

// Reads until `want` bytes are in or `bound` has passed. Each Read asks only for the remainder, so
// no byte beyond `want` is consumed. A failed Read ends the loop with whatever was gathered.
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

// Polls the status lines until `pick` of them reads `want`; the last status read.
uint32_t StatusWhen(zor::Line& line, uint32_t want, uint32_t pick = 0xF0, std::chrono::milliseconds bound = 2s) {
  // Starts at 0xFFFF so that a failed first ModemStatus returns a value unlike any expected one.
  // With the default pick of 0xF0, only the four upper status bits are compared.
  uint32_t status = 0xFFFF;
  auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (!line.ModemStatus(status) || (status & pick) == want) break;
    std::this_thread::sleep_for(1ms);
  }
  return status;
}

// The refusing peer answers DONT at once, so GetState fails quickly. SetState fails too, since the
// option is not in force.
TEST(Rfc2217Peer, ComPortOptionRefusedOrUnansweredFailsGetState) {
  ScriptedPeer refusing(With([](PeerBehaviour& b) { b.com_port = PeerBehaviour::ComPort::Refuse; }));
  auto line = zor::OpenRfc2217Line(refusing.Url().c_str());
  ASSERT_NE(line, nullptr);
  auto start = Clock::now();
  EXPECT_FALSE(line->GetState());
  EXPECT_LT(MsSince(start), 500.0) << "a refusal needs no waiting";
  EXPECT_FALSE(line->SetState());

  // The one real wait of the suite: a silent server is given about a second.
  ScriptedPeer silent(With([](PeerBehaviour& b) { b.com_port = PeerBehaviour::ComPort::Silent; }));
  // Opened with the default timing, not Fast(), so the wait measured against the silent peer is
  // the client's real negotiation bound.
  line = zor::OpenRfc2217Line(silent.Url().c_str());
  ASSERT_NE(line, nullptr);
  start = Clock::now();
  EXPECT_FALSE(line->GetState());
  EXPECT_GE(MsSince(start), 950.0);
  EXPECT_LT(MsSince(start), 2500.0);
}

// Every case negotiates first, then times SetState. An echo passes, and so does an acknowledgement
// carrying 0x0001C200 (115200) instead of 230400. Silence fails once the 300 ms settings bound of
// Fast() runs out, so each case stays under a second.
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
    ASSERT_TRUE(line->GetState()) << c.what;
    auto start = Clock::now();
    EXPECT_EQ(line->SetState(), c.ok) << c.what;
    EXPECT_LT(MsSince(start), 1000.0) << c.what;
  }
  // What went out: 230400 8E1 and no flow control.
  ScriptedPeer peer;
  ASSERT_NE(OpenReady(peer.Url()), nullptr);
  const std::string raw = peer.Raw();
  // Each command is searched for in the raw byte log. The values are baud 230400, 8 data bits,
  // parity 3 (even), stop size 1 (one bit) and control 1 (no flow control).
  for (const std::string& command :
       {ComPortCommand(cpo::SET_BAUDRATE, Bytes({0, 3, 0x84, 0})), ComPortCommand(cpo::SET_DATASIZE, "\x08"),
        ComPortCommand(cpo::SET_PARITY, "\x03"), ComPortCommand(cpo::SET_STOPSIZE, "\x01"),
        ComPortCommand(cpo::SET_CONTROL, "\x01")}) {
    EXPECT_NE(raw.find(command), std::string::npos);
  }
}

// With DTR and RTS acknowledgements turned off, the first change waits out the 60 ms control bound
// and still succeeds. The later changes are sent without waiting. All of them reach the peer in
// order, after the FLOW_NONE that SetState sent.
TEST(Rfc2217Peer, UnacknowledgedDtrAndRtsChangesCarryOn) {
  ScriptedPeer peer(With([](PeerBehaviour& b) { b.ack_lines = false; }));
  auto line = OpenReady(peer.Url());
  ASSERT_NE(line, nullptr);
  auto start = Clock::now();
  EXPECT_TRUE(line->EscapeFunction(zor::Escape::SetDtr));
  EXPECT_GE(MsSince(start), 55.0) << "the first change is given its bound";
  start = Clock::now();
  EXPECT_TRUE(line->EscapeFunction(zor::Escape::SetRts));
  EXPECT_TRUE(line->EscapeFunction(zor::Escape::ClrRts));
  EXPECT_TRUE(line->EscapeFunction(zor::Escape::ClrDtr));
  EXPECT_LT(MsSince(start), 50.0) << "a server that never answers is not waited for again";
  auto deadline = Clock::now() + 1s;
  while (peer.Controls().size() < 5 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(peer.Controls(), (std::vector<uint8_t>{cpo::FLOW_NONE, cpo::DTR_ON, cpo::RTS_ON, cpo::RTS_OFF, cpo::DTR_OFF}));

  // A peer that does answer, for comparison: its acknowledgement ends the wait well before the 60
  // ms bound.
  ScriptedPeer answering;
  line = OpenReady(answering.Url());
  ASSERT_NE(line, nullptr);
  start = Clock::now();
  EXPECT_TRUE(line->EscapeFunction(zor::Escape::SetDtr));
  EXPECT_LT(MsSince(start), 50.0) << "an acknowledgement ends the wait";
}

// Before any NOTIFY_MODEMSTATE, every status line reads inactive.
TEST(Rfc2217Peer, StatusLinesAreInactiveUntilTheFirstNotification) {
  ScriptedPeer peer;
  auto line = OpenReady(peer.Url());
  ASSERT_NE(line, nullptr);
  uint32_t status = 0xFFFF;
  ASSERT_TRUE(line->ModemStatus(status));
  EXPECT_EQ(status, 0u);

  // DCD, DSR and CTS with their change flags, split inside the subnegotiation.
  const std::string notify = ComPortCommand(cpo::SERVER + cpo::NOTIFY_MODEMSTATE, "\xBB");
  // The first four bytes are IAC SB, the option and the code, without the value or the closing IAC
  // SE. The client must hold the partial subnegotiation and leave the status unchanged.
  peer.Send(notify.substr(0, 4));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(line->ModemStatus(status));
  EXPECT_EQ(status, 0u);
  peer.Send(notify.substr(4));
  // A pick of 0xFFFF compares the whole status word. Only CTS, DSR and RLSD may be on.
  EXPECT_EQ(StatusWhen(*line, zor::MS_CTS_ON | zor::MS_DSR_ON | zor::MS_RLSD_ON, 0xFFFF),
            zor::MS_CTS_ON | zor::MS_DSR_ON | zor::MS_RLSD_ON);
  // RI (0x40) on, with the change flags for DCD, DSR and CTS. Those three lines drop, so the
  // status becomes ring alone.
  peer.Notify(cpo::SERVER + cpo::NOTIFY_MODEMSTATE, 0x40 | 0x0B);
  EXPECT_EQ(StatusWhen(*line, zor::MS_RING_ON, 0xFFFF), zor::MS_RING_ON);
}

TEST(Rfc2217Peer, LineStateErrorsAreFetchedOnce) {
  ScriptedPeer peer;
  auto line = OpenReady(peer.Url());
  ASSERT_NE(line, nullptr);
  // The notification and a data byte travel the same stream in order. Once '!' has been read, the
  // client has parsed the line state before it, and ClearErrors can be checked without a race.
  const auto errors_after = [&](uint8_t line_state) {
    peer.Notify(cpo::SERVER + cpo::NOTIFY_LINESTATE, line_state);
    peer.Send("!");  // the marker: once it is read, the notification has been taken in
    EXPECT_EQ(ReadFor(*line, 1s, 1), "!");
    return line->ClearErrors();
  };
  // Line state 0x04 is a parity error. Errors are cleared when fetched, so the second call right
  // after returns 0.
  EXPECT_EQ(errors_after(0x04), zor::CE_RXPARITY);
  EXPECT_EQ(line->ClearErrors(), 0u);
  // 0x1A is break (0x10), framing error (0x08) and overrun (0x02), each mapped to its CE_ flag.
  EXPECT_EQ(errors_after(0x1A), zor::CE_BREAK | zor::CE_FRAME | zor::CE_OVERRUN);
  // 0x61 is shift register empty (0x40), holding register empty (0x20) and data ready (0x01). None
  // of these maps to an error.
  EXPECT_EQ(errors_after(0x61), 0u) << "data ready and empty registers are no errors";
}

// The sleeps let "AB" arrive and the close be seen before the line is used. After that, every call
// must fail promptly, within 100 ms all together, not wait out a time-out.
TEST(Rfc2217Peer, BrokenConnectionFailsReadWriteAndStatusQuickly) {
  ScriptedPeer peer;
  auto line = OpenReady(peer.Url());
  ASSERT_NE(line, nullptr);
  peer.Send("AB");
  std::this_thread::sleep_for(20ms);
  peer.Disconnect();
  std::this_thread::sleep_for(20ms);
  auto start = Clock::now();
  char buffer[8];
  uint32_t n = 0;
  EXPECT_TRUE(line->Read(buffer, sizeof buffer, n)) << "what arrived before the end is still delivered";
  EXPECT_EQ(std::string(buffer, n), "AB");
  // The buffered bytes were taken by the first read, so this read meets the closed connection.
  EXPECT_FALSE(line->Read(buffer, sizeof buffer, n));
  EXPECT_FALSE(line->Write("V\r", 2, n));
  uint32_t status = 0, mask = zor::EV_TXEMPTY;
  EXPECT_FALSE(line->ModemStatus(status));
  EXPECT_FALSE(line->WaitEvent(mask));
  EXPECT_FALSE(line->EscapeFunction(zor::Escape::ClrDtr));
  EXPECT_LT(MsSince(start), 100.0);
}

TEST(Rfc2217Peer, IacIsDoubledBothWays) {
  ScriptedPeer peer;
  auto line = OpenReady(peer.Url());
  ASSERT_NE(line, nullptr);
  // The first IAC arrives alone and its doubling comes in the next send. The client must keep the
  // half-parsed IAC across reads and deliver a single 255, then 'A'.
  peer.Send(Bytes({255}));
  std::this_thread::sleep_for(20ms);
  peer.Send(Bytes({255, 'A'}));
  EXPECT_EQ(ReadFor(*line, 1s, 2), Bytes({255, 'A'}));

  uint32_t written = 0;
  const std::string data = Bytes({255, 0, 255});
  // Write reports the three data bytes it was given, not the five bytes that go on the wire.
  ASSERT_TRUE(line->Write(data.data(), 3, written));
  EXPECT_EQ(written, 3u);
  auto deadline = Clock::now() + 1s;
  while (peer.Data().size() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(peer.Data(), data);
  const std::string raw = peer.Raw();
  // The tail of the raw log shows each 0xFF doubled, while the peer's parser recovers the original
  // three bytes.
  EXPECT_EQ(raw.substr(raw.size() - 5), Bytes({255, 255, 0, 255, 255}));
}

// With nothing arriving, a Normal read returns success with zero bytes after read_interval, and a
// Poll read returns at once. A read gathering bytes ends at read_interval counted from its start,
// not from the last byte.
TEST(Rfc2217Peer, ReadTimeOutsBoundTheWholeRead) {
  ScriptedPeer peer;
  zor::Rfc2217Timing timing = Fast();
  timing.read_interval = 100ms;  // long enough that a loaded machine cannot blur the cases
  auto line = OpenReady(peer.Url(), timing);
  ASSERT_NE(line, nullptr);
  char buffer[16];
  // Starts at 99 so the test can see that a timed-out read really sets the count to 0.
  uint32_t n = 99;

  auto start = Clock::now();
  EXPECT_TRUE(line->Read(buffer, sizeof buffer, n));
  EXPECT_EQ(n, 0u);
  EXPECT_GE(MsSince(start), 95.0);

  ASSERT_TRUE(line->SetTimeouts(zor::Timeouts::Poll));
  start = Clock::now();
  EXPECT_TRUE(line->Read(buffer, sizeof buffer, n));
  EXPECT_EQ(n, 0u);
  EXPECT_LT(MsSince(start), 50.0);
  ASSERT_TRUE(line->SetTimeouts(zor::Timeouts::Normal));

  // As a serial port with a total time-out: bytes trickling in do not stretch the read.
  std::thread sender([&] {
    // 'A' at about 0 ms, 'B' at 50 ms and 'C' at 300 ms. The read is bounded at 100 ms, so it
    // holds A and B, and C is left for the next read.
    peer.Send("A");
    std::this_thread::sleep_for(50ms);
    peer.Send("B");
    std::this_thread::sleep_for(250ms);
    peer.Send("C");
  });
  start = Clock::now();
  EXPECT_TRUE(line->Read(buffer, sizeof buffer, n));
  const double took = MsSince(start);
  EXPECT_EQ(std::string(buffer, n), "AB") << "a gap shorter than the time-out does not end the read";
  EXPECT_GE(took, 95.0);
  EXPECT_LT(took, 140.0) << "a time-out counted from the last byte would end the read at 150 ms";
  sender.join();
  EXPECT_TRUE(line->Read(buffer, sizeof buffer, n));
  EXPECT_EQ(std::string(buffer, n), "C");

  // The sleep lets all three bytes arrive first. The read then asks for exactly three, which must
  // end it at once rather than at the time-out.
  peer.Send("XYZ");
  std::this_thread::sleep_for(20ms);
  start = Clock::now();
  EXPECT_TRUE(line->Read(buffer, 3, n));
  EXPECT_EQ(std::string(buffer, n), "XYZ");
  EXPECT_LT(MsSince(start), 50.0) << "all bytes asked for end the read at once";
}

// A reply of unknown length: the read ends when its terminator is in, not at the time-out, and
// what comes later is left for the next read.
TEST(Rfc2217Peer, ReadToTerminatorEndsOnceTheTerminatorIsIn) {
  // The reply arrives in two pieces, 20 ms apart, and the terminator comes in the second.
  // read_interval is 200 ms, so a read that waited it out would fail the 150 ms check.
  ScriptedPeer peer;
  zor::Rfc2217Timing timing = Fast();
  timing.read_interval = 200ms;
  auto line = OpenReady(peer.Url(), timing);
  ASSERT_NE(line, nullptr);
  std::thread sender([&] {
    peer.Send("ZOR");
    std::this_thread::sleep_for(20ms);
    peer.Send("LINE\r");
    std::this_thread::sleep_for(20ms);
    peer.Send("next");
  });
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
  EXPECT_LT(took, 150.0) << "the read waited out its time-out";
  std::this_thread::sleep_for(20ms);
  // If "next" did not come with the terminator, the remaining bytes are read separately. The
  // joined result must be the same either way.
  if (all.size() < 12) {
    EXPECT_TRUE(line->Read(buffer, static_cast<uint32_t>(12 - all.size()), n));
    all.append(buffer, n);
  }
  EXPECT_EQ(all, "ZORLINE\rnext");
}

// Bytes that arrived together with the terminator are handed out with it, those behind it too:
// COMPort keeps them for its next read, the same for every backend (com_port_test).
TEST(Rfc2217Peer, ReadToTerminatorHandsOutAllThatCameWithTheTerminator) {
  // The whole string arrives in one send, so it is all buffered when the read starts. The read
  // returns everything up to the final '0', not just up to the first '\r'.
  ScriptedPeer peer;
  auto line = OpenReady(peer.Url());
  ASSERT_NE(line, nullptr);
  peer.Send("ZORLINE\rV0102\r0");
  std::this_thread::sleep_for(20ms);
  char buffer[64];
  uint32_t n = 0;
  EXPECT_TRUE(line->ReadToTerminator(buffer, sizeof buffer, n));
  EXPECT_EQ(std::string(buffer, n), "ZORLINE\rV0102\r0");
}

TEST(Rfc2217Peer, PurgeDiscardsWhatWasSentBeforeItsAcknowledgement) {
  // The peer sends "in flight" between receiving the purge request and acknowledging it. The
  // client must drop that data as well as the "stale" bytes already buffered, so only data after
  // the acknowledgement survives.
  ScriptedPeer peer(With([](PeerBehaviour& b) { b.before_purge_ack = "in flight"; }));
  auto line = OpenReady(peer.Url());
  ASSERT_NE(line, nullptr);
  peer.Send("stale");
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(line->Purge());
  peer.Send("new");
  EXPECT_EQ(ReadFor(*line, 1s, 3), "new");
  // The purge request carries value 3, which in RFC 2217 asks to purge both the receive and the
  // transmit buffer.
  EXPECT_NE(peer.Raw().find(ComPortCommand(cpo::PURGE_DATA, "\x03")), std::string::npos);
}

// ---- against the simulator's server ----

class Rfc2217Simulator : public ::testing::Test {
protected:
  // Noise is turned off, so the simulated device's replies can be compared exactly.
  static zorsim::DeviceConfig Config() {
    zorsim::DeviceConfig config;
    config.noise = 0.0;
    return config;
  }
  // Not called from SetUp, so each test starts the server itself. Port "0" lets the system pick a
  // free port, which Url() then reports. Run executes on its own thread until TearDown calls Stop.
  void Start() {
    model_ = std::make_unique<zorsim::DeviceModel>(Config(), zorsim::DeviceModel::Clock::now());
    zorsim::ServerOptions options;
    options.port = "0";
    server_ = std::make_unique<zorsim::Rfc2217Server>(*model_, options);
    std::string error;
    ASSERT_TRUE(server_->Listen(error)) << error;
    thread_ = std::thread([this] { server_->Run(); });
  }
  // Stop and join only happen if Start ran. A test that never starts the server tears down without
  // touching either.
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url() const { return server_->Url(); }
  // The full opening sequence: negotiate, set the line, set time-outs, purge, then raise RTS and
  // DTR. The device needs both lines up before it answers.
  std::unique_ptr<zor::Line> Open() {
    auto line = zor::OpenLine(Url().c_str());
    if (!line || !line->GetState() || !line->SetState() || !line->SetTimeouts(zor::Timeouts::Normal) ||
        !line->Purge() || !line->EscapeFunction(zor::Escape::SetRts) || !line->EscapeFunction(zor::Escape::SetDtr)) {
      return nullptr;
    }
    return line;
  }
  // Sends a command once CTS is active and reads up to the carriage return.
  static std::string Exchange(zor::Line& line, const std::string& command, size_t max = 64) {
    // The result of StatusWhen is ignored. If CTS never comes within its bound, the command is
    // sent anyway, and the reply check in the test reports the failure.
    StatusWhen(line, zor::MS_CTS_ON, zor::MS_CTS_ON);
    uint32_t written = 0;
    const std::string request = command + "\r";
    if (!line.Write(request.data(), static_cast<uint32_t>(request.size()), written)) return "<write failed>";
    std::string reply;
    auto deadline = Clock::now() + 2s;
    char buffer[4096];
    // Reads until a carriage return ends the reply, `max` bytes are in, two seconds pass, or a
    // read fails. A disconnect therefore gives back whatever arrived, here an empty string.
    while (Clock::now() < deadline && (reply.empty() || reply.back() != '\r') && reply.size() < max) {
      uint32_t n = 0;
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
  // Post runs the change on the server's thread, so the model is not touched from the test thread
  // while Run uses it. The fault applies once, to the next 'V' command.
  server_->Post([](zorsim::DeviceModel& model) { model.InjectFault(zorsim::FaultKind::ParityError, 1, 'V'); });
  // With a parity fault the reply bytes still arrive intact. The error shows up only as a
  // line-state notification, which ClearErrors reports once.
  EXPECT_EQ(Exchange(*line, "V"), "V0102\r");
  EXPECT_EQ(line->ClearErrors(), zor::CE_RXPARITY);
  EXPECT_EQ(line->ClearErrors(), 0u);

  server_->Post([](zorsim::DeviceModel& model) { model.InjectFault(zorsim::FaultKind::Disconnect, 1, 'V'); });
  // The disconnect fault closes the connection instead of answering, so Exchange gets no bytes
  // back and later calls on the line fail.
  EXPECT_EQ(Exchange(*line, "V"), "");
  uint32_t status = 0, n = 0;
  EXPECT_FALSE(line->ModemStatus(status));
  EXPECT_FALSE(line->Write("V\r", 2, n));

  line = Open();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(Exchange(*line, "V"), "V0102\r");
  // The server counted both the dropped and the new connection. It keeps serving after a client is
  // cut off.
  EXPECT_EQ(server_->Settings().connections, 2u);
}

TEST_F(Rfc2217Simulator, ComPortTalksToTheDeviceOverTheNetwork) {
  Start();
  // COMPort opens the network URL through the same line layer as a local device path.
  COMPort port;
  ASSERT_TRUE(port.Open(Url().c_str()));
  EXPECT_EQ(port.PortError, 0);
  // ring starts true, so the test shows that Status actually cleared it.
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
  // count asks for the five bytes after the echo, and Read sets it to how many it got.
  uint32_t count = 5;
  ASSERT_TRUE(port.Read(data, count, false, true));
  EXPECT_EQ(std::string(data, count), "0102\r");
  EXPECT_TRUE(port.Close());

  COMPort nowhere;
  const std::string closed = "rfc2217://127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_FALSE(nowhere.Open(closed.c_str()));
  // A refused connection leaves PortError set to 2.
  EXPECT_EQ(nowhere.PortError, 2);
}

// ---- the simulator's session, in virtual time ----

// A client of the session as the library's line is one: it opens with the shared Telnet opening,
// answers negotiations, keeps the last modem state told and the serial bytes received, and notes
// when each data byte came in. Time is the test's: the session is run from one wake-up to the next.
class Rfc2217Session : public ::testing::Test {
protected:
  using SimClock = zorsim::DeviceModel::Clock;
  // Every modem line the session reports when the device is connected and ready, with no change
  // flags.
  static constexpr uint32_t kAll = cpo::MODEM_CTS | cpo::MODEM_DSR | cpo::MODEM_DCD;

  // Model and session share now_ as their start time. Start sends the Telnet opening the library
  // sends, then runs one millisecond of virtual time so that negotiation can settle before a test
  // sends commands.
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
  // Sends SET_CONTROL with a one-byte value, such as DTR_ON or RTS_OFF.
  void Control(uint8_t value) { Send(ComPortCommand(cpo::SET_CONTROL, std::string(1, static_cast<char>(value)))); }

  // Runs the session until `done` holds or `bound` has passed; whether `done` held.
  template <typename Done>
  bool RunUntil(Done&& done, std::chrono::nanoseconds bound = 2s) {
    // Each turn services the session, takes in its output, and checks `done`. It then jumps now_
    // to the session's next wake-up, at least 1 us ahead so the loop always progresses, plus
    // late_. It fails if Service fails or the next wake-up lies beyond `bound`.
    const SimClock::time_point end = now_ + bound;
    while (true) {
      if (!session_->Service(now_)) return false;
      Take();
      if (done()) return true;
      const SimClock::time_point next = std::max(session_->NextWake(now_), now_ + 1us);
      if (next > end) return false;
      // edge_ is read before now_ moves, so Take marks bytes with whether the wake-up that
      // released them was one the session flagged as an edge.
      edge_ = session_->NextWakeIsEdge(now_);
      now_ = next + late_;
    }
  }
  // Runs for the whole span. The condition never holds, so the false result carries no
  // information.
  void RunFor(std::chrono::nanoseconds span) {
    (void)RunUntil([] { return false; }, span);
  }
  // Sends a command once CTS is active and runs until its reply is in, up to `size` bytes.
  std::string Exchange(const std::string& command, size_t size) {
    // Waits for CTS, because the device accepts a command only when ready. data_ is cleared before
    // sending, so the result holds this command's echo and reply only.
    EXPECT_TRUE(RunUntil([&] { return (modem_ & cpo::MODEM_CTS) != 0; }));
    data_.clear();
    Send(command + "\r");
    EXPECT_TRUE(RunUntil([&] { return data_.size() >= size; }));
    return data_;
  }

  // The session's output as the client takes it in.
  void Take() {
    // Negotiation answers are sent back at once, as a client would. Modem notifications update
    // modem_ without the change flags. Only after the whole output is processed does Consumed tell
    // the session how many bytes were taken.
    const std::string_view out = session_->Output();
    for (char c : out) {
      switch (parser_.Feed(static_cast<uint8_t>(c))) {
        case telnet::Parser::Event::Data:
          // The modem state is noted when the first byte of a new reply arrives, so tests can
          // check which side of the reply each line change fell on.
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
          // Only a three-byte NOTIFY_MODEMSTATE counts. Masking with 0xF0 keeps the four line bits
          // and drops the change flags in the low nibble.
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

  // Virtual time starts at the real clock's reading but then moves only through RunUntil and the
  // tests.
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
  // Pacing is off, so bytes are not spaced by wire time. The opening commands are sent as a batch,
  // and the session's settings are checked right after.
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

  // With DTR and RTS up, the device reports DSR and DCD for being connected and CTS for being
  // ready. Dropping RTS clears only CTS. Dropping DTR clears all three. Raising both again
  // restores them, and the device answers.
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

// The kernel stamps a read on the system clock; the server's loop runs on the steady clock. A stamp
// is moved over by the two clocks' difference, unless it cannot be right.
TEST(Rfc2217ServerArrival, ReceiveStampMovedToTheSteadyClock) {
  using SystemClock = std::chrono::system_clock;
  // Both clocks are read once, so every case measures its stamp against the same pair of readings.
  const zorsim::DeviceModel::Clock::time_point now = zorsim::DeviceModel::Clock::now();
  const SystemClock::time_point system_now = SystemClock::now();
  struct Case {
    const char* what;
    std::optional<std::chrono::nanoseconds> age;  // of the stamp against system_now; none: no stamp
    std::chrono::nanoseconds expected;            // before now
  };
  // Stamps up to kLatestArrival old keep their age. A stamp older than that, a stamp in the
  // future, or no stamp at all is taken as arriving at `now`.
  for (const Case& c : {Case{"5 ms old", 5ms, 5ms}, Case{"just now", 0ns, 0ns}, Case{"37 us old", 37us, 37us},
                        Case{"older than the latest plausible", zorsim::kLatestArrival + 1ms, 0ns},
                        Case{"in the future", -1ms, 0ns}, Case{"no stamp", std::nullopt, 0ns}}) {
    SCOPED_TRACE(c.what);
    // The control buffer is aligned for cmsghdr, as CMSG_FIRSTHDR requires. It is only attached to
    // the message when there is a stamp, so the no-stamp case has no control data.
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
      // The stamp's nanoseconds since the epoch are split into whole seconds and the remaining
      // nanoseconds for timespec.
      const timespec value{static_cast<time_t>(stamp.count() / 1000000000), static_cast<long>(stamp.count() % 1000000000)};
      std::memcpy(CMSG_DATA(header), &value, sizeof value);
    }
    EXPECT_EQ(now - zorsim::ArrivalTime(message, now, system_now), c.expected);
  }
}

// The echo leaves as a UART sends it: a character after the terminator has arrived (plus the
// processing time), counted from when the command reached the server, not from when the server's
// loop happened to wake up; then one byte a character, never closer together.
TEST_F(Rfc2217Session, ReplyStartsOnTheWiresScheduleFromTheCommandsArrival) {
  // Each case restarts the session with its own processing time. The command is read `read_after`
  // later than it arrived, and every wake-up comes `late` late. The first reply byte's time is
  // checked against the command's arrival, and the later bytes against each other.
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
    // late_ applies only while the command is being answered. It is reset before the checks, so
    // later runs are unaffected.
    late_ = c.late;
    const SimClock::time_point arrival = now_;
    now_ += c.read_after;
    SendArrived("V\r", arrival);
    ASSERT_TRUE(RunUntil([&] { return data_.size() >= 6; }));
    late_ = 0ns;
    ASSERT_EQ(data_, "V0102\r");
    // Two characters in, then the first one back; a late wake-up delays the byte it releases only.
    EXPECT_EQ(data_times_.front() - arrival, 3 * kChar + c.processing + c.late);
    // Consecutive bytes are never closer than one character time, even after a late wake-up.
    for (size_t i = 1; i < data_times_.size(); ++i) EXPECT_GE(data_times_[i] - data_times_[i - 1], kChar) << i;
    // Six bytes leave five character gaps between the first and the last, with one extra `late` on
    // top when wake-ups are late.
    EXPECT_EQ(data_times_.back() - data_times_.front(), 5 * kChar + c.late);
    // The first and the last byte are the ones a client can time: the wake-ups for them are marked.
    EXPECT_EQ(data_edges_, (std::vector<bool>{true, false, false, false, false, true}));
  }
}

// A device raises its lines before it answers and drops them only after the answer is out; on a
// paced line the client sees each change on the right side of the reply.
TEST_F(Rfc2217Session, CtsComesBackBeforeTheReply) {
  // A 5 ms busy time keeps CTS down long enough for the client to see it between the command and
  // the reply.
  zorsim::DeviceConfig config;
  config.busy_time = 5ms;
  Start(/*pacing=*/true, config);
  ASSERT_TRUE(RunUntil([&] { return modem_ == kAll; }));
  data_.clear();
  Send("V\r");
  // After the command, CTS drops while DSR and DCD stay up.
  EXPECT_TRUE(RunUntil([&] { return modem_ == (kAll & ~cpo::MODEM_CTS); })) << "busy";
  ASSERT_TRUE(RunUntil([&] { return data_.size() >= 1; }));
  EXPECT_EQ(data_, "V");
  // The first reply byte must come after CTS is back: modem_ was already all lines when it
  // arrived.
  EXPECT_EQ(lines_at_first_byte_, kAll);
  ASSERT_TRUE(RunUntil([&] { return data_.size() >= 6; }));
  EXPECT_EQ(data_, "V0102\r");
}

TEST_F(Rfc2217Session, LinesDroppedAfterAReplyFollowIt) {
  // The faults hold the lines changed for 300 ms, so their return can be seen after the 2050-byte
  // reply.
  zorsim::DeviceConfig config;
  config.fault_hold = 300ms;
  Start(/*pacing=*/true, config);
  struct Case {
    zorsim::FaultKind fault;
    uint32_t after;  // the lines once the reply is out
  };
  // HoldCts keeps CTS down once the reply is out, leaving DSR and DCD. DropDsr drops every line,
  // because without DSR the device is no longer connected.
  for (const Case& c : {Case{zorsim::FaultKind::HoldCts, cpo::MODEM_DSR | cpo::MODEM_DCD},
                        Case{zorsim::FaultKind::DropDsr, 0u}}) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // The fault is injected directly into the model, since this fixture has no server thread. It
    // applies once, to the next 'L' command.
    model_->InjectFault(c.fault, 1, 'L');
    ASSERT_TRUE(RunUntil([&] { return modem_ == kAll; }));
    data_.clear();
    Send("L\r");
    ASSERT_TRUE(RunUntil([&] { return data_.size() >= 1; }));
    // The lines change only after the reply: while its bytes cross the wire, all of them are still
    // up.
    EXPECT_EQ(lines_at_first_byte_, kAll) << "while the reply crosses the wire";
    ASSERT_TRUE(RunUntil([&] { return data_.size() >= 2050; }));
    EXPECT_EQ(data_.size(), 2050u);
    EXPECT_TRUE(RunUntil([&] { return modem_ == c.after; })) << "after the reply";
    // The loop's next case waits for all lines again, so this check also makes sure the fault has
    // ended before the next fault is injected.
    EXPECT_TRUE(RunUntil([&] { return modem_ == kAll; })) << "after the fault's hold";
  }
}

}  // namespace

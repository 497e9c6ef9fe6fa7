// The Telnet codec of RFC 2217, shared by the library's client line and the simulator's server:
// the parser's events, the encoders and the option negotiation.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/hex_digits.h"
#include "support/rfc2217_support.h"

namespace {

using namespace zor::test::rfc2217;
using zor::test::HexDigits;

// The parser's events, written compactly: D<hex> data, N<verb>/<option>, C<hex> command, S[<hex>...].
std::string Events(std::string_view input) {
  // One parser takes the whole input byte by byte, so an open command or subnegotiation carries
  // across bytes. Bytes that yield Event::None add nothing to the output.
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
        // Verb and option are printed in decimal, so IAC DO 44 reads "N253/44".
        std::snprintf(item, sizeof item, "N%d/%d ", parser.verb(), parser.option());
        out += item;
        break;
      case telnet::Parser::Event::Command:
        std::snprintf(item, sizeof item, "C%02X ", parser.verb());
        out += item;
        break;
      case telnet::Parser::Event::Subnegotiation:
        // The payload starts with the option byte (44 shows as "2C"), and a doubled IAC inside it
        // comes out as a single FF.
        out += "S[" + HexDigits(parser.subnegotiation()) + "] ";
        break;
      case telnet::Parser::Event::None:
        break;
    }
  }
  return out;
}

TEST(TelnetCodec, ParserSplitsTheStream) {
  struct Case {
    const char* what;
    std::string input;
    std::string events;
  };
  // The payload is 300 bytes long. The case expects only "D41", so the parser must resume ordinary
  // data right after the closing IAC SE.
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
  // EXPECT_EQ continues after a mismatch, so every failing case is reported, labelled by its what.
  for (const Case& c : cases) EXPECT_EQ(Events(c.input), c.events) << c.what;
}

TEST(TelnetCodec, EncodersDoubleIacAndRoundTripThroughTheParser) {
  uint8_t out[64];
  const uint8_t data[] = {0xFF, 'a', 0xFF};
  // Each 0xFF is doubled, so 3 input bytes become 5.
  size_t n = telnet::EscapeData(data, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), Bytes({255, 255, 'a', 255, 255}));

  // The command code appears as the byte 1 after IAC SB 44, and the four value bytes follow
  // unchanged before IAC SE.
  EXPECT_EQ(ComPortCommand(cpo::SET_BAUDRATE, Bytes({0, 3, 0x84, 0})),
            Bytes({255, 250, 44, 1, 0, 3, 0x84, 0, 255, 240}));
  // Values containing 0xFF exercise escaping, which lengthens the output. "ab" needs none.
  for (const std::string& value : {Bytes({0xFF}), Bytes({0xFF, 0xFF, 0, 0xFF}), std::string("ab")}) {
    const std::string encoded = ComPortCommand(cpo::SET_MODEMSTATE_MASK, value);
    // SubnegotiationSize must cover the worst case of escaping, because ComPortCommand allocates
    // that much and then shrinks the string to the encoder's actual length.
    EXPECT_LE(encoded.size(), telnet::SubnegotiationSize(1 + value.size()));
    // Parsing back yields the option (2C), the code (0B) and the original value with its IAC bytes
    // unescaped.
    EXPECT_EQ(Events(encoded), "S[2C0B" + HexDigits(value) + "] ");
  }
}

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
    // Only BINARY, option 0, is supported in both directions; option 1 is left unsupported and is
    // therefore declined.
    options.Support(telnet::OPT_BINARY, true, true);
    uint8_t out[8];
    // Request writes its own bytes into out, and they go unchecked. Each step reuses the buffer,
    // and only its first n bytes are compared.
    for (uint8_t verb : c.requests) options.Request(verb, telnet::OPT_BINARY, out);
    for (const Step& step : c.steps) {
      // The return value is the answer's length, and 0 means no reply. For example, DO 1 on the
      // unsupported option yields WONT 1, the bytes 255 252 1.
      size_t n = options.Receive(step.verb, step.option, out);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), step.answer) << c.what;
    }
    EXPECT_EQ(options.Local(telnet::OPT_BINARY), c.local) << c.what;
    EXPECT_EQ(options.Remote(telnet::OPT_BINARY), c.remote) << c.what;
  }
}

}  // namespace

/*
 * Turns a Telnet byte stream into events and builds the bytes to send. Parser is a state machine
 * fed one byte at a time: plain bytes pass through, IAC starts a command, WILL/WONT/DO/DONT wait
 * for an option byte, and SB collects a bounded subnegotiation up to IAC SE. Options keeps, for
 * each option and side, whether it is supported, enabled, asked for or declined, and gives at most
 * one answer to each received negotiation. The encoders write escaped data, negotiations and
 * subnegotiations into buffers the caller sizes.
 */
#include "telnet_codec.h"

#include <initializer_list>

namespace zor::telnet {

// Drops any subnegotiation in progress; the last data, verb and option values are kept.
void Parser::Reset() {
  state_ = State::Data;
  sub_size_ = 0;
  sub_overflow_ = false;
}

// Each byte yields at most one event, and its accessor should be read before the next byte is fed,
// because later bytes overwrite the fields behind it.
Parser::Event Parser::Feed(uint8_t byte) {
  switch (state_) {
    case State::Data:
      if (byte == IAC) {
        state_ = State::Iac;
        return Event::None;
      }
      data_ = byte;
      return Event::Data;
    case State::Iac:
      return AfterIac(byte);
    case State::Verb:
      option_ = byte;
      state_ = State::Data;
      return Event::Negotiation;
    case State::Sub:
      if (byte == IAC) {
        state_ = State::SubIac;
      } else if (sub_size_ < kMaxSubnegotiation) {
        sub_[sub_size_++] = byte;
      } else {
        sub_overflow_ = true;
      }
      return Event::None;
    case State::SubIac:
      // IAC IAC inside a subnegotiation is one literal 255.
      if (byte == IAC) {
        state_ = State::Sub;
        if (sub_size_ < kMaxSubnegotiation) {
          sub_[sub_size_++] = IAC;
        } else {
          sub_overflow_ = true;
        }
        return Event::None;
      }
      if (byte == SE) return EndSubnegotiation();
      // A command inside a subnegotiation ends it unfinished; the command itself still counts.
      sub_size_ = 0;
      return AfterIac(byte);
  }
  return Event::None;
}

// The state returns to Data first, and only SB and the four verbs move it elsewhere.
Parser::Event Parser::AfterIac(uint8_t byte) {
  state_ = State::Data;
  switch (byte) {
    case IAC:
      data_ = IAC;
      return Event::Data;
    case SB:
      state_ = State::Sub;
      sub_size_ = 0;
      sub_overflow_ = false;
      return Event::None;
    case WILL:
    case WONT:
    case DO:
    case DONT:
      verb_ = byte;
      state_ = State::Verb;
      return Event::None;
    case SE:  // stray end of a subnegotiation that never began
      return Event::None;
    // Any other command byte is reported in verb(); IAC NOP (255 241), for example, gives Command
    // with verb() 241.
    default:
      verb_ = byte;
      return Event::Command;
  }
}

Parser::Event Parser::EndSubnegotiation() {
  state_ = State::Data;
  // An empty subnegotiation (IAC SB IAC SE) or one that overflowed is dropped; otherwise sub_size_
  // is kept so subnegotiation() stays readable until the next SB.
  if (sub_overflow_ || sub_size_ == 0) {
    sub_size_ = 0;
    sub_overflow_ = false;
    return Event::None;
  }
  return Event::Subnegotiation;
}

void Options::Support(uint8_t option, bool local, bool remote) {
  state_[option].local_supported = local;
  state_[option].remote_supported = remote;
}

// Only WILL and DO are marked as asked, so the peer's reply is taken as an answer and not answered
// again.
size_t Options::Request(uint8_t verb, uint8_t option, uint8_t* out) {
  if (verb == WILL) state_[option].local_asked = true;
  if (verb == DO) state_[option].remote_asked = true;
  return EncodeNegotiation(verb, option, out);
}

size_t Options::Receive(uint8_t verb, uint8_t option, uint8_t* out) {
  State& s = state_[option];
  // DO and DONT concern what this side does (local); WILL and WONT concern what the peer does
  // (remote).
  const bool for_local = verb == DO || verb == DONT;
  const bool enable = verb == DO || verb == WILL;
  bool& enabled = for_local ? s.local : s.remote;
  bool& asked = for_local ? s.local_asked : s.remote_asked;
  const bool supported = for_local ? s.local_supported : s.remote_supported;
  bool& declined = for_local ? s.local_declined : s.remote_declined;
  // Any reply clears the asked mark.
  const bool was_asked = asked;
  asked = false;
  // Example: DO ECHO twice without Support(OPT_ECHO) gives IAC WONT 1 (3 bytes) the first time and
  // 0 bytes the second.
  if (enable && !supported) {
    if (declined) return 0;
    declined = true;
    return EncodeNegotiation(for_local ? WONT : DONT, option, out);
  }
  // A request that changes nothing gets no answer, which keeps both sides from looping.
  if (enable == enabled) return 0;
  enabled = enable;
  if (was_asked) return 0;  // the answer to our own request
  uint8_t answer = for_local ? (enable ? WILL : WONT) : (enable ? DO : DONT);
  return EncodeNegotiation(answer, option, out);
}

size_t RequestOpening(Options& options, bool offer_com_port, uint8_t* out) {
  // Some servers offer COM-PORT-OPTION themselves instead of agreeing to ours; that is accepted.
  options.Support(OPT_COM_PORT, true, true);
  options.Support(OPT_BINARY, true, true);
  options.Support(OPT_SGA, true, true);
  // With offer_com_port five negotiations are written, 15 bytes (kMaxOpeningSize); without it
  // four, 12 bytes.
  size_t n = 0;
  if (offer_com_port) n += options.Request(WILL, OPT_COM_PORT, out + n);
  n += options.Request(WILL, OPT_BINARY, out + n);
  n += options.Request(DO, OPT_BINARY, out + n);
  n += options.Request(WILL, OPT_SGA, out + n);
  n += options.Request(DO, OPT_SGA, out + n);
  return n;
}

// Example: {1, 255, 2} becomes {1, 255, 255, 2} and returns 4.
size_t EscapeData(std::span<const uint8_t> in, uint8_t* out) {
  size_t n = 0;
  for (uint8_t byte : in) {
    out[n++] = byte;
    if (byte == IAC) out[n++] = IAC;
  }
  return n;
}

size_t EncodeNegotiation(uint8_t verb, uint8_t option, uint8_t* out) {
  out[0] = IAC;
  out[1] = verb;
  out[2] = option;
  return kNegotiationSize;
}

namespace {

// IAC SB, the option, the parts one after the other, IAC SE; every byte between SB and IAC SE
// escaped.
size_t EncodeSubnegotiationOf(uint8_t option, std::initializer_list<std::span<const uint8_t>> parts,
                              uint8_t* out) {
  size_t n = 0;
  out[n++] = IAC;
  out[n++] = SB;
  // The option byte is escaped like the payload, so an option of 255 would be doubled as well.
  n += EscapeData(std::span<const uint8_t>(&option, 1), out + n);
  for (std::span<const uint8_t> part : parts) n += EscapeData(part, out + n);
  out[n++] = IAC;
  out[n++] = SE;
  return n;
}

}  // namespace

size_t EncodeSubnegotiation(uint8_t option, std::span<const uint8_t> payload, uint8_t* out) {
  return EncodeSubnegotiationOf(option, {payload}, out);
}

size_t EncodeComPort(uint8_t code, std::span<const uint8_t> value, uint8_t* out) {
  // Example: SET_BAUDRATE with a 4-byte value is at most 2 * (1 + 1 + 4) + 4 = 16 bytes, which is
  // kMaxComPortCommand.
  return EncodeSubnegotiationOf(OPT_COM_PORT, {std::span<const uint8_t>(&code, 1), value}, out);
}

}  // namespace zor::telnet

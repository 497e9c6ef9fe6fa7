#include "rfc2217_session.h"

#include <algorithm>

namespace zorsim {

namespace {

namespace telnet = zor::telnet;
namespace cpo = zor::telnet::cpo;
using Clock = Rfc2217Session::Clock;

constexpr char kSignature[] = "zor-sim";

// The device's buffers are small. Like a UART whose receive buffer is full, the server stops
// taking the client's bytes (they wait in the network) while the device has kMaxToDevice of them
// still to take, or while kMaxBacklog of its answers wait for a client that does not read.
constexpr size_t kMaxToDevice = 4096;
constexpr size_t kMaxBacklog = 65536;

const char* VerbName(uint8_t verb) {
  switch (verb) {
    case telnet::WILL: return "WILL";
    case telnet::WONT: return "WONT";
    case telnet::DO: return "DO";
    case telnet::DONT: return "DONT";
    default: return "?";
  }
}

std::string OptionName(uint8_t option) {
  switch (option) {
    case telnet::OPT_BINARY: return "BINARY";
    case telnet::OPT_ECHO: return "ECHO";
    case telnet::OPT_SGA: return "SGA";
    case telnet::OPT_COM_PORT: return "COM-PORT-OPTION";
    default: return "option " + std::to_string(option);
  }
}

std::string CodeName(uint8_t code) {
  static const char* const kNames[] = {
      "SIGNATURE",         "SET-BAUDRATE",       "SET-DATASIZE",        "SET-PARITY",
      "SET-STOPSIZE",      "SET-CONTROL",        "NOTIFY-LINESTATE",    "NOTIFY-MODEMSTATE",
      "FLOWCONTROL-SUSPEND", "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
      "PURGE-DATA"};
  const uint8_t base = code >= cpo::SERVER ? static_cast<uint8_t>(code - cpo::SERVER) : code;
  std::string name = base <= cpo::PURGE_DATA ? kNames[base] : "code " + std::to_string(code);
  return code >= cpo::SERVER ? name + " (answer)" : name;
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string text;
  char item[4];
  for (uint8_t byte : bytes) {
    std::snprintf(item, sizeof item, " %02X", byte);
    text += item;
  }
  return text;
}

uint8_t ModemBits(const ModemLines& lines) {
  return static_cast<uint8_t>((lines.dcd ? cpo::MODEM_DCD : 0) | (lines.ri ? cpo::MODEM_RI : 0) |
                              (lines.dsr ? cpo::MODEM_DSR : 0) | (lines.cts ? cpo::MODEM_CTS : 0));
}

// The change flags of a modem-state notification; RI counts only on its trailing edge.
uint8_t ModemDeltas(uint8_t state, uint8_t last) {
  const uint8_t changed = state ^ last;
  uint8_t deltas = 0;
  if (changed & cpo::MODEM_CTS) deltas |= cpo::MODEM_CTS_CHANGED;
  if (changed & cpo::MODEM_DSR) deltas |= cpo::MODEM_DSR_CHANGED;
  if (changed & cpo::MODEM_DCD) deltas |= cpo::MODEM_DCD_CHANGED;
  if ((changed & cpo::MODEM_RI) && !(state & cpo::MODEM_RI)) deltas |= cpo::MODEM_RI_TRAILING;
  return deltas;
}

uint32_t BigEndian32(std::span<const uint8_t> value) {
  return (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) | (uint32_t{value[2]} << 8) |
         uint32_t{value[3]};
}

// How many of the bytes of a paced run that starts crossing at first_due have arrived by now.
size_t ArrivedBy(Clock::time_point now, Clock::time_point first_due, size_t size, bool pacing) {
  if (!pacing) return size;
  if (now < first_due) return 0;
  auto more = (now - first_due) / Rfc2217Session::kCharacterTime;
  return std::min(size, static_cast<size_t>(more) + 1);
}

}  // namespace

Rfc2217Session::Rfc2217Session(DeviceModel& model, bool pacing, FILE* trace, Clock::time_point start)
    : model_(model), pacing_(pacing), trace_(trace), start_(start), now_(start) {}

// ---- connection ----

void Rfc2217Session::Open(const std::string& name, Clock::time_point now) {
  now_ = now;
  Trace("---", "client connected from " + name);
  client_ = Client{};
  const unsigned connections = settings_.connections + 1;
  settings_ = SerialSettings{};
  settings_.connections = connections;
  settings_.connected = true;
  // The port is opened for the client, and opening a port raises DTR and RTS.
  settings_.dtr = settings_.rts = true;
  model_.SetHostLines(true, true, now);

  uint8_t out[telnet::kMaxOpeningSize];
  const size_t n = telnet::RequestOpening(client_.telnet, false, out);
  Trace("dev>", "WILL BINARY, DO BINARY, WILL SGA, DO SGA");
  SendCommand(std::string(reinterpret_cast<char*>(out), n));
}

void Rfc2217Session::Close(Clock::time_point now) {
  now_ = now;
  Trace("---", "connection closed");
  client_ = Client{};
  settings_.connected = settings_.com_port = false;
  settings_.dtr = settings_.rts = false;
  model_.SetHostLines(false, false, now);
}

size_t Rfc2217Session::Backlog() const {
  size_t bytes = client_.socket_out.size();
  for (const Segment& segment : client_.to_host) bytes += segment.bytes.size() - segment.released;
  return bytes;
}

bool Rfc2217Session::Reading() const {
  return client_.to_device.size() < kMaxToDevice && Backlog() < kMaxBacklog;
}

void Rfc2217Session::Receive(std::span<const uint8_t> bytes, Clock::time_point now, Clock::time_point arrival) {
  now_ = now;
  arrival = std::min(arrival, now);
  std::string data;
  for (size_t i = 0; i < bytes.size() && IsOpen(); ++i) {
    telnet::Parser& parser = client_.parser;
    switch (parser.Feed(bytes[i])) {
      case telnet::Parser::Event::Data:
        data.push_back(static_cast<char>(parser.data()));
        break;
      case telnet::Parser::Event::Negotiation:
        PassData(data, arrival);
        Negotiate(parser.verb(), parser.option());
        break;
      case telnet::Parser::Event::Subnegotiation: {
        PassData(data, arrival);
        auto sub = parser.subnegotiation();
        if (sub.size() >= 2 && sub[0] == telnet::OPT_COM_PORT) {
          ComPort(sub[1], sub.subspan(2));
        } else {
          Trace("host>", "subnegotiation ignored:" + Hex(sub));
        }
        break;
      }
      case telnet::Parser::Event::Command:
        Trace("host>", "Telnet command " + std::to_string(parser.verb()) + " ignored");
        break;
      case telnet::Parser::Event::None:
        break;
    }
  }
  PassData(data, arrival);
}

// The client's serial bytes onto the wire to the device: they start crossing when they reached
// this end, or behind the bytes still crossing.
void Rfc2217Session::PassData(std::string& data, Clock::time_point arrival) {
  if (data.empty()) return;
  TraceBytes("host>", data, arrival);
  if (client_.to_device.empty()) client_.to_device_due = std::max(client_.to_device_due, arrival + kCharacterTime);
  client_.to_device += data;
  data.clear();
}

// ---- device side ----

bool Rfc2217Session::Service(Clock::time_point now) {
  now_ = now;
  DeliverToDevice();
  model_.Advance(now);
  const Clock::time_point due = model_.OutputDue().value_or(now);
  std::string output = model_.TakeOutput(now);
  const bool parity_error = model_.TakeParityError();
  if (model_.TakeDisconnect()) {
    Trace("---", "the device drops the connection");
    return false;
  }
  if (!IsOpen()) return true;  // a device talking to nobody
  if (output.empty()) {
    NotifyLines(false);
  } else {
    // A device raises its lines before it answers and drops them after the answer is out, so
    // changes due with a reply go out on both sides of it.
    const uint8_t state = ModemBits(model_.Lines(now));
    if (client_.com_port && client_.last_lines >= 0) {
      NotifyState(static_cast<uint8_t>(client_.last_lines | state), false);
    }
    // The error is known when the faulty bytes are read, so it goes ahead of them.
    if (parity_error && client_.com_port && (client_.line_mask & cpo::LINE_PARITY)) {
      Trace("dev>", "NOTIFY-LINESTATE parity error");
      Answer(cpo::SERVER + cpo::NOTIFY_LINESTATE, cpo::LINE_PARITY);
    }
    QueueData(std::move(output), due);
    NotifyState(state, false);
  }
  ReleaseOutput();
  return true;
}

// The bytes that have crossed by now, each at the time it arrived, as a UART takes them: a
// command starts when its terminator arrived, not when this loop woke up.
void Rfc2217Session::DeliverToDevice() {
  std::string& wire = client_.to_device;
  if (wire.empty()) return;
  const size_t n = ArrivedBy(now_, client_.to_device_due, wire.size(), pacing_);
  if (n == 0) return;
  if (pacing_) {
    for (size_t i = 0; i < n; ++i) {
      model_.Receive(std::string_view(wire).substr(i, 1), client_.to_device_due);
      client_.to_device_due += kCharacterTime;
    }
  } else {
    model_.Receive(std::string_view(wire).substr(0, n), now_);
  }
  wire.erase(0, n);
}

void Rfc2217Session::NotifyLines(bool force) { NotifyState(ModemBits(model_.Lines(now_)), force); }

void Rfc2217Session::NotifyState(uint8_t state, bool force) {
  if (!client_.com_port) return;
  const uint8_t last = client_.last_lines < 0 ? 0 : static_cast<uint8_t>(client_.last_lines);
  const uint8_t deltas = ModemDeltas(state, last);
  const bool changed = ((state ^ last) | deltas) & client_.modem_mask;
  client_.last_lines = state;
  if (!force && !changed) return;
  const auto value = static_cast<uint8_t>((state | deltas) & client_.modem_mask);
  char text[80];
  std::snprintf(text, sizeof text, "NOTIFY-MODEMSTATE %02X:%s%s%s%s", value, (state & cpo::MODEM_CTS) ? " CTS" : "",
                (state & cpo::MODEM_DSR) ? " DSR" : "", (state & cpo::MODEM_DCD) ? " DCD" : "",
                (state & cpo::MODEM_RI) ? " RI" : "");
  Trace("dev>", text);
  Answer(cpo::SERVER + cpo::NOTIFY_MODEMSTATE, value);
}

// Data the device started sending at `due`: its first byte has crossed the wire a character
// later, or a character after the bytes ahead of it.
void Rfc2217Session::QueueData(std::string bytes, Clock::time_point due) {
  Clock::time_point first_due = now_;
  if (pacing_) {
    first_due = std::max(due, client_.wire_free) + kCharacterTime;
    client_.wire_free = first_due + static_cast<long>(bytes.size() - 1) * kCharacterTime;
  }
  client_.to_host.push_back(Segment{true, std::move(bytes), first_due, 0, std::nullopt});
}

// Moves what is due, in order, into the socket's buffer: commands at once, data as it crosses
// the wire, nothing behind held data.
void Rfc2217Session::ReleaseOutput() {
  while (!client_.to_host.empty()) {
    Segment& segment = client_.to_host.front();
    if (!segment.data) {
      client_.socket_out += segment.bytes;
      client_.to_host.pop_front();
      continue;
    }
    if (client_.suspended) return;
    const size_t due = DueBytes(segment);
    if (due > segment.released) {
      if (!segment.first_sent) segment.first_sent = now_;
      std::string_view bytes = std::string_view(segment.bytes).substr(segment.released, due - segment.released);
      TraceBytes("dev>", bytes, now_);
      std::string escaped(2 * bytes.size(), '\0');
      size_t n = telnet::EscapeData({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                    reinterpret_cast<uint8_t*>(escaped.data()));
      client_.socket_out.append(escaped, 0, n);
      segment.released = due;
    }
    if (segment.released < segment.bytes.size()) return;
    client_.to_host.pop_front();
  }
}

// The bytes of a data segment out by now: as the wire schedule allows, and never closer together
// than a character time from the first one actually sent.
size_t Rfc2217Session::DueBytes(const Segment& segment) const {
  size_t due = ArrivedBy(now_, segment.first_due, segment.bytes.size(), pacing_);
  if (pacing_) {
    const size_t spaced = segment.first_sent ? ArrivedBy(now_, *segment.first_sent, segment.bytes.size(), true) : 1;
    due = std::min(due, spaced);
  }
  return due;
}

Clock::time_point Rfc2217Session::NextRelease(const Segment& segment) const {
  const auto offset = static_cast<long>(segment.released) * kCharacterTime;
  Clock::time_point next = segment.first_due + offset;
  if (segment.first_sent) next = std::max(next, *segment.first_sent + offset);
  return next;
}

Clock::time_point Rfc2217Session::NextWake(Clock::time_point now) const {
  Clock::time_point next = now + std::chrono::seconds(1);
  const auto consider = [&next](Clock::time_point t) { next = std::min(next, t); };
  if (auto event = model_.NextEvent()) consider(*event);
  if (!client_.to_device.empty()) consider(client_.to_device_due);
  if (!client_.to_host.empty()) {
    const Segment& head = client_.to_host.front();
    if (!head.data) {
      consider(now);
    } else if (!client_.suspended) {
      consider(NextRelease(head));
    }
  }
  return next;
}

bool Rfc2217Session::NextWakeIsEdge(Clock::time_point now) const {
  if (!pacing_ || client_.to_host.empty() || client_.suspended) return false;
  const Segment& head = client_.to_host.front();
  if (!head.data || NextRelease(head) != NextWake(now)) return false;
  return head.released == 0 || head.released + 1 == head.bytes.size();
}

// ---- Telnet and COM-PORT-OPTION ----

void Rfc2217Session::Negotiate(uint8_t verb, uint8_t option) {
  Trace("host>", std::string(VerbName(verb)) + " " + OptionName(option));
  uint8_t answer[telnet::kNegotiationSize];
  if (size_t n = client_.telnet.Receive(verb, option, answer); n > 0) {
    Trace("dev>", std::string(VerbName(answer[1])) + " " + OptionName(option));
    SendCommand(std::string(reinterpret_cast<char*>(answer), n));
  }
  const bool agreed = client_.telnet.Remote(telnet::OPT_COM_PORT) || client_.telnet.Local(telnet::OPT_COM_PORT);
  if (agreed && !client_.com_port) {
    client_.com_port = settings_.com_port = true;
    NotifyLines(true);  // the client learns the lines at once
  }
}

void Rfc2217Session::ComPort(uint8_t code, std::span<const uint8_t> value) {
  Trace("host>", CodeName(code) + Hex(value));
  const uint8_t v = value.empty() ? 0 : value[0];
  switch (code) {
    case cpo::SIGNATURE:
      if (value.empty()) {
        Answer(cpo::SERVER + cpo::SIGNATURE,
               {reinterpret_cast<const uint8_t*>(kSignature), sizeof kSignature - 1});
      }
      break;
    case cpo::SET_BAUDRATE: {
      if (value.size() == 4 && BigEndian32(value) != 0) settings_.baud_rate = BigEndian32(value);
      const uint32_t b = settings_.baud_rate;
      const uint8_t answer[] = {static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16),
                                static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
      Answer(cpo::SERVER + cpo::SET_BAUDRATE, answer);
      break;
    }
    case cpo::SET_DATASIZE: Set(code, v, 5, 8, settings_.data_size); break;
    case cpo::SET_PARITY: Set(code, v, 1, 5, settings_.parity); break;
    case cpo::SET_STOPSIZE: Set(code, v, 1, 3, settings_.stop_size); break;
    case cpo::SET_CONTROL:
      if (!value.empty()) SetControl(v);
      break;
    case cpo::NOTIFY_LINESTATE:  // a poll: no line error is pending between notifications
      Answer(cpo::SERVER + cpo::NOTIFY_LINESTATE, uint8_t{0});
      break;
    case cpo::NOTIFY_MODEMSTATE:
      NotifyLines(true);
      break;
    case cpo::FLOWCONTROL_SUSPEND:
    case cpo::FLOWCONTROL_RESUME:
      client_.suspended = code == cpo::FLOWCONTROL_SUSPEND;
      break;
    case cpo::SET_LINESTATE_MASK:
      client_.line_mask = v;
      Answer(cpo::SERVER + cpo::SET_LINESTATE_MASK, v);
      break;
    case cpo::SET_MODEMSTATE_MASK:
      client_.modem_mask = v;
      Answer(cpo::SERVER + cpo::SET_MODEMSTATE_MASK, v);
      NotifyLines(true);
      break;
    case cpo::PURGE_DATA:
      Purge(v);
      break;
    default:
      break;
  }
}

// A value out of range (0 asks) leaves the setting as it is; the answer is the setting in force.
void Rfc2217Session::Set(uint8_t code, uint8_t value, uint8_t lowest, uint8_t highest, uint8_t& setting) {
  if (value >= lowest && value <= highest) setting = value;
  Answer(static_cast<uint8_t>(cpo::SERVER + code), setting);
}

void Rfc2217Session::SetControl(uint8_t value) {
  uint8_t answer = value;
  switch (value) {
    case cpo::FLOW_ASK: answer = settings_.flow; break;
    case cpo::FLOW_NONE:
    case cpo::FLOW_XONXOFF:
    case cpo::FLOW_HARDWARE: settings_.flow = value; break;
    case cpo::BREAK_ASK: answer = client_.break_on ? cpo::BREAK_ON : cpo::BREAK_OFF; break;
    case cpo::BREAK_ON:
    case cpo::BREAK_OFF: client_.break_on = value == cpo::BREAK_ON; break;
    case cpo::DTR_ASK: answer = settings_.dtr ? cpo::DTR_ON : cpo::DTR_OFF; break;
    case cpo::RTS_ASK: answer = settings_.rts ? cpo::RTS_ON : cpo::RTS_OFF; break;
    case cpo::DTR_ON:
    case cpo::DTR_OFF:
    case cpo::RTS_ON:
    case cpo::RTS_OFF:
      if (value == cpo::DTR_ON || value == cpo::DTR_OFF) settings_.dtr = value == cpo::DTR_ON;
      if (value == cpo::RTS_ON || value == cpo::RTS_OFF) settings_.rts = value == cpo::RTS_ON;
      model_.SetHostLines(settings_.dtr, settings_.rts, now_);
      break;
    case cpo::INBOUND_FLOW_ASK: answer = client_.inbound_flow; break;
    case cpo::INBOUND_FLOW_NONE:
    case cpo::INBOUND_FLOW_XONXOFF:
    case cpo::INBOUND_FLOW_HARDWARE: client_.inbound_flow = value; break;
    case cpo::FLOW_DCD:
    case cpo::FLOW_DTR:
    case cpo::FLOW_DSR: break;  // accepted, as nothing flows back anyway
    default: return;
  }
  Answer(cpo::SERVER + cpo::SET_CONTROL, answer);
}

void Rfc2217Session::Purge(uint8_t value) {
  if (value < cpo::PURGE_RECEIVE || value > cpo::PURGE_BOTH) return;
  if (value & cpo::PURGE_RECEIVE) {  // what the device sent and the client has not got
    std::erase_if(client_.to_host, [](const Segment& segment) { return segment.data; });
    client_.wire_free = Clock::time_point{};
  }
  if (value & cpo::PURGE_TRANSMIT) client_.to_device.clear();
  model_.Purge();
  Answer(cpo::SERVER + cpo::PURGE_DATA, value);
}

void Rfc2217Session::SendCommand(std::string bytes) {
  client_.to_host.push_back(Segment{false, std::move(bytes), {}, 0, std::nullopt});
}

void Rfc2217Session::Answer(uint8_t code, std::span<const uint8_t> value) {
  std::string out(telnet::SubnegotiationSize(1 + value.size()), '\0');
  out.resize(telnet::EncodeComPort(code, value, reinterpret_cast<uint8_t*>(out.data())));
  if (code != cpo::SERVER + cpo::NOTIFY_MODEMSTATE && code != cpo::SERVER + cpo::NOTIFY_LINESTATE) {
    Trace("dev>", CodeName(code) + Hex(value));
  }
  SendCommand(std::move(out));
}

// ---- trace ----

void Rfc2217Session::Trace(const char* direction, const std::string& text) const { TraceAt(now_, direction, text); }

void Rfc2217Session::TraceAt(Clock::time_point at, const char* direction, const std::string& text) const {
  if (trace_ == nullptr) return;
  const double seconds = std::chrono::duration<double>(at - start_).count();
  std::fprintf(trace_, "%11.6f %-5s %s\n", seconds, direction, text.c_str());
  std::fflush(trace_);
}

void Rfc2217Session::TraceBytes(const char* direction, std::string_view bytes, Clock::time_point when) const {
  if (trace_ == nullptr) return;
  for (size_t at = 0; at < bytes.size(); at += 16) {
    std::string_view piece = bytes.substr(at, 16);
    std::string ascii;
    for (char c : piece) ascii += (c >= 0x20 && c < 0x7F) ? c : '.';
    TraceAt(when, direction, "data" + Hex({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()}) + "  |" +
                         ascii + "|");
  }
}

}  // namespace zorsim

// One client's RFC 2217 session with the simulated device, without sockets: Telnet and
// COM-PORT-OPTION negotiation, the line settings, DTR and RTS to the device and its DSR, DCD, CTS
// and RI back as notices, the wire's pace, the trace. Bytes and the time come in, the bytes for
// the client go out; the caller moves them over its socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "device_model.h"
#include "serial/telnet_codec.h"

namespace zorsim {

// What the current (or last) client has set, as acknowledged.
struct SerialSettings {
  uint32_t baud_rate = 9600;
  uint8_t data_size = 8;
  uint8_t parity = 1;     // RFC 2217 codes: 1 none, 2 odd, 3 even, 4 mark, 5 space
  uint8_t stop_size = 1;  // 1 one, 2 two, 3 one and a half
  uint8_t flow = 1;       // 1 none, 2 XON/XOFF, 3 hardware
  bool dtr = false;
  bool rts = false;
  bool com_port = false;  // the client agreed to COM-PORT-OPTION
  bool connected = false;
  unsigned connections = 0;  // accepted since the start
};

class Rfc2217Session {
public:
  using Clock = DeviceModel::Clock;
  // 11 bits at 230400 baud.
  static constexpr std::chrono::nanoseconds kCharacterTime{47743};

  // With `pacing` every serial byte takes kCharacterTime, both ways. `trace` (may be null) gets a
  // hex and ASCII trace of the exchange, Telnet commands decoded, its times counted from `start`.
  Rfc2217Session(DeviceModel& model, bool pacing, FILE* trace, Clock::time_point start);

  // A client has connected from `name`: the port opens for it (DTR and RTS raised) and the
  // opening negotiation is queued.
  void Open(const std::string& name, Clock::time_point now);
  // The client has gone: everything of it is dropped and the port closes (DTR and RTS fall).
  void Close(Clock::time_point now);
  bool IsOpen() const { return settings_.connected; }

  // Bytes from the client, which reached this end at `arrival` (at or before `now`): their
  // serial data start crossing the wire then.
  void Receive(std::span<const uint8_t> bytes, Clock::time_point now, Clock::time_point arrival);
  void Receive(std::span<const uint8_t> bytes, Clock::time_point now) { Receive(bytes, now, now); }
  // Moves the device and the wire on to `now`; false when the device drops the connection.
  bool Service(Clock::time_point now);

  // The encoded bytes ready for the client, and how many of them it has taken.
  std::string_view Output() const { return client_.socket_out; }
  void Consumed(size_t bytes) { client_.socket_out.erase(0, bytes); }
  // Whether to take more of the client's bytes: false while the device's input or the answers
  // waiting for the client are full.
  bool Reading() const;
  // When Service has something to do next; a second from `now` at the latest.
  Clock::time_point NextWake(Clock::time_point now) const;
  // Whether that next thing is a reply's first or last byte leaving: the two times a client can
  // tell, worth keeping to the microsecond. The bytes between only have to be out before the last.
  bool NextWakeIsEdge(Clock::time_point now) const;
  const SerialSettings& Settings() const { return settings_; }

  // A line of the trace at the time of the last call.
  void Trace(const char* direction, const std::string& text) const;

private:
  struct Segment {
    bool data;  // serial bytes, paced; otherwise an encoded Telnet command
    std::string bytes;
    Clock::time_point first_due;  // when the first data byte has crossed the wire
    size_t released = 0;
    // When the first byte actually went out: a late wake-up must not squeeze the rest together.
    std::optional<Clock::time_point> first_sent;
  };
  // Everything a client leaves behind, reset by assignment when it goes.
  struct Client {
    zor::telnet::Parser parser;
    zor::telnet::Options telnet;
    bool com_port = false;
    uint8_t modem_mask = 0xFF;
    uint8_t line_mask = 0;
    bool suspended = false;  // the client asked to hold the data
    bool break_on = false;
    uint8_t inbound_flow = zor::telnet::cpo::INBOUND_FLOW_NONE;
    int last_lines = -1;              // the modem-state bits last told, -1 before the first
    std::string to_device;            // host bytes still on the wire
    Clock::time_point to_device_due;  // when to_device[0] has arrived (or the next byte can)
    std::deque<Segment> to_host;
    Clock::time_point wire_free;  // when the last queued data byte has crossed the wire
    std::string socket_out;       // encoded bytes the socket has not taken yet
  };

  size_t Backlog() const;
  void PassData(std::string& data, Clock::time_point arrival);
  void DeliverToDevice();
  void NotifyLines(bool force);
  void NotifyState(uint8_t state, bool force);
  void ReleaseOutput();
  size_t DueBytes(const Segment& segment) const;
  Clock::time_point NextRelease(const Segment& segment) const;
  void Negotiate(uint8_t verb, uint8_t option);
  void ComPort(uint8_t code, std::span<const uint8_t> value);
  void Set(uint8_t code, uint8_t value, uint8_t lowest, uint8_t highest, uint8_t& setting);
  void SetControl(uint8_t value);
  void Purge(uint8_t value);
  void SendCommand(std::string bytes);
  void Answer(uint8_t code, std::span<const uint8_t> value);
  void Answer(uint8_t code, uint8_t value) { Answer(code, std::span<const uint8_t>(&value, 1)); }
  void QueueData(std::string bytes, Clock::time_point due);
  void TraceBytes(const char* direction, std::string_view bytes, Clock::time_point when) const;
  void TraceAt(Clock::time_point at, const char* direction, const std::string& text) const;

  DeviceModel& model_;
  const bool pacing_;
  FILE* const trace_;
  const Clock::time_point start_;
  Clock::time_point now_;  // the time of the call being served
  SerialSettings settings_;
  Client client_;
};

}  // namespace zorsim

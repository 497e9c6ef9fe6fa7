// A scripted platform line: plays the device's bytes and modem lines, records every byte written
// and can make any single platform call fail on demand.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serial/line.h"

namespace zor::test {

// The line's operations, in the order the fuzzer's inputs number them.
enum class Op {
  Open, ReadSettings, ApplySettings, SetReadTiming, Purge, Read, Write, TakeErrors, ControlLine,
  ReadStatusLines, DrainOutput, Close,
};

// The device side, shared between the test and the line that the port owns.
struct FakeDevice {
  // Bytes that arrive at the port: each chunk is one burst, delivered by one read (in part when
  // the read asks for fewer bytes). A waiting read that gets fewer bytes than asked waits out its
  // 10 ms, unless it reads to a terminator and one came; an immediate read takes every chunk.
  std::deque<std::string> chunks;
  // Called with every block of bytes the host writes; may queue replies.
  std::function<void(FakeDevice&, std::string_view)> on_write;
  // The status lines (status_line bits); modem_fn, when set, computes them on each query instead.
  uint32_t modem = status_line::kCts | status_line::kDsr | status_line::kDcd;
  std::function<uint32_t(FakeDevice&)> modem_fn;
  // Line-error words handed out by successive TakeErrors calls (0 once empty).
  std::deque<uint32_t> line_errors;
  // Calls that fail: always, or only the n-th call (1-based) of that operation.
  std::set<Op> failing;
  std::map<Op, unsigned> fail_at;
  // Control-line changes that fail: the line and whether it was to be made active.
  std::set<std::pair<ControlLine, bool>> failing_controls;
  // A write reports this many bytes taken instead of all (when set).
  std::optional<uint32_t> short_write;
  // Whether DrainOutput reports the output drained (a Win32 driver may end the wait otherwise).
  bool output_drained = true;
  // With real_time, that wait is a real 10 ms sleep, as on a serial port; otherwise virtual time.
  bool real_time = false;

  // What happened.
  std::string written;
  std::vector<std::string> opened_names;
  std::vector<std::string> log;  // "RTS on", "DTR off", "purge", "timeouts normal", ...
  std::map<Op, unsigned> calls;
  bool rts = false, dtr = false;
  ReadTiming timing = ReadTiming::Waiting;
  bool open = false;

  void Reply(std::string_view bytes) { chunks.emplace_back(bytes); }
  bool Fails(Op op);
  uint32_t Modem() { return modem_fn ? modem_fn(*this) : modem; }
  std::string Pending() const;  // all bytes still waiting
};

class FakeLine final : public Line {
public:
  explicit FakeLine(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}
  bool ReadSettings() override;
  bool ApplySettings() override;
  bool SetReadTiming(ReadTiming timing) override;
  bool Purge() override;
  bool Write(const char* data, uint32_t count, uint32_t& written) override;
  uint32_t TakeErrors() override;
  bool SetControlLine(ControlLine line, bool active) override;
  bool ReadStatusLines(uint32_t& lines) override;
  bool DrainOutput(bool& drained) override;
  bool Close() override;

private:
  bool Receive(char* data, uint32_t count, uint32_t& received,
               SteadyClock::time_point until) override;

  std::shared_ptr<FakeDevice> device_;
  uint64_t last_read_ = 0;  // the read that Receive last served
};

// Puts the device behind every port opened from now on; the returned guard restores the default.
struct FakeLineGuard {
  explicit FakeLineGuard(std::shared_ptr<FakeDevice> device);
  ~FakeLineGuard();
  FakeLineGuard(const FakeLineGuard&) = delete;
  FakeLineGuard& operator=(const FakeLineGuard&) = delete;
};

// A device that answers the purge handshake: CTS follows the host's RTS.
void FollowRts(FakeDevice& device);

}  // namespace zor::test

namespace zor::test {

// Answers each command line (up to its carriage return) with the next of the replies, one burst
// each; a command beyond the last reply stays unanswered.
void AnswerCommands(FakeDevice& device, std::vector<std::string> replies);

}  // namespace zor::test

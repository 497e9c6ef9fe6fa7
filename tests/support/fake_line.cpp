/*
 * Implements the scripted line. Each FakeLine call first asks the shared FakeDevice whether that
 * operation fails, then mirrors its effect into the device's fields and log so the test can
 * inspect it. Receive hands out queued reply chunks according to the read timing last set. Write
 * records the host's bytes and calls on_write, which AnswerCommands uses to queue replies.
 * FakeLineGuard installs an opener that builds a FakeLine over the same device for every port
 * opened, so FollowRts and AnswerCommands must configure that device before the port runs.
 */
#include "support/fake_line.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/test_env.h"

namespace zor::test {

// The call is counted before any check, so fail_at's n counts every call of op, including ones
// that already fail through failing. With fail_at[Write] = 2, the first write passes, the second
// fails and the third passes.
bool FakeDevice::Fails(Op op) {
  const unsigned n = ++calls[op];
  if (failing.count(op) != 0) return true;
  auto it = fail_at.find(op);
  return it != fail_at.end() && it->second == n;
}

std::string FakeDevice::Pending() const {
  std::string all;
  for (const std::string& chunk : chunks) all += chunk;
  return all;
}

bool FakeLine::ReadSettings() { return !device_->Fails(Op::ReadSettings); }
bool FakeLine::ApplySettings() { return !device_->Fails(Op::ApplySettings); }

bool FakeLine::SetReadTiming(ReadTiming timing) {
  if (device_->Fails(Op::SetReadTiming)) return false;
  // The line keeps its own copy for Receive; the device's copy is for the test to inspect.
  read_timing_ = device_->timing = timing;
  device_->log.push_back(timing == ReadTiming::Waiting ? "timeouts normal" : "timeouts poll");
  return true;
}

bool FakeLine::Purge() {
  if (device_->Fails(Op::Purge)) return false;
  // Only pending input is discarded; the bytes already recorded in written stay.
  device_->chunks.clear();
  device_->log.push_back("purge");
  return true;
}

namespace {

// Moves up to count bytes of the first chunk to data; the rest of the chunk stays queued.
uint32_t TakeFromChunk(std::deque<std::string>& chunks, char* data, uint32_t count) {
  std::string& chunk = chunks.front();
  const auto n = static_cast<uint32_t>(std::min<size_t>(count, chunk.size()));
  std::memcpy(data, chunk.data(), n);
  chunk.erase(0, n);
  if (chunk.empty()) chunks.pop_front();
  return n;
}

}  // namespace

// A read is counted (and may fail) once, at its first call; the chunks that have arrived are then
// handed out, all of them to an immediate read, the first to a waiting one. A waiting read that
// asks again finds the next burst beyond its window: it waits the window out.
bool FakeLine::Receive(char* data, uint32_t count, uint32_t& received, SteadyClock::time_point) {
  received = 0;
  auto& chunks = device_->chunks;
  // The exchange stores the current read number on every call, so only a call whose number differs
  // from the stored one is the first. Only that call is counted toward Op::Read failures and given
  // chunks.
  const bool first = std::exchange(last_read_, ReadNumber()) != ReadNumber();
  if (first) {
    if (device_->Fails(Op::Read)) return false;
    if (read_timing_ == ReadTiming::Immediate) {
      // An immediate read crosses chunk boundaries. With chunks "AB" and "CDE" and count 4, it
      // returns "ABCD" and leaves "E" queued.
      while (received < count && !chunks.empty()) {
        received += TakeFromChunk(chunks, data + received, count - received);
      }
      return true;
    }
    if (!chunks.empty()) {
      received = TakeFromChunk(chunks, data, count);
      return true;
    }
  } else if (read_timing_ == ReadTiming::Immediate) {
    // A repeated immediate call returns nothing at once, without spending time.
    return true;
  }
  // Reached by a waiting read that found no chunk, or by a repeated call of one. The 10 ms window
  // is a real sleep only with real_time, but virtual time advances either way. The until argument
  // is not consulted.
  if (device_->real_time) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  AdvanceVirtualTime(10);
  return true;
}

bool FakeLine::Write(const char* data, uint32_t count, uint32_t& written) {
  written = 0;
  if (device_->Fails(Op::Write)) return false;
  // With short_write, the reported count may be smaller than count, yet all count bytes are still
  // recorded and passed to on_write.
  written = device_->short_write.value_or(count);
  device_->written.append(data, count);
  if (device_->on_write) device_->on_write(*device_, std::string_view(data, count));
  return true;
}

uint32_t FakeLine::TakeErrors() {
  ++device_->calls[Op::TakeErrors];
  // TakeErrors is counted but never fails; an empty queue yields 0.
  if (device_->line_errors.empty()) return 0;
  const uint32_t word = device_->line_errors.front();
  device_->line_errors.pop_front();
  return word;
}

bool FakeLine::SetControlLine(ControlLine line, bool active) {
  // A failure leaves rts, dtr and the log unchanged. Op::ControlLine fails every change, while
  // failing_controls fails only the matching line and state.
  if (device_->Fails(Op::ControlLine) || device_->failing_controls.count({line, active}) != 0) {
    return false;
  }
  const bool rts = line == ControlLine::Rts;
  (rts ? device_->rts : device_->dtr) = active;
  device_->log.push_back(std::string(rts ? "RTS" : "DTR") + (active ? " on" : " off"));
  return true;
}

bool FakeLine::ReadStatusLines(uint32_t& lines) {
  if (device_->Fails(Op::ReadStatusLines)) return false;
  lines = device_->Modem();
  return true;
}

bool FakeLine::DrainOutput(bool& drained) {
  drained = false;
  if (device_->Fails(Op::DrainOutput)) return false;
  drained = device_->output_drained;
  return true;
}

// The device is marked closed and logged before the failure check, so a failing Close still shows
// as closed.
bool FakeLine::Close() {
  device_->open = false;
  device_->log.push_back("close");
  return !device_->Fails(Op::Close);
}

FakeLineGuard::FakeLineGuard(std::shared_ptr<FakeDevice> device) {
  // Every requested name is recorded, even when the open fails.
  SetLineOpener([device](const char* name) -> std::unique_ptr<Line> {
    device->opened_names.emplace_back(name);
    if (device->Fails(Op::Open)) return nullptr;
    device->open = true;
    return std::make_unique<FakeLine>(device);
  });
}

FakeLineGuard::~FakeLineGuard() { SetLineOpener(nullptr); }

void FollowRts(FakeDevice& device) {
  // DSR and DCD are always reported; CTS is recomputed from the host's RTS at each query.
  device.modem_fn = [](FakeDevice& d) {
    return status_line::kDsr | status_line::kDcd | (d.rts ? status_line::kCts : 0u);
  };
}

}  // namespace zor::test

namespace zor::test {

void AnswerCommands(FakeDevice& device, std::vector<std::string> replies) {
  // The queue lives behind a shared_ptr, so every copy of the std::function works through one
  // queue.
  auto queue = std::make_shared<std::deque<std::string>>(replies.begin(), replies.end());
  device.on_write = [queue](FakeDevice& d, std::string_view bytes) {
    for (char c : bytes) {
      // Each carriage return pops exactly one reply, so a block with two CRs queues two replies.
      // CRs after the queue empties are ignored.
      if (c != '\r' || queue->empty()) continue;
      d.Reply(queue->front());
      queue->pop_front();
    }
  };
}

}  // namespace zor::test

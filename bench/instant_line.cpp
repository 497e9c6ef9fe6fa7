/*
 * Answers each command line from a simulated device model without any real I/O. ReplyCache runs
 * the model once per distinct command line and keeps the reply. InstantLine collects written bytes
 * until a carriage return, then appends that line's cached reply to a queue that reads drain at
 * once. UseInstantLines makes every port opened afterwards use an InstantLine, all sharing one
 * cache.
 */
#include "instant_line.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zorbench {

ReplyCache::ReplyCache() : now_(zorsim::DeviceModel::Clock::now()), model_({}, now_) {
  model_.SetHostLines(true, true, now_);
}

const std::string& ReplyCache::ReplyTo(const std::string& command_line) {
  if (auto it = replies_.find(command_line); it != replies_.end()) return it->second;
  // Far enough on in the model's time that the reply is complete.
  model_.Receive(command_line, now_);
  // Model time moves on only for a command not seen before, so a repeated command never advances
  // it.
  now_ += std::chrono::seconds(1);
  model_.Advance(now_);
  // std::map nodes never move, so the returned reference stays valid across later inserts.
  return replies_[command_line] = model_.TakeOutput(now_);
}

bool InstantLine::Purge() {
  command_.clear();
  queue_.clear();
  head_ = 0;
  return true;
}

bool InstantLine::Receive(char* data, uint32_t count, uint32_t& received,
                          zor::SteadyClock::time_point) {
  // Hands back only what is queued, so an empty queue gives zero bytes rather than a wait.
  received = static_cast<uint32_t>(std::min<size_t>(count, queue_.size() - head_));
  std::memcpy(data, queue_.data() + head_, received);
  head_ += received;
  return true;
}

bool InstantLine::Write(const char* data, uint32_t count, uint32_t& written) {
  for (uint32_t i = 0; i < count; ++i) {
    command_.push_back(data[i]);
    if (data[i] != '\r') continue;
    const std::string& reply = cache_->ReplyTo(command_);
    // Once every queued byte has been read, the queue is refilled from the start instead of
    // growing.
    if (head_ == queue_.size()) {
      queue_.assign(reply);
      head_ = 0;
    } else {
      queue_.append(reply);
    }
    command_.clear();
  }
  written = count;
  return true;
}

bool InstantLine::SetControlLine(zor::ControlLine line, bool active) {
  if (line == zor::ControlLine::Rts) rts_ = active;
  return true;
}

bool InstantLine::ReadStatusLines(uint32_t& lines) {
  lines = zor::status_line::kDsr | zor::status_line::kDcd | (rts_ ? zor::status_line::kCts : 0u);
  return true;
}

bool InstantLine::DrainOutput(bool& drained) {
  drained = true;
  return true;
}

void UseInstantLines() {
  auto cache = std::make_shared<ReplyCache>();
  // One cache serves every line, so a command's reply is computed once across all ports.
  zor::SetLineOpener([cache](const char*) -> std::unique_ptr<zor::Line> {
    return std::make_unique<InstantLine>(cache);
  });
}

}  // namespace zorbench

/*
 * Keeps a queue of one round's reads: every display row, then the interlock, then each channel.
 * Next refills it in plain row order once empty; a key rebuilds it with recently changed rows
 * first and counts that round's rows down for RowRead.
 */
#include "refresh_plan.h"

#include <algorithm>
#include <numeric>

namespace zorpanel {

void RefreshPlan::StartRound(bool rows_by_change) {
  ++round_;
  jobs_.clear();
  std::array<int, kDisplayPages> rows{};
  std::iota(rows.begin(), rows.end(), 0);
  if (rows_by_change) {
    // Stable, so rows with equal change rounds keep ascending order.
    std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) { return changed_in_[a] > changed_in_[b]; });
  }
  for (int row : rows) jobs_.push_back({Job::Kind::Row, row});
  jobs_.push_back({Job::Kind::Interlock, 0});
  for (unsigned channel = 0; channel < channels_; ++channel) {
    jobs_.push_back({Job::Kind::Channel, static_cast<int>(channel)});
  }
}

RefreshPlan::Job RefreshPlan::Next() {
  if (jobs_.empty()) StartRound(false);
  const Job job = jobs_.front();
  jobs_.pop_front();
  return job;
}

void RefreshPlan::KeyPressed() {
  StartRound(true);
  rows_since_key_ = kDisplayPages;
}

bool RefreshPlan::RowRead(int row, bool changed) {
  if (changed) changed_in_[static_cast<std::size_t>(row)] = round_;
  // After the count reaches 0, further rows return false until the next key.
  if (rows_since_key_ <= 0) return false;
  return --rows_since_key_ == 0;
}

}  // namespace zorpanel

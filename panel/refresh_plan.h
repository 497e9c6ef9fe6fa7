// The order in which zor-panel reads the device: rounds of the eight display rows (12.5 ms each on
// the wire, against 98 ms for the whole display at once), then the interlock and the channels.
// A key starts a new round at once, the rows that changed most recently first: what a key
// changes shows after a row or two, and every row has been read again within about 100 ms.
#pragma once

#include <array>
#include <deque>

#include "display_text.h"

namespace zorpanel {

class RefreshPlan {
 public:
  struct Job {
    enum class Kind { Row, Interlock, Channel };
    Kind kind;
    int index;  // row or channel
  };

  explicit RefreshPlan(unsigned channels) : channels_(channels) {}

  // The next read; a new round when the last one is done.
  Job Next();
  // A key was sent: the rest of the round is dropped and a new one starts.
  void KeyPressed();
  // What the read of a row found; true when this completes the first round of rows since the
  // last key (every row read after it).
  bool RowRead(int row, bool changed);

 private:
  void StartRound(bool rows_by_change);

  unsigned channels_;
  std::deque<Job> jobs_;
  std::array<long, kDisplayPages> changed_in_{};  // the number of the round a row last changed in
  long round_ = 0;
  int rows_since_key_ = -1;  // rows of the round after a key still to read; -1: none waited for
};

}  // namespace zorpanel

/*
 * Keeps each thread's innermost operation deadline; each OperationDeadline narrows it to at most
 * now plus its bound and restores the outer one on destruction.
 */
#include "deadline.h"

#include <algorithm>

namespace zor {

namespace {
thread_local SteadyClock::time_point t_deadline = SteadyClock::time_point::max();
}

OperationDeadline::OperationDeadline(std::chrono::milliseconds bound) : outer_(t_deadline) {
  t_deadline = std::min(outer_, SteadyClock::now() + bound);
}

OperationDeadline::~OperationDeadline() { t_deadline = outer_; }

SteadyClock::time_point CurrentDeadline() { return t_deadline; }

}  // namespace zor

// All the port slots at once: one thread per slot, each against its own zor-sim, every round each
// slot's thread makes its readouts at the same moment as the others. The library takes one call at
// a time, so a round lasts as long as all the slots' readouts one after the other: its time grows
// linearly with the slots.
//
// Usage: slots_bench COUNT URL...   (one to eight URLs, one slot each)
// Prints {"slots": K, "failures": N, "us": [the time of every round]}.
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "COM-ZOR4.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUpRounds = 3;

// A slot's readouts of a round: housekeeping, high-voltage supply and channel 1's measured value,
// as a monitoring loop makes them; false when one failed.
bool Readouts(uint16_t slot) {
  double a = 0, b = 0, c = 0, d = 0;
  bool ok = COM_ZOR4_Get_HousekeepingData(slot, &a, &b, &c, &d) == 0;
  ok = COM_ZOR4_Get_HVSupplyData(slot, &a, &b, &c) == 0 && ok;
  ok = COM_ZOR4_Get_OutputMonitor(slot, 0, &a) == 0 && ok;
  if (!ok) (void)COM_ZOR4_Purge(slot);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int slots = argc - 2;
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (slots < 1 || slots > 8 || count < 1 || count > 100000) {
    std::fprintf(stderr, "usage: slots_bench COUNT URL...  (COUNT 1 to 100000, one to eight URLs)\n");
    return 2;
  }
  int opened = 0;
  for (; opened < slots; ++opened) {
    const auto slot = static_cast<uint16_t>(opened);
    if (COM_ZOR4_OpenByName(slot, argv[2 + opened]) != 0) {
      std::fprintf(stderr, "slots_bench: cannot open %s: %s\n", argv[2 + opened], COM_ZOR4_ErrorMessage(slot));
      break;
    }
  }
  std::atomic<unsigned> failures{0};
  std::vector<double> us;
  if (opened == slots) {
    const int rounds = kWarmUpRounds + static_cast<int>(count);
    std::barrier start(slots + 1), end(slots + 1);
    std::vector<std::jthread> threads;
    for (int i = 0; i < slots; ++i) {
      threads.emplace_back([&, i] {
        for (int r = 0; r < rounds; ++r) {
          start.arrive_and_wait();
          if (!Readouts(static_cast<uint16_t>(i)) && r >= kWarmUpRounds) failures.fetch_add(1);
          end.arrive_and_wait();
        }
      });
    }
    us.reserve(static_cast<size_t>(count));
    for (int r = 0; r < rounds; ++r) {
      const auto begin = Clock::now();
      start.arrive_and_wait();
      end.arrive_and_wait();
      if (r >= kWarmUpRounds) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
  }
  for (int i = 0; i < opened; ++i) (void)COM_ZOR4_Close(static_cast<uint16_t>(i));
  if (opened != slots) return 1;
  std::printf("{\"slots\": %d, \"failures\": %u, \"us\": [", slots, failures.load());
  for (size_t i = 0; i < us.size(); ++i) std::printf("%s%.1f", i ? ", " : "", us[i]);
  std::printf("]}\n");
  return 0;
}

// The hardware capability readout of a slot, each field preset to a value no device reports so
// that a field the library leaves alone shows.
#pragma once

#include <cstdint>

#include "COM-ZOR4.h"

namespace zor::test {

struct Capability {
  static constexpr double kUntouched = -999.0;

  uint8_t channels = 99;
  double min = kUntouched, max = kUntouched, precision = kUntouched, shutdown = kUntouched;
  int32_t sensor = 99;

  // COM_ZOR4_GetHardwareCapability into these fields; its status.
  int32_t Read(uint16_t port) {
    return COM_ZOR4_GetHardwareCapability(port, &channels, &min, &max, &precision, &sensor,
                                          &shutdown);
  }
};

}  // namespace zor::test

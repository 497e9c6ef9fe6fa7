// Output control: set a channel's voltage or state, cycle a channel between two voltages.
#include <cstdio>
#include <optional>

#include "COM-ZOR4.h"
#include "clock.h"
#include "commands.h"
#include "waiting.h"

namespace zortester {
namespace {

// Channels counted from 1; false after the message.
bool ChannelAccepted(uint16_t channel, const HardwareCapabilities& limits) {
  if (channel != 0 && channel <= limits.channels) return true;
  std::printf("Wrong channel specified: %u, allowed range: 1..%u\n", static_cast<unsigned>(channel),
              static_cast<unsigned>(limits.channels));
  return false;
}

// The limits themselves are accepted; a value that compares neither way (not a number) is not.
// `which` names the voltage in the message: "", "minimum " or "maximum ".
bool VoltageAccepted(double voltage, const HardwareCapabilities& limits, const char* which) {
  if (voltage <= limits.highest && voltage >= limits.lowest) return true;
  std::printf("Wrong %svoltage specified: %.1lf, allowed range: %+.0lf..%+.0lf\n", which, voltage, limits.lowest,
              limits.highest);
  return false;
}

// One setting, the voltage set printed when `report`; false after the error line.
bool SetVoltage(const Run& run, uint16_t channel, double& voltage, bool report) {
  if (run.debug) std::fputs("Setting the output voltage:\n", stdout);
  if (COM_ZOR4_Set_OutputVoltage(kPort, static_cast<uint16_t>(channel - 1), &voltage) != 0) {
    PrintErrorLine("COM_ZOR4_Set_OutputVoltage");
    return false;
  }
  if (report) std::printf("Output voltage:\tCh%d: %.1lfV\n", channel, voltage);
  return true;
}

// Switches every channel in turn, each asked for the requested state afresh.
void SetAllOutputStates(unsigned channels, bool on) {
  std::fputs("Output state:", stdout);
  for (unsigned i = 0; i < channels; ++i) {
    int32_t state = on ? 1 : 0;
    if (COM_ZOR4_Set_OutputState(kPort, static_cast<uint16_t>(i), &state) != 0) {
      PrintErrorLine("COM_ZOR4_Set_OutputState");
      return;
    }
    std::printf("\tCh%u: %s", i + 1, OnOff(state));
  }
  std::fputs("\n", stdout);
}

}  // namespace

void SetOutputVoltage(Run& run, uint16_t channel, double voltage) {
  const auto limits = HardwareCapabilitiesOrError();
  if (!limits || !ChannelAccepted(channel, *limits)) return;
  if (!VoltageAccepted(voltage, *limits, "")) return;
  (void)SetVoltage(run, channel, voltage, true);
}

void SetOutputState(Run& run, uint16_t channel, bool on) {
  const auto limits = HardwareCapabilitiesOrError();
  if (!limits) return;
  if (channel > limits->channels) {
    std::printf("Wrong channel specified: %u, allowed range: 0..%u\n", static_cast<unsigned>(channel),
                static_cast<unsigned>(limits->channels));
    return;
  }
  if (run.debug) std::fputs("Setting the output state:\n", stdout);
  if (channel == 0) {
    SetAllOutputStates(limits->channels, on);
    return;
  }
  int32_t state = on ? 1 : 0;
  if (COM_ZOR4_Set_OutputState(kPort, static_cast<uint16_t>(channel - 1), &state) != 0) {
    PrintErrorLine("COM_ZOR4_Set_OutputState");
    return;
  }
  std::printf("Output state:\tCh%d: %s\n", channel, OnOff(state));
}

void CycleOutputVoltage(Run& run, uint16_t channel, double minimum, double maximum, uint32_t period_ms) {
  const auto limits = HardwareCapabilitiesOrError();
  if (!limits || !ChannelAccepted(channel, *limits)) return;
  if (!VoltageAccepted(minimum, *limits, "minimum ") || !VoltageAccepted(maximum, *limits, "maximum ")) return;
  std::fputs(run.debug ? "Cycling the output voltage, press SPACE to stop...\n" : "Press SPACE to stop...\n", stdout);
  // A fixed schedule from the start: the time the settings take is absorbed by the waits.
  const uint32_t maximum_phase = period_ms / 2, minimum_phase = period_ms - maximum_phase;
  int32_t deadline = MillisecondClock();
  while (true) {
    if (!SetVoltage(run, channel, maximum, !run.quiet)) return;
    deadline = AdvanceDeadline(deadline, maximum_phase);
    if (!WaitOrSpace(run.console, deadline, true)) break;
    if (!SetVoltage(run, channel, minimum, !run.quiet)) return;
    deadline = AdvanceDeadline(deadline, minimum_phase);
    if (!WaitOrSpace(run.console, deadline, true)) break;
  }
  // Ended by SPACE or by a request to end the program: the output stays at the value set last.
  std::fputs(run.debug ? "SPACE pressed, cycling the output voltage stopped\n" : "Cycle stopped\n", stdout);
  DiscardWaitingKeys(run.console);
}

}  // namespace zortester

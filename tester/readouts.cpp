// The readout commands: one group of values from the device, printed on one line (the hardware
// capabilities on six).
#include <cstdio>
#include <optional>

#include "COM-ZOR4.h"
#include "commands.h"
#include "visible_text.h"

namespace zortester {
namespace {

// The debug heading, then the library call; on failure the error line with `label`, or the short
// form without one.
template <typename Call>
bool Read(const Run& run, const char* heading, const char* label, Call&& call) {
  // Each call is made once, with no second try. A null `label` selects PrintStatusText in place of
  // the error line for the commands whose failure is reported in short form.
  if (run.debug) std::fputs(heading, stdout);
  // The library reports success as 0; any other status counts as failure.
  if (call() == 0) return true;
  if (label != nullptr) {
    PrintErrorLine(label);
  } else {
    PrintStatusText();
  }
  return false;
}

// The title and one entry per channel on one line; a failing channel ends the line with its error.
template <typename Entry>
void ChannelList(const Run& run, const char* heading, const char* title, const char* label, Entry&& entry) {
  if (run.debug) std::fputs(heading, stdout);
  // The channel count is read from the device on every listing. When that read fails, only its
  // error line is printed, without the title.
  const auto capabilities = HardwareCapabilitiesOrError();
  if (!capabilities) return;
  std::fputs(title, stdout);
  // With a channel count of 0, the line holds just the title and the newline.
  for (unsigned i = 0; i < capabilities->channels; ++i) {
    // A failing entry stops the loop before the newline, so the error line finishes the partial
    // line of entries already printed.
    if (!entry(static_cast<uint16_t>(i))) {
      PrintErrorLine(label);
      return;
    }
  }
  std::fputs("\n", stdout);
}

// A yes-or-no outcome on a line of its own, in the debug mode's words or the short ones; nothing in
// quiet mode.
void Outcome(const Run& run, const char* debug_subject, const char* subject, bool yes, const char* what) {
  // Debug mode outranks quiet mode: with both set, the outcome is printed in its debug wording.
  if (run.quiet && !run.debug) return;
  // For example, with debug set and `yes` false, GetBufferStatus prints "Buffer of the device is
  // not empty".
  std::printf("%s%s%s\n", run.debug ? debug_subject : subject, yes ? "" : "not ", what);
}

}  // namespace

// "on " carries a trailing space so that both words take three columns and the tab-separated
// channel entries stay aligned. Any nonzero value counts as on.
const char* OnOff(int32_t on) { return on != 0 ? "on " : "off"; }

int32_t ReadHardwareCapabilities(HardwareCapabilities& c) {
  // The six capability fields are filled in place. The library's status is returned unchanged, so
  // 0 still means success to callers such as Read.
  return COM_ZOR4_GetHardwareCapability(kPort, &c.channels, &c.lowest, &c.highest, &c.precision, &c.sensor,
                                        &c.shutdown);
}

std::optional<HardwareCapabilities> HardwareCapabilitiesOrError() {
  HardwareCapabilities capabilities;
  // On failure the error line is already printed when the empty optional comes back, so callers
  // only need to return.
  if (ReadHardwareCapabilities(capabilities) == 0) return capabilities;
  PrintErrorLine("COM_ZOR4_GetHardwareCapability");
  return std::nullopt;
}

std::string FormatUptime(uint32_t seconds, uint16_t milliseconds, bool with_hours) {
  const auto hours = static_cast<int>(seconds / 3600);
  const auto minutes = static_cast<int>(seconds % 3600 / 60);
  const auto rest = static_cast<int>(seconds % 60);
  // Hundredths are truncated, not rounded, so 999 ms shows as .99.
  const int hundredths = milliseconds / 10;
  char text[64];
  if (hours > 0 || with_hours) {
    std::snprintf(text, sizeof text, "%d:%02d:%02d.%02d sec.", hours, minutes, rest, hundredths);
  } else if (minutes > 0) {
    std::snprintf(text, sizeof text, "%d:%02d.%02d sec.", minutes, rest, hundredths);
  } else {
    std::snprintf(text, sizeof text, "%d.%02d sec.", rest, hundredths);
  }
  return text;
}

void GetBufferStatus(Run& run) {
  int32_t empty = 0;
  if (!Read(run, "Getting the buffer status of the device...\n", nullptr,
            [&] { return COM_ZOR4_Buffer_State(kPort, &empty); })) {
    return;
  }
  // Any nonzero buffer state counts as empty.
  Outcome(run, "Buffer of the device is ", "Buffer is ", empty != 0, "empty");
}

void PurgeCommunication(Run& run) {
  int32_t purged = 0;
  if (!Read(run, "Purging the buffers of the communication port...\n", nullptr, [&] {
        // The device purge runs only after the port purge succeeded. A failing port purge's status
        // goes to Read unchanged, and `purged` keeps its 0.
        const int32_t status = COM_ZOR4_Purge(kPort);
        return status != 0 ? status : COM_ZOR4_Device_Purge(kPort, &purged);
      })) {
    return;
  }
  // This line is printed even in quiet mode. Outside quiet mode, Outcome then adds "not purged"
  // for the same result.
  if (purged == 0) std::fputs("Buffer of the communication port could not be purged\n", stdout);
  Outcome(run, "Buffers of the communication port were ", "Port ", purged != 0, "purged");
}

void GetUptime(Run& run) {
  uint32_t seconds = 0;
  uint16_t milliseconds = 0;
  if (Read(run, "Getting the device uptime:\n", "COM_ZOR4_GetUptime",
           [&] { return COM_ZOR4_GetUptime(kPort, &seconds, &milliseconds); })) {
    std::printf("Device uptime: %s\n", FormatUptime(seconds, milliseconds).c_str());
  }
}

void GetFirmwareDate(Run& run) {
  char date[64] = {};
  if (Read(run, "Getting the firmware date:\n", "COM_ZOR4_FW_Date", [&] { return COM_ZOR4_FW_Date(kPort, date); })) {
    std::printf("Firmware date: %s\n", VisibleText(date).c_str());
  }
}

void GetFirmwareVersion(Run& run) {
  uint16_t version = 0;
  if (Read(run, "Getting the firmware version:\n", "COM_ZOR4_FW_Ver", [&] { return COM_ZOR4_FW_Ver(kPort, &version); })) {
    // The high byte is the major and the low byte the two-digit minor, so 0x0105 prints as "1.05".
    std::printf("Firmware version: %d.%02d\n", version >> 8, version & 0xFF);
  }
}

void GetProductIdentification(Run& run) {
  char identification[8192] = {};  // the longest identification the device can send, and its NUL
  // The label keeps its lower-case p although the function is COM_ZOR4_Prod_ID: scripts that
  // read the tester's error lines match this text as it has always been printed.
  if (Read(run, "Getting the product identification:\n", "COM_ZOR4_prod_ID",
           [&] { return COM_ZOR4_Prod_ID(kPort, identification); })) {
    std::printf("Product identification: %s\n", VisibleText(identification).c_str());
  }
}

void GetProductNumber(Run& run) {
  int32_t number = 0;
  if (Read(run, "Getting the product number:\n", "COM_ZOR4_Prod_No", [&] { return COM_ZOR4_Prod_No(kPort, &number); })) {
    std::printf("Product number: %d\n", number);
  }
}

void GetHousekeepingData(Run& run) {
  double supply = 0, rail5 = 0, rail3 = 0, cpu = 0;
  if (Read(run, "Getting the housekeeping data:\n", "COM_ZOR4_Get_HousekeepingData",
           [&] { return COM_ZOR4_Get_HousekeepingData(kPort, &supply, &rail5, &rail3, &cpu); })) {
    std::printf("Housekeeping data: Supply: %.3lfV\t5V: %.3lfV\t3V: %.3lfV\tCPU: %.2lfdegC\n", supply, rail5, rail3, cpu);
  }
}

void GetHVSupplyData(Run& run) {
  double positive = 0, negative = 0, heatsink = 0;
  if (Read(run, "Getting the HV supply data:\n", "COM_ZOR4_Get_HVSupplyData",
           [&] { return COM_ZOR4_Get_HVSupplyData(kPort, &positive, &negative, &heatsink); })) {
    std::printf("HV supply data: Positive: %.3lfV\tNegative: %.3lfV\tHeatsink: %.2lfdegC\n", positive, negative, heatsink);
  }
}

void GetInterlockState(Run& run) {
  int32_t closed = 0;
  if (Read(run, "Getting the interlock state:\n", "COM_ZOR4_Get_InterlockState",
           [&] { return COM_ZOR4_Get_InterlockState(kPort, &closed); })) {
    std::printf("Interlock is %s\n", closed != 0 ? "closed" : "open");
  }
}

void GetSensorCurrent(Run& run) {
  double current = 0;
  if (Read(run, "Getting sensor current:\n", "COM_ZOR4_Get_CurrentMonitor",
           [&] { return COM_ZOR4_Get_CurrentMonitor(kPort, &current); })) {
    // The signed exponent form keeps small currents readable; 0.00012 A prints as "+1.200E-04A".
    std::printf("Sensor current: %+.3lEA\n", current);
  }
}

void GetHardwareCapabilities(Run& run) {
  HardwareCapabilities c;
  if (Read(run, "Getting hardware capabilities:\n", "COM_ZOR4_GetHardwareCapability",
           [&] { return ReadHardwareCapabilities(c); })) {
    // Precision is shown here in volts with three decimals.
    std::printf("Hardware capabilities:\n\tNumber of channels: %u\n\tOutput voltage range: %+.0lfV..%+.0lfV\n"
                "\tPrecision: %.3lfV\n\tCurrent sensor: %s\n\tShutdown temperature: %.0lfdegC\n",
                static_cast<unsigned>(c.channels), c.lowest, c.highest, c.precision,
                c.sensor != 0 ? "installed" : "not installed", c.shutdown);
  }
}

void GetOutputVoltages(Run& run) {
  ChannelList(run, "Getting the output voltages:\n", "Output voltages:", "COM_ZOR4_Get_OutputVoltage",
              [](uint16_t channel) {
                double voltage = 0;
                // Returning before the printf leaves this channel's entry off the line, so the
                // error line follows the entries of the channels before it.
                if (COM_ZOR4_Get_OutputVoltage(kPort, channel, &voltage) != 0) return false;
                // Channels are numbered from 1 on screen and from 0 in the library calls.
                std::printf("\tCh%d: %.1lfV", channel + 1, voltage);
                return true;
              });
}

void GetMeasuredOutputVoltages(Run& run) {
  ChannelList(run, "Getting the measured output voltages:\n", "Measured output voltages:",
              "COM_ZOR4_Get_OutputMonitor", [](uint16_t channel) {
                double voltage = 0;
                if (COM_ZOR4_Get_OutputMonitor(kPort, channel, &voltage) != 0) return false;
                // Measured voltages get three decimals, against one for the set values listed by
                // GetOutputVoltages.
                std::printf("\tCh%d: %.3lfV", channel + 1, voltage);
                return true;
              });
}

void GetOutputState(Run& run) {
  ChannelList(run, "Getting the output state:\n", "Output state:", "COM_ZOR4_Get_OutputState",
              [](uint16_t channel) {
                int32_t on = 0;
                // A failed state read prints nothing for this channel; ChannelList reports the
                // failure with the Get_OutputState label.
                if (COM_ZOR4_Get_OutputState(kPort, channel, &on) != 0) return false;
                std::printf("\tCh%d: %s", channel + 1, OnOff(on));
                return true;
              });
}

}  // namespace zortester

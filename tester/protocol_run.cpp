// The test protocol run (-X, -x): the automated test of a device, recorded in a protocol file.
//
// Every library call is made a second time when it fails; a second failure ends the run, and so
// does a request to end the program, before the next call. Either way the outputs that the run
// switched on are switched off again. The console shows every result, the file keeps a fuller
// record (standard deviations and spreads), on the disk before every wait, so that an end of any
// kind loses nothing written; its text is ASCII but for two bytes of ISO 8859-1, 0xB1
// (plus-minus) and 0xB0 (degree).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "COM-ZOR4.h"
#include "clock.h"
#include "commands.h"
#include "interruption.h"
#include "sample_statistics.h"
#include "visible_text.h"
#include "waiting.h"

namespace zortester {
namespace {

// The library hands back channel counts of 0 to 5.
constexpr unsigned kMostChannels = 5;
constexpr int kSupplySamples = 10;
constexpr int kStepSamples = 10;
constexpr uint32_t kSampleInterval = 500;
constexpr uint32_t kFirstSettling = 2000;
constexpr uint32_t kSettling = 1500;
// The clean-up after a failure or an interruption tries its calls again until this bound; a call
// the device does not answer fails within about a second (the library's own waits), so a device
// busy for a few seconds is still reached.
constexpr uint32_t kCleanUpBound = 10000;
constexpr uint32_t kCleanUpRetryPause = 50;

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// What goes to the console and what goes to the file of one record; the file's text is often
// set apart by an empty line, or fuller.
void Record(std::FILE* file, const std::string& console_text, const std::string& file_text) {
  std::fputs(console_text.c_str(), stdout);
  std::fputs(file_text.c_str(), file);
}

class TestProtocol {
 public:
  TestProtocol(Run& run, std::FILE* file, double voltage_step, bool pause, int32_t skipped_steps)
      : run_(run), console_(run.console), file_(file), step_(voltage_step), pause_(pause),
        skipped_(std::max(skipped_steps, int32_t{0})) {}

  // True when the run reached its end, the early end at an open interlock included.
  bool Execute() {
    const bool done = Steps();
    if (!done && outputs_touched_) LeaveOutputsSafe(Interrupted() ? "interruption" : "failure");
    return done;
  }

 private:
  bool Steps() {
    TimeStamp();
    if (!Identification() || !ReadCapabilities() || !Uptime() || !SupplyData()) return false;
    if (caps_.sensor != 0 && !SensorCurrent()) return false;
    bool closed = false;
    if (!Interlock(closed)) return false;
    if (!closed) {
      Record(file_, kSkipped, "\n" + kSkipped);
      return true;
    }
    return SaveSetVoltages() && SwitchOutputs() && TestVoltages() && ResetOutputs() && RestoreVoltages() &&
           Uptime();
  }

  // The call, and once more when it fails; after a second failure the error line. None once the
  // program is asked to end.
  template <typename Call>
  static bool Try(const char* label, Call&& call) {
    if (Interrupted()) return false;
    if (call() == 0 || (!Interrupted() && call() == 0)) return true;
    if (!Interrupted()) PrintErrorLine(label);
    return false;
  }

  inline static const std::string kSkipped = "Interlock is open, voltage test skipped!\n";

  void Debug(const char* line) const {
    if (run_.debug) std::fputs(line, stdout);
  }

  // The same text to the console and the file.
  void Same(const std::string& text) { Record(file_, text, text); }

  // A line written in place at column 1 of `row`, not part of the ordinary output; cut to the
  // console's width, since a wrapped line would push the rows below it out of place.
  void LiveLine(int row, const std::string& text) {
    std::string_view line = text;
    if (const int columns = console_.Columns(); columns > 0) line = line.substr(0, static_cast<std::size_t>(columns));
    console_.PlaceCursor(1, row);
    console_.ClearToEndOfLine();
    console_.WriteDirect(line);
  }

  // The records so far to the disk, then the wait; false when it ended early (SPACE, with
  // `stop_on_space`, or a request to end the program).
  bool Pause(int32_t deadline, bool stop_on_space) {
    std::fflush(file_);
    return WaitOrSpace(console_, deadline, stop_on_space);
  }

  void Wait(int32_t& deadline, uint32_t milliseconds) {
    deadline = AdvanceDeadline(deadline, milliseconds);
    (void)Pause(deadline, false);
  }

  unsigned Channels() const { return std::min<unsigned>(caps_.channels, kMostChannels); }

  void TimeStamp() {
    const std::time_t now = std::time(nullptr);
    char stamp[32] = {};
    if (const std::tm* local = std::localtime(&now)) std::strftime(stamp, sizeof stamp, "%a, %m/%d/%Y, %H:%M:%S", local);
    const std::string line = Format("Test protocol created at %s\n", stamp);
    Record(file_, line, line + "\n");
  }

  bool Identification() {
    int32_t number = 0;
    Debug("Getting the product number:\n");
    if (!Try("COM_ZOR4_Prod_No", [&] { return COM_ZOR4_Prod_No(kPort, &number); })) return false;
    Same(Format("Product number: %d\n", number));

    char identification[8192] = {};  // the longest identification the device can send, and its NUL
    Debug("Getting product identification:\n");
    if (!Try("COM_ZOR4_Prod_ID", [&] { return COM_ZOR4_Prod_ID(kPort, identification); })) return false;
    Same(Format("Product identification: %s\n", VisibleText(identification).c_str()));

    uint16_t version = 0;
    Debug("Getting firmware version:\n");
    if (!Try("COM_ZOR4_FW_Ver", [&] { return COM_ZOR4_FW_Ver(kPort, &version); })) return false;
    Same(Format("Firmware version: %d.%02d\n", version >> 8, version & 0xFF));

    char date[64] = {};
    Debug("Getting firmware date:\n");
    if (!Try("COM_ZOR4_FW_Date", [&] { return COM_ZOR4_FW_Date(kPort, date); })) return false;
    Same(Format("Firmware date: %s\n", VisibleText(date).c_str()));
    return true;
  }

  bool ReadCapabilities() {
    Debug("Getting hardware capabilities:\n");
    if (!Try("COM_ZOR4_GetHardwareCapability", [&] { return ReadHardwareCapabilities(caps_); })) return false;
    const HardwareCapabilities& c = caps_;
    const std::string text =
        Format("Hardware capabilities:\n\tNumber of channels: %u\n\tOutput voltage range: %+.0lfV..%+.0lfV\n"
               "\tPrecision: %.0lfmV\n\tCurrent sensor: %s\n\tShutdown temperature: %.0lf",
               static_cast<unsigned>(c.channels), c.lowest, c.highest, c.precision * 1000,
               c.sensor != 0 ? "installed" : "not installed", c.shutdown);
    Record(file_, text + "degC\n", "\n" + text + "\260C\n");
    return true;
  }

  // The first and the last reading of the run.
  bool Uptime() {
    uint32_t seconds = 0;
    uint16_t milliseconds = 0;
    Debug("Getting device uptime:\n");
    if (!Try("COM_ZOR4_GetUptime", [&] { return COM_ZOR4_GetUptime(kPort, &seconds, &milliseconds); })) {
      return false;
    }
    const std::string line = "Device uptime: " + FormatUptime(seconds, milliseconds, true) + "\n";
    Record(file_, line, "\n" + line);
    return true;
  }

  struct SupplyStatistics {
    SampleStatistics supply, rail5, rail3, cpu, positive, negative, heatsink;
  };

  // Ten samples of the housekeeping and high-voltage supply data, 500 ms apart, shown live on the
  // two rows above the cursor's.
  bool SupplyData() {
    std::fputs(run_.debug ? "Getting the housekeeping & the HV supply data:\n\n" : "\n", stdout);
    const int row = console_.CursorRow();
    int32_t deadline = MillisecondClock();
    SupplyStatistics s;
    for (int i = 0; i < kSupplySamples; ++i) {
      if (!SupplySample(row, s)) return false;
      Wait(deadline, kSampleInterval);
    }
    console_.PlaceCursor(1, row - 1);
    console_.ClearToEndOfLine();
    Record(file_,
           Format("Housekeeping data: Supply: %.3lfV\t5V: %.3lfV\t3V: %.3lfV\tCPU: %.2lfdegC\n", s.supply.Mean(),
                  s.rail5.Mean(), s.rail3.Mean(), s.cpu.Mean()),
           Format("\nHousekeeping data:\n\tSupply: %.3lfV \261 %.2lfmV (+%.2lfmV, -%.2lfmV)\n"
                 "\t5V:     %.3lfV \261 %.2lfmV (+%.2lfmV, -%.2lfmV)\n"
                 "\t3V:     %.3lfV \261 %.2lfmV (+%.2lfmV, -%.2lfmV)\n"
                 "\tCPU:    %.3lf\260C \261 %.1lfmK (+%.1lfmK, -%.1lfmK)\n",
                 s.supply.Mean(), Milli(s.supply.StandardDeviation()), Milli(s.supply.UpperSpread()),
                 Milli(s.supply.LowerSpread()), s.rail5.Mean(), Milli(s.rail5.StandardDeviation()),
                 Milli(s.rail5.UpperSpread()), Milli(s.rail5.LowerSpread()), s.rail3.Mean(),
                 Milli(s.rail3.StandardDeviation()), Milli(s.rail3.UpperSpread()), Milli(s.rail3.LowerSpread()),
                 s.cpu.Mean(), Milli(s.cpu.StandardDeviation()), Milli(s.cpu.UpperSpread()),
                 Milli(s.cpu.LowerSpread())));
    console_.ClearToEndOfLine();
    Record(file_,
           Format("HV supply data: Positive: %.3lfV\tNegative: %.3lfV\tHeatsink: %.2lfdegC\n", s.positive.Mean(),
                  s.negative.Mean(), s.heatsink.Mean()),
           Format("\nHV supply data:\n\tPositive: %.3lfV \261 %.1lfmV (+%.1fmV, -%.1fmV)\n"
                 "\tNegative: %.3lfV \261 %.1lfmV (+%.1fmV, -%.1fmV)\n"
                 "\tHeatsink: %.3lf\260C \261 %.1lfmK (+%.1lfmK, -%.1lfmK)\n",
                 s.positive.Mean(), Milli(s.positive.StandardDeviation()), Milli(s.positive.UpperSpread()),
                 Milli(s.positive.LowerSpread()), s.negative.Mean(), Milli(s.negative.StandardDeviation()),
                 Milli(s.negative.UpperSpread()), Milli(s.negative.LowerSpread()), s.heatsink.Mean(),
                 Milli(s.heatsink.StandardDeviation()), Milli(s.heatsink.UpperSpread()),
                 Milli(s.heatsink.LowerSpread())));
    return true;
  }

  static double Milli(double value) { return value * 1000; }

  bool SupplySample(int row, SupplyStatistics& s) {
    double supply = 0, rail5 = 0, rail3 = 0, cpu = 0;
    if (!Try("COM_ZOR4_Get_HousekeepingData",
             [&] { return COM_ZOR4_Get_HousekeepingData(kPort, &supply, &rail5, &rail3, &cpu); })) {
      return false;
    }
    LiveLine(row - 1, Format("Housekeeping data: Supply: %.3lfV, 5V: %.3lfV, 3V: %.3lfV, CPU: %.2lfdegC", supply,
                             rail5, rail3, cpu));
    s.supply.Add(supply);
    s.rail5.Add(rail5);
    s.rail3.Add(rail3);
    s.cpu.Add(cpu);
    double positive = 0, negative = 0, heatsink = 0;
    if (!Try("COM_ZOR4_Get_HVSupplyData",
             [&] { return COM_ZOR4_Get_HVSupplyData(kPort, &positive, &negative, &heatsink); })) {
      return false;
    }
    LiveLine(row, Format("HV supply data: Positive: %.3lfV, Negative: %.3lfV, Heatsink: %.2lfdegC", positive,
                         negative, heatsink));
    s.positive.Add(positive);
    s.negative.Add(negative);
    s.heatsink.Add(heatsink);
    return true;
  }

  bool SensorCurrent() {
    int32_t deadline = MillisecondClock();
    Debug("Getting sensor current:\n");
    const int row = console_.CursorRow();
    SampleStatistics current;
    for (int i = 0; i < kSupplySamples; ++i) {
      double amperes = 0;
      if (!Try("COM_ZOR4_Get_CurrentMonitor", [&] { return COM_ZOR4_Get_CurrentMonitor(kPort, &amperes); })) {
        return false;
      }
      LiveLine(row, Format("Sensor current: %+.3lEA", amperes));
      current.Add(amperes);
      Wait(deadline, kSampleInterval);
    }
    console_.PlaceCursor(1, row);
    console_.ClearToEndOfLine();
    Record(file_, Format("Sensor current: %+.3lEA\n", current.Mean()),
           Format("\nSensor current: %+.3lEA \261 %.2lEA (+%.2lEA, -%.2lEA)\n", current.Mean(),
                  current.StandardDeviation(), current.UpperSpread(), current.LowerSpread()));
    return true;
  }

  bool Interlock(bool& closed) {
    int32_t interlock = 0;
    Debug("Getting the interlock state:\n");
    if (!Try("COM_ZOR4_Get_InterlockState", [&] { return COM_ZOR4_Get_InterlockState(kPort, &interlock); })) {
      return false;
    }
    closed = interlock != 0;
    const std::string line = Format("Interlock is %s\n", closed ? "closed" : "open");
    Record(file_, line, "\n" + line);
    return true;
  }

  // The title, then `call` for every channel, each followed by its `entry` on the console line;
  // false after a failure, whose error line ends the console line.
  template <typename Call, typename Entry>
  bool ChannelLine(const char* title, const char* label, Call&& call, Entry&& entry) {
    std::fputs(title, stdout);
    for (unsigned i = 0; i < Channels(); ++i) {
      if (!Try(label, [&] { return call(i); })) return false;
      std::fputs(entry(i).c_str(), stdout);
    }
    std::fputs("\n", stdout);
    return true;
  }

  std::string SavedVoltage(unsigned i) const { return Format("\tCh%u: %+05.1lfV", i + 1, saved_[i]); }

  bool SaveSetVoltages() {
    if (!ChannelLine(
            "Getting the set values of the output voltages:", "COM_ZOR4_Get_OutputVoltage",
            [&](unsigned i) { return COM_ZOR4_Get_OutputVoltage(kPort, static_cast<uint16_t>(i), &saved_[i]); },
            [&](unsigned i) { return SavedVoltage(i); })) {
      return false;
    }
    std::fputs("\nSet output voltages:", file_);
    for (unsigned i = 0; i < Channels(); ++i) std::fprintf(file_, "\n\tCh%u: %+05.1lfV", i + 1, saved_[i]);
    std::fputs("\n", file_);
    return true;
  }

  // Every channel counts as on from before the first call: a call that fails may have switched it.
  bool SwitchOutputs() {
    outputs_touched_ = true;
    MarkOutputsOn((1u << Channels()) - 1);
    return SetStates("Setting output state:", 1);
  }

  bool ResetOutputs() {
    if (!SetStates("Resetting output state:", 0)) return false;
    MarkOutputsOff((1u << Channels()) - 1);
    return true;
  }

  // Every channel to `state`, each entry with the state the call handed back.
  bool SetStates(const char* title, int32_t state) {
    std::array<int32_t, kMostChannels> confirmed{};
    confirmed.fill(state);
    return ChannelLine(
        title, "COM_ZOR4_Set_OutputState",
        [&](unsigned i) { return COM_ZOR4_Set_OutputState(kPort, static_cast<uint16_t>(i), &confirmed[i]); },
        [&](unsigned i) { return Format("\tCh%u: %s", i + 1, OnOff(confirmed[i])); });
  }

  bool RestoreVoltages() {
    return ChannelLine(
        "Restoring output voltages:", "COM_ZOR4_Set_OutputVoltage",
        [&](unsigned i) { return COM_ZOR4_Set_OutputVoltage(kPort, static_cast<uint16_t>(i), &saved_[i]); },
        [&](unsigned i) { return SavedVoltage(i); });
  }

  // All channels stepped together from the lowest to the highest voltage, each step measured.
  bool TestVoltages() {
    Record(file_, "Testing output voltages:\n", "\nTesting output voltages:\n");
    if (pause_) std::fputs("Press SPACE to proceed to the next value...\n", stdout);
    const double margin = skipped_ * step_;
    double voltage = caps_.lowest;
    bool first = true;
    while (voltage <= caps_.highest) {
      int32_t deadline = MillisecondClock();
      std::printf("Setting output voltages: %+05.1lfV\n", voltage);
      for (unsigned i = 0; i < Channels(); ++i) {
        if (!Try("COM_ZOR4_Set_OutputVoltage",
                 [&] { return COM_ZOR4_Set_OutputVoltage(kPort, static_cast<uint16_t>(i), &voltage); })) {
          return false;
        }
      }
      // A step too small for the device's grid would set this voltage again and again.
      if (!first && !(voltage > previous_)) {
        std::printf("The voltage step of %g V does not raise the set voltage above %+05.1lfV, stepping ended\n",
                    step_, previous_);
        break;
      }
      Wait(deadline, first ? kFirstSettling : kSettling);
      first = false;
      const bool considered = skipped_ == 0 || (caps_.lowest + margin - 0.5 < voltage &&
                                                voltage < caps_.highest - margin + 0.5);
      if (!MeasureStep(deadline, voltage, considered)) return false;
      previous_ = voltage;
      voltage += step_;
    }
    Same(Format("Testing finished, maximum voltage difference between set and measured values: %.0lfmV\n",
                Milli(max_difference_)));
    if (skipped_ != 0) {
      Same(Format("\toutput voltages from %+.1lfV to %+.1lfV considered\n", caps_.lowest + margin,
                  caps_.highest - margin));
    }
    return true;
  }

  using StepStatistics = std::array<SampleStatistics, kMostChannels>;

  // Samples every 500 ms: ten of them, or in pause mode until SPACE (the sample before it counts).
  bool MeasureStep(int32_t& deadline, double voltage, bool considered) {
    StepStatistics statistics{};
    Debug("Getting the measured output voltages:\n");
    const int row = console_.CursorRow();
    for (int samples = 0; pause_ || samples < kStepSamples; ++samples) {
      if (!MeasureSample(row, statistics)) return false;
      deadline = AdvanceDeadline(deadline, kSampleInterval);
      if (!Pause(deadline, pause_)) break;
    }
    if (Interrupted()) return false;  // a step cut short is no step
    if (pause_) DiscardWaitingKeys(console_);
    console_.PlaceCursor(1, row);
    console_.ClearToEndOfLine();
    ReportStep(statistics, voltage, considered);
    return true;
  }

  bool MeasureSample(int row, StepStatistics& statistics) {
    std::array<double, kMostChannels> measured{};
    for (unsigned i = 0; i < Channels(); ++i) {
      if (!Try("COM_ZOR4_Get_OutputMonitor",
               [&] { return COM_ZOR4_Get_OutputMonitor(kPort, static_cast<uint16_t>(i), &measured[i]); })) {
        return false;
      }
    }
    std::string line = "Measured output voltages:";
    for (unsigned i = 0; i < Channels(); ++i) {
      line += Format(i == 0 ? " Ch%u: %+07.3lfV" : ", Ch%u: %+07.3lfV", i + 1, measured[i]);
      statistics[i].Add(measured[i]);
    }
    LiveLine(row, line);
    return true;
  }

  // The console shows the distances of the largest and the smallest sample from the set voltage,
  // the file the spread around the mean.
  void ReportStep(const StepStatistics& statistics, double voltage, bool considered) {
    std::string console_line = "Measured output voltages:";
    std::string file_line = Format("Set: %+05.1lfV", voltage);
    for (unsigned i = 0; i < Channels(); ++i) {
      const SampleStatistics& s = statistics[i];
      const double low = std::fabs(s.Minimum() - voltage);
      const double high = std::fabs(s.Maximum() - voltage);
      if (considered) max_difference_ = std::max({max_difference_, low, high});
      console_line += Format("\tCh%u: %+07.3lfV +%.0fmV, -%.0fmV", i + 1, s.Mean(), Milli(high), Milli(low));
      file_line += Format("\tCh%u: %+08.4lfV \261 %.2lfmV (+%.1lfmV, -%.1lfmV)", i + 1, s.Mean(),
                          Milli(s.StandardDeviation()), Milli(s.UpperSpread()), Milli(s.LowerSpread()));
    }
    Record(file_, console_line + "\n", file_line + "\n");
  }

  // After a failure or an interruption with the outputs switched on: every channel switched off,
  // then given back its saved set voltage, each call tried again until it succeeds or the bound of
  // the clean-up runs out, so that no high voltage is left behind while the device can be reached.
  // What could not be done is said on a warning line, kept for the program's last line.
  void LeaveOutputsSafe(const char* cause) {
    const int32_t deadline = AdvanceDeadline(MillisecondClock(), kCleanUpBound);
    std::printf("Resetting output state after the %s:", cause);
    for (unsigned i = 0; i < Channels(); ++i) {
      int32_t state = 1;
      const bool off = UntilDone(deadline, [&] {
        state = 0;
        return COM_ZOR4_Set_OutputState(kPort, static_cast<uint16_t>(i), &state) == 0 && state == 0;
      });
      if (off) MarkOutputsOff(1u << i);
      std::printf("\tCh%u: %s", i + 1, off || state != 0 ? OnOff(state) : "failed");
    }
    std::printf("\nRestoring output voltages after the %s:", cause);
    unsigned not_restored = 0;
    for (unsigned i = 0; i < Channels(); ++i) {
      double voltage = saved_[i];
      if (UntilDone(deadline, [&] {
            voltage = saved_[i];
            return COM_ZOR4_Set_OutputVoltage(kPort, static_cast<uint16_t>(i), &voltage) == 0;
          })) {
        std::printf("\tCh%u: %+05.1lfV", i + 1, voltage);
      } else {
        std::printf("\tCh%u: failed", i + 1);
        not_restored |= 1u << i;
      }
    }
    std::fputs("\n", stdout);
    NoteRepeatedRequest();
    run_.outputs_warning = OutputsWarning(not_restored);
    std::fputs(run_.outputs_warning.c_str(), stdout);
  }

  // `call` until it returns true or `deadline` has passed; tried at least once. A request to end
  // that comes meanwhile is answered with a line and does not cut it short.
  template <typename Call>
  bool UntilDone(int32_t deadline, Call&& call) {
    while (true) {
      NoteRepeatedRequest();
      if (call()) return true;
      if (DeadlineReached(deadline, MillisecondClock())) return false;
      SleepMilliseconds(kCleanUpRetryPause);
    }
  }

  // A further Ctrl+C or kill during the clean-up: said on a line of its own, once for each.
  void NoteRepeatedRequest() {
    if (!TakeRepeatedInterruption()) return;
    std::fputs("\nOutputs are being switched off, the program ends when that is done (Ctrl+\\ ends at once)\n",
               stdout);
    std::fflush(stdout);
  }

  // The warning for what the clean-up left undone; empty when it did everything.
  static std::string OutputsWarning(unsigned not_restored) {
    if (const unsigned on = OutputsMaybeOn(); on != 0) {
      char line[128];
      return {line, FormatHighVoltageWarning(on, line, sizeof line)};
    }
    if (not_restored == 0) return "";
    std::string line = "Warning: the set voltages were not restored at";
    for (unsigned i = 0; i < kMostChannels; ++i) {
      if ((not_restored & (1u << i)) != 0) line += Format("%sCh%u", line.back() == 't' ? " " : ", ", i + 1);
    }
    return line + " (the outputs are off)\n";
  }

  Run& run_;
  Console& console_;
  std::FILE* file_;
  const double step_;
  const bool pause_;
  const int32_t skipped_;  // a negative count is taken as 0
  HardwareCapabilities caps_;
  std::array<double, kMostChannels> saved_{};
  double max_difference_ = 0;
  double previous_ = 0;  // the confirmed voltage of the step before
  bool outputs_touched_ = false;
};

}  // namespace

void CreateTestProtocol(Run& run, const std::string& file_name, double voltage_step, bool pause,
                        int32_t skipped_steps) {
  if (run.debug) std::fputs("Creating test protocol:\n", stdout);
  // A step that is not above 0 would never reach the highest voltage.
  if (!(voltage_step > 0)) {
    std::printf("Wrong voltage step specified: %g, it must be above 0 V\n", voltage_step);
    return;
  }
  std::FILE* file = std::fopen(file_name.c_str(), "w");
  if (file == nullptr) {
    std::printf("Cannot open the data file %s\n", file_name.c_str());
    return;
  }
  TestProtocol protocol(run, file, voltage_step, pause, skipped_steps);
  if (protocol.Execute()) {
    Record(file, "Test protocol finished\n", "\nTest protocol finished\n");
  }
  if (std::fclose(file) != 0) std::printf("Cannot close the data file %s\n", file_name.c_str());
}

}  // namespace zortester

// The simulated device in virtual time: replies on the wire, lines, outputs, faults, front panel.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_model.h"

namespace {

using namespace std::chrono_literals;
using zorsim::DeviceConfig;
using zorsim::DeviceModel;
using zorsim::FaultKind;
using Clock = DeviceModel::Clock;

// A fixed virtual start; every time in these tests is kStart plus a duration, so no test depends
// on the real clock.
const Clock::time_point kStart = Clock::time_point{} + 1000h;

// Zero noise makes measured values exact, so replies can be compared as whole strings.
DeviceConfig Exact() {
  DeviceConfig config;
  config.noise = 0.0;
  return config;
}

// The capabilities of the worked example: 5 channels, 85.0 degC, -3000..3000 V, 0.1 V, sensor.
DeviceConfig FiveChannelsWithSensor() {
  DeviceConfig config = Exact();
  config.channels = 5;
  config.current_sensor = true;
  return config;
}

// A connected device and its virtual clock.
struct Device {
  // now is declared before model, so it already holds kStart when the model is constructed;
  // swapping the two members would hand the model an indeterminate time. DTR and RTS are raised at
  // once because, as the line tests show, bytes are ignored without DTR and commands wait without
  // RTS.
  explicit Device(DeviceConfig config = Exact()) : model(config, now) { model.SetHostLines(true, true, now); }

  // One command and the bytes due when its busy time is over.
  std::string Exchange(const std::string& command) {
    // The carriage return terminates the command; without it nothing starts.
    model.Receive(command + "\r", now);
    // Only the busy time is waited, so a processing time longer than it would leave the reply not
    // yet due.
    now += model.Config().busy_time;
    return model.TakeOutput(now);
  }
  void Wait(Clock::duration d) {
    // Advance runs the model up to now without collecting output, which stays queued for a later
    // TakeOutput.
    now += d;
    model.Advance(now);
  }
  zorsim::ModemLines Lines() const { return model.Lines(now); }

  Clock::time_point now = kStart;
  DeviceModel model;
};

int64_t SignedHex(const std::string& hex, int bits) {
  // Two's complement of the given width: with 16 bits, "FFF3" is 65523, at least 32768, so the
  // result is 65523 - 65536 = -13.
  const auto value = static_cast<int64_t>(std::stoull(hex, nullptr, 16));
  return value >= (int64_t{1} << (bits - 1)) ? value - (int64_t{1} << bits) : value;
}

// The measured output in V from an "O" reply.
double Monitor(const std::string& reply) {
  // The reply is the echo, the channel digit, six hex digits and a carriage return; the 24-bit
  // value counts millivolts, so "O00F4240" gives 0x0F4240 = 1000000 mV = 1000 V.
  EXPECT_EQ(reply.size(), 9u) << reply;
  return static_cast<double>(SignedHex(reply.substr(2, 6), 24)) * 0.001;
}

std::string HexOf(const uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // High nibble first, in upper-case digits.
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

// A command without its carriage return and the full reply expected, echo and terminator included.
struct ReplyCase {
  const char* command;
  const char* reply;
};

// ---- replies ----

TEST(SimModelReplies, EachCommandAnswersInItsLayout) {
  // Set values are signed 16-bit hex in steps of 0.1 V: 0x7FFF is 3276.7 V, over the 3000 V limit,
  // so 30000 = 0x7530 comes back; 0x8000 is -3276.8 V, limited to -30000, which reads 0x8AD0.
  const std::vector<ReplyCase> cases = {
      {"W", "W58BE7FFD23940002DC6C00064Y\r"},
      {"V", "V0102\r"},
      {"D", "DDec 11 2026\r"},
      {"P", "PZORLINE HV-4 simulated\r"},
      {"N", "N00012345\r"},
      {"I", "IY\r"},
      {"Z", "ZY\r"},
      {"z", "zY\r"},
      {"B2", "B2N\r"},
      {"B4Y", "B4Y\r"},
      {"o3", "o30000\r"},
      {"o22710", "o22710\r"},  // 1000.0 V
      {"o0FFF3", "o0FFF3\r"},  // -1.3 V
      {"o2abcd", "o2ABCD\r"},  // lower-case digits accepted, -2155.5 V
      {"o47FFF", "o47530\r"},  // limited to 3000.0 V
      {"o48000", "o48AD0\r"},  // limited to -3000.0 V
      {"O1", "O1000000\r"},
      {"C", "C00000000\r"},
      {"K04", "K04\r"},
      {"K1f", "K1F\r"},
      {"E", "E\r"},
      {"EA", "EA\r"},
      {"E0", "E0\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A fresh device per case, so a set value or switched output of one case cannot show in
    // another.
    Device device(FiveChannelsWithSensor());
    EXPECT_EQ(device.Exchange(c.command), c.reply);
  }
}

TEST(SimModelReplies, UnknownLettersAndMalformedDataGetTheEchoAlone) {
  // Each reply is only the echoed letter, without its digit or data.
  const std::vector<ReplyCase> cases = {
      {"Q", "Q\r"},      {"V1", "V\r"},   {"B", "B\r"},     {"B0X", "B\r"},  {"B0y", "B\r"},  {"BG", "B\r"},
      {"o0123", "o\r"},  {"o012345", "o\r"}, {"o0G000", "o\r"}, {"O12", "O\r"}, {"K4", "K\r"},  {"K123", "K\r"},
      {"EG", "E\r"},     {"E12", "E\r"},  {"l", "l\r"},     {"l12", "l\r"},  {"L0", "L\r"},   {"W0", "W\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Device device;
    EXPECT_EQ(device.Exchange(c.command), c.reply);
    // A malformed set or switch command must not take effect partly: channel 0 stays off at 0 V.
    EXPECT_FALSE(device.model.Channel(0).on);
    EXPECT_EQ(device.model.Channel(0).set_voltage, 0.0);
  }
}

TEST(SimModelReplies, MissingChannelsRowsAndSensorGetTheirDigitAlone) {
  DeviceConfig config = Exact();
  config.channels = 3;
  // With three channels, digit 3 is the first missing one; hex digits name channels too, so F,
  // also written f and echoed as F, is missing as well. Row 8 lies past display rows 0 to 7, and
  // without the sensor C has nothing to report.
  const std::vector<ReplyCase> cases = {
      {"B3", "B3\r"}, {"B3Y", "B3\r"}, {"o3", "o3\r"}, {"o32710", "o3\r"}, {"O4", "O4\r"},
      {"BF", "BF\r"}, {"Of", "OF\r"},  {"l8", "l8\r"}, {"C", "C\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Device device(config);
    EXPECT_EQ(device.Exchange(c.command), c.reply);
  }
  Device none([] {
    DeviceConfig c = Exact();
    c.channels = 0;
    return c;
  }());
  EXPECT_EQ(none.Exchange("B0"), "B0\r");
  // The digit after W follows the channel count: 5 in the first table, 0 here.
  EXPECT_EQ(none.Exchange("W").substr(0, 2), "W0");
}

TEST(SimModelReplies, HousekeepingAndSupplyReadNominalValues) {
  const auto field = [](const std::string& reply, std::size_t offset, std::size_t width) {
    return static_cast<double>(std::stoul(reply.substr(offset, width), nullptr, 16));
  };
  Device device;
  const std::string h = device.Exchange("H");
  ASSERT_EQ(h.size(), 18u) << h;
  // The H reply is the letter, four 4-digit hex fields and a carriage return, 18 characters; the
  // first three fields count millivolts.
  EXPECT_DOUBLE_EQ(field(h, 1, 4) * 0.001, 24.0);
  EXPECT_DOUBLE_EQ(field(h, 5, 4) * 0.001, 5.0);
  EXPECT_DOUBLE_EQ(field(h, 9, 4) * 0.001, 3.3);
  // The temperature counts hundredths of a kelvin, so 27315 is subtracted: 31515 gives 4200, that
  // is 42.00 degC.
  EXPECT_NEAR((field(h, 13, 4) - 27315) * 0.01, 42.0, 1e-9);

  const std::string s = device.Exchange("S");
  ASSERT_EQ(s.size(), 16u) << s;
  // The S fields are 5, 5 and 4 digits wide; 240 V is 240000 mV, 0x3A980.
  EXPECT_DOUBLE_EQ(field(s, 1, 5) * 0.001, 240.0);
  EXPECT_DOUBLE_EQ(field(s, 6, 5) * 0.001, 240.0);
  EXPECT_NEAR((field(s, 11, 4) - 27315) * 0.01, 31.0, 1e-9);
}

TEST(SimModelReplies, UptimeCountsSecondsAndSixtyFourthsFromPowerOn) {
  Device device;
  device.now = kStart + 123456s + 500ms;
  // 123456 s is 0x1E240 in the first eight digits; the last two hold the fraction of a second, 80
  // for 500 ms and FF for 999 ms.
  EXPECT_EQ(device.Exchange("U"), "U0001E24080\r");
  device.now = kStart + 123456s + 999ms;
  EXPECT_EQ(device.Exchange("U"), "U0001E240FF\r");

  device.model.SetPower(false, device.now);
  device.model.SetPower(true, device.now + 1s);
  device.now += 3s + 250ms;
  // Power cycling restarts the count: on at the old time plus 1 s and read 2.25 s later, giving 2
  // seconds and a fraction of 40.
  EXPECT_EQ(device.Exchange("U"), "U0000000240\r");
}

TEST(SimModelReplies, ProductNumberAndVersionComeFromTheConfiguration) {
  DeviceConfig config = Exact();
  config.firmware_version = 0x0A0B;
  config.product_number = 0xDEADBEEF;
  config.product_id = "";
  Device device(config);
  EXPECT_EQ(device.Exchange("V"), "V0A0B\r");
  EXPECT_EQ(device.Exchange("N"), "NDEADBEEF\r");
  // An empty product_id leaves the P reply as the echo alone.
  EXPECT_EQ(device.Exchange("P"), "P\r");
}

TEST(SimModelReplies, ConfigurationsThatCannotBeReportedAreRefused) {
  // Eight copies of the exact configuration, each broken in one field.
  std::vector<DeviceConfig> bad(8, Exact());
  bad[0].channels = 6;
  bad[1].voltage_min = 10.0;
  bad[1].voltage_max = -10.0;
  bad[2].voltage_max = 3300.0;
  bad[3].precision = 0.0;
  bad[4].firmware_date = "Dec 1 2026";
  bad[5].product_id = "two\rlines";
  bad[6].noise = -1.0;
  bad[7].shutdown_temperature = 400.0;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(zorsim::ConfigProblem(bad[i]).empty());
    // The exception may come from the constructor or from the first Advance; the expression covers
    // both.
    EXPECT_THROW(DeviceModel(bad[i], kStart).Advance(kStart), std::invalid_argument);
  }
  EXPECT_EQ(zorsim::ConfigProblem(Exact()), "");
}

// ---- input buffer ----

TEST(SimModelInput, BufferStateAndPurgeSeeTheQueuedCommands) {
  Device device;
  // Z reports the input buffer: N here, with V still queued behind it, and Y below once nothing
  // waits.
  device.model.Receive("Z\rV\r", device.now);
  device.now += 1ms;
  EXPECT_EQ(device.model.TakeOutput(device.now), "ZN\rV0102\r");

  // z discards the commands queued behind it, so V and N get no reply.
  device.model.Receive("z\rV\rN\r", device.now);
  device.now += 1ms;
  EXPECT_EQ(device.model.TakeOutput(device.now), "zY\r");
  EXPECT_EQ(device.Exchange("Z"), "ZY\r");
}

TEST(SimModelInput, LineFeedsAndEmptyLinesAreIgnored) {
  Device device;
  // The line feeds are dropped and the empty line between the carriage returns gets no reply; only
  // V answers.
  EXPECT_EQ(device.Exchange("\n\r\nV"), "V0102\r");
}

// ---- outputs ----

TEST(SimModelOutputs, SetValuesAreRoundedToTheGridAndLimited) {
  DeviceConfig config = Exact();
  config.voltage_min = -999.9;
  config.voltage_max = 2500.0;
  config.precision = 0.2;
  // With a 0.2 V grid the set value is rounded to the nearest multiple, halves away from zero. The
  // lower limit -999.9 V is off the grid, so the lowest value kept is -999.8 V, -9998 = 0xD8F2.
  const std::vector<ReplyCase> cases = {
      {"o10003", "o10004\r"},  // 0.3 V: half a step, away from zero
      {"o1FFFD", "o1FFFC\r"},  // -0.3 V
      {"o1FFFF", "o1FFFE\r"},  // -0.1 V
      {"o10002", "o10002\r"},
      {"o10005", "o10006\r"},
      {"o17FFF", "o161A8\r"},  // 2500.0 V
      {"o18000", "o1D8F2\r"},  // -999.8 V: the lowest grid value inside the range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Device device(config);
    const std::string reply = device.Exchange(c.command);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(device.Exchange("o1"), reply);
    // The read-back reply and the stored set value must both match the rounded reply, not the
    // command.
    EXPECT_NEAR(device.model.Channel(1).set_voltage, static_cast<double>(SignedHex(reply.substr(2, 4), 16)) * 0.1, 1e-9);
  }
}

TEST(SimModelOutputs, MeasuredOutputFollowsAsFirstOrderResponse) {
  Device device;  // time constant 50 ms
  ASSERT_EQ(device.Exchange("B0Y"), "B0Y\r");
  // The step response is timed from here, the moment o02710 is received.
  const Clock::time_point set = device.now;
  ASSERT_EQ(device.Exchange("o02710"), "o02710\r");

  device.now = set + 50ms;
  // One time constant after the step gives 1000 (1 - e^-1), about 632.1 V; the 1.5 mV tolerance is
  // just above the 1 mV resolution of the reply.
  EXPECT_NEAR(Monitor(device.Exchange("O0")), 1000.0 * (1 - std::exp(-1.0)), 0.0015);
  device.now = set + 250ms;
  // Five time constants: about 993.3 V.
  EXPECT_NEAR(Monitor(device.Exchange("O0")), 1000.0 * (1 - std::exp(-5.0)), 0.0015);
  device.now = set + 2s;
  // After 2 s, forty time constants, the output reads exactly 1000.000 V.
  EXPECT_EQ(device.Exchange("O0"), "O00F4240\r");  // 1000.000 V
  EXPECT_EQ(device.Exchange("O1"), "O1000000\r");  // another channel stays at 0 V

  const Clock::time_point off = device.now;
  ASSERT_EQ(device.Exchange("B0N"), "B0N\r");
  device.now = off + 50ms;
  // Switching off decays the output with the same time constant, to about 367.9 V after 50 ms.
  EXPECT_NEAR(Monitor(device.Exchange("O0")), 1000.0 * std::exp(-1.0), 0.0015);
}

TEST(SimModelOutputs, ZeroTimeConstantFollowsAtOnceAndNegativeValuesAreSigned) {
  DeviceConfig config = Exact();
  config.time_constant = 0ms;
  Device device(config);
  device.Exchange("o2FFF6");  // -1.0 V
  device.Exchange("B2Y");
  // FFF6 is -10, that is -1.0 V; the 24-bit reply FFFC18 is 16776216 - 16777216 = -1000 mV.
  EXPECT_EQ(device.Exchange("O2"), "O2FFFC18\r");
}

TEST(SimModelOutputs, OpeningTheInterlockSwitchesOutputsOffAndKeepsThemOff) {
  Device device;
  device.Exchange("o0FC18");  // -100.0 V
  device.Exchange("B0Y");
  device.Wait(1s);
  EXPECT_NEAR(Monitor(device.Exchange("O0")), -100.0, 0.001);

  const Clock::time_point opened = device.now;
  device.model.SetInterlock(false, opened);
  EXPECT_EQ(device.Exchange("I"), "IN\r");
  EXPECT_EQ(device.Exchange("B0"), "B0N\r");
  // While the interlock is open a request to switch on is answered N and not carried out.
  EXPECT_EQ(device.Exchange("B0Y"), "B0N\r");
  device.now = opened + 50ms;
  // The output falls with the time constant from the moment the interlock opened.
  EXPECT_NEAR(Monitor(device.Exchange("O0")), -100.0 * std::exp(-1.0), 0.002);

  // Closing the interlock does not switch outputs back on; that takes a new B0Y, while the -100.0
  // V set value is kept.
  device.model.SetInterlock(true);
  EXPECT_EQ(device.Exchange("B0"), "B0N\r");
  EXPECT_EQ(device.Exchange("B0Y"), "B0Y\r");
  EXPECT_EQ(device.Exchange("o0"), "o0FC18\r");
}

TEST(SimModelOutputs, CurrentSensorSeesTheOutputsThroughItsLoad) {
  DeviceConfig config = FiveChannelsWithSensor();
  config.time_constant = 0ms;
  Device device(config);
  device.Exchange("o02710");
  device.Exchange("B0Y");
  EXPECT_EQ(device.Exchange("C"), "C00989680\r");  // 1000 V over 1 GOhm: 1 uA = 10^7 x 0.1 pA
  device.Exchange("o0D8F0");                        // -1000.0 V
  // The set value changes while the output is on and, with no time constant, the current follows
  // at once; -10^7 as 32-bit two's complement is FF676980.
  EXPECT_EQ(device.Exchange("C"), "CFF676980\r");
}

TEST(SimModelOutputs, NoiseIsSmallAndRepeatsWithItsSeed) {
  DeviceConfig config;  // nominal noise
  config.noise_seed = 7;
  // a and b share seed 7 and must give identical readings; c, with seed 8, must differ at least
  // once.
  Device a(config), b(config);
  config.noise_seed = 8;
  Device c(config);
  std::set<std::string> distinct;
  bool seeds_differ = false;
  for (int i = 0; i < 20; ++i) {
    const std::string reply = a.Exchange("O0");
    EXPECT_EQ(b.Exchange("O0"), reply);
    seeds_differ = seeds_differ || c.Exchange("O0") != reply;
    distinct.insert(reply);
    EXPECT_LT(std::abs(Monitor(reply)), 0.2);  // 10 sigma
    const std::string h = a.Exchange("H");
    // b and c repeat a's H commands, so all three devices receive the same sequence of commands.
    b.Exchange("H");
    c.Exchange("H");
    EXPECT_NEAR(static_cast<double>(std::stoul(h.substr(1, 4), nullptr, 16)) * 0.001, 24.0, 0.1);
  }
  // More than five distinct values among 20 readings shows the noise really varies.
  EXPECT_GT(distinct.size(), 5u);
  EXPECT_TRUE(seeds_differ);
}

// ---- lines ----

TEST(SimModelLines, CtsIsInactiveWhileACommandIsProcessed) {
  DeviceConfig config = Exact();
  config.busy_time = 200us;
  Device device(config);
  const Clock::time_point t = device.now;
  device.model.Receive("V", t);
  // Without the terminator no command exists, so CTS stays active and no event is scheduled.
  EXPECT_TRUE(device.model.Lines(t).cts) << "a line without its terminator is no command yet";
  EXPECT_FALSE(device.model.NextEvent().has_value());

  device.model.Receive("\rN\r", t);
  // The carriage return completes V and queues N behind it; CTS drops for the busy time while DSR
  // stays active.
  EXPECT_FALSE(device.model.Lines(t).cts);
  EXPECT_TRUE(device.model.Lines(t).dsr);
  EXPECT_EQ(device.model.NextEvent(), t + 200us);
  EXPECT_FALSE(device.model.Lines(t + 199us).cts);
  EXPECT_EQ(device.model.TakeOutput(t + 199us), "");

  EXPECT_EQ(device.model.TakeOutput(t + 200us), "V0102\r");
  // N starts as soon as V's reply is due, so CTS stays inactive for another 200 us, until t + 400
  // us.
  EXPECT_FALSE(device.model.Lines(t + 200us).cts) << "the second command starts at once";
  EXPECT_EQ(device.model.NextEvent(), t + 400us);
  EXPECT_EQ(device.model.TakeOutput(t + 399us), "");
  EXPECT_EQ(device.model.TakeOutput(t + 400us), "N00012345\r");
  EXPECT_TRUE(device.model.Lines(t + 400us).cts);
  EXPECT_FALSE(device.model.NextEvent().has_value());
}

// The processing time delays the reply, as the busy time does, but keeps CTS active; with both,
// the longer one counts. OutputDue tells when the waiting reply became due, the transport's
// start of the echo.
TEST(SimModelLines, ProcessingTimeDelaysTheReplyWithCtsActive) {
  struct Case {
    std::chrono::microseconds busy, processing, reply_after;
    bool cts_meanwhile;
  };
  // Each case gives busy and processing time, when the reply is due, the longer of the two, and
  // whether CTS stays active meanwhile, which holds only with no busy time.
  for (const Case& c : {Case{0us, 300us, 300us, true}, Case{200us, 300us, 300us, false},
                        Case{200us, 100us, 200us, false}, Case{0us, 0us, 0us, true}}) {
    SCOPED_TRACE(testing::Message() << "busy " << c.busy.count() << " processing " << c.processing.count());
    DeviceConfig config = Exact();
    config.busy_time = c.busy;
    config.processing_time = c.processing;
    Device device(config);
    const Clock::time_point t = device.now;
    device.model.Receive("V\r", t);
    EXPECT_EQ(device.model.Lines(t).cts, c.cts_meanwhile);
    // With both times zero the reply is due at once, so there is no earlier instant to check.
    if (c.reply_after > 0us) {
      EXPECT_FALSE(device.model.OutputDue().has_value()) << "nothing due yet";
      EXPECT_EQ(device.model.TakeOutput(t + c.reply_after - 1us), "");
    }
    device.model.Advance(t + c.reply_after + 50us);
    // Advance runs 50 us past the due time, yet OutputDue still reports the due instant itself.
    EXPECT_EQ(device.model.OutputDue(), t + c.reply_after) << "due when it was, though taken later";
    EXPECT_EQ(device.model.TakeOutput(t + c.reply_after + 50us), "V0102\r");
    EXPECT_FALSE(device.model.OutputDue().has_value());
    EXPECT_TRUE(device.model.Lines(t + c.reply_after).cts);
  }
}

TEST(SimModelLines, DsrAndDcdFollowDtrAndCtsAlsoRts) {
  struct Case {
    bool dtr, rts, dsr_dcd, cts;
  };
  // DSR and DCD follow DTR alone, CTS needs both DTR and RTS, and RI never turns active.
  const std::vector<Case> cases = {{false, false, false, false}, {false, true, false, false}, {true, false, true, false}, {true, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "DTR " << c.dtr << " RTS " << c.rts);
    Device device;
    device.model.SetHostLines(c.dtr, c.rts, device.now);
    const auto lines = device.Lines();
    EXPECT_EQ(lines.dsr, c.dsr_dcd);
    EXPECT_EQ(lines.dcd, c.dsr_dcd);
    EXPECT_EQ(lines.cts, c.cts);
    EXPECT_FALSE(lines.ri);
  }
}

TEST(SimModelLines, BytesAreIgnoredWithoutDtrOrPower) {
  Device device;
  device.model.SetHostLines(false, true, device.now);
  device.model.Receive("B0Y\r", device.now);
  device.model.SetHostLines(true, true, device.now);
  // The B0Y sent without DTR was dropped, so channel 0 is still off.
  EXPECT_EQ(device.Exchange("B0"), "B0N\r");

  device.model.SetPower(false, device.now);
  EXPECT_FALSE(device.Lines().dsr);
  EXPECT_FALSE(device.Lines().cts);
  device.model.Receive("B0Y\r", device.now);
  device.Wait(1s);
  device.model.SetPower(true, device.now);
  EXPECT_TRUE(device.Lines().cts);
  // Bytes received while powered off are lost: nothing answers after power returns and channel 0
  // stays off.
  EXPECT_EQ(device.model.TakeOutput(device.now), "");
  EXPECT_EQ(device.Exchange("B0"), "B0N\r");
}

TEST(SimModelLines, PurgeHandshakeWithRtsInactive) {
  Device device;
  const Clock::time_point t = device.now;
  device.model.SetHostLines(true, false, t);
  EXPECT_FALSE(device.model.Lines(t).cts);
  EXPECT_TRUE(device.model.Lines(t).dsr);

  device.model.Receive("B0Y\r", t);  // stale bytes on the line: not started while RTS is inactive
  EXPECT_EQ(device.model.TakeOutput(t + 1s), "");
  EXPECT_FALSE(device.model.NextEvent().has_value());
  // Purge drops the queued B0Y before RTS returns; otherwise the stale command would run once RTS
  // is active, as the next test shows.
  device.model.Purge();
  device.model.SetHostLines(true, true, t + 1s);
  EXPECT_TRUE(device.model.Lines(t + 1s).cts);
  EXPECT_EQ(device.model.TakeOutput(t + 2s), "");
  device.now = t + 2s;
  EXPECT_EQ(device.Exchange("B0"), "B0N\r");
}

TEST(SimModelLines, CommandWaitingForRtsRunsWhenRtsReturns) {
  DeviceConfig config = Exact();
  config.busy_time = 200us;
  Device device(config);
  const Clock::time_point t = device.now;
  device.model.SetHostLines(true, false, t);
  device.model.Receive("V\r", t);
  // The queued V starts only when RTS returns at t + 10 ms, so CTS drops then and the reply is due
  // one busy time later.
  device.model.SetHostLines(true, true, t + 10ms);
  EXPECT_FALSE(device.model.Lines(t + 10ms).cts);
  EXPECT_EQ(device.model.TakeOutput(t + 10ms + 200us), "V0102\r");
  EXPECT_TRUE(device.model.Lines(t + 10ms + 200us).cts);
}

// ---- faults ----

TEST(SimModelFaults, CorruptedRepliesOfOneLetter) {
  // Each kind with what it makes of V's reply "V0102\r": nothing, a lower-case echo, the last data
  // digit dropped, no carriage return, an extra digit, or an intact reply flagged as a parity
  // error.
  const struct {
    FaultKind kind;
    const char* reply;
  } cases[] = {
      {FaultKind::Silent, ""},          {FaultKind::WrongEcho, "v0102\r"}, {FaultKind::Short, "V010\r"},
      {FaultKind::NoTerminator, "V0102"}, {FaultKind::Surplus, "V01020\r"}, {FaultKind::ParityError, "V0102\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zorsim::FaultKindName(c.kind));
    Device device;
    // One faulty reply, for commands with the letter V only.
    device.model.InjectFault(c.kind, 1, 'V');
    EXPECT_EQ(device.Exchange("N"), "N00012345\r") << "another letter is not affected";
    EXPECT_FALSE(device.model.TakeParityError());
    EXPECT_EQ(device.Exchange("V"), c.reply);
    EXPECT_EQ(device.model.TakeParityError(), c.kind == FaultKind::ParityError);
    // TakeParityError clears the flag it returns.
    EXPECT_FALSE(device.model.TakeParityError()) << "reported once";
    EXPECT_EQ(device.Exchange("V"), "V0102\r") << "one reply only";
  }
}

TEST(SimModelFaults, GarbageCarriesNoHexDigits) {
  for (const char* command : {"H", "W", "E", "B0"}) {
    SCOPED_TRACE(command);
    Device device;
    const std::string good = device.Exchange(command);
    device.model.InjectFault(FaultKind::Garbage, 1);
    const std::string bad = device.Exchange(command);
    ASSERT_GE(bad.size(), 3u) << bad;
    EXPECT_EQ(bad.front(), good.front());
    EXPECT_EQ(bad.back(), '\r');
    // The garbage keeps the echo, the carriage return and the length, except that a reply as short
    // as "E\r" grows to three characters.
    EXPECT_EQ(bad.size(), std::max<std::size_t>(good.size(), 3));
    EXPECT_EQ(bad.substr(1, bad.size() - 2).find_first_of("0123456789ABCDEFabcdef"), std::string::npos) << bad;
  }
}

TEST(SimModelFaults, CountAndAnyLetter) {
  Device device;
  // Without a letter the fault hits the next two replies, whatever their command.
  device.model.InjectFault(FaultKind::WrongEcho, 2);
  EXPECT_EQ(device.Exchange("V"), "v0102\r");
  EXPECT_EQ(device.Exchange("N"), "n00012345\r");
  EXPECT_EQ(device.Exchange("V"), "V0102\r");

  device.model.InjectFault(FaultKind::Silent, 3, 'V');
  // ClearFaults removes the pending fault before any reply used it.
  device.model.ClearFaults();
  EXPECT_EQ(device.Exchange("V"), "V0102\r");
}

TEST(SimModelFaults, ASilencedCommandIsStillCarriedOut) {
  Device device;
  device.model.InjectFault(FaultKind::Silent, 1, 'o');
  EXPECT_EQ(device.Exchange("o22710"), "");
  // The set command was executed although its reply was suppressed.
  EXPECT_EQ(device.Exchange("o2"), "o22710\r");
}

TEST(SimModelFaults, HoldCtsAndDropDsrLastTheFaultHold) {
  for (const FaultKind kind : {FaultKind::HoldCts, FaultKind::DropDsr}) {
    SCOPED_TRACE(zorsim::FaultKindName(kind));
    Device device;  // fault hold 3 s
    device.model.InjectFault(kind, 1);
    EXPECT_EQ(device.Exchange("V"), "V0102\r");
    const Clock::time_point due = device.now;
    for (const Clock::time_point t : {due, due + 3s - 1us}) {
      EXPECT_FALSE(device.model.Lines(t).cts);
      // Both faults keep CTS inactive for the whole hold after the reply; only DropDsr also drops
      // DSR and DCD.
      EXPECT_EQ(device.model.Lines(t).dsr, kind == FaultKind::HoldCts);
      EXPECT_EQ(device.model.Lines(t).dcd, kind == FaultKind::HoldCts);
    }
    // The end of the hold is the next scheduled event, after which the lines return and commands
    // are answered again.
    EXPECT_EQ(device.model.NextEvent(), due + 3s);
    device.now = due + 3s;
    EXPECT_TRUE(device.Lines().cts);
    EXPECT_TRUE(device.Lines().dsr);
    EXPECT_EQ(device.Exchange("V"), "V0102\r");
  }
}

TEST(SimModelFaults, DisconnectDropsTheReplyAndTheHostLines) {
  Device device;
  device.model.InjectFault(FaultKind::Disconnect, 1, 'V');
  // V and N arrive together; the disconnect on V also swallows N's reply.
  device.model.Receive("V\rN\r", device.now);
  device.Wait(1ms);
  EXPECT_EQ(device.model.TakeOutput(device.now), "");
  EXPECT_TRUE(device.model.TakeDisconnect());
  EXPECT_FALSE(device.model.TakeDisconnect());
  // The host lines count as dropped, so DSR stays inactive until the next connection raises DTR
  // again.
  EXPECT_FALSE(device.Lines().dsr);

  device.model.SetHostLines(true, true, device.now);  // the next connection
  EXPECT_EQ(device.Exchange("V"), "V0102\r");
}

TEST(SimModelFaults, KindNamesRoundTrip) {
  for (const FaultKind kind : {FaultKind::Silent, FaultKind::WrongEcho, FaultKind::Short, FaultKind::NoTerminator,
                               FaultKind::Garbage, FaultKind::Surplus, FaultKind::ParityError, FaultKind::HoldCts,
                               FaultKind::DropDsr, FaultKind::Disconnect}) {
    // Each listed kind's name parses back to the same kind; an unknown name gives no value.
    EXPECT_EQ(zorsim::ParseFaultKind(zorsim::FaultKindName(kind)), kind);
  }
  EXPECT_FALSE(zorsim::ParseFaultKind("loud").has_value());
}

// ---- display and front panel ----

std::vector<std::string> ScreenText(const DeviceModel& model) {
  std::vector<std::string> rows;
  // One text per page for all kScreenPages pages, as TextOfPage reads them.
  for (int page = 0; page < zorsim::kScreenPages; ++page) rows.push_back(model.PanelScreen().TextOfPage(page));
  return rows;
}

// Pixel rows [top, top + lines) and columns [0, width) of the ASCII rendering.
std::string ArtSection(const zorsim::Screen& screen, int top, int lines, int width) {
  const std::string art = screen.AsciiArt();
  std::string section;
  // Each row of the ASCII art is kScreenWidth characters and a newline, so pixel row y starts at y
  // * (kScreenWidth + 1).
  for (int y = top; y < top + lines; ++y) section += art.substr(static_cast<std::size_t>(y * (zorsim::kScreenWidth + 1)), static_cast<std::size_t>(width)) + "\n";
  return section;
}

TEST(SimModelDisplay, StatusScreenShowsTitleChannelsAndCursor) {
  Device device;
  const std::vector<std::string> expected = {
      "ZORLINE 4CH   FW 1.02", ">1    +0.0V off", " 2    +0.0V off", " 3    +0.0V off", " 4    +0.0V off",
      "",                      "Interlock closed", "ENT:edit BTN:on/off",
  };
  EXPECT_EQ(ScreenText(device.model), expected);
  EXPECT_TRUE(device.model.PanelScreen().Pixel(127, 0)) << "the title bar spans the width";

  // The cursor and the digit of row 1 in pixels: upright, left to right, bit 0 on top.
  EXPECT_EQ(ArtSection(device.model.PanelScreen(), 8, 8, 12),
            ".#......#...\n"
            "..#....##...\n"
            "...#....#...\n"
            "....#...#...\n"
            "...#....#...\n"
            "..#.....#...\n"
            ".#.....###..\n"
            "............\n");
}

TEST(SimModelDisplay, KeypadSessionChangesStateAndScreen) {
  Device device;
  const std::vector<ReplyCase> session = {
      {"K02", "K02\r"},  // Down: channel 2
      {"K04", "K04\r"},  // Enter: edit its set value, step 1 V
      {"K10", "K10\r"},  // Up three times: +3.0 V
      {"K10", "K10\r"},
      {"K10", "K10\r"},
      {"K01", "K01\r"},  // Left: step 10 V
      {"EA", "EA\r"},    // clockwise, ten detents: +100 V
      {"E0", "E0\r"},    // anticlockwise, one detent: -10 V
      {"K08", "K08\r"},  // Right: step 1 V
      {"K02", "K02\r"},  // Down: -1 V
      {"K03", "K03\r"},  // two keys at once: nothing
  };
  for (const auto& step : session) ASSERT_EQ(device.Exchange(step.command), step.reply) << step.command;
  EXPECT_EQ(device.model.PanelScreen().TextOfPage(2), ">2   +92.0V off");
  EXPECT_EQ(device.model.PanelScreen().TextOfPage(7), "Step 1.0V ENT:done");
  // The panel counts channels from 1 and the wire from 0, so panel channel 2 is o1; 3 + 100 - 10 -
  // 1 = 92.0 V, that is 920 = 0x398.
  EXPECT_EQ(device.Exchange("o1"), "o10398\r");  // 92.0 V already in force

  EXPECT_EQ(device.Exchange("K04"), "K04\r");  // Enter: back to select
  EXPECT_EQ(device.Exchange("E"), "E\r");      // the button switches the channel on
  EXPECT_EQ(device.Exchange("B1"), "B1Y\r");
  EXPECT_EQ(device.model.PanelScreen().TextOfPage(2), ">2   +92.0V  ON");
  EXPECT_EQ(device.Exchange("K01"), "K01\r");  // Left: off
  EXPECT_EQ(device.Exchange("B1"), "B1N\r");
  EXPECT_EQ(device.Exchange("K08"), "K08\r");  // Right: on
  EXPECT_EQ(device.Exchange("B1"), "B1Y\r");
  EXPECT_EQ(device.model.PanelScreen().TextOfPage(1), " 1    +0.0V off");
}

TEST(SimModelDisplay, PanelLimitsTheCursorAndTheSetValue) {
  Device device;
  for (int i = 0; i < 3; ++i) device.Exchange("E9");  // clockwise, a hundred detents: last channel
  // The cursor stops at the last channel, index 3 of four; Up then moves it to index 2, shown as
  // row 3.
  EXPECT_EQ(device.model.Panel().Selected(), 3u);
  device.Exchange("K10");
  EXPECT_EQ(device.model.Panel().Selected(), 2u);
  device.Exchange("K04");
  for (int i = 0; i < 5; ++i) device.Exchange("K01");  // step 1000 V at most
  for (int i = 0; i < 5; ++i) device.Exchange("K10");
  // Five steps of 1000 V would make 5000 V; the set value stops at the 3000 V limit, 30000 =
  // 0x7530.
  EXPECT_EQ(device.Exchange("o2"), "o27530\r");  // 3000.0 V
  EXPECT_EQ(device.model.PanelScreen().TextOfPage(3), ">3 +3000.0V off");
  EXPECT_EQ(device.model.PanelScreen().TextOfPage(7), "Step 1000.0V ENT:done");
}

TEST(SimModelDisplay, InterlockStateIsShown) {
  Device device;
  device.model.SetInterlock(false, device.now);
  EXPECT_EQ(device.model.PanelScreen().TextOfPage(6), "INTERLOCK OPEN");
  // Page 6 starts at pixel row 48; a lit pixel at its left edge shows the row is drawn inverted.
  EXPECT_TRUE(device.model.PanelScreen().Pixel(0, 6 * 8)) << "shown inverted";
}

TEST(SimModelDisplay, DisplayRepliesCarryTheDisplayMemory) {
  Device device;
  device.Exchange("K04");
  device.Exchange("K10");  // something beyond the start screen
  const auto& memory = device.model.Display();
  // L returns the whole display memory as hex.
  EXPECT_EQ(device.Exchange("L"), "L" + HexOf(memory.data(), memory.size()) + "\r");
  for (int row = 0; row < 8; ++row) {
    SCOPED_TRACE(row);
    const std::string reply = device.Exchange("l" + std::to_string(row));
    // l with a row number returns that row's 128 bytes, starting at offset row x 128.
    EXPECT_EQ(reply, "l" + std::to_string(row) + HexOf(memory.data() + row * 128, 128) + "\r");
  }
}

TEST(SimModelDisplay, GlyphsAreDistinctSoTheScreenReadsBack) {
  std::set<zorsim::Glyph> glyphs;
  // Every printable character from space to tilde must have a glyph of its own.
  for (char c = ' '; c <= '~'; ++c) {
    const zorsim::Glyph glyph = zorsim::GlyphOf(c);
    EXPECT_TRUE(glyphs.insert(glyph).second) << "'" << c << "' looks like another character";
    // Only the space is blank; every other glyph sets at least one pixel.
    EXPECT_EQ(glyph == zorsim::Glyph{}, c == ' ') << c;
  }
  zorsim::Screen screen;
  // Text drawn on page 4 from cell 2, hence the two leading spaces when read back.
  screen.DrawText(4, 2, "Hello, 1.5 kV!");
  // Inverting three cells from cell 9, over "1.5", must not change the text read back.
  screen.InvertCells(4, 9, 3);
  EXPECT_EQ(screen.TextOfPage(4), "  Hello, 1.5 kV!");
}

}  // namespace

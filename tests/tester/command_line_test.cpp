// The parts of the command line and the key table that switch and key handling rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "command_table.h"
#include "commands.h"
#include "console.h"
#include "conversions.h"
#include "program.h"

namespace zortester {
namespace {

// Forwards to ConvertSwitch: the first argument is the switch itself, and the result counts the
// arguments it used, the switch included, or is empty when the switch is rejected.
std::optional<std::size_t> Convert(Parameters parameters, std::vector<const char*> arguments, Arguments& converted) {
  return ConvertSwitch(parameters, arguments, converted);
}

TEST(SwitchParameters, ConvertLikeScanf) {
  Arguments a;
  // The channel is read from right after the letter, and text after a number is ignored, as with
  // scanf: "-O3V" gives channel 3 and "10.5kV" gives 10.5, not scaled. "-T" is not used, so the
  // count is 2.
  EXPECT_EQ(Convert(Parameters::Voltage, {"-O3V", "10.5kV", "-T"}, a), 2u);
  EXPECT_EQ(a.channel, 3);
  EXPECT_EQ(a.voltage, 10.5);

  EXPECT_EQ(Convert(Parameters::State, {"-E2", "y"}, a), 2u);
  EXPECT_EQ(a.channel, 2);
  EXPECT_TRUE(a.on);
  // A slash starts a switch as a dash does, and the answer letter may be upper case.
  EXPECT_EQ(Convert(Parameters::State, {"/E0", "N"}, a), 2u);
  EXPECT_EQ(a.channel, 0);
  EXPECT_FALSE(a.on);

  // " -1.5" has its leading space skipped, "7e1" is read with its exponent as 70.0, and "1000ms"
  // gives 1000; the switch and three values make 4.
  EXPECT_EQ(Convert(Parameters::Cycle, {"-W4", " -1.5", "7e1", "1000ms", "-Z"}, a), 4u);
  EXPECT_EQ(a.channel, 4);
  EXPECT_EQ(a.minimum, -1.5);
  EXPECT_EQ(a.maximum, 70.0);
  EXPECT_EQ(a.period_ms, 1000u);

  // Protocol takes no channel digit; the file name is kept whole, with its space.
  EXPECT_EQ(Convert(Parameters::Protocol, {"-X", "my protocol.txt", "2.5", "3"}, a), 4u);
  EXPECT_EQ(a.file_name, "my protocol.txt");  // taken unchanged
  EXPECT_EQ(a.voltage_step, 2.5);
  EXPECT_EQ(a.skipped_steps, 3);

  // A switch without parameters uses only itself, so the count is 1.
  EXPECT_EQ(Convert(Parameters::None, {"-H", "-T"}, a), 1u);
}

// Rejected cases: a missing channel or parameter, text where a number must start, an answer other
// than a lone y or n, and a channel given to Protocol.
TEST(SwitchParameters, MissingOrUnconvertibleParameterRejectsTheSwitch) {
  const struct {
    Parameters parameters;
    std::vector<const char*> arguments;
  } cases[] = {
      {Parameters::Voltage, {"-O"}}, {Parameters::Voltage, {"-O", "5"}}, {Parameters::Voltage, {"-O3"}},
      {Parameters::Voltage, {"-Ox", "5"}}, {Parameters::Voltage, {"-O3", "V5"}},
      {Parameters::State, {"-E2", "Yes"}}, {Parameters::State, {"-E2", ""}}, {Parameters::State, {"-E2", "1"}},
      {Parameters::State, {"-E", "Y"}}, {Parameters::State, {"-E2"}},
      {Parameters::Cycle, {"-W1", "0", "100"}}, {Parameters::Cycle, {"-W1", "0", "100", "x"}},
      {Parameters::Cycle, {"-W", "0", "100", "5"}}, {Parameters::Cycle, {"-W1", "min", "100", "5"}},
      {Parameters::Protocol, {"-X5", "a", "1", "0"}}, {Parameters::Protocol, {"-X", "a", "1"}},
      {Parameters::Protocol, {"-X", "a", "step", "0"}}, {Parameters::Protocol, {"-X", "a", "1", "none"}},
  };
  for (const auto& c : cases) {
    // A fresh Arguments each time, so nothing left from an earlier case can decide the result.
    Arguments a;
    EXPECT_FALSE(Convert(c.parameters, c.arguments, a).has_value()) << c.arguments[0] << " " << c.arguments.size();
  }
}

// A conversion of the command line and the prompts, its value widened for a table of cases.
template <typename Integer, bool (*Convert)(const char*, Integer&, std::size_t*)>
bool As(const char* text, long long& value) {
  // Value-initialised, so a failed conversion widens to 0 and not to garbage.
  Integer number{};
  const bool ok = Convert(text, number, nullptr);
  // Widening into long long lets one table hold 16-bit, signed 32-bit and unsigned 32-bit results.
  value = number;
  return ok;
}

// Every integer a switch or a prompt takes, at the edges of its type: inside converts to itself,
// one beyond (or far beyond, as a sign-wrapped answer would be) does not convert at all.
TEST(SwitchParameters, IntegersOutsideTheirTypeDoNotConvert) {
  const struct {
    const char* text;
    bool (*convert)(const char*, long long&);
    std::optional<long long> value;
  } cases[] = {
      {"65535", As<uint16_t, ToUShort>, 65535},  {"65536", As<uint16_t, ToUShort>, {}},
      {"65537", As<uint16_t, ToUShort>, {}},     {"-1", As<uint16_t, ToUShort>, {}},
      {"-0", As<uint16_t, ToUShort>, 0},         {" +7x", As<uint16_t, ToUShort>, 7},
      {"99999999999999999999999", As<uint16_t, ToUShort>, {}},
      {"2147483647", As<int32_t, ToInt>, 2147483647},
      {"-2147483648", As<int32_t, ToInt>, -2147483648LL},
      {"2147483648", As<int32_t, ToInt>, {}},    {"-2147483649", As<int32_t, ToInt>, {}},
      {"-4294967295", As<int32_t, ToInt>, {}},   {"4294967297", As<int32_t, ToInt>, {}},
      {"4294967295", As<uint32_t, ToUnsigned>, 4294967295LL},
      {"4294967296", As<uint32_t, ToUnsigned>, {}},
      {"-1", As<uint32_t, ToUnsigned>, {}},     {"-4294967295", As<uint32_t, ToUnsigned>, {}},
  };
  for (const auto& c : cases) {
    long long value = 0;
    const bool converted = c.convert(c.text, value);
    EXPECT_EQ(converted, c.value.has_value()) << c.text;
    // A conversion that succeeds where failure was expected has already failed the check above;
    // only expected successes are compared by value.
    if (converted && c.value) {
      EXPECT_EQ(value, *c.value) << c.text;
    }
  }
}

// The channel after the letter is 16-bit and the period 32-bit unsigned: "-E65536" would wrap to
// channel 0 and "4294967296" to 0 ms, so both must be rejected, as must negatives.
TEST(SwitchParameters, ChannelsAndCountsOutsideTheirTypeRejectTheSwitch) {
  const struct {
    Parameters parameters;
    std::vector<const char*> arguments;
  } cases[] = {
      {Parameters::State, {"-E65536", "y"}},          {Parameters::State, {"-E65537", "y"}},
      {Parameters::State, {"-E-65535", "y"}},         {Parameters::Voltage, {"-O65537", "50"}},
      {Parameters::Voltage, {"-O-1", "50"}},          {Parameters::Cycle, {"-W65537", "0", "10", "100"}},
      {Parameters::Cycle, {"-W1", "0", "10", "4294967296"}}, {Parameters::Cycle, {"-W1", "0", "10", "-1"}},
      {Parameters::Protocol, {"-X", "a", "1", "2147483648"}},
  };
  for (const auto& c : cases) {
    Arguments a;
    EXPECT_FALSE(Convert(c.parameters, c.arguments, a).has_value()) << c.arguments[0] << " " << c.arguments.back();
  }
}

TEST(CommandTable, LettersOutsideTheTableSelectNothing) {
  // The NUL character and space are included, so the end of a switch word cannot match an entry.
  for (char letter : {'?', 'A', 'F', 'J', 'Y', 'a', '1', ' ', '\0'}) {
    EXPECT_EQ(FindSwitch(letter), nullptr) << letter;
  }
}

TEST(CommandTable, CasesTellApartOnlyWhereTheTableDoes) {
  // For these letters the upper and lower case are separate entries; below, O and E show that only
  // the upper case takes parameters.
  for (char letter : {'G', 'L', 'O', 'E', 'X'}) {
    const char lower = static_cast<char>(letter - 'A' + 'a');
    ASSERT_NE(FindSwitch(letter), nullptr) << letter;
    ASSERT_NE(FindSwitch(lower), nullptr) << lower;
    EXPECT_NE(FindSwitch(letter), FindSwitch(lower)) << letter;
  }
  // For all other letters both cases lead to the same entry.
  for (char letter : {'Q', 'B', 'Z', 'U', 'K', 'D', 'V', 'P', 'N', 'H', 'S', 'I', 'R', 'C', 'M', 'W', 'T'}) {
    const char lower = static_cast<char>(letter - 'A' + 'a');
    ASSERT_NE(FindSwitch(letter), nullptr) << letter;
    EXPECT_EQ(FindSwitch(letter), FindSwitch(lower)) << letter;
  }
  EXPECT_EQ(FindSwitch('O')->parameters, Parameters::Voltage);
  EXPECT_EQ(FindSwitch('o')->parameters, Parameters::None);
  EXPECT_EQ(FindSwitch('E')->parameters, Parameters::State);
  EXPECT_EQ(FindSwitch('e')->parameters, Parameters::None);
}

TEST(CommandTable, KeysOfTheKeyLoop) {
  // 0x1B and 0x0D are the Esc and Enter codes, which the key table does not hold.
  for (int key : {int{'t'}, int{'T'}, int{'g'}, int{'G'}, int{'?'}, 0x1B, 0x0D, int{' '}}) EXPECT_EQ(FindKey(key), nullptr) << key;
  // Extended codes never select, also where their low byte is a letter of the table (0x148: H).
  for (int key : {0x148, 0x162, 0x100 + int{'h'}, 0x103, kUnknownKey}) EXPECT_EQ(FindKey(key), nullptr) << key;
  EXPECT_NE(FindKey('Q'), FindKey('q'));
  EXPECT_NE(FindKey('Q'), FindSwitch('Q'));  // the key prints the mode, the switch does not
  // The key h and the switch H share one entry, although keys are matched by case, as Q and q
  // show.
  EXPECT_EQ(FindKey('h'), FindSwitch('H'));
  EXPECT_EQ(FindKey('O')->parameters, Parameters::Voltage);
  EXPECT_EQ(FindKey('o')->parameters, Parameters::None);
  EXPECT_EQ(FindKey('w')->parameters, Parameters::Cycle);
}

TEST(ProgramName, FileNameUpToTheFirstDot) {
  // Only the file name counts, and it is cut at its first dot; a dot in a directory, as in
  // "tools.d", is ignored.
  EXPECT_EQ(ProgramName("/usr/local/bin/ZorTester"), "ZorTester");
  EXPECT_EQ(ProgramName("./Zor.Tester.exe"), "Zor");
  EXPECT_EQ(ProgramName("tools.d/ZorTester"), "ZorTester");
  EXPECT_EQ(ProgramName("ZorTester"), "ZorTester");
  EXPECT_EQ(ProgramName(""), "");
  // A null or empty path gives an empty name.
  EXPECT_EQ(ProgramName(nullptr), "");
}

TEST(Uptime, HoursAndMinutesOnlyWhenThereAreAny) {
  // The milliseconds are cut to hundredths, not rounded: 3725 s is 1 h 2 min 5 s, and 500 ms gives
  // .50, while 990 and 9 give .99 and .00.
  EXPECT_EQ(FormatUptime(3725, 500), "1:02:05.50 sec.");
  EXPECT_EQ(FormatUptime(60, 0), "1:00.00 sec.");
  EXPECT_EQ(FormatUptime(59, 990), "59.99 sec.");
  EXPECT_EQ(FormatUptime(0, 9), "0.00 sec.");
  EXPECT_EQ(FormatUptime(360000, 0), "100:00:00.00 sec.");  // no days
  // Hours are not wrapped into days: 4294967295 s is 1193046 h (4294965600 s) plus 1695 s, which
  // is 28 min 15 s.
  EXPECT_EQ(FormatUptime(4294967295u, 999), "1193046:28:15.99 sec.");
}

}  // namespace
}  // namespace zortester

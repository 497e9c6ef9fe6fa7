// The monitoring readouts over the scripted device.
#include <gtest/gtest.h>

#include "COM-ZOR4.h"
#include "support/test_env.h"

namespace zor::test {
namespace {

using MonitoringTest = DeviceTest;
// Preloaded into every output before a call, so a field still at -999.0 afterwards is one the
// function never wrote.
constexpr double kUntouched = -999.0;

// A reply is H, four fields of four hex digits and a carriage return. The fields convert from the
// last to the first, and the first bad field stops the rest, so only the fields behind it are
// written. Example: 5DC0 is 24000, read in thousandths as 24.0. 8ABB is 35515 hundredths, so
// 355.15 - 273.15 = 82.0, and 0000 gives -273.15. A reply one digit short returns -11, and a wrong
// leading letter returns -13.
TEST_F(MonitoringTest, HousekeepingFieldsConvertFromTheLastToTheFirst) {
  const struct {
    std::string reply;
    int32_t code;
    double supply, v5, v3, cpu;
  } cases[] = {
      {"H5DC0138809C48ABB\r", 0, 24.0, 5.0, 2.5, 82.0},
      {"H5dc0138809c48abb\r", 0, 24.0, 5.0, 2.5, 82.0},
      {"H5DC0138809C40000\r", 0, 24.0, 5.0, 2.5, -273.15},
      {"H5DC01388XXXX8ABB\r", -14, kUntouched, kUntouched, kUntouched, 82.0},
      {"HXXXX138809C48ABB\r", -14, kUntouched, 5.0, 2.5, 82.0},
      // Every character of a field must be a hex digit, not only its first.
      {"H5DC0138809C48ABG\r", -14, kUntouched, kUntouched, kUntouched, kUntouched},
      {"H5DC01388 9C48ABB\r", -14, kUntouched, kUntouched, kUntouched, 82.0},
      {"H5DC013G809C48ABB\r", -14, kUntouched, kUntouched, 2.5, 82.0},
      {"H5DC0138809C48AB\r", -11, kUntouched, kUntouched, kUntouched, kUntouched},
      {"V5DC0138809C48ABB\r", -13, kUntouched, kUntouched, kUntouched, kUntouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Answer({c.reply});
    double supply = kUntouched, v5 = kUntouched, v3 = kUntouched, cpu = kUntouched;
    EXPECT_EQ(COM_ZOR4_Get_HousekeepingData(kPort, &supply, &v5, &v3, &cpu), c.code);
    // The code the call returned is also kept as the last status.
    EXPECT_EQ(LastStatus(), c.code);
    EXPECT_EQ(device->written, "H\r");
    EXPECT_NEAR(supply, c.supply, 1e-9);
    EXPECT_NEAR(v5, c.v5, 1e-9);
    EXPECT_NEAR(v3, c.v3, 1e-9);
    EXPECT_NEAR(cpu, c.cpu, 1e-9);
  }
  // None of these conversion failures leaves a "Wrong argument received" line in the debug log,
  // while the interlock test below expects one for a bad boolean character.
  EXPECT_EQ(DebugEntries().find("Wrong argument received"), std::string::npos);
}

// The fields are five, five and four hex digits, converted last to first as above. 3A980 is
// 240000, read in thousandths as 240.0. 75B4 is 30132, so 301.32 - 273.15 = 28.17. A bad negative
// field leaves both voltages unwritten, but the heatsink is already set.
TEST_F(MonitoringTest, HighVoltageSupply) {
  const struct {
    std::string reply;
    int32_t code;
    double positive, negative, heatsink;
  } cases[] = {
      {"S3A9803A98075B4\r", 0, 240.0, 240.0, 28.17},
      {"SFFFFFFFFFF0000\r", 0, 1048.575, 1048.575, -273.15},
      {"S3A98XXXXX075B4\r", -14, kUntouched, kUntouched, 28.17},
      {"S3A9803A98075BZ\r", -14, kUntouched, kUntouched, kUntouched},
      {"S3A9803A9+075B4\r", -14, kUntouched, kUntouched, 28.17},
      {"S3A9803A98075B\r", -11, kUntouched, kUntouched, kUntouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Answer({c.reply});
    double positive = kUntouched, negative = kUntouched, heatsink = kUntouched;
    EXPECT_EQ(COM_ZOR4_Get_HVSupplyData(kPort, &positive, &negative, &heatsink), c.code);
    EXPECT_EQ(device->written, "S\r");
    EXPECT_NEAR(positive, c.positive, 1e-9);
    EXPECT_NEAR(negative, c.negative, 1e-9);
    EXPECT_NEAR(heatsink, c.heatsink, 1e-9);
  }
}

// Only the upper-case Y and N count. A lower-case y returns -14, leaves the preset 5 in place and
// logs the data read.
TEST_F(MonitoringTest, Interlock) {
  int32_t interlock = 5;
  Answer({"IY\r", "IN\r", "Iy\r"});
  EXPECT_EQ(COM_ZOR4_Get_InterlockState(kPort, &interlock), 0);
  EXPECT_EQ(interlock, 1);
  EXPECT_EQ(COM_ZOR4_Get_InterlockState(kPort, &interlock), 0);
  EXPECT_EQ(interlock, 0);
  interlock = 5;
  EXPECT_EQ(COM_ZOR4_Get_InterlockState(kPort, &interlock), -14);
  EXPECT_EQ(interlock, 5);
  EXPECT_EQ(device->written, "I\rI\rI\r");
  EXPECT_EQ(LastEntry(), "PortNumber: 7, ReadCommand-bool: Wrong argument received: command='I', "
                         "Data read: 'y\\x00'\n");
}

// Eight hex digits form a signed 32-bit count in units of 1e-13. FFFFFFFF is -1, giving -1e-13,
// and 7FFFFFFF gives 2.147483647e-4. The bare "C\r" returns -51 and a reply too short returns -11.
// The 1e-22 tolerance suits that scale.
TEST_F(MonitoringTest, CurrentMonitor) {
  const struct {
    std::string reply;
    int32_t code;
    double current;
  } cases[] = {
      {"CFFFFFFFF\r", 0, -1e-13},
      {"C00000001\r", 0, 1e-13},
      {"C7FFFFFFF\r", 0, 2.147483647e-4},
      {"C80000000\r", 0, -2.147483648e-4},
      {"C\r", -51, kUntouched},
      {"CXXXXXXXX\r", -14, kUntouched},
      {"C0000\r", -11, kUntouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Answer({c.reply});
    double current = kUntouched;
    EXPECT_EQ(COM_ZOR4_Get_CurrentMonitor(kPort, &current), c.code);
    EXPECT_EQ(LastStatus(), c.code);
    EXPECT_EQ(device->written, "C\r");
    EXPECT_NEAR(current, c.current, 1e-22);
  }
}

// The -51 answer logs only the byte counts, 9 expected and 1 read (the lone carriage return), with
// no conversion error line.
TEST_F(MonitoringTest, MissingSensorLeavesOnlyTheByteCountLines) {
  Answer({"C\r"});
  double current = 0;
  EXPECT_EQ(COM_ZOR4_Get_CurrentMonitor(kPort, &current), -51);
  EXPECT_EQ(DebugEntries(),
            "\n<time>\nPortNumber: 7, ReadCommand: Error receiving data: '9' byte(s) expected, '1' "
            "byte(s) read\nData read: '\\x0D'\n");
}

}  // namespace
}  // namespace zor::test

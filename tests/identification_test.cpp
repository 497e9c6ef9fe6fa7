// Capabilities, uptime and identification over the scripted device.
#include <gtest/gtest.h>

#include <cstring>

#include "COM-ZOR4.h"
#include "support/capability.h"
#include "support/test_env.h"

namespace zor::test {
namespace {

using IdentificationTest = DeviceTest;
// Cases that expect this value, or 99 for the channels and the sensor, expect the field to stay as
// a freshly constructed Capability holds it.
constexpr double kUntouched = Capability::kUntouched;

// The failing cases show the order of parsing. A bad sensor letter ('y') leaves every field
// untouched. Bad hex in the max field still sets precision 0.1 and sensor 0. A channel digit of 6
// or F yields -14 after all the other fields are written. A reply short of the sensor letter gives
// -11 and writes nothing.
TEST_F(IdentificationTest, HardwareCapabilityFromTheLastFieldToTheFirst) {
  const struct {
    std::string reply;
    int32_t code;
    unsigned channels;
    double shutdown, min, max, precision;
    int32_t sensor;
  } cases[] = {
      {"W58BE7FFD23940002DC6C00064Y\r", 0, 5, 85.0, -3000.0, 3000.0, 0.1, 1},
      {"W" "0" "FFFF" "00000000" "00000000" "0000" "N\r", 0, 0, 382.20, 0, 0, 0, 0},
      {"W" "4" "0000" "FFFFFFFF" "00000001" "FFFF" "N\r", 0, 4, -273.15, -0.001, 0.001, -0.001, 0},
      {"W68BE7FFD23940002DC6C00064Y\r", -14, 99, 85.0, -3000.0, 3000.0, 0.1, 1},
      {"WF8BE7FFD23940002DC6C00064Y\r", -14, 99, 85.0, -3000.0, 3000.0, 0.1, 1},
      {"W58BE7FFD23940002DC6C00064y\r", -14, 99, kUntouched, kUntouched, kUntouched, kUntouched, 99},
      {"W58BE7FFD23940XX2DC6C00064N\r", -14, 99, kUntouched, kUntouched, kUntouched, 0.1, 0},
      {"W58BE7FFD23940002DC6C00064\r", -11, 99, kUntouched, kUntouched, kUntouched, kUntouched, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Answer({c.reply});
    Capability cap;
    EXPECT_EQ(cap.Read(kPort), c.code);
    EXPECT_EQ(LastStatus(), c.code);
    EXPECT_EQ(device->written, "W\r");
    EXPECT_EQ(cap.channels, c.channels);
    EXPECT_NEAR(cap.shutdown, c.shutdown, 1e-9);
    EXPECT_NEAR(cap.min, c.min, 1e-9);
    EXPECT_NEAR(cap.max, c.max, 1e-9);
    EXPECT_NEAR(cap.precision, c.precision, 1e-9);
    EXPECT_EQ(cap.sensor, c.sensor);
  }
  EXPECT_EQ(DebugEntries().find("Wrong argument received"), std::string::npos);
}

TEST_F(IdentificationTest, Uptime) {
  const struct {
    std::string reply;
    int32_t code;
    uint32_t seconds;
    uint16_t ms;
  } cases[] = {
      {"U0001E24080\r", 0, 123456, 500},
      {"U00000000FF\r", 0, 0, 996},
      {"UFFFFFFFF01\r", 0, 0xFFFFFFFF, 3},
      {"U0001E240XX\r", -14, 77, 77},
      {"U0001E2408G\r", -14, 77, 77},
      {"U0001E 4080\r", -14, 77, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    OpenDebug(kPort);
    Answer({c.reply});
    uint32_t seconds = 77;
    uint16_t ms = 77;
    EXPECT_EQ(COM_ZOR4_GetUptime(kPort, &seconds, &ms), c.code);
    EXPECT_EQ(device->written, "U\r");
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(ms, c.ms);
    // The logged data is the 10 characters after the command letter, followed by the terminating
    // NUL.
    if (c.code != 0) {
      EXPECT_EQ(LastEntry(), "PortNumber: 7, COM_ZOR4_GetUptime: Wrong argument received:Data "
                             "read: '" + c.reply.substr(1, 10) + "\\x00'\nCannot obtain parameters\n");
    }
  }
}

TEST_F(IdentificationTest, FirmwareVersionAndProductNumber) {
  Answer({"V0102\r", "N0012D687\r", "NFFFFFFFE\r", "VXYZ1\r"});
  uint16_t version = 0;
  int32_t number = 0;
  EXPECT_EQ(COM_ZOR4_FW_Ver(kPort, &version), 0);
  EXPECT_EQ(version, 0x0102);
  EXPECT_EQ(COM_ZOR4_Prod_No(kPort, &number), 0);
  // 0x0012D687 = 1234567; FFFFFFFE is read as two's complement, giving -2.
  EXPECT_EQ(number, 1234567);
  EXPECT_EQ(COM_ZOR4_Prod_No(kPort, &number), 0);
  EXPECT_EQ(number, -2);
  // The failed read leaves the version from the first call. The command is still sent, as the
  // written log shows.
  EXPECT_EQ(COM_ZOR4_FW_Ver(kPort, &version), -14);
  EXPECT_EQ(version, 0x0102);
  EXPECT_EQ(device->written, "V\rN\rN\rV\r");
  EXPECT_EQ(LastEntry(), "PortNumber: 7, ReadCommand-int: Wrong argument received: command='V', "
                         "Data read: 'XYZ1\\x00'\n");
}

// A numeric reply is read to the byte: a version with a corrupted digit is no version.
TEST_F(IdentificationTest, FirmwareVersionAndProductNumberAreReadToTheByte) {
  // A leading blank, a sign, a 0x prefix or a trailing blank could each pass a lenient hex
  // conversion in part, yet every one must give -14.
  for (const char* reply : {"V01G2\r", "V 102\r", "V+102\r", "V0x12\r", "N0012D68 \r", "N-0012D68\r"}) {
    SCOPED_TRACE(reply);
    OpenDebug(kPort);
    Answer({reply});
    uint16_t version = 77;
    int32_t number = 77;
    const bool is_version = reply[0] == 'V';
    EXPECT_EQ(is_version ? COM_ZOR4_FW_Ver(kPort, &version) : COM_ZOR4_Prod_No(kPort, &number), -14);
    // Only one of the two calls runs, so both outputs are checked to prove nothing was written on
    // failure.
    EXPECT_EQ(version, 77);
    EXPECT_EQ(number, 77);
    // The data is the reply without its command letter and its carriage return.
    const std::string data(reply + 1, std::strlen(reply) - 2);
    EXPECT_EQ(LastEntry(), std::string("PortNumber: 7, ReadCommand-int: Wrong argument received: "
                                       "command='") + reply[0] + "', Data read: '" + data + "\\x00'\n");
  }
}

TEST_F(IdentificationTest, FirmwareDateIsExactlyElevenCharacters) {
  // Twelve bytes hold the eleven date characters and the terminator.
  char date[12] = "untouched!";
  Answer({"DDec 11 2026\r", "DDec 1 2026\r"});
  EXPECT_EQ(COM_ZOR4_FW_Date(kPort, date), 0);
  EXPECT_STREQ(date, "Dec 11 2026");
  std::strcpy(date, "untouched!");
  // A ten-character date gives -11 and a twelve-character one gives -12; either way the buffer is
  // left as it was.
  EXPECT_EQ(COM_ZOR4_FW_Date(kPort, date), -11);
  EXPECT_STREQ(date, "untouched!");
  Answer({"DDec 11 20266\r"});
  EXPECT_EQ(COM_ZOR4_FW_Date(kPort, date), -12);
  EXPECT_STREQ(date, "untouched!");
}

TEST_F(IdentificationTest, ProductIdentificationOfAnyLength) {
  std::vector<char> id(8192, 'x');
  Answer({"PZORLINE HV-4 sim\r", "P\r"});
  EXPECT_EQ(COM_ZOR4_Prod_ID(kPort, id.data()), 0);
  EXPECT_STREQ(id.data(), "ZORLINE HV-4 sim");
  EXPECT_EQ(COM_ZOR4_Prod_ID(kPort, id.data()), 0);
  EXPECT_STREQ(id.data(), "");
  // 8191 characters plus the terminator fill the 8192-byte buffer exactly.
  const std::string longest(8191, 'Q');
  Answer({"P" + longest + "\r"});
  EXPECT_EQ(COM_ZOR4_Prod_ID(kPort, id.data()), 0);
  EXPECT_EQ(std::string(id.data()), longest);
}

TEST_F(IdentificationTest, SizedProductIdentificationRefusesATextThatDoesNotFit) {
  char id[8];
  std::memset(id, 'x', sizeof id);
  Answer({"P1234567\r", "P12345678\r"});
  EXPECT_EQ(COM_ZOR4_Prod_ID_Sized(kPort, id, sizeof id), 0);
  EXPECT_STREQ(id, "1234567");
  std::memset(id, 'x', sizeof id);
  // Eight characters need nine bytes with the terminator, so the call is refused and the buffer
  // keeps its 'x' bytes.
  EXPECT_EQ(COM_ZOR4_Prod_ID_Sized(kPort, id, sizeof id), -15);
  EXPECT_EQ(LastStatus(), -15);
  EXPECT_EQ(std::string(id, sizeof id), "xxxxxxxx");
  EXPECT_EQ(LastEntry(), "PortNumber: 7, COM_ZOR4_Prod_ID_Sized: Wrong argument passed to the "
                         "function: Size=8, 9 bytes needed\n");
  Answer({});
  // A zero size is refused before any command reaches the device.
  EXPECT_EQ(COM_ZOR4_Prod_ID_Sized(kPort, id, 0), -15);
  EXPECT_EQ(device->written, "");
}

}  // namespace
}  // namespace zor::test

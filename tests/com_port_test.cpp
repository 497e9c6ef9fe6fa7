// The COMPort logic over the scripted line: results, PortError values, diagnostic lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "COMPort.h"
#include "support/fake_line.h"
#include "support/test_env.h"

namespace zor::test {
namespace {

// Gives each test a COMPort whose DebugFile is a scratch file, so its diagnostic lines can be
// compared as text; `device` is the scripted line behind the port.
class COMPortTest : public SlotTest {
protected:
  void SetUp() override {
    SlotTest::SetUp();
    // Mode w+ starts the file empty and allows it to be read back.
    debug_ = std::fopen((scratch / "port.txt").string().c_str(), "w+");
    ASSERT_NE(debug_, nullptr);
    port.DebugFile = debug_;
  }
  void TearDown() override {
    // The pointer is cleared before the file is closed, so the port cannot write to the closed
    // FILE afterwards.
    port.DebugFile = nullptr;
    if (debug_ != nullptr) std::fclose(debug_);
    SlotTest::TearDown();
  }
  // Everything the port wrote into its debug file so far, time stamps normalised; then cleared.
  std::string Lines() {
    // The flush pushes the lines buffered in the FILE to disk before the file is read by its path.
    std::fflush(debug_);
    std::string text = NormaliseStamps(ReadWholeFile(scratch / "port.txt"));
    // Reopening with w+ empties the file, so each call returns only the lines written since the
    // previous call; the port needs the new FILE because the old one is closed.
    std::fclose(debug_);
    debug_ = std::fopen((scratch / "port.txt").string().c_str(), "w+");
    port.DebugFile = debug_;
    return text;
  }
  void OpenPort() {
    // Opens COM 3 and drops its lines and device log, so a test sees only what it causes.
    ASSERT_TRUE(port.Open(uint8_t{3}));
    (void)Lines();
    device->log.clear();
  }
  // Bytes already in the port's receive buffer, as an earlier read leaves them.
  void Waiting(std::string_view bytes) {
    // Writes straight into the port's buffer, so `bytes` must fit within ReceiveBuffer.
    std::memcpy(port.ReceiveBuffer, bytes.data(), bytes.size());
    port.ReceiveCount = static_cast<uint32_t>(bytes.size());
  }
  // A read of up to `wanted` bytes that must succeed, without the readiness check and not to a
  // terminator; what it delivered, as the string it wrote, whose length is the count it returned.
  std::string ReadArray(uint32_t wanted) {
    // With 16 bytes, `wanted` can be at most 15, which leaves room for the NUL that strlen needs
    // to measure what was delivered.
    char data[16];
    uint32_t count = wanted;
    EXPECT_TRUE(port.Read(data, count, false, false));
    EXPECT_EQ(count, std::strlen(data));
    return data;
  }

  COMPort port;

private:
  FILE* debug_ = nullptr;
};

TEST_F(COMPortTest, NewPortIsClosedWithPortErrorOne) {
  COMPort fresh;
  EXPECT_EQ(fresh.Handle, nullptr);
  EXPECT_EQ(fresh.PortError, 1);
  EXPECT_EQ(fresh.ReceiveCount, 0u);
  EXPECT_EQ(fresh.DebugFile, nullptr);
  EXPECT_STREQ(fresh.ErrorMessage(), "Port has not been opened yet");
}

// The platform sees the timing set, a purge, then RTS before DTR, and a successful open writes no
// diagnostic line.
TEST_F(COMPortTest, OpenAppliesSettingsPurgesAndRaisesRtsThenDtr) {
  ASSERT_TRUE(port.Open(uint8_t{3}));
  EXPECT_EQ(port.PortError, 0);
  ASSERT_EQ(device->opened_names.size(), 1u);
  EXPECT_EQ(device->opened_names[0], PlatformPortName(3));
  EXPECT_EQ(device->log, (std::vector<std::string>{"timeouts normal", "purge", "RTS on", "DTR on"}));
  EXPECT_EQ(Lines(), "");
}

// A second Open fails with 2 and opens nothing, and the handle the port already holds still
// writes.
TEST_F(COMPortTest, OpenOnOpenPortFailsAndKeepsThePortWorking) {
  OpenPort();
  EXPECT_FALSE(port.Open(uint8_t{4}));
  EXPECT_EQ(port.PortError, 2);
  EXPECT_EQ(Lines(), "\n<time>\nCOMPort::Open: The port is already open\n");
  EXPECT_EQ(device->opened_names.size(), 1u);
  EXPECT_TRUE(port.Write('x'));
  EXPECT_EQ(device->written, "x");
}

TEST_F(COMPortTest, OpenOfComZeroNamesItInTheLine) {
  EXPECT_FALSE(port.Open(uint8_t{0}));
  EXPECT_EQ(port.PortError, 2);
  EXPECT_EQ(port.Handle, nullptr);
  EXPECT_EQ(Lines(), "\n<time>\nCOMPort::Open: Cannot open the port COM0\n");
}

// One failing step of Open: the platform operation made to fail, the PortError and debug lines
// expected, and whether a handle remains.
struct OpenFailure {
  Op op;
  int32_t port_error;
  const char* lines;
  bool stays_open;
};

void PrintTo(const OpenFailure& f, std::ostream* os) { *os << "PortError " << f.port_error; }

class OpenFailureTest : public COMPortTest, public ::testing::WithParamInterface<OpenFailure> {};

// When the failure comes after the platform open, the handle stays set, so a further Open is
// refused as already open until the port is closed.
TEST_P(OpenFailureTest, EachStepReportsItsErrorAndLine) {
  const OpenFailure& f = GetParam();
  device->failing.insert(f.op);
  EXPECT_FALSE(port.Open("/dev/ttyUSB0"));
  EXPECT_EQ(port.PortError, f.port_error);
  EXPECT_EQ(Lines(), f.lines);
  EXPECT_EQ(port.Handle != nullptr, f.stays_open);
  if (f.stays_open) {
    EXPECT_FALSE(port.Open("/dev/ttyUSB0"));
    EXPECT_EQ(port.PortError, 2);
  }
}

// The steps appear in the order Open performs them; failures of timing, purge and control lines
// also log the inner method's line before Open's own.
INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFailureTest,
    ::testing::Values(
        OpenFailure{Op::Open, 2, "\n<time>\nCOMPort::Open: Cannot open the port /dev/ttyUSB0\n", false},
        OpenFailure{Op::ReadSettings, 3, "\n<time>\nCOMPort::Open: Cannot get the port state\n", true},
        OpenFailure{Op::ApplySettings, 4, "\n<time>\nCOMPort::Open: Cannot set the port state\n", true},
        OpenFailure{Op::SetReadTiming, 5,
                    "\n<time>\nCOMPort::SetCommTimeout: Cannot set the port timing\n"
                    "\n<time>\nCOMPort::Open: Cannot set the port timing\n",
                    true},
        OpenFailure{Op::Purge, 6,
                    "\n<time>\nCOMPort::Purge: Cannot purge the port\n"
                    "\n<time>\nCOMPort::Open: Cannot purge the port\n",
                    true},
        OpenFailure{Op::ControlLine, 10,
                    "\n<time>\nCOMPort::Control: Error setting the control lines of the port\n"
                    "\n<time>\nCOMPort::Open: Error setting the control lines of the port\n",
                    true}));

TEST_F(COMPortTest, CloseOfClosedPortFails) {
  EXPECT_FALSE(port.Close());
  EXPECT_EQ(port.PortError, 1);
  EXPECT_EQ(Lines(), "\n<time>\nCOMPort::Close: Port handle is invalid\n");
}

// Close leaves ReceiveCount as it was (3 here) and drops RTS, then DTR, before it releases the
// platform handle.
TEST_F(COMPortTest, CloseDropsRtsThenDtrAndReleasesThePort) {
  OpenPort();
  port.ReceiveCount = 3;
  EXPECT_TRUE(port.Close());
  EXPECT_EQ(port.PortError, 0);
  EXPECT_EQ(port.Handle, nullptr);
  EXPECT_EQ(port.ReceiveCount, 3u);
  EXPECT_EQ(device->log, (std::vector<std::string>{"RTS off", "DTR off", "close"}));
  EXPECT_FALSE(device->rts || device->dtr);
}

// A control-line failure still closes the device and empties the handle, so a later Open succeeds;
// Close returns false with PortError 10.
TEST_F(COMPortTest, CloseReleasesThePortEvenWhenTheLinesCannotBeDropped) {
  OpenPort();
  device->failing.insert(Op::ControlLine);
  EXPECT_FALSE(port.Close());
  EXPECT_EQ(port.PortError, 10);
  EXPECT_EQ(port.Handle, nullptr);
  EXPECT_FALSE(device->open);
  EXPECT_EQ(Lines(), "\n<time>\nCOMPort::Control: Error setting the control lines of the port\n");
  device->failing.clear();
  EXPECT_TRUE(port.Open(uint8_t{3}));
}

// The handle is nulled even when the platform close fails, and the close line is logged.
TEST_F(COMPortTest, CloseWhosePlatformCloseFailsStillInvalidatesTheHandle) {
  OpenPort();
  device->failing.insert(Op::Close);
  EXPECT_FALSE(port.Close());
  EXPECT_EQ(port.Handle, nullptr);
  EXPECT_EQ(Lines(), "\n<time>\nCOMPort::Close: Cannot close the port\n");
}

TEST_F(COMPortTest, DestructorClosesAnOpenPort) {
  auto other = std::make_unique<COMPort>();
  ASSERT_TRUE(other->Open(uint8_t{1}));
  device->log.clear();
  other.reset();
  EXPECT_EQ(device->log, (std::vector<std::string>{"RTS off", "DTR off", "close"}));
}

// On a line that never answers, ReadFile makes 101 platform reads (the first and 100 repeats) and
// still returns true with nothing received.
TEST_F(COMPortTest, ReadFileOnSilentLineRepeatsHundredTimesThenGivesUp) {
  OpenPort();
  char data[8];
  uint32_t received = 99;
  ResetVirtualTime();
  EXPECT_TRUE(port.ReadFile(data, 4, received, false));
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(device->calls[Op::Read], 101u);
  // The expected virtual time counts 10 for each of the 101 reads and 5 for each of the 100
  // repeats: 1010 + 500 = 1510.
  EXPECT_EQ(VirtualTime(), 100u * 5 + 101u * 10);  // about 1.5 s on a real line
  std::string expected;
  for (int r = 1; r <= 100; ++r) {
    expected += "\n<time>\nCOMPort::ReadFile: Could not read the data, repeating the operation #" +
                std::to_string(r) + ", data read so far: 0, expected: 4\n";
  }
  EXPECT_EQ(Lines(), expected);

  char c = 0;
  // A char read that meets the same silence fails with 7; only its last line is compared, because
  // the repeat lines come before it.
  EXPECT_FALSE(port.Read(c, true));
  EXPECT_EQ(port.PortError, 7);
  const std::string lines = Lines();
  const std::string last = "\n<time>\nCOMPort::Read-char: Could not read the character from the port\n";
  ASSERT_GT(lines.size(), last.size());
  EXPECT_EQ(lines.substr(lines.size() - last.size()), last);
}

// Two bursts of two bytes fill a read of 4 after one repeat, which is logged with 2 of 4 read.
TEST_F(COMPortTest, ReadFileGathersBurstsAndStopsAtTheTerminator) {
  OpenPort();
  char data[16];
  uint32_t received = 0;
  device->Reply("AB");
  device->Reply("CD");
  EXPECT_TRUE(port.ReadFile(data, 4, received, false));
  EXPECT_EQ(std::string(data, received), "ABCD");
  EXPECT_EQ(Lines(),
            "\n<time>\nCOMPort::ReadFile: Could not read the data, repeating the operation #1, "
            "data read so far: 2, expected: 4\n");

  // In terminator mode the read stops after the burst that holds the \r but keeps that burst
  // whole, so Y arrives behind the \r and Z stays pending.
  device->Reply("X\rY");
  device->Reply("Z");
  EXPECT_TRUE(port.ReadFile(data, 10, received, true));
  EXPECT_EQ(std::string(data, received), "X\rY");
  EXPECT_EQ(device->Pending(), "Z");
}

TEST_F(COMPortTest, ReadFileFailureOnlyEndsTheReadWhenNothingArrived) {
  OpenPort();
  char data[8];
  uint32_t received = 0;
  device->fail_at[Op::Read] = 1;
  EXPECT_FALSE(port.ReadFile(data, 2, received, false));
  EXPECT_EQ(port.PortError, 7);
  EXPECT_EQ(Lines(), "\n<time>\nCOMPort::ReadFile: Could not read the port\n");

  // PortError is reset by hand, so the later check shows that a successful read leaves it at 0.
  port.PortError = 0;
  device->calls.clear();
  // Now the second platform read fails after A has arrived; a failure after data does not end the
  // read, which still gathers AB.
  device->fail_at[Op::Read] = 2;
  device->Reply("A");
  device->Reply("B");
  EXPECT_TRUE(port.ReadFile(data, 2, received, false));
  EXPECT_EQ(std::string(data, received), "AB");
  EXPECT_EQ(port.PortError, 0);
}

TEST_F(COMPortTest, LineErrorsAfterATransferAreWrittenWithTheirWords) {
  OpenPort();
  // CommErrors keeps the platform's error word, and the line spells out its flags in words.
  device->line_errors = {0x00000012};
  EXPECT_TRUE(port.Write('a'));
  EXPECT_EQ(port.CommErrors, 0x12u);
  EXPECT_EQ(Lines(), "\n<time>\nCommError = 00000012: break overrun\n");
  // 0x851F already holds the 0x100 and 0x400 bits, so the word becomes 0x2851F, as the line prints
  // it.
  device->line_errors = {0x0000851F | 0x0100 | 0x0400 | 0x20000};
  EXPECT_TRUE(port.Write('a'));
  EXPECT_EQ(Lines(),
            "\n<time>\nCommError = 0002851F: break framing I/O invalid overrun overflow parity full\n");
}

// When bytes are waiting, the char comes from the buffer and the rest move to its front; neither
// CTS nor any platform call is consulted.
TEST_F(COMPortTest, ReadCharHandsOutWaitingBytesWithoutPlatformCalls) {
  OpenPort();
  Waiting("xyz");
  device->modem = 0;  // CTS inactive: not looked at
  device->calls.clear();
  char c = 0;
  EXPECT_TRUE(port.Read(c, false));
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(port.ReceiveCount, 2u);
  EXPECT_EQ(std::string(port.ReceiveBuffer, 2), "yz");
  EXPECT_TRUE(device->calls.empty());
}

TEST_F(COMPortTest, ReadCharChecksReadinessFirst) {
  OpenPort();
  // With DSR and DCD but no CTS, the read fails as busy (12), and DeviceReady's line comes before
  // its own.
  device->modem = status_line::kDsr | status_line::kDcd;
  char c = 0;
  EXPECT_FALSE(port.Read(c, false));
  EXPECT_EQ(port.PortError, 12);
  EXPECT_EQ(Lines(),
            "\n<time>\nCOMPort::DeviceReady: Device not ready (CTS inactive)\n"
            "\n<time>\nCOMPort::Read-char: Device not ready\n");
  device->failing.insert(Op::ReadStatusLines);
  EXPECT_FALSE(port.Read(c, false));
  EXPECT_EQ(port.PortError, 11);
  device->failing.clear();
  // With the flag true, the read goes ahead although CTS is still inactive.
  device->Reply("Q");
  EXPECT_TRUE(port.Read(c, true));
  EXPECT_EQ(c, 'Q');
}

// Even a read of zero bytes ends the array with a NUL.
TEST_F(COMPortTest, ReadArrayOfNothingWritesTheNul) {
  OpenPort();
  char data[4] = {'a', 'b', 'c', 'd'};
  uint32_t count = 0;
  EXPECT_TRUE(port.Read(data, count, true, false));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(data[0], '\0');
}

// Two waiting bytes and two from the device make up four, and the device's surplus EF stays
// unread.
TEST_F(COMPortTest, ReadArrayHandsOutWaitingBytesThenReadsTheMissingOnes) {
  OpenPort();
  Waiting("AB");
  device->Reply("CDEF");
  EXPECT_EQ(ReadArray(4), "ABCD");
  EXPECT_EQ(port.ReceiveCount, 0u);
  EXPECT_EQ(device->Pending(), "EF");
}

// When the waiting bytes exceed the count, the rest stay in ReceiveBuffer, moved to its front, and
// no platform read happens.
TEST_F(COMPortTest, ReadArrayKeepsSurplusForTheNextRead) {
  OpenPort();
  Waiting("ABCDE");
  char data[8];
  uint32_t count = 2;
  EXPECT_TRUE(port.Read(data, count, false, true));
  EXPECT_STREQ(data, "AB");
  EXPECT_EQ(std::string(port.ReceiveBuffer, port.ReceiveCount), "CDE");
  EXPECT_TRUE(device->calls.empty() || device->calls[Op::Read] == 0);
}

// A reply already complete among the waiting bytes (after DataAvailable) ends the read at once,
// without a platform read, a repeat or the next reply's bytes.
TEST_F(COMPortTest, ReadArrayToTheTerminatorStopsAtOneAlreadyWaiting) {
  struct Case {
    const char* waiting;
    uint32_t wanted;
    const char* delivered;
    const char* left;
  };
  // The count limits even a terminator read: wanting 2 of AB\rCD delivers AB and leaves \rCD.
  const Case cases[] = {
      {"AB\rCD", 8, "AB\r", "CD"},
      {"\rCD", 8, "\r", "CD"},
      {"AB\r", 3, "AB\r", ""},
      {"AB\rCD", 2, "AB", "\rCD"},
  };
  OpenPort();
  for (const Case& c : cases) {
    Waiting(c.waiting);
    device->chunks.clear();
    // This queued reply must still be pending afterwards, which shows that no platform read took
    // place.
    device->Reply("XY\r");
    device->calls.clear();
    ResetVirtualTime();
    char data[16];
    uint32_t count = c.wanted;
    EXPECT_TRUE(port.Read(data, count, true, true)) << c.waiting;
    EXPECT_STREQ(data, c.delivered) << c.waiting;
    EXPECT_EQ(count, std::strlen(c.delivered)) << c.waiting;
    EXPECT_EQ(std::string(port.ReceiveBuffer, port.ReceiveCount), c.left) << c.waiting;
    EXPECT_EQ(device->calls[Op::Read], 0u) << c.waiting;
    EXPECT_EQ(VirtualTime(), 0u) << c.waiting;
    EXPECT_EQ(device->Pending(), "XY\r") << c.waiting;
  }
  EXPECT_EQ(Lines(), "");
}

// Bytes that one platform read brings in behind the terminator, whatever the backend, are the next
// read's; a purge drops them with the rest.
TEST_F(COMPortTest, ReadArrayToTheTerminatorKeepsWhatCameBehindItForTheNextRead) {
  OpenPort();
  const auto read = [this](uint32_t wanted, bool to_terminator) {
    char data[72];
    uint32_t count = wanted;
    EXPECT_TRUE(port.Read(data, count, true, to_terminator));
    return std::string(data, count);
  };
  // One burst holds two replies and a byte; each terminator read takes one reply from the buffer,
  // and zero virtual time shows that no read waited.
  device->Reply("ZORLINE\rV0102\r0");
  EXPECT_EQ(read(64, true), "ZORLINE\r");
  EXPECT_EQ(read(64, true), "V0102\r");
  EXPECT_EQ(read(1, false), "0");
  EXPECT_EQ(VirtualTime(), 0u);

  // The bytes behind Z\r wait in ReceiveBuffer until Purge drops them, after which DataAvailable
  // finds nothing.
  device->Reply("Z\rstale");
  EXPECT_EQ(read(64, true), "Z\r");
  ASSERT_TRUE(port.Purge());
  EXPECT_FALSE(port.DataAvailable());
  EXPECT_EQ(port.ReceiveCount, 0u);
}

TEST_F(COMPortTest, ReadArrayNeverDeliversAByteTwiceWhenTheDeviceTurnsBusy) {
  OpenPort();
  // The two waiting bytes are delivered once while CTS is inactive, and the read returns true with
  // 2; the following read fails as busy with count 0.
  Waiting("AB");
  device->modem = status_line::kDsr | status_line::kDcd;
  device->Reply("CD");
  EXPECT_EQ(ReadArray(4), "AB");
  EXPECT_EQ(port.ReceiveCount, 0u);
  char data[8];
  uint32_t count = 4;
  EXPECT_FALSE(port.Read(data, count, false, false));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(port.PortError, 12);
}

TEST_F(COMPortTest, ReadArrayFailures) {
  OpenPort();
  // Without CTS the read fails and logs DeviceReady's line, then its own.
  device->modem = 0;
  char data[8];
  uint32_t count = 4;
  EXPECT_FALSE(port.Read(data, count, false, false));
  EXPECT_EQ(Lines(),
            "\n<time>\nCOMPort::DeviceReady: Device not ready (CTS inactive)\n"
            "\n<time>\nCOMPort::Read-array: Device not ready\n");
  // With the third argument true, no DeviceReady line appears although CTS is still inactive; the
  // failing platform read gives 7.
  device->failing.insert(Op::Read);
  count = 4;
  EXPECT_FALSE(port.Read(data, count, true, false));
  EXPECT_EQ(port.PortError, 7);
  EXPECT_EQ(Lines(),
            "\n<time>\nCOMPort::ReadFile: Could not read the port\n"
            "\n<time>\nCOMPort::Read-array: Could not read the port\n");
}

// A read longer than ReceiveBufferSize delivers only ReceiveBufferSize bytes, and the other 100
// stay with the device.
TEST_F(COMPortTest, ReadArrayLongerThanTheReceiveBufferIsBounded) {
  OpenPort();
  std::string burst(COMPort::ReceiveBufferSize + 100, 'x');
  device->Reply(burst);
  std::vector<char> data(burst.size() + 1);
  auto count = static_cast<uint32_t>(burst.size());
  EXPECT_TRUE(port.Read(data.data(), count, true, false));
  EXPECT_EQ(count, COMPort::ReceiveBufferSize);
  EXPECT_EQ(device->Pending().size(), 100u);
}

TEST_F(COMPortTest, WritesReportFailuresAndShortWrites) {
  OpenPort();
  EXPECT_TRUE(port.Write("abc", 3));
  EXPECT_EQ(device->written, "abc");
  // short_write caps the bytes written: a short count gives 9 with a count line, and a failing
  // write gives 8.
  device->short_write = 0;
  EXPECT_FALSE(port.Write('a'));
  EXPECT_EQ(port.PortError, 9);
  device->short_write = 2;
  EXPECT_FALSE(port.Write("abc", 3));
  EXPECT_EQ(port.PortError, 9);
  device->short_write.reset();
  device->failing.insert(Op::Write);
  EXPECT_FALSE(port.Write('a'));
  EXPECT_EQ(port.PortError, 8);
  EXPECT_FALSE(port.Write("abc", 3));
  EXPECT_EQ(port.PortError, 8);
  EXPECT_EQ(Lines(),
            "\n<time>\nCOMPort::Write-char: 0 bytes instead of 1 written to the port\n"
            "\n<time>\nCOMPort::Write-array: 2 bytes instead of 3 written to the port\n"
            "\n<time>\nCOMPort::Write-char: Cannot write the port\n"
            "\n<time>\nCOMPort::Write-array: Cannot write the port\n");
}

TEST_F(COMPortTest, ControlSetsRtsBeforeDtrAndStopsAtTheFirstFailure) {
  OpenPort();
  // The log shows that the first argument drives DTR and the second RTS, with RTS set first.
  EXPECT_TRUE(port.Control(true, false));
  EXPECT_EQ(device->log, (std::vector<std::string>{"RTS off", "DTR on"}));
  device->log.clear();
  // Setting RTS on fails first, so DTR is never touched and the log stays empty.
  device->failing_controls.insert({ControlLine::Rts, true});
  EXPECT_FALSE(port.Control(false, true));
  EXPECT_EQ(port.PortError, 10);
  EXPECT_TRUE(device->log.empty());
  EXPECT_EQ(Lines(), "\n<time>\nCOMPort::Control: Error setting the control lines of the port\n");
}

TEST_F(COMPortTest, StatusMapsTheLinesAndLeavesThemAloneOnFailure) {
  OpenPort();
  bool cts = false, dsr = false, ring = false, dcd = false;
  device->modem = status_line::kCts | status_line::kRing;
  // Each flag follows its status bit; a failed read sets 11 and leaves all four flags as they
  // were.
  EXPECT_TRUE(port.Status(cts, dsr, ring, dcd));
  EXPECT_TRUE(cts && ring);
  EXPECT_FALSE(dsr || dcd);
  device->failing.insert(Op::ReadStatusLines);
  EXPECT_FALSE(port.Status(cts, dsr, ring, dcd));
  EXPECT_EQ(port.PortError, 11);
  EXPECT_TRUE(cts && ring);
  EXPECT_FALSE(dsr || dcd);
  EXPECT_EQ(Lines(), "\n<time>\nCOMPort::Status: Error reading the status lines of the port\n");
}

// ReceiveCount is emptied even though the platform purge fails with 6.
TEST_F(COMPortTest, PurgeEmptiesTheReceiveBufferEvenWhenItFails) {
  OpenPort();
  port.ReceiveCount = 5;
  device->failing.insert(Op::Purge);
  EXPECT_FALSE(port.Purge());
  EXPECT_EQ(port.PortError, 6);
  EXPECT_EQ(port.ReceiveCount, 0u);
  EXPECT_EQ(Lines(), "\n<time>\nCOMPort::Purge: Cannot purge the port\n");
}

TEST_F(COMPortTest, DataAvailablePollsAndKeepsBytesWhenTheDeviceIsBusy) {
  OpenPort();
  // When bytes are already held, DataAvailable is true without any platform call.
  port.ReceiveCount = 1;
  device->calls.clear();
  EXPECT_TRUE(port.DataAvailable());
  EXPECT_TRUE(device->calls.empty());

  port.ReceiveCount = 0;
  // When none are held, it reads both bursts into ReceiveBuffer under poll timing and restores
  // normal timing; it answers false while CTS is inactive, but the bytes stay for later.
  device->Reply("V0");
  device->Reply("102\r");
  device->modem = status_line::kDsr | status_line::kDcd;
  EXPECT_FALSE(port.DataAvailable());
  EXPECT_EQ(std::string(port.ReceiveBuffer, port.ReceiveCount), "V0102\r");
  EXPECT_EQ(device->log, (std::vector<std::string>{"timeouts poll", "timeouts normal"}));
  device->modem = status_line::kCts;
  EXPECT_TRUE(port.DataAvailable());

  // An empty line and a failing read both give false; of these two, only the failure writes a
  // line.
  port.ReceiveCount = 0;
  EXPECT_FALSE(port.DataAvailable());
  device->failing.insert(Op::Read);
  EXPECT_FALSE(port.DataAvailable());
  EXPECT_EQ(Lines(), "\n<time>\nCOMPort::DeviceReady: Device not ready (CTS inactive)\n"
                     "\n<time>\nCOMPort::DataAvailable: Cannot read the port\n");
}

// The result is true only when the device reports the output drained; a failing wait gives false
// without changing PortError.
TEST_F(COMPortTest, WaitWriteBufferEmptyComparesTheReportedEvent) {
  OpenPort();
  EXPECT_TRUE(port.WaitWriteBufferEmpty());
  device->output_drained = false;
  EXPECT_FALSE(port.WaitWriteBufferEmpty());
  device->failing.insert(Op::DrainOutput);
  EXPECT_FALSE(port.WaitWriteBufferEmpty());
  EXPECT_EQ(port.PortError, 0);
  EXPECT_EQ(Lines(), "\n<time>\nCOMPort::WaitWriteBufferEmpty: Error waiting for port events\n");
}

// Both timing setters fail and log their lines, but leave PortError at the 7 set by hand.
TEST_F(COMPortTest, TimeoutSetsLeavePortErrorAlone) {
  OpenPort();
  device->failing.insert(Op::SetReadTiming);
  port.PortError = 7;
  EXPECT_FALSE(port.ResetCommTimeout());
  EXPECT_FALSE(port.SetCommTimeout());
  EXPECT_EQ(port.PortError, 7);
  EXPECT_EQ(Lines(), "\n<time>\nCOMPort::ResetCommTimeout: Cannot set the port timing\n"
                     "\n<time>\nCOMPort::SetCommTimeout: Cannot set the port timing\n");
}

// Codes 0 to 12 index the message table, and any other code, negative or large, gives Unknown
// error.
TEST_F(COMPortTest, ErrorMessageCoversEveryPortError) {
  const char* expected[] = {
      "No error", "Port has not been opened yet", "Cannot open the port",
      "Cannot get the state of the port", "Cannot set the state of the port",
      "Cannot set the timeouts for the port", "Cannot clear the port",
      "Error reading data from the port", "Error writing data to the port",
      "Wrong data amount written to the port", "Error setting the control lines of the port",
      "Error reading the status lines of the port", "Device is busy"};
  for (int32_t e = 0; e <= 12; ++e) {
    port.PortError = e;
    EXPECT_STREQ(port.ErrorMessage(), expected[e]) << e;
  }
  for (int32_t e : {13, -1, 1000}) {
    port.PortError = e;
    EXPECT_STREQ(port.ErrorMessage(), "Unknown error");
  }
}

}  // namespace
}  // namespace zor::test

// The command framing: interface check, sending, receiving, typed readers, the reports.
#include <gtest/gtest.h>

#include <chrono>

#include "COM-ZOR4.h"
#include "framing.h"
#include "sleep.h"
#include "support/fake_line.h"
#include "support/test_env.h"

namespace zor::test {
namespace {

constexpr uint16_t kPort = 7;

// Fixture for the framing steps. It opens port 7, then clears the device's records and debug log
// and resets virtual time, so each test sees only its own bytes, log entries and waits.
class FramingTest : public SlotTest {
protected:
  void SetUp() override {
    SlotTest::SetUp();
    // The device follows RTS from before the open. The open runs with those modem lines, and
    // SlotCallFrame is only called once the port is open.
    FollowRts(*device);
    ASSERT_EQ(COM_ZOR4_Open(kPort, 1), 0);
    // With modem_fn cleared after the open, a test drives the modem lines through device->modem or
    // through a modem_fn of its own.
    device->modem_fn = nullptr;
    // Whatever the open wrote is dropped, so a test can compare device->written exactly (for
    // example "V\ro22710\rB0A\rB4\r" below).
    device->written.clear();
    device->log.clear();
    device->calls.clear();
    OpenDebug(kPort);
    // VirtualTime counts only the sleeps of the test itself, so a check that passes at once reads
    // 0.
    ResetVirtualTime();
  }
  // The slot's stored state. Because OnSlot keeps failures, it equals the code of the last failing
  // step.
  int32_t LastStatus() { return COM_ZOR4_State(kPort); }
  // A framing step run as a call of its own: the slot's frame stores its failure.
  template <class Step>
  int32_t OnSlot(Step step) {
    // Keep::Failures is why every failure case below can expect LastStatus() to equal the returned
    // code.
    return SlotCallFrame(kPort, Keep::Failures, step);
  }
  // The exchange of "P" with a reply of `length` characters.
  int32_t ProductIdentification(int32_t length) {
    // A request that expects `length` characters. A length above the reply buffer is refused
    // before anything is written.
    return OnSlot([length](const SlotCall& c) {
      Reply reply;
      return Exchange(c, {"COM_ZOR4_Prod_ID", Request::Letter('P'), {length}}, reply);
    });
  }
};

TEST_F(FramingTest, CheckIfcPassesAtOnceWhenConnectedAndReady) {
  // With the default modem lines the check neither sleeps nor writes a debug entry.
  EXPECT_EQ(OnSlot([](const SlotCall& call) { return CheckIfc(call); }), 0);
  EXPECT_EQ(VirtualTime(), 0u);
  EXPECT_EQ(DebugEntries(), "");
}

TEST_F(FramingTest, CheckIfcWaitsForTheConnectionThenForReadiness) {
  unsigned polls = 0;
  // Polls 1-299 show no lines, polls 300-499 show DSR and DCD, and poll 500 adds CTS. The check
  // therefore waits first for the connection and then for readiness.
  device->modem_fn = [&polls](FakeDevice&) {
    ++polls;
    if (polls < 300) return 0u;
    if (polls < 500) return MS_DSR_ON | MS_RLSD_ON;
    return MS_DSR_ON | MS_RLSD_ON | MS_CTS_ON;
  };
  EXPECT_EQ(OnSlot([](const SlotCall& call) { return CheckIfc(call); }), 0);
  // It stops at the first poll that shows all three lines. That poll ends 498 virtual ms in, under
  // the 1000 ms bound the failure cases allow.
  EXPECT_EQ(polls, 500u);
  EXPECT_EQ(VirtualTime(), 498u);
}

struct IfcFailure {
  const char* name;
  // Called with the 1-based poll number, so a case can change the lines partway through the wait.
  std::function<uint32_t(unsigned poll)> modem;  // nullptr: the status read fails
  int32_t code;
  // Upper bound on virtual time spent before the failure is reported.
  unsigned max_ms;
  // Expected last debug entry, without its time header.
  const char* line;
};

void PrintTo(const IfcFailure& f, std::ostream* os) { *os << f.name; }

class CheckIfcFailureTest : public FramingTest, public ::testing::WithParamInterface<IfcFailure> {};

TEST_P(CheckIfcFailureTest, ReportsAndStores) {
  const IfcFailure& f = GetParam();
  if (f.modem) {
    // The counter sits in a shared_ptr. Copies of the std::function held by the device then all
    // advance one count, and each call passes the next poll number.
    auto polls = std::make_shared<unsigned>(0);
    device->modem_fn = [polls, f](FakeDevice&) { return f.modem(++*polls); };
  } else {
    // Without a modem function the status read itself fails, which is the -6 case.
    device->failing.insert(Op::ModemStatus);
  }
  EXPECT_EQ(OnSlot([](const SlotCall& call) { return CheckIfc(call); }), f.code);
  EXPECT_EQ(LastStatus(), f.code);
  EXPECT_LE(VirtualTime(), f.max_ms);
  const std::string entries = DebugEntries();
  // Only the tail is compared. Earlier entries may come before it, and the time stamp is replaced
  // by "<time>".
  const std::string last = std::string("\n<time>\n") + f.line;
  ASSERT_GE(entries.size(), last.size());
  EXPECT_EQ(entries.substr(entries.size() - last.size()), last);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckIfcFailureTest,
    ::testing::Values(
        IfcFailure{"StatusUnreadable", nullptr, -6, 0, "PortNumber: 7, CheckIfc: Error getting status\n"},
        IfcFailure{"DsrInactive", [](unsigned) { return MS_RLSD_ON | MS_CTS_ON; }, -100, 1000,
                   "PortNumber: 7, CheckIfc: device not connected - DSR=N, DCD=Y\n"},
        IfcFailure{"DcdInactive", [](unsigned) { return MS_DSR_ON; }, -100, 1000,
                   "PortNumber: 7, CheckIfc: device not connected - DSR=Y, DCD=N\n"},
        IfcFailure{"CtsInactive", [](unsigned) { return MS_DSR_ON | MS_RLSD_ON; }, -101, 1000,
                   "PortNumber: 7, CheckIfc: device not ready - CTS=false\n"},
        IfcFailure{"DsrDropsWhileWaitingForCts",
                   [](unsigned poll) { return poll < 10 ? MS_DSR_ON | MS_RLSD_ON : MS_RLSD_ON; },
                   -100, 9, "PortNumber: 7, CheckIfc: device not connected - DSR=N, DCD=Y\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FramingTest, CommandsGoOutAsLetterDataAndTerminator) {
  // Each command goes out as its letter, its data and a '\r'. WriteCommandLong writes the value as
  // upper-case hex padded to the digit count: 10 with 2 digits gives "0A", and 4 with 1 digit
  // gives "4".
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return WriteCommand(call, 'V'); }), 0);
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return WriteCommand(call, 'o', "22710"); }), 0);
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return WriteCommandLong(call, 'B', 10, 2); }), 0);
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return WriteCommandLong(call, 'B', 4, 1); }), 0);
  EXPECT_EQ(device->written, "V\ro22710\rB0A\rB4\r");
}

TEST_F(FramingTest, WriteCommandLongRefusesAValueTooWideBeforeAnythingIsSent) {
  // The argument check must run before the interface check. Otherwise this call would return -6
  // from the failed status read instead of -15.
  device->failing.insert(Op::ModemStatus);  // would fail the interface check if it ran
  // 16 needs two hex digits ("10") but only one is allowed.
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return WriteCommandLong(call, 'B', 16, 1); }), -15);
  EXPECT_EQ(LastStatus(), -15);
  EXPECT_EQ(device->written, "");
  EXPECT_EQ(DebugEntries(),
            "\n<time>\nPortNumber: 7, WriteCommand-long: Wrong argument passed to the function: "
            "long=16, digits=1 => '10'\n");
}

struct SendFailure {
  const char* data;  // nullptr: letter only
  // 1-based index of the Write call that fails. A letter-only command makes two writes (letter,
  // terminator), and a command with data makes three (letter, data, terminator).
  unsigned failing_write;
  int32_t code;
  const char* line;
};

void PrintTo(const SendFailure& f, std::ostream* os) { *os << "write " << f.failing_write << " fails"; }

class SendFailureTest : public FramingTest, public ::testing::WithParamInterface<SendFailure> {};

TEST_P(SendFailureTest, ReportsTheStepThatFailed) {
  const SendFailure& f = GetParam();
  // Selects which write fails, so each case pins the step that is reported: -7 for the letter, -8
  // for the data and -9 for the terminator.
  device->fail_at[Op::Write] = f.failing_write;
  const int32_t code = OnSlot([&](const SlotCall& call) {
    return f.data != nullptr ? WriteCommand(call, 'o', f.data) : WriteCommand(call, 'o');
  });
  EXPECT_EQ(code, f.code);
  EXPECT_EQ(LastStatus(), f.code);
  const std::string entries = DebugEntries();
  const std::string last = std::string("\n<time>\n") + f.line;
  ASSERT_GE(entries.size(), last.size());
  EXPECT_EQ(entries.substr(entries.size() - last.size()), last);
  // The port's own line comes first.
  EXPECT_NE(entries.find("COMPort::Write-"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SendFailureTest,
    ::testing::Values(
        SendFailure{nullptr, 1, -7, "PortNumber: 7, WriteCommand: Error sending command 'o'\n"},
        SendFailure{nullptr, 2, -9,
                    "PortNumber: 7, WriteCommand: Error sending the termination character 'o'\n"},
        SendFailure{"3FF9C", 1, -7, "PortNumber: 7, WriteCommand: Error sending command 'o3FF9C'\n"},
        SendFailure{"3FF9C", 2, -8, "PortNumber: 7, WriteCommand: Error sending data 'o3FF9C'\n"},
        SendFailure{"3FF9C", 3, -9,
                    "PortNumber: 7, WriteCommand: Error sending the termination character "
                    "'o3FF9C'\n"}));

struct ReadCase {
  const char* name;
  std::string reply;
  int32_t length;
  int32_t code;
  // Expected debug entries after the header. Data dumps escape control characters, so '\r' shows
  // as \x0D.
  std::string entries;     // after the header, time stamps normalised
  // What remains queued shows how far the read went. A byte it did not consume begins the next
  // reply.
  std::string left_over;   // bytes still in the port's queue
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadCommandTest : public FramingTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadCommandTest, ChecksEchoLengthAndTerminator) {
  const ReadCase& c = GetParam();
  // Queues the bytes the port will return. ReadCommand reads the echoed letter, then `length` data
  // characters, then the terminator.
  device->Reply(c.reply);
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommand(call, 'V', c.length); }), c.code);
  EXPECT_EQ(LastStatus(), c.code);
  EXPECT_EQ(DebugEntries(), c.entries);
  EXPECT_EQ(device->Pending(), c.left_over);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReadCommandTest,
    ::testing::Values(
        ReadCase{"Good", "V0102\r", 4, 0, "", ""},
        ReadCase{"EchoAndTerminatorOnly", "V\r", 4, -11,
                 "\n<time>\nPortNumber: 7, ReadCommand: Error receiving data: '5' byte(s) expected, "
                 "'1' byte(s) read\nData read: '\\x0D'\n",
                 ""},
        ReadCase{"WrongEcho", "W0102\r", 4, -13,
                 "\n<time>\nPortNumber: 7, ReadCommand: Wrong command received: 'W' instead of "
                 "'V'\nData read: '0102\\x0D'\n",
                 ""},
        ReadCase{"SurplusCharacter", "V01020\r", 4, -12,
                 "\n<time>\nPortNumber: 7, ReadCommand: Error receiving the termination character "
                 "of the command 'V'\nData read: '01020'\n",
                 "\r"},
        ReadCase{"AnyLength", "VZORLINE HV-4\r", 0, 0, "", ""},
        ReadCase{"AnyLengthEmptyText", "V\r", -1, 0, "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// A read that stops at the terminator ends when it is in: a reply of unknown length no longer
// waits out the 10 ms read time-out, and bytes that come after it stay queued.
struct TimedReply {
  const char* name;
  // Each burst is queued separately and arrives as a separate read.
  std::vector<std::string> bursts;
  int32_t length;
  int32_t code;
  // Expected ReplyData after the call.
  const char* text;      // ReplyBuffer
  uint64_t waited_ms;    // read time-outs waited out and repeat sleeps
  const char* left_over;
};

void PrintTo(const TimedReply& c, std::ostream* os) { *os << c.name; }

class ReplyTimingTest : public FramingTest, public ::testing::WithParamInterface<TimedReply> {};

TEST_P(ReplyTimingTest, EndsAtTheTerminatorWithoutWaitingOutTheTimeOut) {
  const TimedReply& c = GetParam();
  for (const std::string& burst : c.bursts) device->Reply(burst);
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommand(call, 'P', c.length); }), c.code);
  EXPECT_STREQ(ReplyData(), c.text);
  // Virtual time counts only the read time-outs waited out and the sleeps before repeats.
  EXPECT_EQ(VirtualTime(), c.waited_ms);
  EXPECT_EQ(device->Pending(), c.left_over);
  const bool repeated = DebugEntries().find("repeating the operation") != std::string::npos;
  // A repeat is logged exactly when some time was waited, which ties the timing to the retry path.
  EXPECT_EQ(repeated, c.waited_ms > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTimingTest,
    ::testing::Values(
        TimedReply{"AnyLength", {"PZORLINE HV-4\r", "P"}, 0, 0, "ZORLINE HV-4", 0, "P"},
        TimedReply{"AnyLengthEmpty", {"P\r", "P"}, 0, 0, "", 0, "P"},
        // The first burst lacks the terminator: that read waits out its 10 ms, then comes the
        // repeat after its 5 ms sleep.
        TimedReply{"AnyLengthInTwoBursts", {"PZOR", "LINE\r", "P"}, 0, 0, "ZORLINE", 15, "P"},
        TimedReply{"FixedLength", {"P0102\r", "P"}, 4, 0, "0102", 0, "P"},
        TimedReply{"FixedLengthCutShort", {"P\r", "P"}, 4, -11, "\r", 0, "P"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FramingTest, SuccessfulReplyIsANulEndedText) {
  device->Reply("V0102\r");
  ASSERT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommand(call, 'V', 4); }), 0);
  // ReplyData ends with a NUL, and ReplyDataLength counts it: "0102" gives 5.
  EXPECT_STREQ(ReplyData(), "0102");
  EXPECT_EQ(ReplyDataLength(), 5u);
}

TEST_F(FramingTest, SurplusByteFailsTheNextReplyUntilPurged) {
  device->Reply("V01020\r");
  // The surplus '\r' stays queued.
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommand(call, 'V', 4); }), -12);
  device->Reply("V0102\r");
  // That '\r' is then taken as the echo of the next reply, so -13 comes back even though the reply
  // is well formed.
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommand(call, 'V', 4); }), -13);
  // The device follows RTS again before the purge, as it does before the open in SetUp.
  FollowRts(*device);
  // Purge empties the queue, so the same reply now passes.
  EXPECT_EQ(COM_ZOR4_Purge(kPort), 0);
  device->Reply("V0102\r");
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommand(call, 'V', 4); }), 0);
}

// However the line groups the bytes (a Win32 read cannot end at the terminator), a reply of any
// length ends at its terminator and the bytes behind it begin the next reply.
TEST_F(FramingTest, BytesBehindTheTerminatorInTheSameReadBeginTheNextReply) {
  // Both replies arrive in one read. The first any-length read stops at its '\r', and the second
  // read starts with "V0102\r".
  device->Reply("PZORLINE HV-4\rV0102\r");
  ASSERT_EQ(OnSlot([](const SlotCall& call) { return ReadCommand(call, 'P', 0); }), 0);
  EXPECT_STREQ(ReplyData(), "ZORLINE HV-4");
  ASSERT_EQ(OnSlot([](const SlotCall& call) { return ReadCommand(call, 'V', 4); }), 0);
  EXPECT_STREQ(ReplyData(), "0102");
  EXPECT_EQ(VirtualTime(), 0u);
  EXPECT_EQ(DebugEntries(), "");
}

TEST_F(FramingTest, EchoWithNothingBehindItLacksTheTerminator) {
  device->Reply("P");
  // An echo with nothing after it fails with -12 (missing terminator) and leaves an empty reply.
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommand(call, 'P', 0); }), -12);
  EXPECT_EQ(ReplyDataLength(), 0u);
}

TEST_F(FramingTest, LongReplyIsGatheredOverSeveralReads) {
  const std::string text(3000, 'x');
  // 3000 characters spread over three bursts. The any-length read keeps gathering until the '\r'
  // in the last one.
  device->Reply("P" + text.substr(0, 1000));
  device->Reply(text.substr(1000, 1500));
  device->Reply(text.substr(2500) + "\r");
  ASSERT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommand(call, 'P', 0); }), 0);
  EXPECT_EQ(std::string(ReplyData()), text);
}

TEST_F(FramingTest, SilentDeviceGivesNoEchoAndNoDump) {
  // With nothing queued, the echo read is retried until repeat #100 and then fails with -10.
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommand(call, 'V', 4); }), -10);
  const std::string entries = DebugEntries();
  EXPECT_NE(entries.find("repeating the operation #100,"), std::string::npos);
  const std::string tail = "\n<time>\nCOMPort::Read-char: Could not read the character from the port\n"
                           "\n<time>\nPortNumber: 7, ReadCommand: Error receiving command 'V'\n";
  // The port's own read error comes first, then the ReadCommand error.
  EXPECT_EQ(entries.substr(entries.size() - tail.size()), tail);
  // No echo was received, so there is no data to dump.
  EXPECT_EQ(entries.find("Data read"), std::string::npos);
}

TEST_F(FramingTest, UnreadableDataIsReportedWithTheEchoReceived) {
  device->Reply("W");
  // The first read (the echo 'W') succeeds and the second one fails. The result is -11, not -13:
  // the data read error is reported before the echo is compared, and it names the echo that was
  // actually received.
  device->fail_at[Op::Read] = 2;
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommand(call, 'V', 4); }), -11);
  const std::string entries = DebugEntries();
  EXPECT_NE(entries.find("PortNumber: 7, ReadCommand: Error receiving data of the command 'W'\n"
                         "Data read: ''\n"),
            std::string::npos)
      << entries;
}

TEST_F(FramingTest, BusyDeviceGivesNoEcho) {
  // CTS is off, so the queued reply is never read and the command ends with -10 as if the device
  // were silent.
  device->modem = MS_DSR_ON | MS_RLSD_ON;
  device->Reply("V0102\r");
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommand(call, 'V', 4); }), -10);
  // The I/O state is stored apart from the status code and is checked here too.
  EXPECT_EQ(COM_ZOR4_IO_State(kPort), 12);
}

TEST_F(FramingTest, DataLengthAboveTheBufferIsRefusedBeforeSending) {
  // 8192 characters do not fit the reply buffer, so the request is refused with -15 and nothing is
  // written.
  EXPECT_EQ(ProductIdentification(8192), -15);
  EXPECT_EQ(device->written, "");
  // 8191 fits. "P\r" is sent, and -10 follows because nothing answers.
  EXPECT_EQ(ProductIdentification(8191), -10);
  EXPECT_EQ(device->written, "P\r");
}

TEST_F(FramingTest, ReadCommandBoolTakesUpperCaseYAndNOnly) {
  int32_t value = 5;
  device->Reply("zY\r");
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommandBool(call, 'z', value); }), 0);
  EXPECT_EQ(value, 1);
  device->Reply("zN\r");
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommandBool(call, 'z', value); }), 0);
  EXPECT_EQ(value, 0);
  value = 5;
  // Only 'Y' and 'N' are accepted, so lower-case 'y' gives -14 and the caller's value stays 5.
  device->Reply("zy\r");
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommandBool(call, 'z', value); }), -14);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(LastStatus(), -14);
  // The dump includes the NUL ending the reply, shown as \x00.
  EXPECT_EQ(DebugEntries(),
            "\n<time>\nPortNumber: 7, ReadCommand-bool: Wrong argument received: command='z', "
            "Data read: 'y\\x00'\n");
}

TEST_F(FramingTest, ReadCommandIntReportsAReplyThatDoesNotConvert) {
  uint32_t value = 0;
  device->Reply("V12G4\r");
  // The conversion stops at the first non-hex character, so "12G4" yields 0x12 with success.
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommandInt(call, 'V', 4, value); }), 0);
  EXPECT_EQ(value, 0x12u);
  device->Reply("Vxyz0\r");
  // "xyz0" has no leading hex digit and fails with -14.
  EXPECT_EQ(OnSlot([&](const SlotCall& call) { return ReadCommandInt(call, 'V', 4, value); }), -14);
  EXPECT_EQ(DebugEntries(),
            "\n<time>\nPortNumber: 7, ReadCommand-int: Wrong argument received: command='V', "
            "Data read: 'xyz0\\x00'\n");
}

// Rules shown by the cases: leading blanks are skipped, one sign is accepted, and "-1" wraps to
// 0xFFFFFFFF. A 0x/0X prefix is skipped, but "0xG" still succeeds with 0. On failure the value is
// left unchanged.
TEST(ScanHexTest, FollowsTheScanfHexRules) {
  const struct {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"0102", true, 0x0102},   {"abCD", true, 0xABCD},     {"  \t1f", true, 0x1F},
      {"12G", true, 0x12},      {"+7", true, 7},            {"-1", true, 0xFFFFFFFF},
      {"0x1A", true, 0x1A},     {"0X1a", true, 0x1A},       {"0xG", true, 0},
      {"FFFFFFFF", true, 0xFFFFFFFF}, {"", false, 0},       {"G1", false, 0},
      {"-", false, 0},          {" +x", false, 0},          {"\r", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t value = 12345;
    EXPECT_EQ(ScanHex(c.text, value), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(value, c.value) << c.text;
    else EXPECT_EQ(value, 12345u) << c.text;
  }
}

TEST(HexFieldTest, ConvertsAFieldOnItsOwn) {
  uint32_t value = 0;
  // Only `count` characters from `start` are converted: characters 1-4 of "58BE7FFD2394" give
  // "8BE7".
  ASSERT_TRUE(HexField("58BE7FFD2394", 1, 4, value));
  EXPECT_EQ(value, 0x8BE7u);
  // The field "12 4" stops at the blank and gives 0x12.
  ASSERT_TRUE(HexField("12 4", 0, 4, value));
  EXPECT_EQ(value, 0x12u);
  // Field "XY" starts with no hex digit, so the conversion fails.
  EXPECT_FALSE(HexField("12XY", 2, 2, value));
}

TEST(ConvertHexDigitTest, TakesUpperCaseDigitsOnly) {
  const std::string good = "0123456789ABCDEF";
  for (size_t i = 0; i < good.size(); ++i) {
    uint8_t value = 99;
    EXPECT_TRUE(ConvertHexDigit(good[i], value));
    EXPECT_EQ(value, i);
  }
  // The length constructor keeps the trailing '\0', giving 12 characters. Lower case, 'G', blank,
  // 'x', '\r' and NUL are all rejected.
  for (char c : std::string("abcdefGg x\r\0", 12)) {
    uint8_t value = 99;
    EXPECT_FALSE(ConvertHexDigit(c, value)) << c;
  }
}

// The real waits, once each: a device that never gets ready, and one that never answers.
class RealTimeTest : public FramingTest {
protected:
  void SetUp() override {
    FramingTest::SetUp();
    // Without the sleep hook the waits are real, so the elapsed time is measured with
    // steady_clock.
    SetSleepHook(nullptr);
    device->real_time = true;
  }
  template <class F>
  double Seconds(F f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

TEST_F(RealTimeTest, CheckIfcGivesUpAfterAboutOneSecond) {
  device->modem = MS_DSR_ON | MS_RLSD_ON;
  // DSR and DCD are set but CTS never comes, so the result is -101.
  const double s =
      Seconds([&] { EXPECT_EQ(OnSlot([](const SlotCall& call) { return CheckIfc(call); }), -101); });
  EXPECT_GE(s, 0.99);
  // Only a wait of another kind goes past this: each poll's sleep is real and a loaded machine
  // (Wine on two busy cores: 4.8 s seen) stretches every one of them.
  EXPECT_LT(s, 10.0);
}

TEST_F(RealTimeTest, SilentDeviceGivesUpAfterAboutOneAndAHalfSeconds) {
  const double s = Seconds([&] {
    EXPECT_EQ(OnSlot([](const SlotCall& call) { return ReadCommand(call, 'V', 4); }), -10);
  });
  // The silent-device path takes at least 1.5 s before -10.
  EXPECT_GE(s, 1.5);
  EXPECT_LT(s, 10.0);  // as above: a bound for a wait of another kind, not for a loaded machine
}

}  // namespace
}  // namespace zor::test

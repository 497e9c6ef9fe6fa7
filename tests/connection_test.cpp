// Opening, purging and closing a slot's connection, and the device's buffer commands.
#include <gtest/gtest.h>

#include "COM-ZOR4.h"
#include "framing.h"
#include "slots.h"
#include "support/fake_line.h"
#include "support/test_env.h"

namespace zor::test {
namespace {

constexpr uint16_t kPort = 7;
using Log = std::vector<std::string>;

class ConnectionTest : public SlotTest {
protected:
  void SetUp() override {
    SlotTest::SetUp();
    FollowRts(*device);
    OpenDebug(kPort);
  }
  void OpenClean() {
    ASSERT_EQ(COM_ZOR4_Open(kPort, 1), 0);
    device->log.clear();
    device->written.clear();
    ResetVirtualTime();
  }
  std::string LastEntry() {
    const std::string entries = DebugEntries();
    const size_t at = entries.rfind("\n<time>\n");
    return at == std::string::npos ? entries : entries.substr(at + 8);
  }
};

TEST_F(ConnectionTest, OpenOpensThePortAndRunsThePurgeHandshake) {
  // LastStatus is preset to -101 so the test can show that a successful Open leaves the stored
  // status as it was; only the Close at the end brings it back to 0.
  FindSlot(kPort)->LastStatus = -101;
  EXPECT_EQ(COM_ZOR4_Open(kPort, 3), 0);
  EXPECT_EQ(device->opened_names, std::vector<std::string>{PlatformPortName(3)});
  // The first four entries are the port's own opening; the rest is the purge handshake that Open
  // runs: RTS dropped, buffers purged, then RTS and DTR raised again.
  EXPECT_EQ(device->log, (Log{"timeouts normal", "purge", "RTS on", "DTR on",  // port open
                              "RTS off", "DTR on", "purge", "RTS on", "DTR on"}));
  EXPECT_EQ(COM_ZOR4_State(kPort), -101);  // success is not stored
  EXPECT_EQ(DebugEntries(), "");
  EXPECT_EQ(COM_ZOR4_Close(kPort), 0);
  EXPECT_EQ(COM_ZOR4_State(kPort), 0);
}

TEST_F(ConnectionTest, OpenFailures) {
  // With the fake's opening failing, the -2 is both returned and stored, and the message names the
  // platform port that was tried, here "COM3".
  device->failing.insert(Op::Open);
  EXPECT_EQ(COM_ZOR4_Open(kPort, 3), -2);
  EXPECT_EQ(COM_ZOR4_State(kPort), -2);
  EXPECT_EQ(LastEntry(), "PortNumber: 7, COM_ZOR4_Open: Error opening the port as COM3\n");
  device->failing.clear();
  OpenDebug(kPort);
  // The fake's opening works again here, yet port number 0 still ends in -2 with the same message,
  // naming "COM0".
  EXPECT_EQ(COM_ZOR4_Open(kPort, 0), -2);
  EXPECT_EQ(LastEntry(), "PortNumber: 7, COM_ZOR4_Open: Error opening the port as COM0\n");
}

TEST_F(ConnectionTest, OpenOnAnOpenSlotFailsAndTheOpenPortKeepsWorking) {
  OpenClean();
  // A second Open on a slot that is already open writes two entries, first at the port level and
  // then at the slot level, and it still returns -2.
  EXPECT_EQ(COM_ZOR4_Open(kPort, 4), -2);
  EXPECT_EQ(DebugEntries(),
            "\n<time>\nCOMPort::Open: The port is already open\n"
            "\n<time>\nPortNumber: 7, COM_ZOR4_Open: Error opening the port as COM4\n");
  // The first opening is untouched: a buffer query on it still gets its answer.
  AnswerCommands(*device, {"ZY\r"});
  int32_t empty = 0;
  EXPECT_EQ(COM_ZOR4_Buffer_State(kPort, &empty), 0);
  EXPECT_EQ(empty, 1);
}

// A failed opening releases the port it took at once: the slot opens again without Close, and a
// Close in between returns what closing the port returned, once.
TEST_F(ConnectionTest, AFailedOpeningKeepsNothing) {
  // io_state is what COM_ZOR4_IO_State reports after the failed opening, and it differs with the
  // step that failed: 4 for the line settings, 6 for the purge and 10 for the control lines.
  struct Case {
    Op failing;
    int32_t io_state;
    bool close_fails;  // the port's own closing fails too
    int32_t close;     // what Close after the failed opening returns
    int32_t io_state_after_close;
  };
  const Case cases[] = {
      {Op::ApplySettings, 4, false, 0, 0},
      {Op::Purge, 6, false, 0, 0},
      {Op::ControlLine, 10, false, -3, 10},  // DTR and RTS cannot be dropped either
      {Op::ApplySettings, 4, true, -3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failing));
    // Assigning replaces the whole failing set, so no failure from an earlier case carries over.
    device->failing = {c.failing};
    if (c.close_fails) device->failing.insert(Op::Close);
    EXPECT_EQ(COM_ZOR4_Open(kPort, 2), -2);
    EXPECT_EQ(COM_ZOR4_IO_State(kPort), c.io_state);
    EXPECT_FALSE(device->open) << "the port is given back at once";
    // Close after the failed opening returns what closing the port returned: -3 when the port's
    // closing fails, and also in the control-line case, where IO_State then stays at 10.
    EXPECT_EQ(COM_ZOR4_Close(kPort), c.close);
    EXPECT_EQ(COM_ZOR4_IO_State(kPort), c.io_state_after_close);
    EXPECT_EQ(COM_ZOR4_Close(kPort), -3) << "once";
    device->failing.clear();
    EXPECT_EQ(COM_ZOR4_Open(kPort, 2), 0) << "opens again";
    EXPECT_EQ(COM_ZOR4_Close(kPort), 0);

    // The second half repeats the failure and then opens again with no Close in between, so the
    // failed opening must have kept nothing.
    device->failing = {c.failing};
    EXPECT_EQ(COM_ZOR4_Open(kPort, 2), -2);
    device->failing.clear();
    EXPECT_EQ(COM_ZOR4_Open(kPort, 2), 0) << "without Close";
    EXPECT_EQ(COM_ZOR4_Close(kPort), 0);
  }
}

// A slot whose port is open keeps it through a failed second opening.
TEST_F(ConnectionTest, AnOpenPortSurvivesASecondOpening) {
  ASSERT_EQ(COM_ZOR4_Open(kPort, 2), 0);
  EXPECT_EQ(COM_ZOR4_Open(kPort, 2), -2);
  EXPECT_TRUE(device->open);
  int32_t empty = 0;
  // Reply queues the answer bytes directly, while AnswerCommands elsewhere answers written
  // commands.
  device->Reply("ZY\r");
  EXPECT_EQ(COM_ZOR4_Buffer_State(kPort, &empty), 0);
  EXPECT_EQ(COM_ZOR4_Close(kPort), 0);
}

TEST_F(ConnectionTest, OpenByNameOpensTheNamedPort) {
  EXPECT_EQ(COM_ZOR4_OpenByName(kPort, "/dev/ttyUSB0"), 0);
  EXPECT_EQ(device->opened_names, std::vector<std::string>{"/dev/ttyUSB0"});
  EXPECT_EQ(COM_ZOR4_Close(kPort), 0);
  device->failing.insert(Op::Open);
  // A network name goes through the same opening, so its failure message quotes the name exactly
  // as it was passed.
  EXPECT_EQ(COM_ZOR4_OpenByName(kPort, "rfc2217://127.0.0.1:1"), -2);
  EXPECT_EQ(LastEntry(), "PortNumber: 7, COM_ZOR4_Open: Error opening the port as rfc2217://127.0.0.1:1\n");
}

TEST_F(ConnectionTest, OpenByNameRefusesAMissingName) {
  // The null pointer and the empty name both give -15, and the code is stored. LastStatus is reset
  // before each so that the stored -15 comes from this call.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    FindSlot(kPort)->LastStatus = 0;
    EXPECT_EQ(COM_ZOR4_OpenByName(kPort, name), -15);
    EXPECT_EQ(COM_ZOR4_State(kPort), -15);
  }
  EXPECT_TRUE(device->opened_names.empty());
  // Slot 8 gives -200 even though its name is valid.
  EXPECT_EQ(COM_ZOR4_OpenByName(8, "/dev/ttyS0"), -200);
}

TEST_F(ConnectionTest, PurgeOnAClosedPortFailsAtTheControlLines) {
  // On a closed port the purge stops at setting the control lines with -5, and its entry carries
  // the COM_ZOR4_Open label.
  EXPECT_EQ(COM_ZOR4_Purge(kPort), -5);
  EXPECT_EQ(COM_ZOR4_State(kPort), -5);
  EXPECT_EQ(LastEntry(), "PortNumber: 7, COM_ZOR4_Open: Error setting the port status lines\n");
}

TEST_F(ConnectionTest, PurgeEmptiesWaitingBytes) {
  OpenClean();
  device->Reply("stale bytes");
  // ReceiveCount is set to 4 by hand to show that the purge zeroes the port's receive count along
  // with the waiting bytes.
  FindSlot(kPort)->Port->ReceiveCount = 4;
  EXPECT_EQ(COM_ZOR4_Purge(kPort), 0);
  EXPECT_EQ(device->Pending(), "");
  EXPECT_EQ(FindSlot(kPort)->Port->ReceiveCount, 0u);
  EXPECT_EQ(device->log, (Log{"RTS off", "DTR on", "purge", "RTS on", "DTR on"}));
}

TEST_F(ConnectionTest, DeviceThatKeepsCtsActiveFailsWithMinus102AndGetsRtsBack) {
  OpenClean();
  // With modem_fn cleared, the fixed modem value is read on every poll. CTS never drops after RTS
  // goes off, so the wait runs out at virtual time 1000 with -102, and RTS is raised again
  // afterwards.
  device->modem_fn = nullptr;
  device->modem = status_line::kCts | status_line::kDsr | status_line::kDcd;
  EXPECT_EQ(COM_ZOR4_Purge(kPort), -102);
  EXPECT_EQ(COM_ZOR4_State(kPort), -102);
  EXPECT_EQ(VirtualTime(), 1000u);
  EXPECT_TRUE(device->rts);
  EXPECT_EQ(LastEntry(),
            "PortNumber: 7, COM_ZOR4_Purge: Device state could not be set to not ready\n");
}

TEST_F(ConnectionTest, DsrDroppingWhileWaitingForCtsFailsAtOnce) {
  OpenClean();
  unsigned polls = 0;
  // The first four polls show CTS, DSR and DCD; the fifth loses DSR. The purge ends on that poll
  // with -100 instead of waiting out the time.
  device->modem_fn = [&polls](FakeDevice&) {
    return ++polls < 5 ? status_line::kCts | status_line::kDsr | status_line::kDcd : status_line::kCts | status_line::kDcd;
  };
  EXPECT_EQ(COM_ZOR4_Purge(kPort), -100);
  EXPECT_EQ(polls, 5u);
  EXPECT_FALSE(device->rts);  // left inactive: the device is gone
  EXPECT_EQ(LastEntry(), "PortNumber: 7, COM_ZOR4_Open: Device not connected - DSR=N, DCD=Y\n");
}

TEST_F(ConnectionTest, AbsentDeviceFailsAfterTheConnectionWait) {
  OpenClean();
  device->modem_fn = nullptr;
  // With no line active, the purge waits the full 1000 units of virtual time before failing with
  // -100.
  device->modem = 0;
  EXPECT_EQ(COM_ZOR4_Purge(kPort), -100);
  EXPECT_EQ(VirtualTime(), 1000u);
  EXPECT_EQ(LastEntry(), "PortNumber: 7, COM_ZOR4_Open: Device not connected - DSR=N, DCD=N\n");
}

TEST_F(ConnectionTest, PurgeStepFailures) {
  OpenClean();
  // A failing purge step gives -4, and RTS still comes back on.
  device->failing.insert(Op::Purge);
  EXPECT_EQ(COM_ZOR4_Purge(kPort), -4);
  EXPECT_TRUE(device->rts);
  EXPECT_EQ(DebugEntries(), "\n<time>\nCOMPort::Purge: Cannot purge the port\n"
                            "\n<time>\nPortNumber: 7, COM_ZOR4_Purge: Error purging the port\n");
  // A failure reading the status lines gives -6, and a failure setting RTS gives -5.
  device->failing = {Op::ReadStatusLines};
  OpenDebug(kPort);
  EXPECT_EQ(COM_ZOR4_Purge(kPort), -6);
  EXPECT_EQ(LastEntry(), "PortNumber: 7, COM_ZOR4_Open: Error reading the port status lines\n");
  device->failing.clear();
  device->failing_controls = {{ControlLine::Rts, true}};
  OpenDebug(kPort);
  EXPECT_EQ(COM_ZOR4_Purge(kPort), -5);
  EXPECT_EQ(LastEntry(), "PortNumber: 7, COM_ZOR4_Purge: Error setting the port control lines\n");
}

TEST_F(ConnectionTest, PurgeEndsWithTheInterfaceCheck) {
  OpenClean();
  // The device pauses when asked but does not become ready again.
  device->modem_fn = [](FakeDevice&) { return status_line::kDsr | status_line::kDcd; };
  // The preset -7 shows that the failed interface check overwrites the stored status with -101.
  FindSlot(kPort)->LastStatus = -7;
  EXPECT_EQ(COM_ZOR4_Purge(kPort), -101);
  EXPECT_EQ(COM_ZOR4_State(kPort), -101);
  EXPECT_EQ(LastEntry(), "PortNumber: 7, CheckIfc: device not ready - CTS=false\n");
  FollowRts(*device);
  // The later successful purge leaves the -101 stored, because success is not recorded.
  EXPECT_EQ(COM_ZOR4_Purge(kPort), 0);
  EXPECT_EQ(COM_ZOR4_State(kPort), -101);
}

TEST_F(ConnectionTest, CloseTwice) {
  OpenClean();
  EXPECT_EQ(COM_ZOR4_Close(kPort), 0);
  // Closing drops both RTS and DTR. A second Close fails with -3, stores it and leaves IO_State at
  // 1.
  EXPECT_FALSE(device->rts || device->dtr);
  EXPECT_EQ(COM_ZOR4_Close(kPort), -3);
  EXPECT_EQ(COM_ZOR4_State(kPort), -3);
  EXPECT_EQ(COM_ZOR4_IO_State(kPort), 1);
  // The debug file stays open after a close.
  EXPECT_NE(FindSlot(kPort)->Port->DebugFile, nullptr);
}

struct YesNoCase {
  const char* reply;
  int32_t code;
  int32_t value;  // the out-argument afterwards (starts at 7)
};

TEST_F(ConnectionTest, BufferCommandsSendTheirLetterAndReadYesOrNo) {
  OpenClean();
  // The reply must echo 'Z' exactly (a lowercase echo gives -13), then carry Y or N (anything else
  // gives -14). A missing byte gives -11 and an extra byte before the terminator gives -12. Every
  // failure leaves the out-argument at 7.
  const YesNoCase buffer_state[] = {
      {"ZY\r", 0, 1}, {"ZN\r", 0, 0}, {"zY\r", -13, 7}, {"Zy\r", -14, 7}, {"Z\r", -11, 7},
      {"ZYY\r", -12, 7},
  };
  for (const YesNoCase& c : buffer_state) {
    // Each case first gets a working device and a purge, so bytes left by the case before cannot
    // reach this one.
    FollowRts(*device);
    ASSERT_EQ(COM_ZOR4_Purge(kPort), 0);
    device->written.clear();
    AnswerCommands(*device, {c.reply});
    int32_t empty = 7;
    EXPECT_EQ(COM_ZOR4_Buffer_State(kPort, &empty), c.code) << c.reply;
    EXPECT_EQ(empty, c.value) << c.reply;
    EXPECT_EQ(COM_ZOR4_State(kPort), c.code) << c.reply;
    EXPECT_EQ(device->written, "Z\r");
  }
  ASSERT_EQ(COM_ZOR4_Purge(kPort), 0);  // the surplus byte of the last reply
  device->written.clear();
  // Device_Purge sends 'z' and expects 'z' back. The "zy" reply fails with -14, and its entry
  // shows the bad byte as 'y\x00'.
  AnswerCommands(*device, {"zY\r", "zy\r"});
  int32_t purged = 7;
  EXPECT_EQ(COM_ZOR4_Device_Purge(kPort, &purged), 0);
  EXPECT_EQ(purged, 1);
  purged = 7;
  EXPECT_EQ(COM_ZOR4_Device_Purge(kPort, &purged), -14);
  EXPECT_EQ(purged, 7);
  EXPECT_EQ(device->written, "z\rz\r");
  EXPECT_EQ(LastEntry(), "PortNumber: 7, ReadCommand-bool: Wrong argument received: command='z', "
                         "Data read: 'y\\x00'\n");
}

TEST_F(ConnectionTest, BufferCommandsOnAClosedPortOrWithoutTarget) {
  int32_t value = 7;
  // Every refusal leaves value at 7: -6 for the closed port, -15 for the missing target and -200
  // for slot 9.
  EXPECT_EQ(COM_ZOR4_Buffer_State(kPort, &value), -6);
  EXPECT_EQ(COM_ZOR4_Device_Purge(kPort, nullptr), -15);
  EXPECT_EQ(COM_ZOR4_Buffer_State(9, &value), -200);
  EXPECT_EQ(value, 7);
}

TEST_F(ConnectionTest, SlotWithoutPortAnswersMinus300Everywhere) {
  UnloadSlots();
  // A loader that yields no port for any slot makes every call give -300, State included, and no
  // port is ever opened.
  LoadSlots([](uint16_t) -> COMPort* { return nullptr; });
  int32_t value = 0;
  EXPECT_EQ(COM_ZOR4_Open(kPort, 1), -300);
  EXPECT_EQ(COM_ZOR4_OpenByName(kPort, "/dev/ttyS0"), -300);
  EXPECT_EQ(COM_ZOR4_Close(kPort), -300);
  EXPECT_EQ(COM_ZOR4_Purge(kPort), -300);
  EXPECT_EQ(COM_ZOR4_Device_Purge(kPort, &value), -300);
  EXPECT_EQ(COM_ZOR4_Buffer_State(kPort, &value), -300);
  EXPECT_EQ(COM_ZOR4_State(kPort), -300);
  EXPECT_TRUE(device->opened_names.empty());
}

}  // namespace
}  // namespace zor::test

/*
 * Carries out the wire framing of every device command on a slot's port. CheckIfc polls the modem
 * lines until the device is connected and ready. WriteCommand sends the letter, optional data and
 * terminator, and ReadCommand reads the echoed letter and then the reply line into one reply
 * buffer shared by all slots. Exchange chains these for a DeviceCommand: it refuses an oversized
 * length, sends, receives as the reply form says, then checks the echoed value. ReplyBuffer and
 * ReplyLength keep the last reply until the next ReadCommand, so the dump helpers and ReplyData
 * show whatever the latest exchange left. Each failure writes a debug line and returns its
 * COM_ZOR4 code.
 */
#include "framing.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "debug_file.h"
#include "reply_fields.h"
#include "serial/deadline.h"
#include "sleep.h"

namespace zor {

namespace {

// One of each for the whole library, shared by every slot; the library's lock keeps calls apart.
char CommandBuffer[kCommandBufferSize];
char ReplyBuffer[kReplyBufferSize + 1];
// Before a read it holds the byte count asked for; after it, the count actually read, terminator
// included.
uint32_t ReplyLength = 0;

// With the 1 ms sleep between polls, each wait lasts about one second.
constexpr int kPolls = 1000;

const char* YesNo(bool line) { return line ? "Y" : "N"; }

bool CtsActive(const PolledLines& lines) { return lines.cts; }
bool Connected(const PolledLines& lines) { return lines.Connected(); }

}  // namespace

PollResult PollLines(COMPort& port, PolledLines& lines, bool (*done)(const PolledLines&),
                     bool require_connected) {
  for (int poll = 0; poll < kPolls; ++poll) {
    // The lines are updated in place on every poll, so after a timeout the caller still sees the
    // last states found.
    if (!port.Status(lines.cts, lines.dsr, lines.ring, lines.dcd)) return PollResult::StatusFailed;
    if (require_connected && !lines.Connected()) return PollResult::Disconnected;
    if (done(lines)) return PollResult::Done;
    SleepMs(1);
  }
  return PollResult::TimedOut;
}

int32_t CheckIfc(const SlotCall& call) {
  // Its two waits of kPolls polls, also for what the line does meanwhile.
  const OperationDeadline deadline(std::chrono::milliseconds(2 * kPolls));
  COMPort& port = call.port;
  PolledLines lines;
  // The first wait is for DSR and DCD both active and does not stop on an inactive line. The
  // second waits for CTS, and a drop of DSR or DCD ends it at once.
  PollResult result = PollLines(port, lines, Connected, false);
  if (result == PollResult::Done) result = PollLines(port, lines, CtsActive, true);
  switch (result) {
    case PollResult::Done:
      return COM_ZOR4_NO_ERROR;
    case PollResult::StatusFailed:
      DebugLine(port, "PortNumber: %hu, CheckIfc: Error getting status\n", call.PortNumber);
      return COM_ZOR4_ERROR_READ_STATUS_LINES;
    case PollResult::Disconnected:
      break;
    case PollResult::TimedOut:
      // After a timeout, lines still connected mean the CTS wait ran out, so the device is present
      // but not ready. Otherwise the first wait ran out and the device is reported as not
      // connected.
      if (lines.Connected()) {
        DebugLine(port, "PortNumber: %hu, CheckIfc: device not ready - CTS=false\n",
                  call.PortNumber);
        return COM_ZOR4_ERROR_NOT_READY;
      }
      break;
  }
  DebugLine(port, "PortNumber: %hu, CheckIfc: device not connected - DSR=%s, DCD=%s\n",
            call.PortNumber, YesNo(lines.dsr), YesNo(lines.dcd));
  return COM_ZOR4_ERROR_NOT_CONNECTED;
}

// Both forms: the lines of the form with data show the data text behind the letter, those of the
// form without show the letter alone.
int32_t WriteCommand(const SlotCall& call, char Command, const char* Data) {
  if (const int32_t code = CheckIfc(call); code != COM_ZOR4_NO_ERROR) return code;
  COMPort& port = call.port;
  const char* shown = Data != nullptr ? Data : "";
  if (!port.Write(Command)) {
    DebugLine(port, "PortNumber: %hu, WriteCommand: Error sending command '%c%s'\n",
              call.PortNumber, Command, shown);
    return COM_ZOR4_ERROR_SEND_COMMAND;
  }
  if (Data != nullptr && !port.Write(Data, static_cast<unsigned>(std::strlen(Data)))) {
    DebugLine(port, "PortNumber: %hu, WriteCommand: Error sending data '%c%s'\n", call.PortNumber,
              Command, Data);
    return COM_ZOR4_ERROR_SEND_DATA;
  }
  if (!port.Write(kTerminator)) {
    DebugLine(port,
              "PortNumber: %hu, WriteCommand: Error sending the termination character '%c%s'\n",
              call.PortNumber, Command, shown);
    return COM_ZOR4_ERROR_SEND_TERMINATOR;
  }
  return COM_ZOR4_NO_ERROR;
}

int32_t WriteCommandLong(const SlotCall& call, char Command, uint32_t Value, int Digits) {
  // "%0*X" pads to Digits but never cuts, so a value needing more digits is refused before
  // anything is sent; e.g. Value 0x1A3 with Digits 2 gives "1A3", length 3, and -15.
  const int length = std::snprintf(CommandBuffer, kCommandBufferSize, "%0*X", Digits, Value);
  if (length != Digits) {
    DebugLine(call.port,
              "PortNumber: %hu, WriteCommand-long: Wrong argument passed to the function: "
              "long=%lu, digits=%d => '%s'\n",
              call.PortNumber, static_cast<unsigned long>(Value), Digits, CommandBuffer);
    return COM_ZOR4_ERROR_WRONG_ARGUMENT;
  }
  return WriteCommand(call, Command, CommandBuffer);
}

int32_t ReadCommand(const SlotCall& call, char Command, int32_t DataLength) {
  COMPort& port = call.port;
  // Negative values pass and mean any length up to the terminator.
  if (DataLength > kMaxDataLength) {
    return RefuseArgument(call, "ReadCommand", "DataLength=%d out of range", DataLength);
  }
  // E.g. DataLength 4 asks for 5 bytes (4 data and the terminator); 0 or below asks for up to the
  // whole buffer.
  ReplyLength = DataLength >= 1 ? static_cast<uint32_t>(DataLength) + 1 : kReplyBufferSize;
  char echo = 0;
  if (!port.Read(echo, false)) {
    DebugLine(port, "PortNumber: %hu, ReadCommand: Error receiving command '%c'\n",
              call.PortNumber, Command);
    return COM_ZOR4_ERROR_RECEIVE_COMMAND;
  }
  uint32_t count = ReplyLength;
  // Both reads happen before the echoed letter is compared, so a wrong letter still consumes its
  // reply line and the dump can show it.
  const bool read = port.Read(ReplyBuffer, count, false, true);
  ReplyLength = count;
  if (!read) {
    DebugLine(port, "PortNumber: %hu, ReadCommand: Error receiving data of the command '%c'\n",
              call.PortNumber, echo);
    WriteDataRead(call);
    return COM_ZOR4_ERROR_RECEIVE_DATA;
  }
  if (echo != Command) {
    DebugLine(port, "PortNumber: %hu, ReadCommand: Wrong command received: '%c' instead of '%c'\n",
              call.PortNumber, echo, Command);
    WriteDataRead(call);
    return COM_ZOR4_ERROR_WRONG_COMMAND;
  }
  // E.g. DataLength 4 with 3 bytes read logs "5 expected, 3 read"; Receive relies on this -11 to
  // spot the short answers it accepts.
  if (DataLength >= 1 && ReplyLength != static_cast<uint32_t>(DataLength) + 1) {
    DebugLine(port,
              "PortNumber: %hu, ReadCommand: Error receiving data: '%d' byte(s) expected, '%lu' "
              "byte(s) read\n",
              call.PortNumber, DataLength + 1, static_cast<unsigned long>(ReplyLength));
    WriteDataRead(call);
    return COM_ZOR4_ERROR_RECEIVE_DATA;
  }
  // The ReplyLength 0 test comes first so the buffer is never indexed at -1.
  if (ReplyLength == 0 || ReplyBuffer[ReplyLength - 1] != kTerminator) {
    DebugLine(port,
              "PortNumber: %hu, ReadCommand: Error receiving the termination character of the "
              "command '%c'\n",
              call.PortNumber, Command);
    WriteDataRead(call);
    return COM_ZOR4_ERROR_RECEIVE_TERMINATOR;
  }
  // The terminator becomes the NUL, so ReplyBuffer reads as a C string while ReplyLength still
  // counts the terminator.
  ReplyBuffer[ReplyLength - 1] = '\0';
  return COM_ZOR4_NO_ERROR;
}

int32_t ReadCommandBool(const SlotCall& call, char Command, int32_t& Value) {
  // Length 1 means one character followed by the terminator.
  if (const int32_t code = ReadCommand(call, Command, 1); code != COM_ZOR4_NO_ERROR) return code;
  if (ReplyBuffer[0] == 'Y' || ReplyBuffer[0] == 'N') {
    Value = ReplyBuffer[0] == 'Y' ? 1 : 0;
    return COM_ZOR4_NO_ERROR;
  }
  char label[96];
  std::snprintf(label, sizeof label, "ReadCommand-bool: Wrong argument received: command='%c', ",
                Command);
  return ReportWrongArgument(call, label, nullptr);
}

int32_t ReadCommandInt(const SlotCall& call, char Command, int32_t DataLength, uint32_t& Value) {
  if (const int32_t code = ReadCommand(call, Command, DataLength); code != COM_ZOR4_NO_ERROR) {
    return code;
  }
  if (ParseHex(ReplyBuffer, Value)) return COM_ZOR4_NO_ERROR;
  char label[96];
  std::snprintf(label, sizeof label, "ReadCommand-int: Wrong argument received: command='%c', ",
                Command);
  return ReportWrongArgument(call, label, nullptr);
}

const char* ReplyData() { return ReplyBuffer; }
uint32_t ReplyDataLength() { return ReplyLength; }

namespace {

int32_t Send(const SlotCall& call, const Request& request) {
  // A positive digit count selects the hex-number form; otherwise the text is sent, or the letter
  // alone when it is null.
  if (request.digits > 0) {
    return WriteCommandLong(call, request.letter, request.number, request.digits);
  }
  return WriteCommand(call, request.letter, request.text);
}

// The reply read as its form says; a short reply the form accepts passes with its code in
// `accepted`.
int32_t Receive(const SlotCall& call, char letter, const ReplyForm& form, Reply& reply,
                int32_t& accepted) {
  accepted = COM_ZOR4_NO_ERROR;
  switch (form.read) {
    case ReplyRead::Flag: {
      int32_t flag = 0;
      const int32_t code = ReadCommandBool(call, letter, flag);
      // Value is written only when a 'Y' or 'N' was read, so on any failure reply.value stays 0.
      reply.value = static_cast<uint32_t>(flag);
      return code;
    }
    case ReplyRead::Number:
      return ReadCommandInt(call, letter, form.length, reply.value);
    case ReplyRead::Text:
      break;
  }
  const int32_t code = ReadCommand(call, letter, form.length);
  // Only -11 can hide a short answer, and ReplyLength then tells it apart. E.g. a digit and
  // terminator give ReplyLength 2 and -50; the terminator alone gives 1 and -51. In these cases
  // ReadCommand has not put a NUL in the terminator's place.
  if (code != COM_ZOR4_ERROR_RECEIVE_DATA) return code;
  // Only the digit followed by the terminator, or the terminator alone, is the short answer; any
  // other short reply keeps its -11.
  if (form.short_reply == ShortReply::DigitAlone && ReplyLength == 2 &&
      ReplyBuffer[1] == kTerminator) {
    accepted = COM_ZOR4_ERROR_NO_CHANNEL;
  } else if (form.short_reply == ShortReply::Empty && ReplyLength == 1 &&
             ReplyBuffer[0] == kTerminator) {
    accepted = COM_ZOR4_ERROR_NO_CURRENT_SENSOR;
  }
  // A recognised short answer returns success, so CheckEcho still checks ReplyBuffer[0] before
  // Exchange hands back the -50 or -51.
  return accepted != COM_ZOR4_NO_ERROR ? COM_ZOR4_NO_ERROR : code;
}

int32_t EchoMismatch(const SlotCall& call, const DeviceCommand& command, uint32_t got) {
  DebugLine(
      call.port, "PortNumber: %hu, %s: Wrong argument received: %s=%02hXh expected, %02hXh read\n",
      call.PortNumber, command.function, command.reply.echo_name,
      static_cast<unsigned short>(command.reply.echo_value), static_cast<unsigned short>(got));
  return COM_ZOR4_ERROR_WRONG_REPLY;
}

// The value the reply repeats; reply.data then starts behind an echoed digit.
int32_t CheckEcho(const SlotCall& call, const DeviceCommand& command, Reply& reply) {
  const ReplyForm& form = command.reply;
  if (form.echo == Echo::Number && reply.value != form.echo_value) {
    return EchoMismatch(call, command, reply.value);
  }
  if (form.echo != Echo::Digit) return COM_ZOR4_NO_ERROR;
  uint8_t digit = 0;
  // The echoed digit is the first data character, read as one hex digit.
  if (!ConvertHexDigit(ReplyBuffer[0], digit)) {
    char label[128];
    std::snprintf(label, sizeof label, "%s: Wrong argument received:", command.function);
    return CannotConvert(call, label, ReplyBuffer[0]);
  }
  if (digit != form.echo_value) return EchoMismatch(call, command, digit);
  // E.g. row 3 answered by '3' and 256 hex characters leaves data pointing at those 256
  // characters.
  reply.data = ReplyBuffer + 1;
  return COM_ZOR4_NO_ERROR;
}

}  // namespace

int32_t Exchange(const SlotCall& call, const DeviceCommand& command, Reply& reply) {
  const ReplyForm& form = command.reply;
  // The length is checked before Send, so an oversized form sends nothing.
  if (form.length > kMaxDataLength) {
    return RefuseArgument(call, "ReadCommand", "DataLength=%d out of range", form.length);
  }
  if (const int32_t code = Send(call, command.request); code != COM_ZOR4_NO_ERROR) return code;
  // The reply starts at the buffer with value 0, whatever the caller passed in.
  reply = Reply{ReplyBuffer, 0};
  int32_t accepted = COM_ZOR4_NO_ERROR;
  if (const int32_t code = Receive(call, command.request.letter, form, reply, accepted)) {
    return code;
  }
  if (const int32_t code = CheckEcho(call, command, reply); code != COM_ZOR4_NO_ERROR) return code;
  // This is NO_ERROR or the -50/-51 of an accepted short answer, returned only after its echo
  // passed.
  return accepted;
}

int32_t ReportWrongArgument(const SlotCall& call, const char* label, const char* detail) {
  COMPort& port = call.port;
  // The label has no line end, so the dump's "Data read: '...'" line follows on the same line.
  DebugLine(port, "PortNumber: %hu, %s", call.PortNumber, label);
  WriteDataRead(call);
  if (detail != nullptr && port.DebugFile != nullptr) std::fputs(detail, port.DebugFile);
  return COM_ZOR4_ERROR_WRONG_REPLY;
}

int32_t CannotConvert(const SlotCall& call, const char* label, char c) {
  char detail[48];
  std::snprintf(detail, sizeof detail, "Cannot convert character '%c'\n", c);
  return ReportWrongArgument(call, label, detail);
}

void WriteDataRead(const SlotCall& call) {
  WriteDataDump(call.port.DebugFile, ReplyBuffer, ReplyLength);
}

int32_t RefuseArgument(const SlotCall& call, const char* function, const char* format, ...) {
  COMPort& port = call.port;
  // Without a debug file no formatting is done, but the same -15 is returned.
  if (port.DebugFile != nullptr) {
    // Room for every argument line of the library, a voltage of 1e308 included.
    char argument[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(argument, sizeof argument, format, args);
    va_end(args);
    DebugLine(port, "PortNumber: %hu, %s: Wrong argument passed to the function: %s\n",
              call.PortNumber, function, argument);
  }
  return COM_ZOR4_ERROR_WRONG_ARGUMENT;
}

}  // namespace zor

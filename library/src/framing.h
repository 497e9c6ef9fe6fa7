// The framing every device command shares: the interface check on the modem lines, sending the
// command line, receiving the reply line, the typed reply readers and the reports of bad replies.
// The decoding of the reply data is reply_fields.h's.
// Only the framing touches the command and reply buffers; a device function states its request
// and the form of its reply (DeviceCommand), and Exchange carries it out.
#pragma once

#include <cstdint>

#include "slots.h"
#include "wire.h"

namespace zor {

inline constexpr uint32_t kCommandBufferSize = 512;
inline constexpr uint32_t kReplyBufferSize = 8192;
inline constexpr int32_t kMaxDataLength = 8191;  // data, terminator and NUL fit the reply buffer

// The status lines (CTS, DSR, RI, DCD) as one poll of COMPort::Status found them.
struct PolledLines {
  bool cts = false, dsr = false, ring = false, dcd = false;
  bool Connected() const { return dsr && dcd; }
};

enum class PollResult { Done, StatusFailed, Disconnected, TimedOut };

// Polls the status lines up to 1000 times, 1 ms apart, until `done` holds. With require_connected
// a poll that finds DSR or DCD inactive ends the wait at once.
PollResult PollLines(COMPort& port, PolledLines& lines, bool (*done)(const PolledLines&),
                     bool require_connected);

// What a device command sends after its letter: nothing, a data text, or a number as a fixed
// count of upper-case hex digits.
struct Request {
  char letter;
  const char* text = nullptr;
  uint32_t number = 0;
  int digits = 0;  // 0: no number

  static Request Letter(char letter) { return {letter}; }
  static Request Text(char letter, const char* text) { return {letter, text}; }
  static Request Number(char letter, uint32_t number, int digits) {
    return {letter, nullptr, number, digits};
  }
};

// How the reply data are read: as they are, as one "Y" or "N" (ReadCommand-bool), or as one hex
// number (ReadCommand-int).
enum class ReplyRead { Text, Flag, Number };

// A value the reply repeats, to be checked: none, a hex digit at the start of the data (a channel,
// a row), or the whole data read as a number (a key code).
enum class Echo { None, Digit, Number };

// A reply shorter than its form that still says something: the echoed digit alone (a channel the
// device lacks, -50), or nothing at all (no current sensor, -51).
enum class ShortReply { None, DigitAlone, Empty };

struct ReplyForm {
  int32_t length;  // data characters; below 1: any length up to the terminator
  ReplyRead read = ReplyRead::Text;
  Echo echo = Echo::None;
  const char* echo_name = nullptr;  // "Channel", "Row", "KeyCode", ... in the mismatch line
  uint32_t echo_value = 0;
  ShortReply short_reply = ShortReply::None;
};

// One device command: the exported function that names it in its lines, the request, the reply.
struct DeviceCommand {
  const char* function;
  Request request;
  ReplyForm reply;
};

// What the framing hands back: the data behind an echoed digit, as a NUL-ended text (valid until
// the next command), and the value of a Flag or Number reply.
struct Reply {
  const char* data = "";
  uint32_t value = 0;
};

// The one exchange of a device command: the request sent after the interface check, the reply
// received and checked as its form says. Failures are returned; the call's frame stores them.
int32_t Exchange(const SlotCall& call, const DeviceCommand& command, Reply& reply);

// The steps of an exchange, each also on its own.
int32_t CheckIfc(const SlotCall& call);
// Letter, the data text if there is one, terminator.
int32_t WriteCommand(const SlotCall& call, char Command, const char* Data = nullptr);
// Sends Value as exactly Digits upper-case hex digits; a value that needs more is refused (-15)
// before anything is sent.
int32_t WriteCommandLong(const SlotCall& call, char Command, uint32_t Value, int Digits);
// DataLength 1 or more: exactly that many data bytes; below 1: any length up to the terminator.
int32_t ReadCommand(const SlotCall& call, char Command, int32_t DataLength);
int32_t ReadCommandBool(const SlotCall& call, char Command, int32_t& Value);
int32_t ReadCommandInt(const SlotCall& call, char Command, int32_t DataLength, uint32_t& Value);

// The reply data of the last ReadCommand as it left them, and their count (the terminator
// included), as the dump shows them.
const char* ReplyData();
uint32_t ReplyDataLength();

// A well-framed reply with unusable content: the label (no line end), the dump, the optional
// detail line; -14.
int32_t ReportWrongArgument(const SlotCall& call, const char* label, const char* detail);
// The same with the detail line "Cannot convert character '%c'\n".
int32_t CannotConvert(const SlotCall& call, const char* label, char c);
// The dump of the last reply into the slot's debug file.
void WriteDataRead(const SlotCall& call);

// A caller's argument out of range: the function's line and -15; nothing is sent.
int32_t RefuseArgument(const SlotCall& call, const char* function, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// The frame of an exported device function: the slot convention, then the body with its call.
template <class Body>
int32_t DeviceCall(uint16_t PortNumber, Body body, Keep keep = Keep::Everything) {
  return SlotCallFrame(PortNumber, keep, body);
}

// The frame of a device function whose only arguments are its out-pointers: when one of them is
// missing (outputs_given false) the call is refused with the argument line `refusal`; otherwise
// the exchange, and then `decode` of the reply.
template <class Decode>
int32_t QueryCall(uint16_t PortNumber, const DeviceCommand& command, bool outputs_given,
                  const char* refusal, Decode decode, Keep keep = Keep::Everything) {
  return DeviceCall(
      PortNumber,
      [&](const SlotCall& call) -> int32_t {
        if (!outputs_given) return RefuseArgument(call, command.function, "%s", refusal);
        Reply reply;
        if (const int32_t code = Exchange(call, command, reply); code != COM_ZOR4_NO_ERROR) {
          return code;
        }
        return decode(call, reply);
      },
      keep);
}

// For QueryCall: a reply that needs no decoding.
inline int32_t Accept(const SlotCall&, const Reply&) { return COM_ZOR4_NO_ERROR; }

}  // namespace zor

// The front panel from the PC: keypad keys, the encoder and its button, the display memory.
#include "COM-ZOR4.h"
#include "framing.h"
#include "reply_fields.h"

namespace zor {
namespace {

constexpr uint32_t kDisplayBytes = 1024;
constexpr uint32_t kRowBytes = 128;
constexpr uint16_t kRows = 8;

// A code sent as `digits` hex digits and echoed as the same number.
DeviceCommand EchoedCode(const char* function, const char* what, char letter, uint8_t code,
                         int digits) {
  return {function, Request::Number(letter, code, digits),
          {digits, ReplyRead::Number, Echo::Number, what, code}};
}

// Two upper-case hex digits a byte, high nibble first; the bytes before a bad digit stay decoded.
// ReadCommand took exactly 2 * count digits, so nothing can follow them.
int32_t DecodeBytes(const SlotCall& call, const char* label, const char* hex, uint8_t* out,
                    uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t high = 0, low = 0;
    if (!ConvertHexDigit(hex[2 * i], high)) return CannotConvert(call, label, hex[2 * i]);
    out[i] = static_cast<uint8_t>(high << 4);
    if (!ConvertHexDigit(hex[2 * i + 1], low)) return CannotConvert(call, label, hex[2 * i + 1]);
    out[i] = static_cast<uint8_t>(out[i] | low);
  }
  return COM_ZOR4_NO_ERROR;
}

}  // namespace
}  // namespace zor

using namespace zor;

extern "C" {

int32_t COM_ZOR4_SimulateKeypad(uint16_t PortNumber, uint8_t KeyCode) {
  return QueryCall(PortNumber, EchoedCode("COM_ZOR4_SimulateKeypad", "KeyCode", 'K', KeyCode, 2),
                   true, nullptr, Accept);
}

// The reply is not looked at; success is not stored.
int32_t COM_ZOR4_SimulateEncoderButton(uint16_t PortNumber) {
  return QueryCall(PortNumber, {"COM_ZOR4_SimulateEncoderButton", Request::Letter('E'), {0}}, true,
                   nullptr, Accept, Keep::Failures);
}

int32_t COM_ZOR4_SimulateEncoder(uint16_t PortNumber, uint8_t EncCode) {
  return QueryCall(PortNumber, EchoedCode("COM_ZOR4_SimulateEncoder", "EncCode", 'E', EncCode, 1),
                   true, nullptr, Accept);
}

int32_t COM_ZOR4_ReadDisplay(uint16_t PortNumber, uint8_t* Display) {
  return QueryCall(PortNumber, {"COM_ZOR4_ReadDisplay", Request::Letter('L'), {2 * kDisplayBytes}},
                   Display != nullptr, "Display=NULL",
                   [&](const SlotCall& call, const Reply& reply) {
                     return DecodeBytes(call, "COM_ZOR4_ReadDisplay: Wrong argument received: ",
                                        reply.data, Display, kDisplayBytes);
                   });
}

int32_t COM_ZOR4_ReadDisplayRow(uint16_t PortNumber, uint16_t Row, uint8_t* Display) {
  static constexpr const char* kName = "COM_ZOR4_ReadDisplayRow";
  return DeviceCall(PortNumber, [&](const SlotCall& call) -> int32_t {
    if (Display == nullptr) return RefuseArgument(call, kName, "Display=NULL");
    if (Row >= kRows) return RefuseArgument(call, kName, "Row=%hu out of range", Row);
    const DeviceCommand command{kName,
                                Request::Number('l', Row, 1),
                                {1 + 2 * kRowBytes, ReplyRead::Text, Echo::Digit, "Row", Row}};
    Reply reply;
    if (const int32_t code = Exchange(call, command, reply)) return code;
    return DecodeBytes(call, "COM_ZOR4_ReadDisplayRow: Wrong argument received:", reply.data,
                       Display, kRowBytes);
  });
}

}  // extern "C"

// The output channels: on/off state, set voltage and measured voltage of each channel.
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "COM-ZOR4.h"
#include "framing.h"
#include "reply_fields.h"

namespace zor {
namespace {

constexpr uint16_t kChannels = 5;

// A channel command: the channel as its digit (or the caller's data text, which begins with it),
// and a reply of `length` characters that begins with the channel's digit; a device without the
// channel answers with the digit alone.
DeviceCommand ChannelCommand(const char* function, char letter, uint16_t Channel,
                             const char* data, int32_t length) {
  const Request request = data != nullptr ? Request::Text(letter, data)
                                          : Request::Number(letter, Channel, 1);
  return {function, request,
          {length, ReplyRead::Text, Echo::Digit, "Channel", Channel, ShortReply::DigitAlone}};
}

// The frame of a channel function: the caller's pointer and channel checked before anything is
// sent; `data` formats the data text of a setting (or leaves it empty: the channel digit alone is
// sent) and may refuse the value; then the exchange and `decode` of the reply.
template <class T, class Data, class Decode>
int32_t ChannelCall(uint16_t PortNumber, const char* function, const char* value_name, T* value,
                    uint16_t Channel, char letter, int32_t length, Data data, Decode decode) {
  return DeviceCall(PortNumber, [&](const SlotCall& call) -> int32_t {
    if (value == nullptr) return RefuseArgument(call, function, "%s=NULL", value_name);
    if (Channel >= kChannels) {
      return RefuseArgument(call, function, "Channel=%hu out of range", Channel);
    }
    char text[16] = "";
    if (const int32_t code = data(call, text, sizeof text)) return code;
    Reply reply;
    const DeviceCommand command =
        ChannelCommand(function, letter, Channel, text[0] != '\0' ? text : nullptr, length);
    if (const int32_t code = Exchange(call, command, reply)) return code;
    return decode(call, reply);
  });
}

int32_t ChannelDigitOnly(const SlotCall&, char*, size_t) { return COM_ZOR4_NO_ERROR; }

// The state character behind the channel digit.
int32_t DecodeState(const SlotCall& call, const char* function, const Reply& reply,
                    int32_t* State) {
  if (TakeFlag(reply.data[0], State)) return COM_ZOR4_NO_ERROR;
  char label[128], detail[64];
  std::snprintf(label, sizeof label, "%s: Wrong argument received:", function);
  std::snprintf(detail, sizeof detail, "Boolean character expected, '%c' received\n",
                reply.data[0]);
  return ReportWrongArgument(call, label, detail);
}

int32_t DecodeSetVoltage(const Reply& reply, double* Voltage) {
  uint32_t raw = 0;
  if (!ParseHex(reply.data, raw)) return COM_ZOR4_ERROR_WRONG_REPLY;
  *Voltage = Signed16(raw) * 0.1;
  return COM_ZOR4_NO_ERROR;
}

}  // namespace
}  // namespace zor

using namespace zor;

extern "C" {

int32_t COM_ZOR4_Get_OutputState(uint16_t PortNumber, uint16_t Channel, int32_t* State) {
  static constexpr const char* kName = "COM_ZOR4_Get_OutputState";
  return ChannelCall(PortNumber, kName, "State", State, Channel, 'B', 2, ChannelDigitOnly,
                     [&](const SlotCall& call, const Reply& reply) {
                       return DecodeState(call, kName, reply, State);
                     });
}

int32_t COM_ZOR4_Set_OutputState(uint16_t PortNumber, uint16_t Channel, int32_t* State) {
  static constexpr const char* kName = "COM_ZOR4_Set_OutputState";
  return ChannelCall(
      PortNumber, kName, "State", State, Channel, 'B', 2,
      [&](const SlotCall&, char* text, size_t size) {
        std::snprintf(text, size, "%d%c", Channel, *State != 0 ? 'Y' : 'N');
        return COM_ZOR4_NO_ERROR;
      },
      [&](const SlotCall& call, const Reply& reply) {
        return DecodeState(call, kName, reply, State);
      });
}

int32_t COM_ZOR4_Get_OutputVoltage(uint16_t PortNumber, uint16_t Channel, double* Voltage) {
  return ChannelCall(PortNumber, "COM_ZOR4_Get_OutputVoltage", "Voltage", Voltage, Channel, 'o', 5,
                     ChannelDigitOnly, [&](const SlotCall&, const Reply& reply) {
                       return DecodeSetVoltage(reply, Voltage);
                     });
}

int32_t COM_ZOR4_Set_OutputVoltage(uint16_t PortNumber, uint16_t Channel, double* Voltage) {
  static constexpr const char* kName = "COM_ZOR4_Set_OutputVoltage";
  return ChannelCall(
      PortNumber, kName, "Voltage", Voltage, Channel, 'o', 5,
      [&](const SlotCall& call, char* text, size_t size) -> int32_t {
        // Rounded to the 0.1 V grid, halves away from zero. A count beyond 16 bits would reach the
        // device as its low bits, commanding another voltage, even of the other polarity.
        const double count = std::trunc(*Voltage >= 0 ? *Voltage * 10 + 0.5 : *Voltage * 10 - 0.5);
        if (!(count >= -32768.0 && count <= 32767.0)) {
          return RefuseArgument(call, kName, "Voltage=%.1lf out of range", *Voltage);
        }
        std::snprintf(text, size, "%d%04hX", Channel,
                      static_cast<unsigned short>(static_cast<int16_t>(count)));
        return COM_ZOR4_NO_ERROR;
      },
      [&](const SlotCall&, const Reply& reply) { return DecodeSetVoltage(reply, Voltage); });
}

int32_t COM_ZOR4_Get_OutputMonitor(uint16_t PortNumber, uint16_t Channel, double* Voltage) {
  return ChannelCall(PortNumber, "COM_ZOR4_Get_OutputMonitor", "Voltage", Voltage, Channel, 'O', 7,
                     ChannelDigitOnly, [&](const SlotCall&, const Reply& reply) -> int32_t {
                       uint32_t raw = 0;
                       if (!ParseHex(reply.data, raw)) return COM_ZOR4_ERROR_WRONG_REPLY;
                       *Voltage = Signed24(raw) * 0.001;
                       return COM_ZOR4_NO_ERROR;
                     });
}

}  // extern "C"

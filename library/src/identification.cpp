// What the device is and can do: capabilities, uptime, firmware version and date, product data.
#include <cstring>

#include "COM-ZOR4.h"
#include "framing.h"
#include "reply_fields.h"

namespace zor {
namespace {

// A capability reply announcing more channels than this is rejected with -14.
constexpr uint32_t kMaxChannels = 5;

// The raw value is scaled from thousandths, e.g. a Signed32 result of 12500 gives 12.5.
double Milli32(uint32_t raw) { return Signed32(raw) * 0.001; }
double Milli16(uint32_t raw) { return Signed16(raw) * 0.001; }

// A command without data answered with `length` characters, or with one hex number.
DeviceCommand Text(const char* function, char letter, int32_t length) {
  // Only the length is given, so the reply is read as plain text with no echo check and no short
  // answer accepted.
  return {function, Request::Letter(letter), {length}};
}
DeviceCommand Number(const char* function, char letter, int32_t digits) {
  return {function, Request::Letter(letter), {digits, ReplyRead::Number}};
}

// The product identification: any length up to the terminator.
DeviceCommand Identification(const char* function) { return Text(function, 'P', 0); }

}  // namespace
}  // namespace zor

using namespace zor;

extern "C" {

int32_t COM_ZOR4_GetHardwareCapability(uint16_t PortNumber, uint8_t* Channels, double* VoltageMin,
                                       double* VoltageMax, double* Precision,
                                       int32_t* CurrentSensor, double* ShutdownTemperature) {
  // All six outputs are required; if any one is null, the call is refused before anything is sent.
  const bool given =
      Channels && VoltageMin && VoltageMax && Precision && CurrentSensor && ShutdownTemperature;
  return QueryCall(
      PortNumber, Text("COM_ZOR4_GetHardwareCapability", 'W', 26), given, "NULL pointer",
      [&](const SlotCall&, const Reply& reply) -> int32_t {
        // Each field gives its start and width in the 26 characters: the channel count at 0, then
        // 4, 8, 8 and 4 characters from 1 to 24, and the current-sensor flag at 25.
        const Field fields[] = {{1, 4, Celsius, ShutdownTemperature},
                                {5, 8, Milli32, VoltageMin},
                                {13, 8, Milli32, VoltageMax},
                                {21, 4, Milli16, Precision}};
        uint32_t count = 0;
        // The flag is the last field, the channel count the first.
        const bool ok = TakeFlag(reply.data[25], CurrentSensor) && TakeFields(reply.data, fields) &&
                        TakeField(reply.data, 0, 1, &count, [](uint32_t raw) { return raw; }) &&
                        count <= kMaxChannels;
        // Any field that cannot be taken, or a channel count above 5, gives -14, and Channels is
        // left unwritten.
        if (!ok) return COM_ZOR4_ERROR_WRONG_REPLY;
        *Channels = static_cast<uint8_t>(count);
        return COM_ZOR4_NO_ERROR;
      });
}

int32_t COM_ZOR4_GetUptime(uint16_t PortNumber, uint32_t* Seconds, uint16_t* Milliseconds) {
  return QueryCall(PortNumber, Text("COM_ZOR4_GetUptime", 'U', 10), Seconds && Milliseconds,
                   "NULL pointer", [&](const SlotCall& call, const Reply& reply) -> int32_t {
                     uint32_t fraction = 0, seconds = 0;
                     // The 10 characters are 8 hex digits of seconds at 0 and 2 of fraction at 8.
                     if (!HexField(reply.data, 8, 2, fraction) ||
                         !HexField(reply.data, 0, 8, seconds)) {
                       return ReportWrongArgument(call,
                                                  "COM_ZOR4_GetUptime: Wrong argument received:",
                                                  "Cannot obtain parameters\n");
                     }
                     *Seconds = seconds;
                     // The fraction counts 1/256 s.
                     *Milliseconds = static_cast<uint16_t>(((fraction & 0xFF) * 1000) >> 8);
                     return COM_ZOR4_NO_ERROR;
                   });
}

int32_t COM_ZOR4_FW_Ver(uint16_t PortNumber, uint16_t* Version) {
  return QueryCall(PortNumber, Number("COM_ZOR4_FW_Ver", 'V', 4), Version != nullptr,
                   "Version=NULL", [&](const SlotCall&, const Reply& reply) -> int32_t {
                     *Version = static_cast<uint16_t>(reply.value);
                     return COM_ZOR4_NO_ERROR;
                   });
}

int32_t COM_ZOR4_FW_Date(uint16_t PortNumber, char* Date) {
  return QueryCall(PortNumber, Text("COM_ZOR4_FW_Date", 'D', 11), Date != nullptr, "Date=NULL",
                   [&](const SlotCall&, const Reply& reply) -> int32_t {
                     // The 12 bytes are the 11 date characters and the NUL that ReadCommand put in
                     // place of the terminator.
                     std::memcpy(Date, reply.data, 12);
                     return COM_ZOR4_NO_ERROR;
                   });
}

int32_t COM_ZOR4_Prod_ID(uint16_t PortNumber, char* Identification) {
  return QueryCall(PortNumber, zor::Identification("COM_ZOR4_Prod_ID"), Identification != nullptr,
                   "Identification=NULL", [&](const SlotCall&, const Reply& reply) -> int32_t {
                     // The whole text is copied with its NUL, however long the device made it; the
                     // Sized variant below checks the room first.
                     std::memcpy(Identification, reply.data, std::strlen(reply.data) + 1);
                     return COM_ZOR4_NO_ERROR;
                   });
}

int32_t COM_ZOR4_Prod_ID_Sized(uint16_t PortNumber, char* Identification, uint32_t Size) {
  static constexpr const char* kName = "COM_ZOR4_Prod_ID_Sized";
  return DeviceCall(PortNumber, [&](const SlotCall& call) -> int32_t {
    if (Identification == nullptr || Size == 0) {
      return RefuseArgument(call, kName, "Identification=%p, Size=%lu",
                            static_cast<void*>(Identification), static_cast<unsigned long>(Size));
    }
    Reply reply;
    if (const int32_t code = Exchange(call, zor::Identification(kName), reply)) return code;
    const size_t needed = std::strlen(reply.data) + 1;
    // The room is checked after the exchange, e.g. "ABCD" needs 5 bytes, so Size 4 is refused with
    // -15 and nothing is copied.
    if (needed > Size) {
      return RefuseArgument(call, kName, "Size=%lu, %lu bytes needed",
                            static_cast<unsigned long>(Size), static_cast<unsigned long>(needed));
    }
    std::memcpy(Identification, reply.data, needed);
    return COM_ZOR4_NO_ERROR;
  });
}

int32_t COM_ZOR4_Prod_No(uint16_t PortNumber, int32_t* Number) {
  return QueryCall(PortNumber, zor::Number("COM_ZOR4_Prod_No", 'N', 8), Number != nullptr,
                   "Number=NULL", [&](const SlotCall&, const Reply& reply) -> int32_t {
                     *Number = static_cast<int32_t>(reply.value);
                     return COM_ZOR4_NO_ERROR;
                   });
}

}  // extern "C"

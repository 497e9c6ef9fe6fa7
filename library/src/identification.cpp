// What the device is and can do: capabilities, uptime, firmware version and date, product data.
#include <cstdio>
#include <cstring>

#include "COM-ZOR4.h"
#include "conversions.h"
#include "debug_file.h"
#include "framing.h"

namespace zor {
namespace {

constexpr uint32_t kMaxChannels = 5;

double Milli32(uint32_t raw) { return Signed32(raw) * 0.001; }
double Milli16(uint32_t raw) { return Signed16(raw) * 0.001; }

// A command without data answered with `length` characters.
int32_t Query(const SlotCall& call, const char* function, char letter, int32_t length,
              Reply& reply) {
  return Exchange(call, {function, Request::Letter(letter), {length}}, reply);
}

// A command without data answered with one hex number of `length` digits.
int32_t QueryNumber(const SlotCall& call, const char* function, char letter, int32_t length,
                    uint32_t& number) {
  Reply reply;
  const int32_t code =
      Exchange(call, {function, Request::Letter(letter), {length, ReplyRead::Number}}, reply);
  number = reply.value;
  return code;
}

}  // namespace
}  // namespace zor

using namespace zor;

extern "C" {

int32_t COM_ZOR4_GetHardwareCapability(uint16_t PortNumber, uint8_t* Channels, double* VoltageMin,
                                       double* VoltageMax, double* Precision,
                                       int32_t* CurrentSensor, double* ShutdownTemperature) {
  static constexpr const char* kName = "COM_ZOR4_GetHardwareCapability";
  return DeviceCall(PortNumber, [&](const SlotCall& call) -> int32_t {
    if (!Channels || !VoltageMin || !VoltageMax || !Precision || !CurrentSensor ||
        !ShutdownTemperature) {
      return RefuseArgument(call, kName, "NULL pointer");
    }
    Reply reply;
    if (const int32_t code = Query(call, kName, 'W', 26, reply)) return code;
    const Field fields[] = {{1, 4, Celsius, ShutdownTemperature},
                            {5, 8, Milli32, VoltageMin},
                            {13, 8, Milli32, VoltageMax},
                            {21, 4, Milli16, Precision}};
    uint32_t count = 0;
    // The flag is the last field, the channel count the first.
    const bool ok = TakeFlag(reply.data[25], CurrentSensor) && TakeFields(reply.data, fields) &&
                    TakeField(reply.data, 0, 1, &count, [](uint32_t raw) { return raw; }) &&
                    count <= kMaxChannels;
    if (!ok) return COM_ZOR4_ERROR_WRONG_REPLY;
    *Channels = static_cast<uint8_t>(count);
    return COM_ZOR4_NO_ERROR;
  });
}

int32_t COM_ZOR4_GetUptime(uint16_t PortNumber, uint32_t* Seconds, uint16_t* Milliseconds) {
  static constexpr const char* kName = "COM_ZOR4_GetUptime";
  return DeviceCall(PortNumber, [&](const SlotCall& call) -> int32_t {
    if (!Seconds || !Milliseconds) return RefuseArgument(call, kName, "NULL pointer");
    Reply reply;
    if (const int32_t code = Query(call, kName, 'U', 10, reply)) return code;
    uint32_t fraction = 0, seconds = 0;
    if (!HexField(reply.data, 8, 2, fraction) || !HexField(reply.data, 0, 8, seconds)) {
      return ReportWrongArgument(call, "COM_ZOR4_GetUptime: Wrong argument received:",
                                 "Cannot obtain parameters\n");
    }
    *Seconds = seconds;
    // The fraction counts 1/256 s.
    *Milliseconds = static_cast<uint16_t>(((fraction & 0xFF) * 1000) >> 8);
    return COM_ZOR4_NO_ERROR;
  });
}

int32_t COM_ZOR4_FW_Ver(uint16_t PortNumber, uint16_t* Version) {
  static constexpr const char* kName = "COM_ZOR4_FW_Ver";
  return DeviceCall(PortNumber, [&](const SlotCall& call) -> int32_t {
    if (Version == nullptr) return RefuseArgument(call, kName, "Version=NULL");
    uint32_t number = 0;
    if (const int32_t code = QueryNumber(call, kName, 'V', 4, number)) return code;
    *Version = static_cast<uint16_t>(number);
    return COM_ZOR4_NO_ERROR;
  });
}

int32_t COM_ZOR4_FW_Date(uint16_t PortNumber, char* Date) {
  static constexpr const char* kName = "COM_ZOR4_FW_Date";
  return DeviceCall(PortNumber, [&](const SlotCall& call) -> int32_t {
    if (Date == nullptr) return RefuseArgument(call, kName, "Date=NULL");
    Reply reply;
    if (const int32_t code = Query(call, kName, 'D', 11, reply)) return code;
    std::memcpy(Date, reply.data, 12);
    return COM_ZOR4_NO_ERROR;
  });
}

int32_t COM_ZOR4_Prod_ID(uint16_t PortNumber, char* Identification) {
  static constexpr const char* kName = "COM_ZOR4_Prod_ID";
  return DeviceCall(PortNumber, [&](const SlotCall& call) -> int32_t {
    if (Identification == nullptr) {
      return RefuseArgument(call, kName, "Identification=NULL");
    }
    Reply reply;
    if (const int32_t code = Query(call, kName, 'P', 0, reply)) return code;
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
    if (const int32_t code = Query(call, kName, 'P', 0, reply)) return code;
    const size_t needed = std::strlen(reply.data) + 1;
    if (needed > Size) {
      return RefuseArgument(call, kName, "Size=%lu, %lu bytes needed",
                            static_cast<unsigned long>(Size), static_cast<unsigned long>(needed));
    }
    std::memcpy(Identification, reply.data, needed);
    return COM_ZOR4_NO_ERROR;
  });
}

int32_t COM_ZOR4_Prod_No(uint16_t PortNumber, int32_t* Number) {
  static constexpr const char* kName = "COM_ZOR4_Prod_No";
  return DeviceCall(PortNumber, [&](const SlotCall& call) -> int32_t {
    if (Number == nullptr) return RefuseArgument(call, kName, "Number=NULL");
    uint32_t number = 0;
    if (const int32_t code = QueryNumber(call, kName, 'N', 8, number)) return code;
    *Number = static_cast<int32_t>(number);
    return COM_ZOR4_NO_ERROR;
  });
}

}  // extern "C"

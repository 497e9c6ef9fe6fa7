// Monitoring readouts: housekeeping, high-voltage supply, interlock and the optional current sensor.
#include "COM-ZOR4.h"
#include "conversions.h"
#include "framing.h"

using namespace zor;

extern "C" {

int32_t COM_ZOR4_Get_HousekeepingData(uint16_t PortNumber, double* SupplyVoltage, double* Voltage5V,
                                      double* Voltage3V, double* CPUTemperature) {
  static constexpr const char* kName = "COM_ZOR4_Get_HousekeepingData";
  return DeviceCall(PortNumber, [&](const SlotCall& call) -> int32_t {
    if (!SupplyVoltage || !Voltage5V || !Voltage3V || !CPUTemperature) {
      return RefuseArgument(call, kName, "NULL pointer");
    }
    Reply reply;
    if (const int32_t code = Exchange(call, {kName, Request::Letter('H'), {16}}, reply)) {
      return code;
    }
    const Field fields[] = {{0, 4, Milli, SupplyVoltage},
                            {4, 4, Milli, Voltage5V},
                            {8, 4, Milli, Voltage3V},
                            {12, 4, Celsius, CPUTemperature}};
    return TakeFields(reply.data, fields) ? COM_ZOR4_NO_ERROR : COM_ZOR4_ERROR_WRONG_REPLY;
  });
}

int32_t COM_ZOR4_Get_HVSupplyData(uint16_t PortNumber, double* PositiveVoltage,
                                  double* NegativeVoltage, double* HeatsinkTemperature) {
  static constexpr const char* kName = "COM_ZOR4_Get_HVSupplyData";
  return DeviceCall(PortNumber, [&](const SlotCall& call) -> int32_t {
    if (!PositiveVoltage || !NegativeVoltage || !HeatsinkTemperature) {
      return RefuseArgument(call, kName, "NULL pointer");
    }
    Reply reply;
    if (const int32_t code = Exchange(call, {kName, Request::Letter('S'), {14}}, reply)) {
      return code;
    }
    const Field fields[] = {{0, 5, Milli, PositiveVoltage},
                            {5, 5, Milli, NegativeVoltage},
                            {10, 4, Celsius, HeatsinkTemperature}};
    return TakeFields(reply.data, fields) ? COM_ZOR4_NO_ERROR : COM_ZOR4_ERROR_WRONG_REPLY;
  });
}

int32_t COM_ZOR4_Get_InterlockState(uint16_t PortNumber, int32_t* Interlock) {
  static constexpr const char* kName = "COM_ZOR4_Get_InterlockState";
  return DeviceCall(PortNumber, [&](const SlotCall& call) -> int32_t {
    if (Interlock == nullptr) return RefuseArgument(call, kName, "NULL pointer");
    Reply reply;
    if (const int32_t code =
            Exchange(call, {kName, Request::Letter('I'), {1, ReplyRead::Flag}}, reply)) {
      return code;
    }
    *Interlock = static_cast<int32_t>(reply.value);
    return COM_ZOR4_NO_ERROR;
  });
}

int32_t COM_ZOR4_Get_CurrentMonitor(uint16_t PortNumber, double* Current) {
  static constexpr const char* kName = "COM_ZOR4_Get_CurrentMonitor";
  return DeviceCall(PortNumber, [&](const SlotCall& call) -> int32_t {
    if (Current == nullptr) return RefuseArgument(call, kName, "NULL pointer");
    // A device without the sensor answers with the terminator alone.
    const DeviceCommand command{kName,
                                Request::Letter('C'),
                                {8, ReplyRead::Text, Echo::None, nullptr, 0, ShortReply::Empty}};
    Reply reply;
    if (const int32_t code = Exchange(call, command, reply)) return code;
    uint32_t raw = 0;
    if (!ScanHex(reply.data, raw)) return COM_ZOR4_ERROR_WRONG_REPLY;
    *Current = Signed32(raw) * 1e-13;
    return COM_ZOR4_NO_ERROR;
  });
}

}  // extern "C"

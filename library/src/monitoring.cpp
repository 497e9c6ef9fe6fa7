// Monitoring readouts: housekeeping, high-voltage supply, interlock and the optional current sensor.
#include "COM-ZOR4.h"
#include "framing.h"
#include "reply_fields.h"

using namespace zor;

extern "C" {

// All four outputs must be non-null; that check and its refusal text go to QueryCall together with
// the 'H' request and a 16-character reply.
int32_t COM_ZOR4_Get_HousekeepingData(uint16_t PortNumber, double* SupplyVoltage, double* Voltage5V,
                                      double* Voltage3V, double* CPUTemperature) {
  return QueryCall(PortNumber, {"COM_ZOR4_Get_HousekeepingData", Request::Letter('H'), {16}},
                   SupplyVoltage && Voltage5V && Voltage3V && CPUTemperature, "NULL pointer",
                   [&](const SlotCall&, const Reply& reply) -> int32_t {
                     // Four 4-digit hex fields side by side: raw 12000 (0x2EE0) through Milli
                     // gives 12.0, and raw 30000 through Celsius gives (30000 - 27315) * 0.01 =
                     // 26.85.
                     const Field fields[] = {{0, 4, Milli, SupplyVoltage},
                                             {4, 4, Milli, Voltage5V},
                                             {8, 4, Milli, Voltage3V},
                                             {12, 4, Celsius, CPUTemperature}};
                     // TakeFields goes from the last field to the first, so on a bad field the
                     // later outputs are already written and the earlier ones keep their old
                     // values.
                     if (!TakeFields(reply.data, fields)) return COM_ZOR4_ERROR_WRONG_REPLY;
                     return COM_ZOR4_NO_ERROR;
                   });
}

int32_t COM_ZOR4_Get_HVSupplyData(uint16_t PortNumber, double* PositiveVoltage,
                                  double* NegativeVoltage, double* HeatsinkTemperature) {
  return QueryCall(PortNumber, {"COM_ZOR4_Get_HVSupplyData", Request::Letter('S'), {14}},
                   PositiveVoltage && NegativeVoltage && HeatsinkTemperature, "NULL pointer",
                   [&](const SlotCall&, const Reply& reply) -> int32_t {
                     // Two 5-digit voltages, then a 4-digit temperature, 14 characters in all;
                     // Milli reads the voltages unsigned, so 0x186A0 gives 100.0.
                     const Field fields[] = {{0, 5, Milli, PositiveVoltage},
                                             {5, 5, Milli, NegativeVoltage},
                                             {10, 4, Celsius, HeatsinkTemperature}};
                     if (!TakeFields(reply.data, fields)) return COM_ZOR4_ERROR_WRONG_REPLY;
                     return COM_ZOR4_NO_ERROR;
                   });
}

int32_t COM_ZOR4_Get_InterlockState(uint16_t PortNumber, int32_t* Interlock) {
  // The reply is read as a flag, so the decode takes reply.value rather than the data text.
  return QueryCall(PortNumber,
                   {"COM_ZOR4_Get_InterlockState", Request::Letter('I'), {1, ReplyRead::Flag}},
                   Interlock != nullptr, "NULL pointer",
                   [&](const SlotCall&, const Reply& reply) -> int32_t {
                     *Interlock = static_cast<int32_t>(reply.value);
                     return COM_ZOR4_NO_ERROR;
                   });
}

int32_t COM_ZOR4_Get_CurrentMonitor(uint16_t PortNumber, double* Current) {
  // A device without the sensor answers with the terminator alone.
  const DeviceCommand command{"COM_ZOR4_Get_CurrentMonitor",
                              Request::Letter('C'),
                              {8, ReplyRead::Text, Echo::None, nullptr, 0, ShortReply::Empty}};
  return QueryCall(PortNumber, command, Current != nullptr, "NULL pointer",
                   [&](const SlotCall&, const Reply& reply) -> int32_t {
                     uint32_t raw = 0;
                     // The whole data text must be hex digits, and an empty text fails too. The
                     // digits read as signed 32 bits: 0xFFFFFFFF gives -1, scaled to -1e-13.
                     if (!ParseHex(reply.data, raw)) return COM_ZOR4_ERROR_WRONG_REPLY;
                     *Current = Signed32(raw) * 1e-13;
                     return COM_ZOR4_NO_ERROR;
                   });
}

}  // extern "C"

// Making, cleaning and ending the connection of a slot, and the device's own buffer commands.
#include <cstdio>
#include <utility>

#include "COM-ZOR4.h"
#include "debug_file.h"
#include "framing.h"
#include "os_reason.h"
#include "serial/deadline.h"

namespace zor {
namespace {

bool CtsInactive(const PolledLines& lines) { return !lines.cts; }
bool Connected(const PolledLines& lines) { return lines.Connected(); }

const char* YesNo(bool line) { return line ? "Y" : "N"; }

int32_t NotConnected(const SlotCall& call, const PolledLines& lines) {
  DebugLine(call.port, "PortNumber: %hu, COM_ZOR4_Open: Device not connected - DSR=%s, DCD=%s\n",
            call.PortNumber, YesNo(lines.dsr), YesNo(lines.dcd));
  return COM_ZOR4_ERROR_NOT_CONNECTED;
}

int32_t StatusUnreadable(const SlotCall& call) {
  DebugLine(call.port, "PortNumber: %hu, COM_ZOR4_Open: Error reading the port status lines\n",
            call.PortNumber);
  return COM_ZOR4_ERROR_READ_STATUS_LINES;
}

// The purge handshake: with RTS inactive the device pauses (CTS inactive), the queues are emptied,
// and with RTS active again the device resumes.
int32_t PurgeHandshake(const SlotCall& call) {
  // Its own two waits and those of the interface check, also for what the line does meanwhile.
  const OperationDeadline deadline(std::chrono::milliseconds(4000));
  const uint16_t PortNumber = call.PortNumber;
  COMPort& port = call.port;
  if (!port.Control(true, false)) {
    DebugLine(port, "PortNumber: %hu, COM_ZOR4_Open: Error setting the port status lines\n",
              PortNumber);
    return COM_ZOR4_ERROR_SET_CONTROL_LINES;
  }
  PolledLines lines;
  switch (PollLines(port, lines, Connected, false)) {
    case PollResult::Done: break;
    case PollResult::StatusFailed: return StatusUnreadable(call);
    default: return NotConnected(call, lines);
  }
  switch (PollLines(port, lines, CtsInactive, true)) {
    case PollResult::Done: break;
    case PollResult::StatusFailed: return StatusUnreadable(call);
    case PollResult::Disconnected: return NotConnected(call, lines);
    case PollResult::TimedOut:
      (void)port.Control(true, true);
      DebugLine(port,
                "PortNumber: %hu, COM_ZOR4_Purge: Device state could not be set to not ready\n",
                PortNumber);
      return COM_ZOR4_ERROR_STILL_READY;
  }
  if (!port.Purge()) {
    (void)port.Control(true, true);
    DebugLine(port, "PortNumber: %hu, COM_ZOR4_Purge: Error purging the port\n", PortNumber);
    return COM_ZOR4_ERROR_PURGE_PORT;
  }
  if (!port.Control(true, true)) {
    DebugLine(port, "PortNumber: %hu, COM_ZOR4_Purge: Error setting the port control lines\n",
              PortNumber);
    return COM_ZOR4_ERROR_SET_CONTROL_LINES;
  }
  return CheckIfc(call);
}

// A one-letter command answered with "Y" or "N".
int32_t YesNoCommand(uint16_t PortNumber, char Command, int32_t* Answer, const char* function) {
  return QueryCall(PortNumber, {function, Request::Letter(Command), {1, ReplyRead::Flag}},
                   Answer != nullptr, "null pointer",
                   [&](const SlotCall&, const Reply& reply) -> int32_t {
                     *Answer = static_cast<int32_t>(reply.value);
                     return COM_ZOR4_NO_ERROR;
                   });
}

// A failed opening keeps nothing: the device (and its lock) or the connection it took is closed at
// once, so that the slot and other openers can have it. The closing's own lines would only repeat
// the failure, and PortError keeps telling why the opening failed.
void ReleaseFailedOpening(const SlotCall& call) {
  COMPort& port = call.port;
  const int32_t why = port.PortError;
  FILE* const debug = std::exchange(port.DebugFile, nullptr);
  const bool closed = port.Close();
  call.slot.Released = ReleasedOpening{true, closed, port.PortError};
  port.DebugFile = debug;
  port.PortError = why;
}

// Opens the slot's port through `open`; a port already open on the slot is left as it is.
template <class Open>
bool OpenReleasing(const SlotCall& call, Open open) {
  const bool was_open = call.port.Handle != nullptr;
  if (!was_open) call.slot.Released = ReleasedOpening{};
  const bool opened = open();
  if (!opened && !was_open && call.port.Handle != nullptr) ReleaseFailedOpening(call);
  return opened;
}

// After the opening of the port named `shown`: its failure reported, or the line purged.
int32_t PurgeOpened(const SlotCall& call, bool opened, const char* shown) {
  if (!opened) {
    DebugLine(call.port, "PortNumber: %hu, COM_ZOR4_Open: Error opening the port as %s\n",
              call.PortNumber, shown);
    return COM_ZOR4_ERROR_OPEN_PORT;
  }
  return PurgeHandshake(call);
}

}  // namespace
}  // namespace zor

using namespace zor;

extern "C" {

int32_t COM_ZOR4_Open(uint16_t PortNumber, uint8_t COMNumber) {
  return DeviceCall(
      PortNumber,
      [&](const SlotCall& call) {
        char shown[8];
        std::snprintf(shown, sizeof shown, "COM%d", static_cast<int>(COMNumber));
        const bool opened = OpenReleasing(
            call, [&] { return OpenNoting(call.PortNumber, call.port, COMNumber); });
        return PurgeOpened(call, opened, shown);
      },
      Keep::Failures);
}

int32_t COM_ZOR4_OpenByName(uint16_t PortNumber, const char* PortName) {
  return DeviceCall(
      PortNumber,
      [&](const SlotCall& call) -> int32_t {
        if (PortName == nullptr || *PortName == '\0') {
          return RefuseArgument(call, "COM_ZOR4_OpenByName", "PortName empty");
        }
        const bool opened = OpenReleasing(
            call, [&] { return OpenNoting(call.PortNumber, call.port, PortName); });
        return PurgeOpened(call, opened, PortName);
      },
      Keep::Failures);
}

int32_t COM_ZOR4_Close(uint16_t PortNumber) {
  return DeviceCall(PortNumber, [](const SlotCall& call) -> int32_t {
    const ReleasedOpening released = std::exchange(call.slot.Released, ReleasedOpening{});
    if (released.pending && call.port.Handle == nullptr) {
      call.port.PortError = released.port_error;
      return released.closed ? COM_ZOR4_NO_ERROR : COM_ZOR4_ERROR_CLOSE_PORT;
    }
    return call.port.Close() ? COM_ZOR4_NO_ERROR : COM_ZOR4_ERROR_CLOSE_PORT;
  });
}

int32_t COM_ZOR4_Purge(uint16_t PortNumber) {
  return DeviceCall(PortNumber, PurgeHandshake, Keep::Failures);
}

int32_t COM_ZOR4_Device_Purge(uint16_t PortNumber, int32_t* Purged) {
  return YesNoCommand(PortNumber, 'z', Purged, "COM_ZOR4_Device_Purge");
}

int32_t COM_ZOR4_Buffer_State(uint16_t PortNumber, int32_t* Empty) {
  return YesNoCommand(PortNumber, 'Z', Empty, "COM_ZOR4_Buffer_State");
}

}  // extern "C"

// The eight port slots of the library, their last status codes and the texts of those codes.
#pragma once

#include <cstdint>

#include "COM-ZOR4.h"
#include "COMPort.h"
#include "api_lock.h"

namespace zor {

inline constexpr uint16_t kSlotCount = 8;

// A failed opening closes the port it took at once; the next COM_ZOR4_Close of the slot then
// reports what that closing did.
struct ReleasedOpening {
  bool pending = false;
  bool closed = false;
  int32_t port_error = 0;  // PortError as the closing left it
};

struct PortSlot {
  COMPort* Port;       // empty only when it could not be created at load
  int32_t LastStatus;
  ReleasedOpening Released;
};

// Creates the port of a slot at load; tests hand in one that fails to show the empty-slot paths.
using PortFactory = COMPort* (*)(uint16_t PortNumber);

void LoadSlots(PortFactory factory = nullptr);
// Closes every open debug file with its closing entry, then destroys the ports.
void UnloadSlots();

// The slot of a PortNumber, or nullptr above 7.
PortSlot* FindSlot(uint16_t PortNumber);

// One call of an exported function on a slot that passed the slot convention: the slot is
// looked up once, by SlotCallFrame.
struct SlotCall {
  uint16_t PortNumber;
  PortSlot& slot;
  COMPort& port;
};

// Which results of a call become the slot's last status.
enum class Keep { Everything, Failures, Nothing };

// The frame of every exported function with a PortNumber, and the one place where a call's status
// is stored: the library's lock; -200 above 7 (nothing stored); -300 for a slot without port
// (stored); otherwise the body's result, stored as keep says.
template <class Body>
int32_t SlotCallFrame(uint16_t PortNumber, Keep keep, Body body) {
  const ApiLock lock;
  PortSlot* slot = FindSlot(PortNumber);
  if (slot == nullptr) return COM_ZOR4_ERROR_PORT_NUMBER;
  int32_t code = COM_ZOR4_ERROR_NO_PORT;
  if (slot->Port != nullptr) {
    code = body(SlotCall{PortNumber, *slot, *slot->Port});
    if (keep == Keep::Nothing || (keep == Keep::Failures && code == 0)) return code;
  }
  slot->LastStatus = code;
  return code;
}

inline constexpr const char* kPortNumberOutOfRangeText = "PortNumber out of range";

const char* StatusText(int32_t code);

}  // namespace zor

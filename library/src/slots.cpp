/*
 * Keeps the library's eight port slots in one static array and gives the exported C functions
 * their per-slot state. LoadSlots fills every slot with a port from a factory and clears its
 * status, and UnloadSlots closes each port's debug file before destroying it. Each exported
 * function takes the library lock, finds its slot with FindSlot and either runs a body through
 * SlotCallFrame or reads a text through SlotText.
 */
#include "slots.h"

#include <new>

#include "COM-ZOR4.h"
#include "api_lock.h"
#include "code_texts.h"
#include "debug_file.h"

namespace zor {

namespace {

// Constant-initialised, so it is usable whatever order static objects are built in.
PortSlot g_slots[kSlotCount] = {};

constexpr CodeText kStatusTexts[] = {COM_ZOR4_STATUS_LIST(ZOR_CODE_TEXT)};

// Uses non-throwing new, so a failed allocation leaves the slot's Port null for the no-port paths
// instead of throwing out of LoadSlots.
COMPort* NewPort(uint16_t) { return new (std::nothrow) COMPort(); }

// A text query of a slot: "PortNumber out of range" above 7, else the slot's text; nothing is
// stored.
template <class Text>
const char* SlotText(uint16_t PortNumber, Text text) {
  const ApiLock lock;
  const PortSlot* slot = FindSlot(PortNumber);
  // The lock is held while `text` runs, so the slot cannot be unloaded while its text is read.
  return slot != nullptr ? text(*slot) : kPortNumberOutOfRangeText;
}

}  // namespace

void LoadSlots(PortFactory factory) {
  const ApiLock lock;
  if (factory == nullptr) factory = NewPort;
  for (uint16_t n = 0; n < kSlotCount; ++n) {
    // A factory may return nullptr; that slot then answers with the no-port status.
    g_slots[n].Port = factory(n);
    g_slots[n].LastStatus = 0;
    g_slots[n].Released = ReleasedOpening{};
  }
}

void UnloadSlots() {
  const ApiLock lock;
  for (PortSlot& slot : g_slots) {
    // The debug file is closed while the port still exists, because CloseSlotDebugFile takes it by
    // reference.
    if (slot.Port != nullptr) (void)CloseSlotDebugFile(*slot.Port);
    delete slot.Port;
    // Nulled so a second unload, or a later call, sees an empty slot and not a freed port.
    slot.Port = nullptr;
  }
}

PortSlot* FindSlot(uint16_t PortNumber) {
  // Takes no lock itself; every caller shown here already holds ApiLock.
  return PortNumber < kSlotCount ? &g_slots[PortNumber] : nullptr;
}

const char* StatusText(int32_t code) { return TextOf(kStatusTexts, code); }

}  // namespace zor

using zor::PortSlot;

extern "C" {

uint16_t COM_ZOR4_Version(void) { return 0x010A; }

int32_t COM_ZOR4_State(uint16_t PortNumber) {
  // Keep::Nothing leaves LastStatus as it was, so asking for the status does not overwrite it.
  return zor::SlotCallFrame(PortNumber, zor::Keep::Nothing,
                            [](const zor::SlotCall& call) { return call.slot.LastStatus; });
}

const char* COM_ZOR4_ErrorMessage(uint16_t PortNumber) {
  return zor::SlotText(PortNumber,
                       [](const PortSlot& slot) { return zor::StatusText(slot.LastStatus); });
}

int32_t COM_ZOR4_IO_State(uint16_t PortNumber) {
  // Keep::Nothing keeps the port's own error out of the slot's LastStatus.
  return zor::SlotCallFrame(PortNumber, zor::Keep::Nothing,
                            [](const zor::SlotCall& call) { return call.port.PortError; });
}

const char* COM_ZOR4_IO_ErrorMessage(uint16_t PortNumber) {
  return zor::SlotText(PortNumber, [](const PortSlot& slot) {
    return slot.Port != nullptr ? slot.Port->ErrorMessage() : "Memory for the port was not allocated";
  });
}

}  // extern "C"

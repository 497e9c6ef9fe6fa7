#include "slots.h"

#include <new>

#include "COM-ZOR4.h"
#include "api_lock.h"
#include "debug_file.h"

namespace zor {

namespace {

// Constant-initialised, so it is usable whatever order static objects are built in.
PortSlot g_slots[kSlotCount] = {};

struct StatusEntry {
  int32_t code;
  const char* text;
};

#define ZOR_STATUS_ENTRY(name, code, text) {name, text},
constexpr StatusEntry kStatusTexts[] = {COM_ZOR4_STATUS_LIST(ZOR_STATUS_ENTRY)};
#undef ZOR_STATUS_ENTRY

constexpr const char* kOutOfRangeText = "PortNumber out of range";

COMPort* NewPort(uint16_t) { return new (std::nothrow) COMPort(); }

}  // namespace

void LoadSlots(PortFactory factory) {
  const ApiLock lock;
  if (factory == nullptr) factory = NewPort;
  for (uint16_t n = 0; n < kSlotCount; ++n) {
    g_slots[n].Port = factory(n);
    g_slots[n].LastStatus = 0;
  }
}

void UnloadSlots() {
  const ApiLock lock;
  for (PortSlot& slot : g_slots) {
    if (slot.Port != nullptr) (void)CloseSlotDebugFile(slot);
    delete slot.Port;
    slot.Port = nullptr;
  }
}

PortSlot* FindSlot(uint16_t PortNumber) {
  return PortNumber < kSlotCount ? &g_slots[PortNumber] : nullptr;
}

int32_t EnterSlot(uint16_t PortNumber, PortSlot*& slot) {
  slot = FindSlot(PortNumber);
  if (slot == nullptr) return COM_ZOR4_ERROR_PORT_NUMBER;
  if (slot->Port == nullptr) return Store(*slot, COM_ZOR4_ERROR_NO_PORT);
  return 0;
}

const char* StatusText(int32_t code) {
  for (const StatusEntry& entry : kStatusTexts) {
    if (entry.code == code && entry.text != nullptr) return entry.text;
  }
  return "Unknown error";
}

}  // namespace zor

using zor::PortSlot;

extern "C" {

uint16_t COM_ZOR4_Version(void) { return 0x010A; }

int32_t COM_ZOR4_State(uint16_t PortNumber) {
  const zor::ApiLock lock;
  PortSlot* slot = nullptr;
  if (const int32_t code = zor::EnterSlot(PortNumber, slot); code != 0) return code;
  return slot->LastStatus;
}

const char* COM_ZOR4_ErrorMessage(uint16_t PortNumber) {
  const zor::ApiLock lock;
  const PortSlot* slot = zor::FindSlot(PortNumber);
  if (slot == nullptr) return zor::kOutOfRangeText;
  return zor::StatusText(slot->LastStatus);
}

int32_t COM_ZOR4_IO_State(uint16_t PortNumber) {
  const zor::ApiLock lock;
  PortSlot* slot = nullptr;
  if (const int32_t code = zor::EnterSlot(PortNumber, slot); code != 0) return code;
  return slot->Port->PortError;
}

const char* COM_ZOR4_IO_ErrorMessage(uint16_t PortNumber) {
  const zor::ApiLock lock;
  const PortSlot* slot = zor::FindSlot(PortNumber);
  if (slot == nullptr) return zor::kOutOfRangeText;
  if (slot->Port == nullptr) return "Memory for the port was not allocated";
  return slot->Port->ErrorMessage();
}

}  // extern "C"

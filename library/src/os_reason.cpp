/*
 * Keeps, per slot, the text explaining why its port failed to open. OpenNoting clears a shared
 * pending reason and then opens the port; while the backend opens it, it may note the system's
 * refusal through NoteOpenErrno, NoteOpenSystemError or NoteOpenFailure. The slot then keeps
 * "name: reason", or the port's own error text when nothing was noted. COM_ZOR4_OS_ErrorMessage
 * hands out the slot's text under the API lock.
 */
#include "os_reason.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "COM-ZOR4.h"
#include "api_lock.h"
#include "serial/line.h"
#include "slots.h"

namespace zor {

namespace {

// The reason noted during the opening under way; the library's calls never overlap.
std::string g_pending;
std::string g_reasons[kSlotCount];

std::string WithCode(std::string text, const char* kind, int error) {
  // Windows' message texts end with a line break.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // Trailing line breaks and blanks go first, so ("no such file\r\n", "errno", 2) gives "no such
  // file (errno 2)".
  return text + " (" + kind + " " + std::to_string(error) + ")";
}

}  // namespace

void NoteOpenFailure(const std::string& reason) { g_pending = reason; }

void NoteOpenErrno(int error) {
  switch (error) {
    case ENOENT: NoteOpenFailure(WithCode("no such file", "errno", error)); return;
    case ECONNREFUSED: NoteOpenFailure(WithCode("connection refused", "errno", error)); return;
    case EBUSY: NoteOpenFailure(WithCode("in use by another process", "errno", error)); return;
    case ENOTTY: NoteOpenFailure(WithCode("not a serial device", "errno", error)); return;
    default: NoteOpenFailure(WithCode(std::generic_category().message(error), "errno", error));
  }
}

void NoteOpenSystemError(int error) {
  NoteOpenFailure(WithCode(std::system_category().message(error), "system error", error));
}

bool OpenNoting(uint16_t PortNumber, COMPort& port, const char* PortName) {
  // Cleared first so that a reason noted outside this opening is never blamed on it.
  g_pending.clear();
  const bool opened = port.Open(PortName);
  // An out-of-range PortNumber still opens the port but keeps no reason.
  if (PortNumber < kSlotCount) {
    std::string& reason = g_reasons[PortNumber];
    reason.clear();
    if (!opened) {
      reason = std::string(PortName != nullptr ? PortName : "") + ": " +
               (g_pending.empty() ? std::string(port.ErrorMessage()) : g_pending);
    }
  }
  g_pending.clear();
  return opened;
}

bool OpenNoting(uint16_t PortNumber, COMPort& port, uint8_t COMNumber) {
  const std::string name = PlatformPortName(COMNumber);
  if (!name.empty()) return OpenNoting(PortNumber, port, name.c_str());
  // COM0 has no device: COMPort refuses it without asking the system.
  const bool opened = port.Open(COMNumber);
  if (PortNumber < kSlotCount) g_reasons[PortNumber] = std::string("COM0: ") + port.ErrorMessage();
  return opened;
}

}  // namespace zor

extern "C" {

const char* COM_ZOR4_OS_ErrorMessage(uint16_t PortNumber) {
  const zor::ApiLock lock;
  // An out-of-range number gets a fixed text instead of a slot's.
  if (PortNumber >= zor::kSlotCount) return zor::kPortNumberOutOfRangeText;
  return zor::g_reasons[PortNumber].c_str();
}

}  // extern "C"

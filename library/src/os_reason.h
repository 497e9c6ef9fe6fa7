// The operating system's reason why a port could not be opened, kept per slot as text.
// The backends note the reason where the system refuses; the opening functions keep it for the slot.
#pragma once

#include <cstdint>
#include <string>

#include "COMPort.h"

namespace zor {

// Noted by a backend where the system refuses an opening: replaces the reason noted before.
void NoteOpenFailure(const std::string& reason);
// The reason for an errno value (also the C runtime's on Windows).
void NoteOpenErrno(int error);
// The reason for a Windows error code (GetLastError, WSAGetLastError).
void NoteOpenSystemError(int error);

// Open the slot's port as COMPort::Open does. When it fails the slot keeps "PortName: reason",
// the reason a backend noted or else the port's own error text; when it opens, no reason.
bool OpenNoting(uint16_t PortNumber, COMPort& port, const char* PortName);
bool OpenNoting(uint16_t PortNumber, COMPort& port, uint8_t COMNumber);

}  // namespace zor

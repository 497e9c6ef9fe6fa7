// The debug file of a port slot: its header and closing entry, time stamps, line errors, dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "slots.h"

namespace zor {

// Closes the port's debug file with its closing entry; -401 when the close failed.
int32_t CloseSlotDebugFile(COMPort& port);

// The dump of received bytes: printable ones as themselves, others as \xNN.
void WriteDataDump(FILE* file, const char* data, uint32_t length);

// The time stamp of the debug file ("Mon Jan 05 09:07:03 2026" and a line end), local time;
// false when the time cannot be had.
bool FormatTimeStamp(char* out, size_t size);

// The words of the set line-error bits, each led by a blank ("" when none of them is set).
void LineErrorWords(uint32_t errors, char* out, size_t size);

// The one writer of diagnostic lines: a time stamp, then the message, into the port's debug file
// while it has one.
void DebugLine(COMPort& port, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

}  // namespace zor

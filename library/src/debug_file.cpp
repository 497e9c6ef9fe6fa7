/*
 * Keeps a debug file for each port slot and writes the library's diagnostic lines into it.
 * OpenDebugFile sets COMPort::DebugFile, and CloseSlotDebugFile writes a closing entry and clears
 * it. DebugLine writes only while that pointer is non-null. Each line starts with the port's time
 * stamp and may be followed by a second stamped line giving the connection-loss reason, when the
 * handle yields a non-empty one. The remaining helpers format pieces of those lines: a local time
 * stamp, the words for set line-error bits, and a bounded dump of received bytes.
 */
#include "debug_file.h"

#include <cstdarg>
#include <ctime>
#include <string>

#include "COM-ZOR4.h"
#include "serial/line.h"

namespace zor {

namespace {

// English names whatever the locale.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct LineErrorWord {
  uint32_t bit;
  const char* word;
};

// In the order of the debug line.
constexpr LineErrorWord kLineErrorWords[] = {
    {line_error::kBreak, " break"},          {line_error::kFraming, " framing"},
    {line_error::kDeviceIo, " I/O"},         {line_error::kUnsupportedMode, " invalid"},
    {line_error::kOverrun, " overrun"},      {line_error::kQueueOverflow, " overflow"},
    {line_error::kParity, " parity"},        {line_error::kTransmitFull, " full"},
};

// Dumps stop after this many bytes, the size of the reply buffer in framing.h, whose last reply is
// what the dump shows.
constexpr uint32_t kMaxDump = 8192;

}  // namespace

int32_t CloseSlotDebugFile(COMPort& port) {
  if (port.DebugFile == nullptr) return COM_ZOR4_NO_ERROR;
  // The closing entry is written before fclose so that it still reaches the file.
  DebugLine(port, "File closed by COM_ZOR4_CloseDebugFile\n");
  const bool closed = std::fclose(port.DebugFile) == 0;
  // The pointer is cleared even when fclose fails, so later DebugLine calls skip the file instead
  // of using the closed stream.
  port.DebugFile = nullptr;
  return closed ? COM_ZOR4_NO_ERROR : COM_ZOR4_ERROR_CLOSE_DEBUG_FILE;
}

bool FormatTimeStamp(char* out, size_t size) {
  const std::time_t now = std::time(nullptr);
  const std::tm* t = std::localtime(&now);
  if (t == nullptr) return false;
  // The modulo pair keeps each index inside its table even for an out-of-range field, e.g. tm_wday
  // -1 gives (-1 + 7) % 7 = 6, "Sat"; snprintf cuts the text to `size`.
  std::snprintf(out, size, "%s %s %02d %02d:%02d:%02d %4d%s", kWeekdays[(t->tm_wday % 7 + 7) % 7],
                kMonths[(t->tm_mon % 12 + 12) % 12], t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec,
                t->tm_year + 1900, "\n");
  return true;
}

void LineErrorWords(uint32_t errors, char* out, size_t size) {
  size_t used = 0;
  // With size 0 nothing is written; the first snprintf then gets room 0, returns a positive count
  // and the loop ends.
  if (size > 0) out[0] = '\0';
  for (const LineErrorWord& entry : kLineErrorWords) {
    if ((errors & entry.bit) == 0) continue;
    const int n = std::snprintf(out + used, size - used, "%s", entry.word);
    // A word that does not fit is left cut short by snprintf and the words after it are dropped;
    // e.g. break and parity in 16 bytes give " break parity" (13 characters), which fits.
    if (n < 0 || static_cast<size_t>(n) >= size - used) return;
    used += static_cast<size_t>(n);
  }
}

void WriteDataDump(FILE* file, const char* data, uint32_t length) {
  if (file == nullptr) return;
  if (length > kMaxDump) length = kMaxDump;
  std::fputs("Data read: '", file);
  for (uint32_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    // Bytes 0x20 to 0x7F are written as themselves; any other byte is written as four characters,
    // e.g. 0x0D as \x0D.
    if (byte >= 0x20 && byte <= 0x7F) {
      std::fputc(byte, file);
    } else {
      std::fprintf(file, "\\x%02X", static_cast<unsigned>(byte));
    }
  }
  std::fputs("'\n", file);
}

void DebugLine(COMPort& port, const char* format, ...) {
  if (port.DebugFile == nullptr) return;
  port.WriteDebugTime();
  va_list args;
  va_start(args, format);
  std::vfprintf(port.DebugFile, format, args);
  va_end(args);
  // The first failure after a network connection was lost says why it was lost.
  if (port.Handle != nullptr) {
    // The reason line follows the message and gets its own time stamp.
    if (const std::string reason = port.Handle->TakeLossReason(); !reason.empty()) {
      port.WriteDebugTime();
      std::fprintf(port.DebugFile, "COMPort: Connection to the server lost: %s\n", reason.c_str());
    }
  }
}

}  // namespace zor

extern "C" {

int32_t COM_ZOR4_OpenDebugFile(uint16_t PortNumber, const char* FileName) {
  return zor::SlotCallFrame(PortNumber, zor::Keep::Failures, [&](const zor::SlotCall& call) {
    COMPort& port = call.port;
    if (const int32_t code = zor::CloseSlotDebugFile(port); code != COM_ZOR4_NO_ERROR) return code;
    FILE* file = FileName != nullptr ? std::fopen(FileName, "w+") : nullptr;
    if (file == nullptr) return static_cast<int32_t>(COM_ZOR4_ERROR_OPEN_DEBUG_FILE);
    port.DebugFile = file;
    std::fprintf(file, "Debugging output file for PortNumber=%hu\n", PortNumber);
    zor::DebugLine(port, "File opened by COM_ZOR4_OpenDebugFile\n");
    return static_cast<int32_t>(COM_ZOR4_NO_ERROR);
  });
}

int32_t COM_ZOR4_CloseDebugFile(uint16_t PortNumber) {
  return zor::SlotCallFrame(PortNumber, zor::Keep::Failures, [](const zor::SlotCall& call) {
    return zor::CloseSlotDebugFile(call.port);
  });
}

}  // extern "C"

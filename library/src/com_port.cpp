// The COMPort logic, the same on every platform; the platform calls go through zor::Line.
#include "COMPort.h"

#include <cstring>
#include <string>

#include "api_lock.h"
#include "code_texts.h"
#include "debug_file.h"
#include "serial/deadline.h"
#include "serial/line.h"
#include "sleep.h"
#include "wire.h"

namespace {

constexpr unsigned kReadRepeats = 100;
constexpr uint32_t kRepeatSleepMs = 5;

constexpr zor::CodeText kPortErrorTexts[] = {COMPORT_ERROR_LIST(ZOR_CODE_TEXT)};

// How many of the wanted bytes a read hands out. With StopAtTerminator none behind the first
// carriage return among the waiting bytes: those behind it, whether they were waiting already or
// came in with it from any backend, stay in ReceiveBuffer for the next read.
uint32_t HandOutLimit(const char* waiting, uint32_t waiting_count, uint32_t wanted,
                      bool StopAtTerminator) {
  const uint32_t look = wanted < waiting_count ? wanted : waiting_count;
  const void* end = StopAtTerminator ? std::memchr(waiting, zor::kTerminator, look) : nullptr;
  if (end == nullptr) return wanted;
  return static_cast<uint32_t>(static_cast<const char*>(end) - waiting) + 1;
}

// A method's whole work on the line ends within these, whatever the other end does: a read's 101
// platform reads of 10 ms with 5 ms sleeps between them, and any other single step.
constexpr std::chrono::milliseconds kReadBound{1600};
constexpr std::chrono::milliseconds kLineBound{1000};

// What a port method holds while it works the line: the library's lock and its deadline.
struct LineCall {
  explicit LineCall(std::chrono::milliseconds bound = kLineBound) : deadline(bound) {}
  zor::ApiLock lock;
  zor::OperationDeadline deadline;
};

// One of the two time-out sets; method names the COMPort method in its line.
bool ApplyTimeouts(COMPort& port, zor::ReadTiming timing, const char* method) {
  if (port.Handle != nullptr && port.Handle->SetReadTiming(timing)) return true;
  zor::DebugLine(port, "COMPort::%s: Cannot set the port timing\n", method);
  return false;
}

}  // namespace

COMPort::COMPort()
    : DebugFile(nullptr), Handle(nullptr), PortError(COMPORT_NOT_OPENED), CommErrors(0),
      ReceiveBuffer{}, ReceiveCount(0) {}

COMPort::~COMPort() { (void)Close(); }

bool COMPort::Open(uint8_t COMNumber) {
  const zor::ApiLock lock;
  std::string name;
  try {
    name = zor::PlatformPortName(COMNumber);
  } catch (...) {
    name.clear();  // no memory for the name: the port cannot be opened
  }
  if (!name.empty() || Handle != nullptr) return Open(name.c_str());
  // COM0 has no device on any platform.
  zor::DebugLine(*this, "COMPort::Open: Cannot open the port COM%u\n",
                 static_cast<unsigned>(COMNumber));
  PortError = COMPORT_CANNOT_OPEN;
  return false;
}

bool COMPort::Open(const char* PortName) {
  const zor::ApiLock lock;
  if (Handle != nullptr) {
    zor::DebugLine(*this, "COMPort::Open: The port is already open\n");
    PortError = COMPORT_CANNOT_OPEN;
    return false;
  }
  if (!OpenLine(PortName)) return false;
  // A failure in a later step leaves the port open: the caller sees "already open" on a second
  // Open and releases the port with Close (the C interface's opening does so at once).
  if (!Handle->ReadSettings()) {
    zor::DebugLine(*this, "COMPort::Open: Cannot get the port state\n");
    PortError = COMPORT_CANNOT_GET_STATE;
    return false;
  }
  if (!Handle->ApplySettings()) {
    zor::DebugLine(*this, "COMPort::Open: Cannot set the port state\n");
    PortError = COMPORT_CANNOT_SET_STATE;
    return false;
  }
  if (!SetCommTimeout()) {
    zor::DebugLine(*this, "COMPort::Open: Cannot set the port timing\n");
    PortError = COMPORT_CANNOT_SET_TIMEOUTS;
    return false;
  }
  if (!Purge()) {
    zor::DebugLine(*this, "COMPort::Open: Cannot purge the port\n");
    return false;
  }
  if (!Control(true, true)) {
    zor::DebugLine(*this, "COMPort::Open: Error setting the control lines of the port\n");
    return false;
  }
  return true;
}

bool COMPort::OpenLine(const char* PortName) {
  const char* name = PortName != nullptr ? PortName : "";
  std::unique_ptr<zor::Line> line;
  try {
    line = zor::OpenLine(name);
  } catch (...) {
    line = nullptr;  // out of memory (the line's buffers, its parsed name): a failed opening
  }
  if (!line) {
    zor::DebugLine(*this, "COMPort::Open: Cannot open the port %s\n", name);
    PortError = COMPORT_CANNOT_OPEN;
    return false;
  }
  Handle = line.release();
  return true;
}

bool COMPort::Close() {
  const zor::ApiLock lock;
  PortError = COMPORT_NOT_OPENED;
  if (Handle == nullptr) {
    zor::DebugLine(*this, "COMPort::Close: Port handle is invalid\n");
    return false;
  }
  // The handle is released even when the lines cannot be dropped (an unplugged adapter, a line
  // without modem control): otherwise the port could never be closed or opened again.
  const bool lines_dropped = Control(false, false);
  const bool closed = Handle->Close();
  delete Handle;
  Handle = nullptr;
  if (!closed) zor::DebugLine(*this, "COMPort::Close: Cannot close the port\n");
  return lines_dropped && closed;
}

bool COMPort::Purge() {
  const LineCall call;
  ReceiveCount = 0;
  if (Handle == nullptr || !Handle->Purge()) {
    zor::DebugLine(*this, "COMPort::Purge: Cannot purge the port\n");
    PortError = COMPORT_CANNOT_PURGE;
    return false;
  }
  PortError = COMPORT_NO_ERROR;
  return true;
}

bool COMPort::ResetCommTimeout() {
  const zor::ApiLock lock;
  return ApplyTimeouts(*this, zor::ReadTiming::Immediate, "ResetCommTimeout");
}

bool COMPort::SetCommTimeout() {
  const zor::ApiLock lock;
  return ApplyTimeouts(*this, zor::ReadTiming::Waiting, "SetCommTimeout");
}

bool COMPort::DeviceReady() {
  const zor::ApiLock lock;
  bool cts = false, dsr = false, ring = false, dcd = false;
  if (!Status(cts, dsr, ring, dcd)) {
    zor::DebugLine(*this, "COMPort::DeviceReady: Error reading the status lines of the port\n");
    return false;
  }
  if (!cts) {
    zor::DebugLine(*this, "COMPort::DeviceReady: Device not ready (CTS inactive)\n");
    PortError = COMPORT_DEVICE_BUSY;
    return false;
  }
  return true;
}

bool COMPort::DataAvailable() {
  const LineCall call;
  if (ReceiveCount > 0) return true;
  (void)ResetCommTimeout();
  uint32_t got = 0;
  const bool read_ok = ReadPlatform(ReceiveBuffer, ReceiveBufferSize, got, false);
  ReceiveCount = read_ok ? got : 0;
  if (!read_ok) zor::DebugLine(*this, "COMPort::DataAvailable: Cannot read the port\n");
  (void)SetCommTimeout();
  return read_ok && ReceiveCount > 0 && DeviceReady();
}

// One platform read followed by the line-error fetch that follows every transfer. A read that
// stops at the terminator lets the line end as soon as the terminator is in instead of waiting out
// its time-out; bytes that came with it behind it are among those read (Read keeps them).
bool COMPort::ReadPlatform(char* data, uint32_t count, uint32_t& got, bool StopAtTerminator) {
  got = 0;
  const bool ok = Handle != nullptr && (StopAtTerminator ? Handle->ReadToTerminator(data, count, got)
                                                         : Handle->Read(data, count, got));
  if (!ok) got = 0;
  CommErrors = Handle != nullptr ? Handle->TakeErrors() : 0;
  WriteCOMError();
  return ok;
}

bool COMPort::ReadFile(char* data, uint32_t count, uint32_t& Received, bool StopAtTerminator) {
  const LineCall call(kReadBound);
  if (!ReadPlatform(data, count, Received, StopAtTerminator)) {
    zor::DebugLine(*this, "COMPort::ReadFile: Could not read the port\n");
    PortError = COMPORT_READ_ERROR;
    return false;
  }
  for (unsigned r = 1; r <= kReadRepeats; ++r) {
    if (Received >= count) return true;
    if (StopAtTerminator && zor::HasTerminator(data, Received)) return true;
    zor::DebugLine(
        *this,
        "COMPort::ReadFile: Could not read the data, repeating the operation #%u, data read so "
        "far: %lu, expected: %lu\n",
        r, static_cast<unsigned long>(Received), static_cast<unsigned long>(count));
    zor::SleepMs(kRepeatSleepMs);
    uint32_t got = 0;
    if (!ReadPlatform(data + Received, count - Received, got, StopAtTerminator)) {
      zor::DebugLine(*this, "COMPort::ReadFile: Could not read the port\n");
      if (Received == 0) {
        PortError = COMPORT_READ_ERROR;
        return false;
      }
    }
    Received += got;
  }
  return true;
}

bool COMPort::Read(char& c, bool SkipReadyCheck) {
  const zor::ApiLock lock;
  if (ReceiveCount == 0) {
    if (!SkipReadyCheck && !DeviceReady()) {
      zor::DebugLine(*this, "COMPort::Read-char: Device not ready\n");
      return false;
    }
    if (!ReadFile(ReceiveBuffer, 1, ReceiveCount, true)) {
      zor::DebugLine(*this, "COMPort::Read-char: Could not read the port\n");
      PortError = COMPORT_READ_ERROR;
      return false;
    }
    if (ReceiveCount == 0) {
      zor::DebugLine(*this, "COMPort::Read-char: Could not read the character from the port\n");
      PortError = COMPORT_READ_ERROR;
      return false;
    }
  }
  c = ReceiveBuffer[0];
  --ReceiveCount;
  std::memmove(ReceiveBuffer, ReceiveBuffer + 1, ReceiveCount);
  PortError = COMPORT_NO_ERROR;
  return true;
}

bool COMPort::Read(char* data, uint32_t& count, bool SkipReadyCheck, bool StopAtTerminator) {
  const zor::ApiLock lock;
  // A reply already complete among the waiting bytes is handed out as it is.
  uint32_t wanted = HandOutLimit(ReceiveBuffer, ReceiveCount, count, StopAtTerminator);
  count = 0;
  if (wanted > ReceiveCount) {
    if (ReceiveCount > 0) {
      // Hand out what is waiting first; ReceiveBuffer then only takes the missing bytes.
      std::memcpy(data, ReceiveBuffer, ReceiveCount);
      count = ReceiveCount;
      wanted -= ReceiveCount;
      data += ReceiveCount;
      ReceiveCount = 0;
      if (SkipReadyCheck || DeviceReady()) {
        const uint32_t missing = wanted < ReceiveBufferSize ? wanted : ReceiveBufferSize;
        if (!ReadFile(ReceiveBuffer, missing, ReceiveCount, StopAtTerminator)) {
          zor::DebugLine(*this, "COMPort::Read-array: Cannot read the port\n");
          ReceiveCount = 0;
        }
      }
    } else {
      if (!SkipReadyCheck && !DeviceReady()) {
        zor::DebugLine(*this, "COMPort::Read-array: Device not ready\n");
        ReceiveCount = 0;
        return false;
      }
      const uint32_t to_read = wanted < ReceiveBufferSize ? wanted : ReceiveBufferSize;
      if (!ReadFile(ReceiveBuffer, to_read, ReceiveCount, StopAtTerminator)) {
        zor::DebugLine(*this, "COMPort::Read-array: Could not read the port\n");
        ReceiveCount = 0;
        PortError = COMPORT_READ_ERROR;
        return false;
      }
    }
    wanted = HandOutLimit(ReceiveBuffer, ReceiveCount, wanted, StopAtTerminator);
  }
  const uint32_t n = wanted < ReceiveCount ? wanted : ReceiveCount;
  std::memcpy(data, ReceiveBuffer, n);
  data[n] = '\0';
  ReceiveCount -= n;
  std::memmove(ReceiveBuffer, ReceiveBuffer + n, ReceiveCount);
  count += n;
  PortError = COMPORT_NO_ERROR;
  return true;
}

bool COMPort::Write(char c) { return WriteBytes(&c, 1, "Write-char"); }

bool COMPort::Write(const char* const data, unsigned int count) {
  return WriteBytes(data, count, "Write-array");
}

// The body of both Write forms; label names the form in its lines.
bool COMPort::WriteBytes(const char* data, uint32_t count, const char* label) {
  const LineCall call;
  uint32_t written = 0;
  const bool ok = Handle != nullptr && Handle->Write(data, count, written);
  CommErrors = Handle != nullptr ? Handle->TakeErrors() : 0;
  WriteCOMError();
  if (!ok) {
    zor::DebugLine(*this, "COMPort::%s: Cannot write the port\n", label);
    PortError = COMPORT_WRITE_ERROR;
    return false;
  }
  if (written != count) {
    zor::DebugLine(*this, "COMPort::%s: %lu bytes instead of %lu written to the port\n", label,
                   static_cast<unsigned long>(written), static_cast<unsigned long>(count));
    PortError = COMPORT_WRONG_WRITE_COUNT;
    return false;
  }
  PortError = COMPORT_NO_ERROR;
  return true;
}

bool COMPort::WaitWriteBufferEmpty() {
  const LineCall call;
  bool drained = false;
  if (Handle == nullptr || !Handle->DrainOutput(drained)) {
    zor::DebugLine(*this, "COMPort::WaitWriteBufferEmpty: Error waiting for port events\n");
    return false;
  }
  return drained;
}

bool COMPort::Control(bool DTR, bool RTS) {
  const LineCall call;
  bool ok = Handle != nullptr && Handle->SetControlLine(zor::ControlLine::Rts, RTS);
  ok = ok && Handle->SetControlLine(zor::ControlLine::Dtr, DTR);
  if (!ok) {
    zor::DebugLine(*this, "COMPort::Control: Error setting the control lines of the port\n");
    PortError = COMPORT_CONTROL_LINES_ERROR;
    return false;
  }
  PortError = COMPORT_NO_ERROR;
  return true;
}

bool COMPort::Status(bool& CTS, bool& DSR, bool& RING, bool& DCD) {
  const LineCall call;
  uint32_t status = 0;
  if (Handle == nullptr || !Handle->ReadStatusLines(status)) {
    zor::DebugLine(*this, "COMPort::Status: Error reading the status lines of the port\n");
    PortError = COMPORT_STATUS_LINES_ERROR;
    return false;
  }
  CTS = (status & zor::status_line::kCts) != 0;
  DSR = (status & zor::status_line::kDsr) != 0;
  RING = (status & zor::status_line::kRing) != 0;
  DCD = (status & zor::status_line::kDcd) != 0;
  PortError = COMPORT_NO_ERROR;
  return true;
}

const char* COMPort::ErrorMessage() {
  const zor::ApiLock lock;
  return zor::TextOf(kPortErrorTexts, PortError);
}

void COMPort::WriteDebugTime() {
  const zor::ApiLock lock;
  char stamp[64];
  if (DebugFile != nullptr && zor::FormatTimeStamp(stamp, sizeof stamp)) {
    std::fprintf(DebugFile, "\n%s", stamp);
  }
}

void COMPort::WriteCOMError() {
  const zor::ApiLock lock;
  if (CommErrors == 0) return;
  char words[96];
  zor::LineErrorWords(CommErrors, words, sizeof words);
  zor::DebugLine(*this, "CommError = %08lX:%s\n", static_cast<unsigned long>(CommErrors), words);
}

// The Win32 backend of zor::Line: a COM port opened exclusively with synchronous transfers; each
// read waits through COMMTIMEOUTS for the first bytes only.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <new>
#include <string>

#include "line.h"
#include "os_reason.h"
#include "win32_line.h"
#include "wire.h"

// The backend hands the driver's words on as they are, so our bits must be the driver's.
static_assert(zor::line_error::kQueueOverflow == CE_RXOVER && zor::line_error::kOverrun == CE_OVERRUN &&
              zor::line_error::kParity == CE_RXPARITY && zor::line_error::kFraming == CE_FRAME &&
              zor::line_error::kBreak == CE_BREAK && zor::line_error::kTransmitFull == CE_TXFULL &&
              zor::line_error::kDeviceIo == CE_IOE && zor::line_error::kUnsupportedMode == CE_MODE);
static_assert(zor::status_line::kCts == MS_CTS_ON && zor::status_line::kDsr == MS_DSR_ON &&
              zor::status_line::kRing == MS_RING_ON && zor::status_line::kDcd == MS_RLSD_ON);

namespace zor {

namespace {

// A read that waits up to ms for its first bytes and returns as soon as some have come; with ms 0
// it returns at once with what has arrived. Writes have no time-out.
COMMTIMEOUTS WaitingFor(DWORD ms) {
  if (ms == 0) return {MAXDWORD, 0, 0, 0, 0};
  return {MAXDWORD, MAXDWORD, ms, 0, 0};
}

constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

// 230400 baud 8E1 without flow control; DTR and RTS follow SetControlLine only. The fields
// not named here keep what the driver reported.
void ApplyLineSettings(DCB& dcb) {
  dcb.BaudRate = 230400;
  dcb.ByteSize = 8;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fParity = TRUE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  dcb.EvtChar = kTerminator;
}

bool IsBareComName(const char* name) {
  if (std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
      std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
      std::toupper(static_cast<unsigned char>(name[2])) != 'M' || name[3] == '\0') {
    return false;
  }
  for (const char* p = name + 3; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

class Win32Line final : public Line {
public:
  explicit Win32Line(HANDLE handle) : handle_(handle) {}
  ~Win32Line() override {
    if (handle_ != INVALID_HANDLE_VALUE) Close();
  }
  Win32Line(const Win32Line&) = delete;
  Win32Line& operator=(const Win32Line&) = delete;

  bool ReadSettings() override {
    dcb_ = DCB{};
    dcb_.DCBlength = sizeof dcb_;
    have_state_ = ::GetCommState(handle_, &dcb_) != FALSE;
    return have_state_;
  }

  bool ApplySettings() override {
    if (!have_state_ && !ReadSettings()) return false;
    DCB want = dcb_;
    ApplyLineSettings(want);
    return ::SetCommState(handle_, &want) != FALSE;
  }

  // The driver is asked now, so that a port that refuses time-outs fails here as it always did.
  bool SetReadTiming(ReadTiming timing) override {
    if (!WaitUpTo(0)) return false;
    read_timing_ = timing;
    return true;
  }

  bool Purge() override { return ::PurgeComm(handle_, kPurgeAll) != FALSE; }


  bool Write(const char* data, uint32_t count, uint32_t& written) override {
    DWORD put = 0;
    const BOOL ok = ::WriteFile(handle_, data, count, &put, nullptr);
    written = put;
    return ok != FALSE;
  }

  uint32_t TakeErrors() override {
    DWORD errors = 0;
    COMSTAT status{};
    if (::ClearCommError(handle_, &errors, &status) == FALSE) return 0;
    return errors;
  }

  bool SetControlLine(ControlLine line, bool active) override {
    const DWORD code = line == ControlLine::Rts ? (active ? SETRTS : CLRRTS)
                                                : (active ? SETDTR : CLRDTR);
    return ::EscapeCommFunction(handle_, code) != FALSE;
  }

  bool ReadStatusLines(uint32_t& lines) override {
    DWORD bits = 0;
    if (::GetCommModemStatus(handle_, &bits) == FALSE) return false;
    lines = bits;
    return true;
  }

  // The port sets no event mask of its own; a driver without one refuses the wait at once.
  bool DrainOutput(bool& drained) override {
    DWORD events = EV_TXEMPTY;
    drained = false;
    if (::WaitCommEvent(handle_, &events, nullptr) == FALSE) return false;
    drained = events == EV_TXEMPTY;
    return true;
  }

  bool Close() override {
    const BOOL ok = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return ok != FALSE;
  }

private:
  bool Receive(char* data, uint32_t count, uint32_t& received,
               SteadyClock::time_point until) override {
    received = 0;
    if (!WaitUpTo(static_cast<DWORD>(RemainingMs(until)))) return false;
    DWORD got = 0;
    const BOOL ok = ::ReadFile(handle_, data, count, &got, nullptr);
    received = got;
    return ok != FALSE;
  }

  // The time-outs are handed to the driver only when they change.
  bool WaitUpTo(DWORD ms) {
    if (ms == wait_ms_) return true;
    COMMTIMEOUTS timeouts = WaitingFor(ms);
    if (::SetCommTimeouts(handle_, &timeouts) == FALSE) return false;
    wait_ms_ = ms;
    return true;
  }

  HANDLE handle_;
  DCB dcb_{};
  bool have_state_ = false;
  DWORD wait_ms_ = MAXDWORD;  // the wait the driver has now; none set yet
};

}  // namespace

std::string Win32DeviceName(const char* name) {
  if (name == nullptr) return {};
  return IsBareComName(name) ? std::string("\\\\.\\") + name : std::string(name);
}

std::unique_ptr<Line> OpenPlatformLine(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  // No sharing, no security attributes, no flags: exclusive and synchronous.
  const std::string device = Win32DeviceName(name);
  HANDLE handle = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Windows refuses a port that another handle holds with ERROR_ACCESS_DENIED.
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      NoteOpenFailure("in use by another process, or access denied (system error 5)");
    } else {
      NoteOpenSystemError(static_cast<int>(error));
    }
    return nullptr;
  }
  Win32Line* line = new (std::nothrow) Win32Line(handle);
  if (line == nullptr) ::CloseHandle(handle);
  return std::unique_ptr<Line>(line);
}

std::string PlatformPortName(unsigned number) {
  if (number == 0) return {};  // COM ports count from 1
  char name[32];
  std::snprintf(name, sizeof name, "\\\\.\\COM%u", number);
  return name;
}

}  // namespace zor

// The platform side of a serial port: what the COMPort logic asks of a line, one implementation
// per backend (termios, Win32, RFC 2217), chosen by port name; tests put a scripted line in its
// place. Each operation below says what it does, what it returns and how long it may block; no
// operation waits without a bound, and every wait also ends with the library operation under way
// (deadline.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "deadline.h"

namespace zor {

// Receive errors, as bits of the word TakeErrors returns. The values are those of the word that the
// debug file shows ("CommError = %08lX:"), which are also Win32's: its backend hands its driver's
// word on unchanged.
namespace line_error {
inline constexpr uint32_t kQueueOverflow = 0x0001;  // the receive queue was full: bytes were lost
inline constexpr uint32_t kOverrun = 0x0002;        // the hardware lost a byte before it was taken
inline constexpr uint32_t kParity = 0x0004;
inline constexpr uint32_t kFraming = 0x0008;
inline constexpr uint32_t kBreak = 0x0010;
inline constexpr uint32_t kTransmitFull = 0x0100;    // the send queue was full
inline constexpr uint32_t kDeviceIo = 0x0400;        // the device failed a transfer
inline constexpr uint32_t kUnsupportedMode = 0x8000; // the port does not support the mode asked
}  // namespace line_error

// The status lines the device drives, as bits of the word ReadStatusLines returns (the bits of
// RFC 2217's NOTIFY-MODEMSTATE, and Win32's).
namespace status_line {
inline constexpr uint32_t kCts = 0x0010;
inline constexpr uint32_t kDsr = 0x0020;
inline constexpr uint32_t kRing = 0x0040;
inline constexpr uint32_t kDcd = 0x0080;
}  // namespace status_line

// The control lines the port drives.
enum class ControlLine { Rts, Dtr };

// How Read and ReadToTerminator wait.
enum class ReadTiming {
  Waiting,    // for the bytes asked, up to kReadWindow in all (the window does not restart per byte)
  Immediate,  // not at all: what has arrived is handed out
};

inline constexpr std::chrono::milliseconds kReadWindow{10};

class Line {
public:
  virtual ~Line() = default;

  // Reads the settings the port has now, so that ApplySettings changes only what it must. False
  // when the port cannot tell them; on a network port, when the server does not agree to RFC 2217
  // (COM-PORT-OPTION). Blocks up to the server's agreement on a network port (1 s), otherwise not.
  virtual bool ReadSettings() = 0;
  // Sets 230400 baud, 8 data bits, even parity, 1 stop bit and no flow control on top of what
  // ReadSettings read; DTR and RTS then follow SetControlLine only. False when the port refuses a
  // setting or sets another value than asked (a termios driver is read back). Blocks up to the
  // server's acknowledgements on a network port (1 s), otherwise not.
  virtual bool ApplySettings() = 0;
  // Chooses how reads wait (ReadTiming). False when the port can no longer be used. Never blocks.
  virtual bool SetReadTiming(ReadTiming timing) = 0;
  // Drops what the port holds in both directions: bytes received and not read, bytes written and
  // not sent. False when the port refuses. Blocks up to the server's acknowledgement on a network
  // port (200 ms), otherwise not.
  virtual bool Purge() = 0;

  // Reads up to count bytes into data, waiting as the read timing says. True with received 0 on a
  // silent line; false only when the port failed (a device gone, a connection lost) before any
  // byte came; bytes that came before a failure are handed out first, and the next read fails.
  // Blocks up to kReadWindow (a network port's own read interval) within the operation's deadline.
  bool Read(char* data, uint32_t count, uint32_t& received);
  // As Read, but the read ends as soon as a carriage return is among the bytes received, so that a
  // reply of unknown length costs no wait. Every byte received is handed out, also those that came
  // behind the carriage return: COMPort keeps them for its next read.
  bool ReadToTerminator(char* data, uint32_t count, uint32_t& received);

  // Sends count bytes; written tells how many the port took. True also with a short count, when
  // the port took no byte for a while (1 s on a device, 5 s on a network port, within the
  // operation's deadline); false when the port failed. Blocks up to that while after each byte
  // taken.
  virtual bool Write(const char* data, uint32_t count, uint32_t& written) = 0;
  // The receive errors (line_error bits) seen since the last call, which clears them; 0 when there
  // were none or the port cannot tell. Never blocks.
  virtual uint32_t TakeErrors() = 0;
  // Makes a control line active (true) or inactive. False when the port cannot drive it (a
  // pseudo-terminal has no modem lines). Blocks up to the server's acknowledgement on a network
  // port (200 ms; not again once a server has left one unanswered), otherwise not.
  virtual bool SetControlLine(ControlLine line, bool active) = 0;
  // The status lines (status_line bits) as the device drives them now; on a network port none is
  // active until the server has told them. False when the port cannot read them. Never blocks.
  virtual bool ReadStatusLines(uint32_t& lines) = 0;
  // Waits until every byte written has left the port; drained tells whether the wait ended so (a
  // Win32 driver may end it with another event). False when the port failed, or its output stopped
  // draining for 1 s. Blocks up to that, within the operation's deadline.
  virtual bool DrainOutput(bool& drained) = 0;
  // Releases the port; the object is destroyed afterwards whatever this returns. Blocks only as
  // long as the system's close.
  virtual bool Close() = 0;
  // Why the connection behind a network line was lost, once: the text the first time it is asked
  // after the loss, then nothing. A local port has none. Never blocks.
  virtual std::string TakeLossReason() { return {}; }

protected:
  // The one read primitive under Read and ReadToTerminator: hands out up to count of the bytes
  // that have arrived; when none have, first waits for some until `until` (not at all once it has
  // passed). received 0 means that none came in time. False when the port failed.
  virtual bool Receive(char* data, uint32_t count, uint32_t& received,
                       SteadyClock::time_point until) = 0;

  // The number of the read under way, counted from 1: for a line that models each read as a whole
  // (a scripted line delivers one burst a read).
  uint64_t ReadNumber() const { return reads_; }

  ReadTiming read_timing_ = ReadTiming::Waiting;
  std::chrono::milliseconds read_window_ = kReadWindow;

private:
  bool ReadUntil(char* data, uint32_t count, uint32_t& received, bool to_terminator);

  uint64_t reads_ = 0;
};

using LineOpener = std::function<std::unique_ptr<Line>(const char* name)>;

// Opens a line by name: rfc2217://HOST:PORT for a network port, otherwise the platform's device.
// Returns nullptr when the port cannot be opened.
std::unique_ptr<Line> OpenLine(const char* name);

// The platform backend's own opener (termios or Win32).
std::unique_ptr<Line> OpenPlatformLine(const char* name);

// The platform's device name of COM<number>; empty when there is none (COM0).
std::string PlatformPortName(unsigned number);

// Lets tests put their own line behind every port that is opened; an empty opener restores the default.
void SetLineOpener(LineOpener opener);

}  // namespace zor

// The termios backend of zor::Line: a serial device opened exclusively, reads timed with poll().
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>

#include "line.h"

namespace zor {

class PosixLine final : public Line {
public:
  // nullptr when the name is no terminal device, cannot be opened or is held by another opener.
  static std::unique_ptr<PosixLine> Open(const char* name);

  ~PosixLine() override;
  PosixLine(const PosixLine&) = delete;
  PosixLine& operator=(const PosixLine&) = delete;

  bool ReadSettings() override;
  bool ApplySettings() override;
  bool SetReadTiming(ReadTiming timing) override;
  bool Purge() override;
  bool Write(const char* data, uint32_t count, uint32_t& written) override;
  uint32_t TakeErrors() override;
  bool SetControlLine(ControlLine line, bool active) override;
  bool ReadStatusLines(uint32_t& lines) override;
  bool DrainOutput(bool& drained) override;
  bool Close() override;

  // The open descriptor, -1 after Close.
  int Descriptor() const { return fd_; }

  // The driver's line-error counters.
  struct ErrorCounts {
    uint32_t frame = 0;
    uint32_t overrun = 0;
    uint32_t parity = 0;
    uint32_t brk = 0;
    uint32_t buf_overrun = 0;
  };

private:
  PosixLine(int fd, std::string name);
  bool Receive(char* data, uint32_t count, uint32_t& received,
               SteadyClock::time_point until) override;
  bool AwaitOutputDrained();

  int fd_;
  std::string name_;  // for the reasons of a refused setting
  termios state_{};
  bool have_state_ = false;
  ErrorCounts counts_{};
  bool have_counts_ = false;
  // Open switched the driver to low latency: Close switches it back.
  bool restore_latency_ = false;
};

// The flags of the driver's struct serial_struct (ioctl TIOCGSERIAL and TIOCSSERIAL), through
// which Open asks a USB serial driver for low latency. Replaceable so that tests can stand in for
// a driver; each call returns false, errno set, when the driver refuses it.
struct SerialFlagsHook {
  bool (*get)(int fd, int& flags);
  bool (*set)(int fd, int flags);
};
// nullptr restores the driver's own ioctls.
void SetSerialFlagsHook(const SerialFlagsHook* hook);

// How ApplySettings hands the settings to the driver and reads back what it took (tcsetattr and
// tcgetattr). Replaceable so that tests can stand in for a driver that sets another speed than
// asked; each call returns false, errno set, when the driver refuses it.
struct LineSettingsHook {
  bool (*apply)(int fd, const termios& settings);
  bool (*read_back)(int fd, termios& settings);
};
// nullptr restores the driver's own calls.
void SetLineSettingsHook(const LineSettingsHook* hook);

}  // namespace zor

#include "posix_line.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "deadline.h"
#include "os_reason.h"

namespace zor {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Writes have no time-out, but a line whose driver takes no byte for this long is given up.
constexpr milliseconds kWriteStall{1000};

// Every flag ApplySettings decides, set or cleared, and so checks after applying.
constexpr tcflag_t kInputFlags = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                                 ICRNL | IXON | IXOFF | IXANY | IMAXBEL;
// Without IGNPAR and PARMRK a byte with a parity error reads as NUL: the byte count stays right and
// the error shows in the counters.
constexpr tcflag_t kInputSet = INPCK;
constexpr tcflag_t kOutputFlags = OPOST;
constexpr tcflag_t kOutputSet = 0;
constexpr tcflag_t kLocalFlags = ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | TOSTOP;
constexpr tcflag_t kLocalSet = 0;
// HUPCL cleared: DTR and RTS follow SetControlLine only, also when the port is closed.
constexpr tcflag_t kControlFlags = CSIZE | CSTOPB | CREAD | PARENB | PARODD | CMSPAR | HUPCL | CLOCAL | CRTSCTS;
constexpr tcflag_t kControlSet = CS8 | CREAD | PARENB | CLOCAL;
constexpr speed_t kSpeed = B230400;

termios LineSettings(termios t) {
  t.c_iflag = (t.c_iflag & ~kInputFlags) | kInputSet;
  t.c_oflag = (t.c_oflag & ~kOutputFlags) | kOutputSet;
  t.c_lflag = (t.c_lflag & ~kLocalFlags) | kLocalSet;
  t.c_cflag = (t.c_cflag & ~kControlFlags) | kControlSet;
  // With VMIN 1 and O_NONBLOCK an empty queue reads as EAGAIN, so 0 bytes means end of file.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, kSpeed);
  cfsetospeed(&t, kSpeed);
  return t;
}

bool SettingsTook(const termios& want, const termios& got) {
  return (got.c_iflag & kInputFlags) == (want.c_iflag & kInputFlags) &&
         (got.c_oflag & kOutputFlags) == (want.c_oflag & kOutputFlags) &&
         (got.c_lflag & kLocalFlags) == (want.c_lflag & kLocalFlags) &&
         (got.c_cflag & kControlFlags) == (want.c_cflag & kControlFlags) &&
         got.c_cc[VMIN] == want.c_cc[VMIN] && got.c_cc[VTIME] == want.c_cc[VTIME] &&
         cfgetispeed(&got) == kSpeed && cfgetospeed(&got) == kSpeed;
}

bool DriverApply(int fd, const termios& settings) { return ::tcsetattr(fd, TCSANOW, &settings) == 0; }
bool DriverReadBack(int fd, termios& settings) { return ::tcgetattr(fd, &settings) == 0; }

constexpr LineSettingsHook kDriverSettings{DriverApply, DriverReadBack};
LineSettingsHook g_line_settings = kDriverSettings;

// The baud rate of a termios speed code; 0 for a code not in the table.
unsigned long Baud(speed_t speed) {
  static constexpr struct {
    speed_t code;
    unsigned long baud;
  } kSpeeds[] = {
      {B0, 0},           {B50, 50},         {B75, 75},           {B110, 110},
      {B134, 134},       {B150, 150},       {B200, 200},         {B300, 300},
      {B600, 600},       {B1200, 1200},     {B1800, 1800},       {B2400, 2400},
      {B4800, 4800},     {B9600, 9600},     {B19200, 19200},     {B38400, 38400},
      {B57600, 57600},   {B115200, 115200}, {B230400, 230400},   {B460800, 460800},
      {B500000, 500000}, {B576000, 576000}, {B921600, 921600},   {B1000000, 1000000},
      {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B4000000, 4000000},
  };
  for (const auto& entry : kSpeeds) {
    if (entry.code == speed) return entry.baud;
  }
  return 0;
}

// A driver that takes 230400 without an error but sets another speed (a 16550 whose base clock
// allows 115200 at most reads back 9600): the reason says what it set and what helps.
void NoteSpeedRefused(const std::string& name, const termios& got) {
  const speed_t set = cfgetospeed(&got) != kSpeed ? cfgetospeed(&got) : cfgetispeed(&got);
  const unsigned long baud = Baud(set);
  const std::string told = baud != 0 || set == B0 ? std::to_string(baud) + " baud"
                                                  : "another speed (code " + std::to_string(set) + ")";
  NoteOpenFailure("230400 baud asked, the port driver set " + told +
                  ": use a port that supports 230400 baud, or raise the port's base clock with "
                  "setserial where the hardware allows (setserial " + name + " baud_base 230400)");
}

// Waits up to ms for events on fd. False when the device reports an error or hang-up; a time-out
// or a signal is not a failure, the caller looks at its deadline again.
bool AwaitEvents(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  const int ready = ::poll(&p, 1, ms);
  if (ready < 0) return errno == EINTR;
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

bool FetchCounts(int fd, PosixLine::ErrorCounts& counts) {
  serial_icounter_struct icount{};
  if (::ioctl(fd, TIOCGICOUNT, &icount) != 0) return false;
  counts.frame = static_cast<uint32_t>(icount.frame);
  counts.overrun = static_cast<uint32_t>(icount.overrun);
  counts.parity = static_cast<uint32_t>(icount.parity);
  counts.brk = static_cast<uint32_t>(icount.brk);
  counts.buf_overrun = static_cast<uint32_t>(icount.buf_overrun);
  return true;
}

uint32_t ErrorsBetween(const PosixLine::ErrorCounts& before, const PosixLine::ErrorCounts& now) {
  uint32_t errors = 0;
  if (now.parity != before.parity) errors |= line_error::kParity;
  if (now.frame != before.frame) errors |= line_error::kFraming;
  if (now.overrun != before.overrun) errors |= line_error::kOverrun;
  if (now.brk != before.brk) errors |= line_error::kBreak;
  if (now.buf_overrun != before.buf_overrun) errors |= line_error::kQueueOverflow;
  return errors;
}

#if defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)
constexpr int kLowLatency = ASYNC_LOW_LATENCY;

bool DriverGetFlags(int fd, int& flags) {
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return false;
  flags = serial.flags;
  return true;
}

// TIOCSSERIAL takes the whole structure: all but the flags goes back as the driver has it now.
bool DriverSetFlags(int fd, int flags) {
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return false;
  serial.flags = flags;
  return ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
}
#else
constexpr int kLowLatency = 0;

bool DriverGetFlags(int, int&) {
  errno = ENOTTY;
  return false;
}

bool DriverSetFlags(int, int) {
  errno = ENOTTY;
  return false;
}
#endif

constexpr SerialFlagsHook kDriverFlags{DriverGetFlags, DriverSetFlags};
SerialFlagsHook g_serial_flags = kDriverFlags;

// Asks the driver to pass received bytes on at once (an FTDI adapter's latency timer goes from
// 16 ms to 1 ms). True when this switched it on, so that closing switches it off again. A driver
// that refuses keeps its setting: the port works as before, only slower.
bool AskLowLatency(int fd) {
  int flags = 0;
  if (kLowLatency == 0 || !g_serial_flags.get(fd, flags) || (flags & kLowLatency) != 0) return false;
  return g_serial_flags.set(fd, flags | kLowLatency);
}

// Read afresh: a flag the driver changed while the port was open stays as it is now.
void DropLowLatency(int fd) {
  int flags = 0;
  if (!g_serial_flags.get(fd, flags) || (flags & kLowLatency) == 0) return;
  g_serial_flags.set(fd, flags & ~kLowLatency);
}

// Notes why the system refused the device, then closes what was opened of it.
void RefuseOpen(int fd, int error, bool locking) {
  const std::string code = " (errno " + std::to_string(error) + ")";
  if (locking && (error == EWOULDBLOCK || error == EAGAIN)) {
    NoteOpenFailure("in use by another process" + code);
  } else if (error == EACCES || error == EPERM) {
    NoteOpenFailure("permission denied: is the user in group dialout?" + code);
  } else {
    NoteOpenErrno(error);
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::unique_ptr<PosixLine> PosixLine::Open(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  // O_NONBLOCK: open does not wait for DCD, and every later wait is our own bounded poll().
  const int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    RefuseOpen(fd, errno, false);
    return nullptr;
  }
  // The lock first: a port held by another opener keeps its exclusive flag untouched by us.
  // flock also holds against root, whom TIOCEXCL lets through.
  if (::isatty(fd) != 1) {
    RefuseOpen(fd, ENOTTY, false);
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
    RefuseOpen(fd, errno, true);
    return nullptr;
  }
  PosixLine* line = nullptr;
  try {
    line = new PosixLine(fd, name);
  } catch (...) {
    ::close(fd);
    return nullptr;
  }
  // Only once the port is ours: the driver's setting holds for every opener.
  line->restore_latency_ = AskLowLatency(fd);
  return std::unique_ptr<PosixLine>(line);
}

PosixLine::PosixLine(int fd, std::string name) : fd_(fd), name_(std::move(name)) { have_counts_ = FetchCounts(fd_, counts_); }

PosixLine::~PosixLine() {
  if (fd_ >= 0) Close();
}

bool PosixLine::ReadSettings() {
  have_state_ = fd_ >= 0 && ::tcgetattr(fd_, &state_) == 0;
  return have_state_;
}

bool PosixLine::ApplySettings() {
  if (!have_state_ && !ReadSettings()) return false;
  const termios want = LineSettings(state_);
  if (!g_line_settings.apply(fd_, want)) return false;
  // tcsetattr succeeds when any one change took: only the read-back tells.
  termios got{};
  if (!g_line_settings.read_back(fd_, got)) return false;
  if (cfgetispeed(&got) != kSpeed || cfgetospeed(&got) != kSpeed) NoteSpeedRefused(name_, got);
  return SettingsTook(want, got);
}

bool PosixLine::SetReadTiming(ReadTiming timing) {
  if (fd_ < 0) return false;
  read_timing_ = timing;
  return true;
}

bool PosixLine::Purge() {
  return fd_ >= 0 && ::tcflush(fd_, TCIOFLUSH) == 0;
}

bool PosixLine::Receive(char* data, uint32_t count, uint32_t& received,
                        SteadyClock::time_point until) {
  received = 0;
  if (fd_ < 0) return false;
  for (;;) {
    const ssize_t n = ::read(fd_, data, count);
    if (n > 0) {
      received = static_cast<uint32_t>(n);
      return true;
    }
    if (n == 0) return false;  // hung up or unplugged
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int wait = RemainingMs(until);
    if (wait == 0) return true;
    if (!AwaitEvents(fd_, POLLIN, wait)) return false;
  }
}

bool PosixLine::Write(const char* data, uint32_t count, uint32_t& written) {
  written = 0;
  if (fd_ < 0 || (data == nullptr && count > 0)) return false;
  auto give_up = Clock::now() + kWriteStall;
  while (written < count) {
    const ssize_t n = ::write(fd_, data + written, count - written);
    if (n > 0) {
      written += static_cast<uint32_t>(n);
      give_up = Clock::now() + kWriteStall;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int wait = RemainingMs(give_up);
    if (wait == 0) break;  // the driver takes no more: the short count tells the caller
    if (!AwaitEvents(fd_, POLLOUT, wait)) return false;
  }
  return true;
}

uint32_t PosixLine::TakeErrors() {
  ErrorCounts now;
  if (fd_ < 0 || !FetchCounts(fd_, now)) return 0;  // a driver without counters reports none
  const uint32_t errors = have_counts_ ? ErrorsBetween(counts_, now) : 0;
  counts_ = now;
  have_counts_ = true;
  return errors;
}

bool PosixLine::SetControlLine(ControlLine line, bool active) {
  if (fd_ < 0) return false;
  int bits = line == ControlLine::Rts ? TIOCM_RTS : TIOCM_DTR;
  return ::ioctl(fd_, active ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

bool PosixLine::ReadStatusLines(uint32_t& lines) {
  int bits = 0;
  if (fd_ < 0 || ::ioctl(fd_, TIOCMGET, &bits) != 0) return false;
  lines = 0;
  if (bits & TIOCM_CTS) lines |= status_line::kCts;
  if (bits & TIOCM_DSR) lines |= status_line::kDsr;
  if (bits & TIOCM_RI) lines |= status_line::kRing;
  if (bits & TIOCM_CD) lines |= status_line::kDcd;
  return true;
}

// tcdrain has no time-out of its own: wait for the driver's queue first, giving up when it stops
// shrinking, so that tcdrain is left only the hardware's few bytes.
bool PosixLine::AwaitOutputDrained() {
  int last = -1;
  auto give_up = Clock::now() + kWriteStall;
  for (;;) {
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return errno == ENOTTY || errno == EINVAL;
    if (queued <= 0) return true;
    if (last < 0 || queued < last) give_up = Clock::now() + kWriteStall;
    if (Clock::now() >= give_up) return false;
    last = queued;
    ::poll(nullptr, 0, 1);  // a 1 ms pause
  }
}

bool PosixLine::DrainOutput(bool& drained) {
  drained = false;
  if (fd_ < 0 || !AwaitOutputDrained()) return false;
  int result;
  do {
    result = ::tcdrain(fd_);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return false;
  drained = true;
  return true;
}

bool PosixLine::Close() {
  if (fd_ < 0) return false;
  if (std::exchange(restore_latency_, false)) DropLowLatency(fd_);
  ::ioctl(fd_, TIOCNXCL);
  ::flock(fd_, LOCK_UN);
  return ::close(std::exchange(fd_, -1)) == 0;
}

void SetSerialFlagsHook(const SerialFlagsHook* hook) { g_serial_flags = hook ? *hook : kDriverFlags; }

void SetLineSettingsHook(const LineSettingsHook* hook) {
  g_line_settings = hook ? *hook : kDriverSettings;
}

std::unique_ptr<Line> OpenPlatformLine(const char* name) { return PosixLine::Open(name); }

std::string PlatformPortName(unsigned number) {
  if (number == 0) return {};
  return "/dev/ttyS" + std::to_string(number - 1);
}

}  // namespace zor

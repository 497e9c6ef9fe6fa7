// The console on POSIX systems: a terminal in raw mode, or plain standard input and output.
//
// On a terminal the keys arrive as bytes and escape sequences, decoded into PC key codes; the
// terminal is set to raw mode (no echo, no line editing, Ctrl+C still a signal) while the console
// lives and restored on every way out. Input that is not a terminal (a pipe or a file) is taken
// byte by byte as the key reads of a PC see them: a NUL byte and the following byte are one
// extended key, and the end of the input reads as Esc.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console.h"
#include "interruption.h"
#include "key_decoder.h"
#include "key_input.h"

namespace zortester {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the terminal may take to report the cursor position.
constexpr milliseconds kReportWait{500};

// The terminal's settings at the start, and those the console has put in force, for the signal
// handlers and the exit handler.
termios g_original{};
termios g_active{};
volatile std::sig_atomic_t g_changed = 0;  // the settings are not those of the start
// A pipe the interruption handler writes a byte into, so that a wait for input ends at once
// however close to its start the signal came.
int g_wake[2] = {-1, -1};
// A full-screen view is on the alternate screen; it was given away and taken back.
volatile std::sig_atomic_t g_full_screen = 0;
volatile std::sig_atomic_t g_screen_lost = 0;

constexpr char kEnterFullScreen[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr char kLeaveFullScreen[] = "\x1b[?25h\x1b[?1049l";

// Straight to the terminal with write(), safe in a signal handler.
void WriteTerminal(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written <= 0 && errno != EINTR) return;
    if (written > 0) text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The terminal as it was found, from anywhere, signal handlers included; the program's state of it
// (g_changed, g_full_screen) is kept for a continuation.
void GiveTerminalBack() {
  if (g_full_screen != 0) WriteTerminal(kLeaveFullScreen);
  if (g_changed != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_original);
}

// While signals that act on the full screen or the settings wait: a stop or a continuation in
// between sees either the old or the new state.
class StopsHeld {
 public:
  StopsHeld() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTSTP);
    sigaddset(&stops, SIGCONT);
    ::sigprocmask(SIG_BLOCK, &stops, &previous_);
  }
  ~StopsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  StopsHeld(const StopsHeld&) = delete;
  StopsHeld& operator=(const StopsHeld&) = delete;

 private:
  sigset_t previous_;
};

void LeaveFullScreen() {
  if (g_full_screen == 0) return;
  std::fflush(stdout);
  const StopsHeld held;
  WriteTerminal(kLeaveFullScreen);
  g_full_screen = 0;
}

void RestoreTerminal() {
  LeaveFullScreen();
  if (g_changed != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_original);
    g_changed = 0;
  }
}

// Puts `settings` in force.
void ApplyTerminal(const termios& settings) {
  const StopsHeld held;
  g_active = settings;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0) g_changed = 1;
}

// Ctrl+C, kill, a hang-up, a reader of the output gone: noted, so that the program ends in order
// (outputs left safe, files closed, the port closed). A second request while outputs the program
// switched on are being switched off is noted too, since ending then would leave high voltage on;
// otherwise it ends the program at once, the terminal restored. With the output gone, writing to
// it is an error from then on.
extern "C" void OnInterruption(int signal_number) {
  const int saved_errno = errno;
  if (signal_number == SIGPIPE) ::signal(SIGPIPE, SIG_IGN);
  if (InterruptionSignal() == 0) {
    RequestInterruption(signal_number);
    if (g_wake[1] >= 0) (void)!::write(g_wake[1], "", 1);
  } else if (signal_number != SIGPIPE) {
    if (OutputsMaybeOn() != 0) {
      NoteRepeatedInterruption();
    } else {
      GiveTerminalBack();
      ::signal(signal_number, SIG_DFL);
      ::raise(signal_number);  // blocked while the handler runs: the default action follows at return
    }
  }
  errno = saved_errno;
}

// Ctrl+\ ends at once, as it is meant to: the terminal restored, the warning when outputs the
// program switched on may still be on, then the signal's own action.
extern "C" void OnQuit(int signal_number) {
  const int saved_errno = errno;
  GiveTerminalBack();
  if (const unsigned channels = OutputsMaybeOn(); channels != 0) {
    char warning[128];
    WriteTerminal("\n");
    WriteTerminal({warning, FormatHighVoltageWarning(channels, warning, sizeof warning)});
  }
  errno = saved_errno;
  ::raise(signal_number);  // the handler was reset on entry: the default action follows at return
}

// Ctrl+Z: the terminal as it was found while the program is stopped.
extern "C" void OnStop(int signal_number) {
  const int saved_errno = errno;
  GiveTerminalBack();
  ::signal(signal_number, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(signal_number);  // stops here until continued
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  ::signal(signal_number, OnStop);
  errno = saved_errno;
}

// Going on after a stop (fg, bg or a plain SIGCONT): the console's settings again, and an empty
// full screen to be drawn afresh.
extern "C" void OnContinue(int) {
  const int saved_errno = errno;
  if (g_changed != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_active);
  if (g_full_screen != 0) {
    WriteTerminal(kEnterFullScreen);
    g_screen_lost = 1;
  }
  errno = saved_errno;
}

// Installs `handler` for `signal_number` unless the signal is ignored, as under nohup.
void Handle(int signal_number, void (*handler)(int), int flags) {
  struct sigaction previous {};
  ::sigaction(signal_number, nullptr, &previous);
  if (previous.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

void OpenWakePipe() {
  if (g_wake[0] >= 0 || ::pipe(g_wake) != 0) return;
  for (int fd : g_wake) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// Waits up to `wait_ms` for input or a request to end the program; true when input is there.
bool AwaitInput(int wait_ms) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
  const nfds_t count = g_wake[0] >= 0 ? 2 : 1;
  if (Interrupted()) wait_ms = 0;
  return ::poll(fds, count, wait_ms) > 0 && fds[0].revents != 0;
}

void InstallInterruptionHandlers() {
  OpenWakePipe();
  // SA_RESTART: a write of the ordinary output that a signal interrupts goes on, nothing is lost.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) Handle(signal_number, OnInterruption, SA_RESTART);
  Handle(SIGQUIT, OnQuit, SA_RESETHAND);
}

void InstallStopHandlers() {
  Handle(SIGTSTP, OnStop, SA_RESTART);
  Handle(SIGCONT, OnContinue, SA_RESTART);
}

class PosixConsole final : public Console, private KeyInput {
 public:
  PosixConsole() {
    InstallInterruptionHandlers();
    terminal_ = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &g_original) == 0;
    live_ = terminal_ && ::isatty(STDOUT_FILENO) == 1;
    if (terminal_) EnterRawMode();
  }
  ~PosixConsole() override {
    std::fflush(stdout);
    RestoreTerminal();
  }
  PosixConsole(const PosixConsole&) = delete;
  PosixConsole& operator=(const PosixConsole&) = delete;

  bool KeyWaiting() override { return KeyInput::KeyWaiting(); }

  void AwaitKey(int max_ms) override {
    if (!keys_.empty() || !raw_.empty() || end_) return;
    (void)AwaitInput(max_ms);  // input, time-out or a signal: the caller looks again
  }

  int ReadKey() override { return KeyInput::ReadKey(); }

  bool InputEnded() override { return KeyInput::InputEnded(); }

  int CursorRow() override {
    if (!live_) return 1;
    const unsigned reports = reports_received_;
    Emit("\x1b[6n");
    ++reports_expected_;
    const auto deadline = Clock::now() + kReportWait;
    while (reports_received_ == reports && !end_ && RemainingMs(deadline) > 0) {
      Fill(RemainingMs(deadline));
      Decode(false);
    }
    return last_row_;  // without an answer: the row known last
  }

  void PlaceCursor(int column, int row) override {
    if (!live_) return;
    char text[32];
    std::snprintf(text, sizeof text, "\x1b[%d;%dH", row, column);
    Emit(text);
  }

  void ClearToEndOfLine() override {
    if (live_) Emit("\x1b[K");
  }

  void WriteDirect(std::string_view text) override {
    if (live_) Emit(text);
  }

  // A terminal defers the wrap after its last column until the next character: the whole width.
  int Columns() override {
    winsize size{};
    if (!live_ || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
  }

  int Rows() override {
    winsize size{};
    if (!live_ || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_row;
  }

  void BeginFullScreen() override {
    if (!live_ || g_full_screen != 0) return;
    std::fflush(stdout);
    const StopsHeld held;
    WriteTerminal(kEnterFullScreen);
    g_full_screen = 1;
  }

  void EndFullScreen() override { LeaveFullScreen(); }

  bool ScreenLost() override {
    const bool lost = g_screen_lost != 0;
    g_screen_lost = 0;
    return lost;
  }

  std::optional<std::string> ReadLine() override {
    std::fflush(stdout);
    return terminal_ ? ReadTerminalLine() : ReadPlainLine();
  }

 private:
  void EnterRawMode() {
    termios raw = g_original;
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);  // Enter is CR
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);  // ISIG stays: Ctrl+C ends
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (!installed_) {
      InstallStopHandlers();
      std::atexit(RestoreTerminal);
      installed_ = true;
    }
    ApplyTerminal(raw);
  }

  // The answer to a prompt in the terminal's own line mode, with echo and line editing. Keys typed
  // ahead begin the line.
  std::optional<std::string> ReadTerminalLine() {
    Settle();
    std::string line;
    if (TakeTypedAhead(line)) return line;
    termios cooked = g_original;
    cooked.c_iflag |= ICRNL;
    cooked.c_lflag |= ICANON | ECHO | ECHOE | ECHOK;
    ApplyTerminal(cooked);
    bool complete = false, abandoned = false;
    while (!complete && !abandoned) {
      // Ctrl+D ends the answer, not the input; a hang-up raises its signal. Bounded, so that a
      // request to end is seen even when it came just before the wait.
      Fill(kInputWaitMs);
      abandoned = end_ || Interrupted();
      complete = TakeLine(raw_, line);
    }
    end_ = false;
    EnterRawMode();
    if (abandoned && line.empty()) return std::nullopt;
    return line;
  }

  // Moves the printable keys waiting to `line`, echoed as if typed now; true when Enter was
  // among them, which ends the line.
  bool TakeTypedAhead(std::string& line) {
    bool ended = false;
    while (!keys_.empty() && !ended) {
      const int key = keys_.front();
      keys_.pop_front();
      if (key >= kSpaceKey && key < 0x7F) line += static_cast<char>(key);
      if (key == kBackspaceKey && !line.empty()) line.pop_back();
      ended = key == kEnterKey;
    }
    raw_.clear();  // the start of a sequence that never finished
    Emit(ended ? line + "\n" : line);
    return ended;
  }

  // On a terminal its key sequences; the terminal's cursor reports that CursorRow waits for are
  // taken as such.
  void Decode(bool complete) override {
    if (!terminal_) return KeyInput::Decode(complete);
    while (const auto decoded = DecodeKey(raw_, complete)) {
      raw_.erase(0, decoded->length);
      if (decoded->report_row && reports_expected_ > reports_received_) {
        last_row_ = *decoded->report_row;
        ++reports_received_;
      } else {
        keys_.push_back(decoded->key);
      }
    }
  }

  void Fill(int wait_ms) override {
    if (end_) return;
    if (!AwaitInput(wait_ms)) return;  // nothing yet, a signal, or a request to end
    char buffer[256];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
      end_ = true;  // end of the input, a hang-up or a broken descriptor
      return;
    }
    raw_.append(buffer, static_cast<std::size_t>(got));
  }

  // Terminal control and live text go the way of the ordinary output, after it.
  static void Emit(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  bool terminal_ = false;  // standard input is a terminal, in raw mode
  bool live_ = false;      // and standard output too: cursor control and live lines
  bool installed_ = false;
  unsigned reports_expected_ = 0, reports_received_ = 0;
  int last_row_ = 1;
};

}  // namespace

std::unique_ptr<Console> OpenConsole() { return std::make_unique<PosixConsole>(); }

}  // namespace zortester

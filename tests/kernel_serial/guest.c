/*
 * The library's C interface on a real kernel serial driver: runs as the only program of a guest
 * that run_test.py boots under QEMU, on the guest's second 16550 UART (/dev/ttyS1, COM2). Its far
 * end reaches zor-sim through QEMU, a host pseudo-terminal, socat and ser2net; the modem lines come
 * from the test's stand-in for a cable (cable.c): DSR and DCD follow DTR, CTS follows RTS.
 *
 * The console (stdin and stdout, the guest's ttyS0) carries the results to the host:
 *   "CASE name PASS" or "CASE name FAIL: what; what"   one line per case
 *   "CABLE words"      asks the host to give the cable these faults ("none": a healthy cable);
 *                      the host answers "CABLE-SET words" once they hold
 *   "DONE passed=N failed=M"
 * Expected device: zor-sim --channels 4 --noise 0 --time-constant 0 --firmware-version 0217.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "COM-ZOR4.h"

enum { kSlot = 0, kOtherSlot = 1, kComNumber = 2, kChannels = 4 };
static const char kPort[] = "/dev/ttyS1";   /* COM2 */
static const char kNoUart[] = "/dev/ttyS3"; /* a port the PC has no UART at */
static const char kDebugFile[] = "/tmp/slot0.log";
static const uint16_t kFirmware = 0x0217;

/* ---- results ---- */

static char g_why[2048];
static int g_passed, g_failed;

/* Notes a failed expectation of the running case; returns ok so that a case can stop early. */
__attribute__((format(printf, 2, 3))) static int expect(int ok, const char* format, ...) {
  if (ok) return 1;
  size_t used = strlen(g_why);
  if (used + 3 >= sizeof g_why) return 0;
  if (used > 0) {
    strcat(g_why, "; ");
    used += 2;
  }
  va_list args;
  va_start(args, format);
  vsnprintf(g_why + used, sizeof g_why - used, format, args);
  va_end(args);
  return 0;
}

/* Expects a status code and names the call and the slot's texts when it differs. */
static int expect_status(int32_t got, int32_t want, const char* call) {
  return expect(got == want, "%s returned %d (%s; port: %s), expected %d", call, (int)got,
                COM_ZOR4_ErrorMessage(kSlot), COM_ZOR4_IO_ErrorMessage(kSlot), (int)want);
}

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* ---- the line seen beside the library ---- */

/* A second descriptor of the port, opened while the library holds it (root passes the exclusive
 * flag), to read the driver's settings and modem lines as the library left them. Opened while
 * DTR and RTS are active, since opening raises them. */
static int g_observer = -1;

static int modem_lines(void) {
  int lines = 0;
  if (ioctl(g_observer, TIOCMGET, &lines) != 0) return -1;
  return lines;
}

static void describe_lines(int lines, char* text, size_t size) {
  if (lines < 0) {
    snprintf(text, size, "unreadable (%s)", strerror(errno));
    return;
  }
  snprintf(text, size, "DTR=%d RTS=%d CTS=%d DSR=%d DCD=%d", !!(lines & TIOCM_DTR), !!(lines & TIOCM_RTS),
           !!(lines & TIOCM_CTS), !!(lines & TIOCM_DSR), !!(lines & TIOCM_CAR));
}

/* Waits up to a second for the modem word to hold want under mask (the UART's status register
 * follows the cable within QEMU's poll). */
static int expect_lines(int mask, int want, const char* when) {
  const double give_up = now_s() + 1.0;
  int lines;
  while ((lines = modem_lines()) >= 0 && (lines & mask) != want && now_s() < give_up) usleep(1000);
  char seen[96], wanted[96];
  describe_lines(lines, seen, sizeof seen);
  describe_lines(want, wanted, sizeof wanted);
  return expect(lines >= 0 && (lines & mask) == want, "%s: lines %s, expected %s (of those asked)", when, seen,
                wanted);
}

static int queued_input(void) {
  int bytes = -1;
  return ioctl(g_observer, FIONREAD, &bytes) == 0 ? bytes : -1;
}

/* The driver's flags (ASYNC_*) as the observer reads them; -1 when it cannot. */
static int driver_flags(void) {
  struct serial_struct serial;
  return ioctl(g_observer, TIOCGSERIAL, &serial) == 0 ? serial.flags : -1;
}

static int base_baud(void) {
  struct serial_struct serial;
  const int fd = open(kPort, O_RDWR | O_NOCTTY | O_NONBLOCK);
  int result = -1;
  if (fd >= 0 && ioctl(fd, TIOCGSERIAL, &serial) == 0) result = serial.baud_base;
  if (fd >= 0) close(fd);
  return result;
}

/* ---- the cable's faults, set by the host ---- */

static int cable(const char* faults) {
  char answer[128], want[128];
  printf("CABLE %s\n", faults);
  fflush(stdout);
  snprintf(want, sizeof want, "CABLE-SET %s", faults);
  size_t used = 0;
  const double give_up = now_s() + 10.0;
  while (now_s() < give_up) {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(STDIN_FILENO, &c, 1) != 1) break;
    if (c == '\r') continue;
    if (c != '\n') {
      if (used + 1 < sizeof answer) answer[used++] = c;
      continue;
    }
    answer[used] = '\0';
    if (strcmp(answer, want) == 0) return 1;
    used = 0;
  }
  return expect(0, "the host did not set the cable to '%s'", faults);
}

/* ---- cases, in the order they run: each builds on the state the one before left ---- */

static void absent_uart(void) {
  expect_status(COM_ZOR4_OpenByName(kOtherSlot, kNoUart), -2, "OpenByName(/dev/ttyS3)");
  const char* reason = COM_ZOR4_OS_ErrorMessage(kOtherSlot);
  expect(strncmp(reason, kNoUart, strlen(kNoUart)) == 0, "reason '%s' does not name %s", reason, kNoUart);
  COM_ZOR4_Close(kOtherSlot);
}

/* The emulated 16550 runs from a 1.8432 MHz clock (115200 baud at most): the driver takes B230400
 * without an error and sets 9600, which only reading the settings back shows. */
static void speed_refused(void) {
  expect(base_baud() == 115200, "base baud is %d before the test raised it, expected 115200", base_baud());
  expect_status(COM_ZOR4_Open(kSlot, kComNumber), -2, "Open(COM2) at base baud 115200");
  expect(COM_ZOR4_IO_State(kSlot) == 4, "port error %d (%s), expected 4 (Cannot set the state of the port)",
         (int)COM_ZOR4_IO_State(kSlot), COM_ZOR4_IO_ErrorMessage(kSlot));
}

static void speed_refused_reason(void) {
  const char* reason = COM_ZOR4_OS_ErrorMessage(kSlot);
  expect(strstr(reason, "230400") != NULL, "reason '%s' does not say that 230400 baud was not set", reason);
  COM_ZOR4_Close(kSlot); /* a failed opening may keep the port: release it either way */
}

/* What setserial's baud_base does: a UART with a faster clock (or a driver told so) allows 230400. */
static void base_clock_raised(void) {
  struct serial_struct serial;
  const int fd = open(kPort, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (!expect(fd >= 0, "cannot open %s: %s", kPort, strerror(errno))) return;
  if (expect(ioctl(fd, TIOCGSERIAL, &serial) == 0, "TIOCGSERIAL: %s", strerror(errno))) {
    serial.baud_base = 230400;
    expect(ioctl(fd, TIOCSSERIAL, &serial) == 0, "TIOCSSERIAL baud_base 230400: %s", strerror(errno));
  }
  close(fd);
  expect(base_baud() == 230400, "base baud reads back %d", base_baud());
}

static void open_port(void) {
  if (expect_status(COM_ZOR4_Open(kSlot, kComNumber), 0, "Open(COM2)")) {
    expect(COM_ZOR4_IO_State(kSlot) == 0, "port error %d after the opening", (int)COM_ZOR4_IO_State(kSlot));
    expect(COM_ZOR4_OS_ErrorMessage(kSlot)[0] == '\0', "reason '%s' after a successful opening",
           COM_ZOR4_OS_ErrorMessage(kSlot));
  }
  /* Also after a failure: the later cases report what the line shows. */
  g_observer = open(kPort, O_RDWR | O_NOCTTY | O_NONBLOCK);
  expect(g_observer >= 0, "cannot open %s beside the library: %s", kPort, strerror(errno));
}

static void in_use(void) {
  expect_status(COM_ZOR4_OpenByName(kOtherSlot, kPort), -2, "OpenByName(/dev/ttyS1) from a second slot");
  const char* reason = COM_ZOR4_OS_ErrorMessage(kOtherSlot);
  expect(strstr(reason, "in use") != NULL, "reason '%s' does not say the port is in use", reason);
  COM_ZOR4_Close(kOtherSlot);
}

struct flag_rule {
  const char* name;
  int word; /* 0 c_iflag, 1 c_oflag, 2 c_lflag, 3 c_cflag */
  tcflag_t mask, want;
};

/* 230400 baud 8E1, parity checked, no flow control, raw, and DTR/RTS left to the program. */
static const struct flag_rule kSettings[] = {
    {"CSIZE=CS8", 3, CSIZE, CS8},       {"PARENB", 3, PARENB, PARENB},   {"PARODD", 3, PARODD, 0},
    {"CMSPAR", 3, CMSPAR, 0},           {"CSTOPB", 3, CSTOPB, 0},        {"CRTSCTS", 3, CRTSCTS, 0},
    {"CLOCAL", 3, CLOCAL, CLOCAL},      {"CREAD", 3, CREAD, CREAD},      {"HUPCL", 3, HUPCL, 0},
    {"INPCK", 0, INPCK, INPCK},         {"IGNPAR", 0, IGNPAR, 0},        {"PARMRK", 0, PARMRK, 0},
    {"ISTRIP", 0, ISTRIP, 0},           {"IXON", 0, IXON, 0},            {"IXOFF", 0, IXOFF, 0},
    {"ICRNL", 0, ICRNL, 0},             {"INLCR", 0, INLCR, 0},          {"IGNCR", 0, IGNCR, 0},
    {"OPOST", 1, OPOST, 0},             {"ICANON", 2, ICANON, 0},        {"ECHO", 2, ECHO, 0},
    {"ISIG", 2, ISIG, 0},               {"IEXTEN", 2, IEXTEN, 0},
};

static void settings(void) {
  struct termios t;
  if (!expect(tcgetattr(g_observer, &t) == 0, "tcgetattr: %s", strerror(errno))) return;
  expect(cfgetispeed(&t) == B230400 && cfgetospeed(&t) == B230400, "speed codes in %o out %o, expected B230400 (%o)",
         (unsigned)cfgetispeed(&t), (unsigned)cfgetospeed(&t), (unsigned)B230400);
  const tcflag_t words[] = {t.c_iflag, t.c_oflag, t.c_lflag, t.c_cflag};
  for (size_t i = 0; i < sizeof kSettings / sizeof kSettings[0]; ++i) {
    const struct flag_rule* rule = &kSettings[i];
    expect((words[rule->word] & rule->mask) == rule->want, "%s is %s", rule->name,
           (words[rule->word] & rule->mask) ? "set" : "clear");
  }
  /* Asked for at the opening, so that received bytes are passed on at once. */
  const int flags = driver_flags();
  expect(flags >= 0 && (flags & ASYNC_LOW_LATENCY), "driver flags 0x%X without ASYNC_LOW_LATENCY", (unsigned)flags);
}

static void lines_while_open(void) {
  const int all = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
  expect_lines(all, all, "open port");
}

static void session(void) {
  uint16_t version = 0;
  char text[8192] = "";
  int32_t number = 0, flag = 0;
  uint8_t channels = 0, display[1024];
  double vmin = 0, vmax = 0, precision = 0, shutdown = 0, supply = 0, v5 = 0, v3 = 0, cpu = 0;
  if (expect_status(COM_ZOR4_FW_Ver(kSlot, &version), 0, "FW_Ver"))
    expect(version == kFirmware, "firmware 0x%04X, expected 0x%04X", version, kFirmware);
  if (expect_status(COM_ZOR4_Prod_ID_Sized(kSlot, text, sizeof text), 0, "Prod_ID_Sized"))
    expect(strcmp(text, "ZORLINE HV-4 simulated") == 0, "identification '%s'", text);
  if (expect_status(COM_ZOR4_FW_Date(kSlot, text), 0, "FW_Date"))
    expect(strlen(text) == 11, "firmware date '%s' is not 11 characters", text);
  if (expect_status(COM_ZOR4_Prod_No(kSlot, &number), 0, "Prod_No"))
    expect(number == 0x12345, "product number 0x%X", (unsigned)number);
  if (expect_status(COM_ZOR4_GetHardwareCapability(kSlot, &channels, &vmin, &vmax, &precision, &flag, &shutdown), 0,
                    "GetHardwareCapability"))
    expect(channels == kChannels, "%u channels, expected %d", channels, kChannels);
  if (expect_status(COM_ZOR4_Get_HousekeepingData(kSlot, &supply, &v5, &v3, &cpu), 0, "Get_HousekeepingData"))
    expect(supply > 23.99 && supply < 24.01, "supply %.3f V, expected 24 V", supply);
  if (expect_status(COM_ZOR4_Get_InterlockState(kSlot, &flag), 0, "Get_InterlockState"))
    expect(flag == 1, "interlock %d, expected closed", (int)flag);
  expect_status(COM_ZOR4_Get_OutputState(kSlot, kChannels, &flag), -50, "Get_OutputState of a missing channel");

  /* Every channel: a set value of its own (both signs), confirmed, read back, switched on,
   * measured, switched off. */
  for (uint16_t ch = 0; ch < kChannels; ++ch) {
    const double want = (ch % 2 ? -1.0 : 1.0) * (100.5 + 111.1 * ch);
    double set = want, read = 0, measured = 0;
    int32_t on = 1, state = 0;
    if (!expect_status(COM_ZOR4_Set_OutputVoltage(kSlot, ch, &set), 0, "Set_OutputVoltage")) continue;
    expect(set > want - 0.05 && set < want + 0.05, "ch%u confirmed %.1f V for %.1f V", ch, set, want);
    if (expect_status(COM_ZOR4_Get_OutputVoltage(kSlot, ch, &read), 0, "Get_OutputVoltage"))
      expect(read > want - 0.05 && read < want + 0.05, "ch%u reads %.1f V back for %.1f V", ch, read, want);
    if (expect_status(COM_ZOR4_Set_OutputState(kSlot, ch, &on), 0, "Set_OutputState(on)"))
      expect(on == 1, "ch%u switched on confirms %d", ch, (int)on);
    if (expect_status(COM_ZOR4_Get_OutputState(kSlot, ch, &state), 0, "Get_OutputState"))
      expect(state == 1, "ch%u state %d while on", ch, (int)state);
    if (expect_status(COM_ZOR4_Get_OutputMonitor(kSlot, ch, &measured), 0, "Get_OutputMonitor"))
      expect(measured > want - 0.01 && measured < want + 0.01, "ch%u measures %.3f V for %.1f V", ch, measured, want);
    on = 0;
    if (expect_status(COM_ZOR4_Set_OutputState(kSlot, ch, &on), 0, "Set_OutputState(off)"))
      expect(on == 0, "ch%u switched off confirms %d", ch, (int)on);
    if (expect_status(COM_ZOR4_Get_OutputMonitor(kSlot, ch, &measured), 0, "Get_OutputMonitor"))
      expect(measured > -0.01 && measured < 0.01, "ch%u measures %.3f V when off", ch, measured);
  }
  /* The longest reply: 2048 hex digits in one go through the UART's FIFO. */
  memset(display, 0, sizeof display);
  if (expect_status(COM_ZOR4_ReadDisplay(kSlot, display), 0, "ReadDisplay")) {
    int lit = 0;
    for (size_t i = 0; i < sizeof display; ++i) lit |= display[i];
    expect(lit != 0, "the display reads back blank");
  }
  if (expect_status(COM_ZOR4_Device_Purge(kSlot, &flag), 0, "Device_Purge"))
    expect(flag == 1, "device purge answered %d", (int)flag);
  if (expect_status(COM_ZOR4_Buffer_State(kSlot, &flag), 0, "Buffer_State"))
    expect(flag == 1, "device buffer not empty (%d)", (int)flag);
}

/* A reply nobody read lies in the driver's queue; the purge handshake must leave none of it. */
static void purge_discards(void) {
  static const char kCommand[] = "N\r";
  static const int kReply = 10; /* "N00012345\r" */
  if (!expect(write(g_observer, kCommand, 2) == 2, "writing a stray command: %s", strerror(errno))) return;
  const double give_up = now_s() + 3.0;
  while (queued_input() < kReply && now_s() < give_up) usleep(1000);
  expect(queued_input() == kReply, "%d bytes queued for the stray reply, expected %d", queued_input(), kReply);
  expect_status(COM_ZOR4_Purge(kSlot), 0, "Purge");
  expect(queued_input() == 0, "%d bytes still queued after the purge", queued_input());
  uint16_t version = 0;
  if (expect_status(COM_ZOR4_FW_Ver(kSlot, &version), 0, "FW_Ver after the purge"))
    expect(version == kFirmware, "firmware 0x%04X after the purge", version);
}

/* A device that keeps CTS active while RTS is inactive: -102 after the 1000 polls, RTS active again. */
static void purge_cts_stuck(void) {
  if (!cable("cts-on")) return;
  const double start = now_s();
  expect_status(COM_ZOR4_Purge(kSlot), -102, "Purge with CTS held active");
  const double took = now_s() - start;
  expect(took >= 0.9, "gave up after %.3f s, before its 1000 polls", took);
  expect(COM_ZOR4_State(kSlot) == -102, "last status %d", (int)COM_ZOR4_State(kSlot));
  expect_lines(TIOCM_DTR | TIOCM_RTS, TIOCM_DTR | TIOCM_RTS, "after -102");
  if (cable("none")) expect_status(COM_ZOR4_Purge(kSlot), 0, "Purge with a healthy cable again");
}

struct line_fault {
  const char* cable;
  int32_t status;
};

/* Each fault fails a command and the purge before anything is sent; a healthy line then recovers
 * with one purge (a purge that failed leaves RTS inactive). */
static const struct line_fault kLineFaults[] = {
    {"dsr-off", -100},
    {"dcd-off", -100},
    {"dsr-off dcd-off", -100},
    {"cts-off", -101},
};

static void line_faults(int32_t status) {
  for (size_t i = 0; i < sizeof kLineFaults / sizeof kLineFaults[0]; ++i) {
    const struct line_fault* fault = &kLineFaults[i];
    if (fault->status != status) continue;
    if (!cable(fault->cable)) return;
    uint16_t version = 0xBEEF;
    char call[96];
    snprintf(call, sizeof call, "FW_Ver with %s", fault->cable);
    expect_status(COM_ZOR4_FW_Ver(kSlot, &version), fault->status, call);
    expect(version == 0xBEEF, "FW_Ver wrote 0x%04X on failure", version);
    expect(COM_ZOR4_State(kSlot) == fault->status, "last status %d", (int)COM_ZOR4_State(kSlot));
    snprintf(call, sizeof call, "Purge with %s", fault->cable);
    expect_status(COM_ZOR4_Purge(kSlot), fault->status, call);
    if (!cable("none")) return;
    expect_status(COM_ZOR4_Purge(kSlot), 0, "Purge with a healthy cable again");
    expect_status(COM_ZOR4_FW_Ver(kSlot, &version), 0, "FW_Ver with a healthy cable again");
  }
}

static void not_connected(void) { line_faults(-100); }
static void not_ready(void) { line_faults(-101); }

/* Closing drops DTR and RTS (and so, through the cable, DSR, DCD and CTS) and the low latency it
 * asked for; a closed slot reopens. */
static void close_and_reopen(void) {
  const int all = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
  expect_status(COM_ZOR4_Close(kSlot), 0, "Close");
  expect_lines(all, 0, "closed port");
  const int flags = driver_flags();
  expect(flags >= 0 && !(flags & ASYNC_LOW_LATENCY), "driver flags 0x%X: low latency left on after closing",
         (unsigned)flags);
  expect_status(COM_ZOR4_Close(kSlot), -3, "Close of a closed port");
  expect(COM_ZOR4_IO_State(kSlot) == 1, "port error %d after the second Close", (int)COM_ZOR4_IO_State(kSlot));
  if (!expect_status(COM_ZOR4_Open(kSlot, kComNumber), 0, "Open(COM2) again")) return;
  expect_lines(all, all, "reopened port");
  uint16_t version = 0;
  expect_status(COM_ZOR4_FW_Ver(kSlot, &version), 0, "FW_Ver after reopening");
  expect_status(COM_ZOR4_Close(kSlot), 0, "Close at the end");
}

struct test_case {
  const char* name;
  void (*run)(void);
};

static const struct test_case kCases[] = {
    {"absent_uart", absent_uart},
    {"speed_refused", speed_refused},
    {"speed_refused_reason", speed_refused_reason},
    {"base_clock_raised", base_clock_raised},
    {"open", open_port},
    {"in_use", in_use},
    {"settings", settings},
    {"lines_while_open", lines_while_open},
    {"session", session},
    {"purge_discards", purge_discards},
    {"purge_cts_stuck", purge_cts_stuck},
    {"not_connected", not_connected},
    {"not_ready", not_ready},
    {"close_and_reopen", close_and_reopen},
};

/* The library's diagnostics of the run, for the host's log when something failed. */
static void print_debug_tail(void) {
  FILE* in = fopen(kDebugFile, "r");
  char line[512];
  static char ring[60][512];
  int count = 0;
  if (in == NULL) return;
  while (fgets(line, sizeof line, in) != NULL) snprintf(ring[count++ % 60], sizeof ring[0], "%s", line);
  fclose(in);
  for (int i = count > 60 ? count - 60 : 0; i < count; ++i) printf("DEBUG %s", ring[i % 60]);
}

int main(void) {
  struct termios console;
  /* Lines the host types in must not come back as output. */
  if (tcgetattr(STDIN_FILENO, &console) == 0) {
    console.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
    tcsetattr(STDIN_FILENO, TCSANOW, &console);
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  COM_ZOR4_OpenDebugFile(kSlot, kDebugFile);
  printf("PLAN %zu\n", sizeof kCases / sizeof kCases[0]);
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    g_why[0] = '\0';
    kCases[i].run();
    if (g_why[0] == '\0') {
      ++g_passed;
      printf("CASE %s PASS\n", kCases[i].name);
    } else {
      ++g_failed;
      printf("CASE %s FAIL: %s\n", kCases[i].name, g_why);
    }
  }
  COM_ZOR4_CloseDebugFile(kSlot);
  if (g_failed > 0) print_debug_tail();
  printf("DONE passed=%d failed=%d\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}

/*
 * THE TEST'S STAND-IN FOR A CABLE: a device's modem lines on a pseudo-terminal.
 *
 * QEMU's serial port on a host pseudo-terminal passes bytes but no modem lines: a pty refuses
 * TIOCMGET and TIOCMSET, and QEMU then shows the guest's UART every status line inactive. Loaded
 * into QEMU with LD_PRELOAD, this library answers those requests on the one pty named by
 * ZOR_CABLE_TTY as a null-modem cable to a healthy device would: DSR and DCD follow the guest's
 * DTR, CTS follows its RTS. It is no part of the product and models no device; the device behind
 * the line (zor-sim) sees none of these lines.
 *
 * Faults on request: ZOR_CABLE_FAULTS names a file read at every request, holding words apart by
 * blanks (an empty or missing file: no fault):
 *   dsr-off  DSR inactive          dcd-off  DCD inactive
 *   cts-off  CTS inactive          cts-on   CTS active whatever RTS (a device that ignores the
 *                                           purge handshake)
 * ZOR_CABLE_LOG, when set, names a file that gets a line for each change of DTR or RTS.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* The guest's DTR and RTS as QEMU last set them; a port starts with both inactive. */
static int g_host_lines;

struct faults {
  int dsr_off, dcd_off, cts_off, cts_on;
};

/* True when fd is the pty named by ZOR_CABLE_TTY (a link to it is followed). */
static int is_cable_fd(int fd) {
  const char* path = getenv("ZOR_CABLE_TTY");
  struct stat cable, line;
  if (path == NULL || stat(path, &cable) != 0 || fstat(fd, &line) != 0) return 0;
  return S_ISCHR(line.st_mode) && line.st_rdev == cable.st_rdev;
}

static struct faults read_faults(void) {
  struct faults f = {0, 0, 0, 0};
  const char* path = getenv("ZOR_CABLE_FAULTS");
  char text[256];
  size_t n = 0;
  if (path != NULL) {
    FILE* in = fopen(path, "re");
    if (in != NULL) {
      n = fread(text, 1, sizeof text - 1, in);
      fclose(in);
    }
  }
  text[n] = '\0';
  char* save = NULL;
  for (char* word = strtok_r(text, " \t\r\n", &save); word != NULL; word = strtok_r(NULL, " \t\r\n", &save)) {
    if (strcmp(word, "dsr-off") == 0) f.dsr_off = 1;
    if (strcmp(word, "dcd-off") == 0) f.dcd_off = 1;
    if (strcmp(word, "cts-off") == 0) f.cts_off = 1;
    if (strcmp(word, "cts-on") == 0) f.cts_on = 1;
  }
  return f;
}

/* The whole modem word as the guest's UART should see it. */
static int cable_lines(void) {
  const struct faults f = read_faults();
  const int dtr = (g_host_lines & TIOCM_DTR) != 0, rts = (g_host_lines & TIOCM_RTS) != 0;
  int lines = g_host_lines & (TIOCM_DTR | TIOCM_RTS);
  if (dtr && !f.dsr_off) lines |= TIOCM_DSR;
  if (dtr && !f.dcd_off) lines |= TIOCM_CAR;
  if (f.cts_on || (rts && !f.cts_off)) lines |= TIOCM_CTS;
  return lines;
}

static void set_host_lines(int lines) {
  lines &= TIOCM_DTR | TIOCM_RTS;
  const char* path = getenv("ZOR_CABLE_LOG");
  if (lines != g_host_lines && path != NULL) {
    FILE* log = fopen(path, "ae");
    if (log != NULL) {
      fprintf(log, "DTR=%d RTS=%d\n", (lines & TIOCM_DTR) != 0, (lines & TIOCM_RTS) != 0);
      fclose(log);
    }
  }
  g_host_lines = lines;
}

/* Answers a modem-line request on the cable's pty; any other call goes to the C library. Exported
 * whatever the build's default visibility, so that it stands before the C library's. */
__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  static ioctl_fn next;
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (next == NULL) {
    void* symbol = dlsym(RTLD_NEXT, "ioctl");
    memcpy(&next, &symbol, sizeof next); /* ISO C has no cast from object to function pointer */
  }
  if (next == NULL) {
    errno = ENOSYS;
    return -1;
  }
  const int modem = request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
  if (!modem || arg == NULL || !is_cable_fd(fd)) return next(fd, request, arg);

  pthread_mutex_lock(&g_lock);
  int* bits = (int*)arg;
  switch (request) {
    case TIOCMGET: *bits = cable_lines(); break;
    case TIOCMSET: set_host_lines(*bits); break;
    case TIOCMBIS: set_host_lines(g_host_lines | *bits); break;
    default: set_host_lines(g_host_lines & ~*bits); break;
  }
  pthread_mutex_unlock(&g_lock);
  return 0;
}

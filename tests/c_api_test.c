/* The public header compiled as C, calling the library's exported functions. */
#include <stdio.h>
#include <string.h>

#include "COM-ZOR4.h"
#include "COMPort.h"

/* Counts failed checks; main turns a nonzero count into exit status 1. */
static int failures = 0;

/* Reports a failed condition with its file, line and source text and goes on, so one run lists
   every failed check. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

int main(void) {
  int32_t value = 5;
  CHECK(COM_ZOR4_Version() == 266);
  CHECK(COM_ZOR4_State(0) == 0);
  CHECK(strcmp(COM_ZOR4_ErrorMessage(0), "No error") == 0);
  /* Slot 0 has no library error yet (0), while its port layer reports 1, the not-opened state,
     with that state's text. */
  CHECK(COM_ZOR4_IO_State(0) == 1);
  CHECK(strcmp(COM_ZOR4_IO_ErrorMessage(0), "Port has not been opened yet") == 0);
  /* Slot numbers 8 and 9 lie outside the table, and each call on them gives -200. */
  CHECK(COM_ZOR4_State(8) == -200);
  CHECK(strcmp(COM_ZOR4_ErrorMessage(8), "PortNumber out of range") == 0);
  CHECK(COM_ZOR4_OpenDebugFile(9, "x") == -200);
  CHECK(COM_ZOR4_CloseDebugFile(1) == 0);
  CHECK(COM_ZOR4_Open(8, 1) == -200);
  /* An empty name gives -15 rather than the -2 of a refused opening. */
  CHECK(COM_ZOR4_OpenByName(1, "") == -15);
  /* On the never-opened slot 1, close gives -3, purge -5 and the device calls -6. */
  CHECK(COM_ZOR4_Close(1) == -3);
  CHECK(COM_ZOR4_Purge(1) == -5);
  CHECK(COM_ZOR4_Device_Purge(1, &value) == -6);
  CHECK(COM_ZOR4_Buffer_State(1, &value) == -6);
  CHECK(value == 5);
  /* After the -6 of Buffer_State, the slot's message is the text for that code. */
  CHECK(strcmp(COM_ZOR4_ErrorMessage(1), "Error reading the port status lines") == 0);
  {
    /* Each output starts at a sentinel, and the check at the end shows that no failed call wrote
       to it. */
    double d = 1.5, e = 1.5, f = 1.5, g = 1.5, h = 1.5;
    uint8_t channels = 9, display[1024];
    uint16_t ms = 9, version = 9;
    uint32_t seconds = 9;
    char text[8192];
    CHECK(COM_ZOR4_Get_OutputState(1, 0, &value) == -6);
    /* These argument values (channel 5, encoder step 16, display row 8) give -15 even on the
       unopened slot, where the other calls give -6. */
    CHECK(COM_ZOR4_Set_OutputState(1, 5, &value) == -15);
    CHECK(COM_ZOR4_Get_OutputVoltage(1, 0, &d) == -6);
    CHECK(COM_ZOR4_Set_OutputVoltage(1, 0, &d) == -6);
    CHECK(COM_ZOR4_Get_OutputMonitor(1, 0, &d) == -6);
    CHECK(COM_ZOR4_Get_HousekeepingData(1, &d, &e, &f, &g) == -6);
    CHECK(COM_ZOR4_Get_HVSupplyData(1, &d, &e, &f) == -6);
    CHECK(COM_ZOR4_Get_InterlockState(1, &value) == -6);
    CHECK(COM_ZOR4_Get_CurrentMonitor(1, &d) == -6);
    CHECK(COM_ZOR4_SimulateKeypad(1, 0x04) == -6);
    CHECK(COM_ZOR4_SimulateEncoderButton(1) == -6);
    CHECK(COM_ZOR4_SimulateEncoder(1, 16) == -15);
    CHECK(COM_ZOR4_ReadDisplay(1, display) == -6);
    CHECK(COM_ZOR4_ReadDisplayRow(1, 8, display) == -15);
    CHECK(COM_ZOR4_GetHardwareCapability(1, &channels, &d, &e, &f, &value, &h) == -6);
    CHECK(COM_ZOR4_GetUptime(1, &seconds, &ms) == -6);
    CHECK(COM_ZOR4_FW_Ver(1, &version) == -6);
    CHECK(COM_ZOR4_FW_Date(1, text) == -6);
    CHECK(COM_ZOR4_Prod_ID(1, text) == -6);
    CHECK(COM_ZOR4_Prod_ID_Sized(1, text, sizeof text) == -6);
    CHECK(COM_ZOR4_Prod_No(1, &value) == -6);
    CHECK(value == 5 && d == 1.5 && channels == 9 && version == 9 && seconds == 9 && ms == 9);
  }
  /* The system's reason for a refused opening, led by the port's name; none before any opening. */
  CHECK(strcmp(COM_ZOR4_OS_ErrorMessage(2), "") == 0);
  /* The OS message of an out-of-range slot is the range text, as with ErrorMessage. */
  CHECK(strcmp(COM_ZOR4_OS_ErrorMessage(8), "PortNumber out of range") == 0);
#ifndef _WIN32
  {
    /* Each port name is paired with the start of the reason given for refusing it, led by the
       name. */
    static const struct {
      const char* port;
      const char* reason;
    } refusals[] = {
        {"/nonexistent/ttyZOR", "/nonexistent/ttyZOR: no such file (errno 2)"},
        {"/dev/null", "/dev/null: not a serial device (errno 25)"},
        /* Nothing listens on loopback port 1. */
        {"rfc2217://127.0.0.1:1", "rfc2217://127.0.0.1:1: connection refused (errno 111)"},
    };
    size_t i;
    for (i = 0; i < sizeof refusals / sizeof refusals[0]; ++i) {
      CHECK(COM_ZOR4_OpenByName(2, refusals[i].port) == -2);
      /* Comparing only the expected length lets more text follow the reason. */
      CHECK(strncmp(COM_ZOR4_OS_ErrorMessage(2), refusals[i].reason, strlen(refusals[i].reason)) == 0);
      /* Repeats the comparison only to print the actual reason when it differs. */
      if (strncmp(COM_ZOR4_OS_ErrorMessage(2), refusals[i].reason, strlen(refusals[i].reason)) != 0) {
        fprintf(stderr, "  reason: '%s'\n", COM_ZOR4_OS_ErrorMessage(2));
      }
    }
    /* Each slot keeps its own reason; COM_ZOR4_Open names the device of the COM number. */
    CHECK(strcmp(COM_ZOR4_OS_ErrorMessage(3), "") == 0);
    /* COM number 0 gives the library's own text, with no errno part. */
    CHECK(COM_ZOR4_Open(3, 0) == -2);
    CHECK(strcmp(COM_ZOR4_OS_ErrorMessage(3), "COM0: Cannot open the port") == 0);
    /* COM number 250 opens /dev/ttyS249, so the device number is one below the COM number. */
    CHECK(COM_ZOR4_Open(3, 250) == -2);
    CHECK(strcmp(COM_ZOR4_OS_ErrorMessage(3), "/dev/ttyS249: no such file (errno 2)") == 0);
    /* Slot 3's openings leave slot 2's reason from the loop as it was. */
    CHECK(strcmp(COM_ZOR4_OS_ErrorMessage(2), "rfc2217://127.0.0.1:1: connection refused (errno 111)") == 0);
  }
#endif
  /* The named codes are the numbers of the table, and a failure's code names its text. */
  CHECK(COM_ZOR4_Close(4) == COM_ZOR4_ERROR_CLOSE_PORT && COM_ZOR4_ERROR_CLOSE_PORT == -3);
  /* IO_State gives the port layer's PortError, here 1 for the never-opened slot 4. */
  CHECK(COM_ZOR4_IO_State(4) == COMPORT_NOT_OPENED && COMPORT_NOT_OPENED == 1);
  CHECK(COM_ZOR4_State(8) == COM_ZOR4_ERROR_PORT_NUMBER && COM_ZOR4_ERROR_PORT_NUMBER == -200);
  CHECK(COM_ZOR4_ERROR_WRONG_REPLY == -14 && COM_ZOR4_ERROR_NO_PORT == -300 &&
        COM_ZOR4_ERROR_CLOSE_DEBUG_FILE == -401 && COMPORT_DEVICE_BUSY == 12);
  /* Prints a line only on success, since failures were already written to stderr. */
  if (failures == 0) printf("C interface: all checks passed\n");
  return failures == 0 ? 0 : 1;
}

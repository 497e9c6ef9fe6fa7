/*
 * COM-ZOR4: control of ZORLINE multi-channel high-voltage amplifier controllers over RS-232.
 *
 * Every function that names a PortNumber (0 to 7) returns a status code: 0 for success, a negative
 * code for a failure (COM_ZOR4_ErrorMessage gives its text). A PortNumber above 7 returns -200 and
 * changes nothing; a slot whose port could not be created returns -300. Every other failure is
 * also kept as the slot's last status (COM_ZOR4_State). Calls into the library never overlap: a
 * call from another thread waits until the one under way has ended.
 *
 * Every device function is one exchange on the line: the interface check on the modem lines (DSR
 * and DCD, then CTS), a command line (a letter, its data text, a carriage return) and a reply line
 * (the echoed letter, the reply data, a carriage return). The codes such an exchange can return:
 *   sending:   -6, -100, -101 (interface check), -7 (letter), -8 (data text), -9 (terminator);
 *   receiving: -10 (no echo), -11 (data missing or of the wrong length), -12 (no terminator),
 *              -13 (another letter echoed), -14 (reply content unusable).
 * Out-parameters are written only as far as the reply converted; a NULL pointer, or another
 * argument out of range, is refused with -15 before anything is sent.
 */
#ifndef COM_ZOR4_H
#define COM_ZOR4_H

#include <stddef.h>
#include <stdint.h>

#include "com_zor4_export.h"

/* The status codes with the texts of COM_ZOR4_ErrorMessage: X(name, code, text). -200 has no text
 * of its own, since it is never stored. */
#define COM_ZOR4_STATUS_LIST(X)                                                                 \
  X(COM_ZOR4_NO_ERROR, 0, "No error")                                                         \
  X(COM_ZOR4_ERROR_OPEN_PORT, -2, "Error opening the port")                                   \
  X(COM_ZOR4_ERROR_CLOSE_PORT, -3, "Error closing the port")                                  \
  X(COM_ZOR4_ERROR_PURGE_PORT, -4, "Error purging the port")                                  \
  X(COM_ZOR4_ERROR_SET_CONTROL_LINES, -5, "Error setting the port control lines")             \
  X(COM_ZOR4_ERROR_READ_STATUS_LINES, -6, "Error reading the port status lines")              \
  X(COM_ZOR4_ERROR_SEND_COMMAND, -7, "Error sending command")                                 \
  X(COM_ZOR4_ERROR_SEND_DATA, -8, "Error sending data")                                       \
  X(COM_ZOR4_ERROR_SEND_TERMINATOR, -9, "Error sending the termination character")            \
  X(COM_ZOR4_ERROR_RECEIVE_COMMAND, -10, "Error receiving command")                           \
  X(COM_ZOR4_ERROR_RECEIVE_DATA, -11, "Error receiving data")                                 \
  X(COM_ZOR4_ERROR_RECEIVE_TERMINATOR, -12, "Error receiving the termination character")      \
  X(COM_ZOR4_ERROR_WRONG_COMMAND, -13, "Wrong command received")                              \
  X(COM_ZOR4_ERROR_WRONG_REPLY, -14, "Wrong argument received")                               \
  X(COM_ZOR4_ERROR_WRONG_ARGUMENT, -15, "Wrong argument passed to the function")              \
  X(COM_ZOR4_ERROR_NO_CHANNEL, -50, "Channel not implemented")                                \
  X(COM_ZOR4_ERROR_NO_CURRENT_SENSOR, -51, "Current sensor not implemented")                  \
  X(COM_ZOR4_ERROR_NOT_CONNECTED, -100, "Device not connected")                               \
  X(COM_ZOR4_ERROR_NOT_READY, -101, "Device not ready")                                       \
  X(COM_ZOR4_ERROR_STILL_READY, -102, "Device state could not be set to not ready")           \
  X(COM_ZOR4_ERROR_PORT_NUMBER, -200, NULL)                                                   \
  X(COM_ZOR4_ERROR_NO_PORT, -300, "Memory for the port data could not be allocated")          \
  X(COM_ZOR4_ERROR_OPEN_DEBUG_FILE, -400, "Error opening the file for debugging output")      \
  X(COM_ZOR4_ERROR_CLOSE_DEBUG_FILE, -401, "Error closing the file for debugging output")

#define COM_ZOR4_STATUS_ENUMERATOR(name, code, text) name = (code),
enum COM_ZOR4_Status { COM_ZOR4_STATUS_LIST(COM_ZOR4_STATUS_ENUMERATOR) };
#undef COM_ZOR4_STATUS_ENUMERATOR

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Library frame ---- */

/* The library's version, 0x010A (1.10): major in the high byte, minor in the low byte. */
COM_ZOR4_API uint16_t COM_ZOR4_Version(void);
/* The slot's last status, unchanged. Returns it, -200, or -300 (stored). */
COM_ZOR4_API int32_t COM_ZOR4_State(uint16_t PortNumber);
/* The text of the slot's last status ("Unknown error" for a code without one); "PortNumber out of
 * range" above 7. Constant text owned by the library. */
COM_ZOR4_API const char* COM_ZOR4_ErrorMessage(uint16_t PortNumber);
/* The PortError of the slot's port (0 to 12, named in COMPort.h); last status unchanged. Returns
 * it, -200, or -300 (stored). */
COM_ZOR4_API int32_t COM_ZOR4_IO_State(uint16_t PortNumber);
/* The text of the port's PortError; "PortNumber out of range" above 7, "Memory for the port was
 * not allocated" for a slot without port (nothing stored). Constant text owned by the library. */
COM_ZOR4_API const char* COM_ZOR4_IO_ErrorMessage(uint16_t PortNumber);
/* Why the operating system refused the slot's last opening, as "PORT: reason (errno N)", the port
 * by its name (COM_ZOR4_Open: the platform's device name of COMNumber). Reasons include "no such
 * file", "permission denied: is the user in group dialout?", "in use by another process" and
 * "connection refused"; the error number is errno, GetLastError or the socket error. An opening
 * that failed after the system took the port gives COM_ZOR4_IO_ErrorMessage's text instead. Empty
 * after a successful opening and before any; valid until the slot's next opening. */
COM_ZOR4_API const char* COM_ZOR4_OS_ErrorMessage(uint16_t PortNumber);

/* ---- Debug file of a port slot ---- */

/* Creates (or empties) FileName and writes the slot's diagnostics into it from now on; a file the
 * slot already has is closed first. Returns 0 (not stored), -200, -300, -400 (cannot be opened),
 * -401 (the old file could not be closed). */
COM_ZOR4_API int32_t COM_ZOR4_OpenDebugFile(uint16_t PortNumber, const char* FileName);
/* Writes the closing entry and closes the slot's debug file; 0 without one. Returns 0 (not
 * stored), -200, -300, -401. */
COM_ZOR4_API int32_t COM_ZOR4_CloseDebugFile(uint16_t PortNumber);

/* ---- Connection control ---- */

/* Opens COM<COMNumber> (COM1 is 1; /dev/ttyS0 on Linux) at 230400 baud 8E1, makes DTR and RTS
 * active and purges the line as COM_ZOR4_Purge does. Returns 0 (not stored), -200, -300, -2 (the
 * port did not open; also when it is open already), or a code of COM_ZOR4_Purge. */
COM_ZOR4_API int32_t COM_ZOR4_Open(uint16_t PortNumber, uint8_t COMNumber);
/* As COM_ZOR4_Open, the port by name: a device such as /dev/ttyUSB0, COM12 or \\.\COM12 on
 * Windows, or a network serial port rfc2217://HOST:PORT. An empty or NULL name: -15. */
COM_ZOR4_API int32_t COM_ZOR4_OpenByName(uint16_t PortNumber, const char* PortName);
/* Makes DTR and RTS inactive and closes the port. Returns 0 (stored), -200, -300, -3 (also when
 * the port is closed already). The debug file stays open. */
COM_ZOR4_API int32_t COM_ZOR4_Close(uint16_t PortNumber);
/* Empties the line: RTS inactive until the device drops CTS, the port's queues purged, RTS active
 * again, then the interface check. Returns 0 (not stored), -200, -300, -4, -5, -6, -100, -101,
 * -102 (CTS stayed active). */
COM_ZOR4_API int32_t COM_ZOR4_Purge(uint16_t PortNumber);
/* Sends "z": the device purges its buffers. *Purged: 1 when it answered "Y", 0 for "N". Returns 0,
 * -200, -300, -15, the exchange codes (-6 to -14, -100, -101; no -8). */
COM_ZOR4_API int32_t COM_ZOR4_Device_Purge(uint16_t PortNumber, int32_t* Purged);
/* Sends "Z": *Empty 1 when the device's buffer is empty ("Y"), 0 otherwise ("N"). Codes as
 * COM_ZOR4_Device_Purge. */
COM_ZOR4_API int32_t COM_ZOR4_Buffer_State(uint16_t PortNumber, int32_t* Empty);

/* ---- Output channels 0 to 4 ----
 * A channel of 5 or more is refused with -15; a channel the device lacks answers -50. Codes: 0,
 * -200, -300, -15, -50, and the exchange codes (-6 to -14, -100, -101). Voltages in V. */

/* Sends "B" and the channel digit: *State 1 when the output is on, 0 when off. */
COM_ZOR4_API int32_t COM_ZOR4_Get_OutputState(uint16_t PortNumber, uint16_t Channel, int32_t* State);
/* Sends "B", the channel digit and "Y" (*State non-zero) or "N"; *State becomes the state the
 * device confirmed, 1 or 0. */
COM_ZOR4_API int32_t COM_ZOR4_Set_OutputState(uint16_t PortNumber, uint16_t Channel, int32_t* State);
/* Sends "o" and the channel digit: *Voltage the set value, on the 0.1 V grid. */
COM_ZOR4_API int32_t COM_ZOR4_Get_OutputVoltage(uint16_t PortNumber, uint16_t Channel, double* Voltage);
/* Sends "o", the channel digit and *Voltage rounded to the 0.1 V grid as 4 hex digits; a value
 * outside -3276.8 V to +3276.7 V is refused with -15, nothing sent. *Voltage becomes the set value
 * the device confirmed. */
COM_ZOR4_API int32_t COM_ZOR4_Set_OutputVoltage(uint16_t PortNumber, uint16_t Channel, double* Voltage);
/* Sends "O" and the channel digit: *Voltage the measured output voltage, in steps of 1 mV. */
COM_ZOR4_API int32_t COM_ZOR4_Get_OutputMonitor(uint16_t PortNumber, uint16_t Channel, double* Voltage);

/* ---- Monitoring ----
 * Codes: 0, -200, -300, -15, and the exchange codes (-6 to -14, -100, -101; no -8). Fields convert
 * from the last to the first: after -14 the ones converted before the bad field hold new values. */

/* Sends "H": supply, 5 V and 3 V voltages in V, processor temperature in degrees Celsius. */
COM_ZOR4_API int32_t COM_ZOR4_Get_HousekeepingData(uint16_t PortNumber, double* SupplyVoltage,
                                                   double* Voltage5V, double* Voltage3V,
                                                   double* CPUTemperature);
/* Sends "S": positive and negative high-voltage supply in V (both 0 or above), heatsink
 * temperature in degrees Celsius. */
COM_ZOR4_API int32_t COM_ZOR4_Get_HVSupplyData(uint16_t PortNumber, double* PositiveVoltage,
                                               double* NegativeVoltage, double* HeatsinkTemperature);
/* Sends "I": *Interlock 1 closed, 0 open. */
COM_ZOR4_API int32_t COM_ZOR4_Get_InterlockState(uint16_t PortNumber, int32_t* Interlock);
/* Sends "C": *Current in A, in steps of 0.1 pA. A device without the sensor: -51. */
COM_ZOR4_API int32_t COM_ZOR4_Get_CurrentMonitor(uint16_t PortNumber, double* Current);

/* ---- Front panel ----
 * The display is 1024 bytes, 8 rows of 128; each byte is 8 pixels high, bit 0 at the top. Codes:
 * 0, -200, -300, -15, and the exchange codes (-6 to -14, -100, -101). */

/* Sends "K" and KeyCode as 2 hex digits (one bit a key); -14 when the device echoes another code. */
COM_ZOR4_API int32_t COM_ZOR4_SimulateKeypad(uint16_t PortNumber, uint8_t KeyCode);
/* Sends "E" alone: a press of the encoder's button. Any reply up to the terminator is accepted;
 * success is not stored (the last status stays as it was). */
COM_ZOR4_API int32_t COM_ZOR4_SimulateEncoderButton(uint16_t PortNumber);
/* Sends "E" and EncCode as 1 hex digit (16 or more: -15, nothing sent); -14 when the device
 * echoes another code. */
COM_ZOR4_API int32_t COM_ZOR4_SimulateEncoder(uint16_t PortNumber, uint8_t EncCode);
/* Sends "L": Display (at least 1024 bytes) receives the whole display, no NUL added. */
COM_ZOR4_API int32_t COM_ZOR4_ReadDisplay(uint16_t PortNumber, uint8_t* Display);
/* Sends "l" and Row (0 to 7; 8 or more: -15, nothing sent) as 1 hex digit: Display (at least 128
 * bytes) receives that row, no NUL added; -14 when the device answers for another row. */
COM_ZOR4_API int32_t COM_ZOR4_ReadDisplayRow(uint16_t PortNumber, uint16_t Row, uint8_t* Display);

/* ---- Identification ----
 * Codes: 0, -200, -300, -15, and the exchange codes (-6 to -14, -100, -101; no -8). */

/* Sends "W": the number of output channels (0 to 5), the output voltage range and precision in V,
 * whether a current sensor is fitted (1 or 0) and the shutdown temperature in degrees Celsius. */
COM_ZOR4_API int32_t COM_ZOR4_GetHardwareCapability(uint16_t PortNumber, uint8_t* Channels,
                                                    double* VoltageMin, double* VoltageMax,
                                                    double* Precision, int32_t* CurrentSensor,
                                                    double* ShutdownTemperature);
/* Sends "U": the time since the device started, whole seconds and milliseconds (0 to 996). */
COM_ZOR4_API int32_t COM_ZOR4_GetUptime(uint16_t PortNumber, uint32_t* Seconds, uint16_t* Milliseconds);
/* Sends "V": the firmware version, major in the high byte, minor in the low byte (0x0102: 1.02). */
COM_ZOR4_API int32_t COM_ZOR4_FW_Ver(uint16_t PortNumber, uint16_t* Version);
/* Sends "D": Date (at least 12 bytes) receives the firmware date, 11 characters and a NUL. */
COM_ZOR4_API int32_t COM_ZOR4_FW_Date(uint16_t PortNumber, char* Date);
/* Sends "P": Identification receives the product identification as a NUL-ended text of any length
 * up to 8191 characters. It is not told the buffer's size, so it needs 8192 bytes. */
COM_ZOR4_API int32_t COM_ZOR4_Prod_ID(uint16_t PortNumber, char* Identification);
/* As COM_ZOR4_Prod_ID into a buffer of Size bytes; a text that does not fit with its NUL is
 * refused with -15 and nothing is written. */
COM_ZOR4_API int32_t COM_ZOR4_Prod_ID_Sized(uint16_t PortNumber, char* Identification, uint32_t Size);
/* Sends "N": the product number, 32 bits. */
COM_ZOR4_API int32_t COM_ZOR4_Prod_No(uint16_t PortNumber, int32_t* Number);

#ifdef __cplusplus
}
#endif

#endif

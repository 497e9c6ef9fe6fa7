/**
 * @file COM-ZOR4.h
 * @brief COM-ZOR4: control of ZORLINE multi-channel high-voltage amplifier controllers over RS-232.
 *
 * @par Status codes
 * Every function that names a PortNumber (0 to 7) returns a status code: 0 for success, a negative
 * code for a failure (COM_ZOR4_ErrorMessage gives its text). A PortNumber above 7 returns -200 and
 * changes nothing; a slot whose port could not be created returns -300. Every other failure is
 * also kept as the slot's last status (COM_ZOR4_State). Calls into the library never overlap: a
 * call from another thread waits until the one under way has ended. The codes and their texts:
 * @ref COM_ZOR4_Status.
 *
 * @par The exchange
 * Every device function is one exchange on the line: the interface check on the modem lines (DSR
 * and DCD, then CTS), a command line (a letter, its data text, a carriage return) and a reply line
 * (the echoed letter, the reply data, a carriage return). The codes such an exchange can return:
 * - sending:   -6, -100, -101 (interface check), -7 (letter), -8 (data text), -9 (terminator);
 * - receiving: -10 (no echo), -11 (data missing or of the wrong length), -12 (no terminator),
 *              -13 (another letter echoed), -14 (reply content unusable).
 *
 * Out-parameters are written only as far as the reply converted; a NULL pointer, or another
 * argument out of range, is refused with -15 before anything is sent.
 *
 * The functions by topic: @ref zor4_frame, @ref zor4_debug, @ref zor4_connection,
 * @ref zor4_outputs, @ref zor4_monitoring, @ref zor4_front_panel, @ref zor4_identification.
 */
#ifndef COM_ZOR4_H
#define COM_ZOR4_H

#include <stddef.h>
#include <stdint.h>

#include "com_zor4_export.h"

/**
 * @defgroup zor4_status Status codes
 * @brief The status codes of the exported functions with the texts of COM_ZOR4_ErrorMessage.
 * @{
 */

/**
 * @brief The status codes with the texts of COM_ZOR4_ErrorMessage: X(name, code, text).
 *
 * -200 has no text of its own (NULL in the list), since it is never stored.
 * @param X A macro of three arguments, expanded once for each code: its enumerator name, its
 *          value and its text.
 */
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

/** @cond COM_ZOR4_INTERNAL */
#define COM_ZOR4_STATUS_ENUMERATOR(name, code, text) name = (code),
/** @endcond */
/**
 * @brief The status codes, one enumerator for each entry of COM_ZOR4_STATUS_LIST; each
 * enumerator's description is its text of COM_ZOR4_ErrorMessage.
 *
 * A code without a text of its own reads "Unknown error"; -200 has none (NULL), since it is never
 * stored, and above 7 COM_ZOR4_ErrorMessage reads "PortNumber out of range".
 */
enum COM_ZOR4_Status { COM_ZOR4_STATUS_LIST(COM_ZOR4_STATUS_ENUMERATOR) };
#undef COM_ZOR4_STATUS_ENUMERATOR

/** @} */

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup zor4_frame Library frame
 * @brief The library's version and the status queries of a port slot.
 * @{
 */

/**
 * @brief The library's version.
 * @return 0x010A (1.10): major in the high byte, minor in the low byte.
 */
COM_ZOR4_API uint16_t COM_ZOR4_Version(void);
/**
 * @brief The slot's last status, unchanged.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @return The slot's last status, -200, or -300 (stored).
 */
COM_ZOR4_API int32_t COM_ZOR4_State(uint16_t PortNumber);
/**
 * @brief The text of the slot's last status.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @return The text of the slot's last status ("Unknown error" for a code without one); "PortNumber
 *         out of range" above 7. Constant text owned by the library.
 */
COM_ZOR4_API const char* COM_ZOR4_ErrorMessage(uint16_t PortNumber);
/**
 * @brief The PortError of the slot's port (0 to 12, named in COMPort.h: @ref COMPortError); last
 * status unchanged.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @return The PortError, -200, or -300 (stored).
 */
COM_ZOR4_API int32_t COM_ZOR4_IO_State(uint16_t PortNumber);
/**
 * @brief The text of the port's PortError.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @return The text of the port's PortError; "PortNumber out of range" above 7, "Memory for the port
 *         was not allocated" for a slot without port (nothing stored). Constant text owned by the
 *         library.
 */
COM_ZOR4_API const char* COM_ZOR4_IO_ErrorMessage(uint16_t PortNumber);
/**
 * @brief Why the operating system refused the slot's last opening.
 *
 * Reasons include "no such file", "permission denied: is the user in group dialout?", "in use by
 * another process" and "connection refused"; the error number is errno, GetLastError or the socket
 * error. An opening that failed after the system took the port gives COM_ZOR4_IO_ErrorMessage's
 * text instead.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @return The reason as "PORT: reason (errno N)", the port by its name (COM_ZOR4_Open: the
 *         platform's device name of COMNumber). Empty after a successful opening and before any;
 *         valid until the slot's next opening.
 */
COM_ZOR4_API const char* COM_ZOR4_OS_ErrorMessage(uint16_t PortNumber);

/** @} */

/**
 * @defgroup zor4_debug Debug file of a port slot
 * @brief A text file that receives the diagnostics of one slot.
 * @{
 */

/**
 * @brief Creates (or empties) FileName and writes the slot's diagnostics into it from now on; a
 * file the slot already has is closed first.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @param[in] FileName   The file's path.
 * @retval 0    success (not stored)
 * @retval -200 PortNumber above 7
 * @retval -300 the slot has no port
 * @retval -400 the file cannot be opened
 * @retval -401 the old file could not be closed
 */
COM_ZOR4_API int32_t COM_ZOR4_OpenDebugFile(uint16_t PortNumber, const char* FileName);
/**
 * @brief Writes the closing entry and closes the slot's debug file; 0 without one.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @retval 0    success, or no debug file (not stored)
 * @retval -200 PortNumber above 7
 * @retval -300 the slot has no port
 * @retval -401 the file could not be closed
 */
COM_ZOR4_API int32_t COM_ZOR4_CloseDebugFile(uint16_t PortNumber);

/** @} */

/**
 * @defgroup zor4_connection Connection control
 * @brief Opening, closing and purging the port, and the device's buffers.
 * @{
 */

/**
 * @brief Opens COM\<COMNumber\> at 230400 baud 8E1, makes DTR and RTS active and purges the line as
 * COM_ZOR4_Purge does.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @param[in] COMNumber  The number of the COM port: COM1 is 1 (/dev/ttyS0 on Linux).
 * @retval 0    success (not stored)
 * @retval -200 PortNumber above 7
 * @retval -300 the slot has no port
 * @retval -2   the port did not open; also when it is open already
 * @return Otherwise a code of COM_ZOR4_Purge.
 */
COM_ZOR4_API int32_t COM_ZOR4_Open(uint16_t PortNumber, uint8_t COMNumber);
/**
 * @brief As COM_ZOR4_Open, the port by name.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @param[in] PortName   A device such as /dev/ttyUSB0, COM12 or <tt>\\\\.\\COM12</tt> on Windows, or a
 *                       network serial port rfc2217://HOST:PORT.
 * @retval -15 an empty or NULL name
 * @return Otherwise the codes of COM_ZOR4_Open.
 */
COM_ZOR4_API int32_t COM_ZOR4_OpenByName(uint16_t PortNumber, const char* PortName);
/**
 * @brief Makes DTR and RTS inactive and closes the port. The debug file stays open.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @retval 0    success (stored)
 * @retval -200 PortNumber above 7
 * @retval -300 the slot has no port
 * @retval -3   the port did not close; also when the port is closed already
 */
COM_ZOR4_API int32_t COM_ZOR4_Close(uint16_t PortNumber);
/**
 * @brief Empties the line: RTS inactive until the device drops CTS, the port's queues purged, RTS
 * active again, then the interface check.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @retval 0    success (not stored)
 * @retval -200 PortNumber above 7
 * @retval -300 the slot has no port
 * @retval -4   the port's queues could not be purged
 * @retval -5   the control lines could not be set
 * @retval -6   the status lines could not be read
 * @retval -100 device not connected (interface check)
 * @retval -101 device not ready (interface check)
 * @retval -102 CTS stayed active
 */
COM_ZOR4_API int32_t COM_ZOR4_Purge(uint16_t PortNumber);
/**
 * @brief Sends "z": the device purges its buffers.
 * @param[in]  PortNumber The port slot, 0 to 7.
 * @param[out] Purged     1 when the device answered "Y", 0 for "N".
 * @return 0, -200, -300, -15, the exchange codes (-6 to -14, -100, -101; no -8).
 */
COM_ZOR4_API int32_t COM_ZOR4_Device_Purge(uint16_t PortNumber, int32_t* Purged);
/**
 * @brief Sends "Z": whether the device's buffer is empty.
 * @param[in]  PortNumber The port slot, 0 to 7.
 * @param[out] Empty      1 when the device's buffer is empty ("Y"), 0 otherwise ("N").
 * @return Codes as COM_ZOR4_Device_Purge.
 */
COM_ZOR4_API int32_t COM_ZOR4_Buffer_State(uint16_t PortNumber, int32_t* Empty);

/** @} */

/**
 * @defgroup zor4_outputs Output channels 0 to 4
 * @brief The output state, set voltage and measured voltage of channels 0 to 4.
 *
 * A channel of 5 or more is refused with -15; a channel the device lacks answers -50. Codes: 0,
 * -200, -300, -15, -50, and the exchange codes (-6 to -14, -100, -101). Voltages in V.
 * @{
 */

/**
 * @brief Sends "B" and the channel digit: the output's state.
 * @param[in]  PortNumber The port slot, 0 to 7.
 * @param[in]  Channel    The output channel, 0 to 4.
 * @param[out] State      1 when the output is on, 0 when off.
 * @return 0, -200, -300, -15, -50, or an exchange code (-6 to -14, -100, -101).
 */
COM_ZOR4_API int32_t COM_ZOR4_Get_OutputState(uint16_t PortNumber, uint16_t Channel, int32_t* State);
/**
 * @brief Sends "B", the channel digit and "Y" (State non-zero) or "N".
 * @param[in]     PortNumber The port slot, 0 to 7.
 * @param[in]     Channel    The output channel, 0 to 4.
 * @param[in,out] State      Non-zero to switch the output on, 0 to switch it off; becomes the state
 *                           the device confirmed, 1 or 0.
 * @return 0, -200, -300, -15, -50, or an exchange code (-6 to -14, -100, -101).
 */
COM_ZOR4_API int32_t COM_ZOR4_Set_OutputState(uint16_t PortNumber, uint16_t Channel, int32_t* State);
/**
 * @brief Sends "o" and the channel digit: the set value.
 * @param[in]  PortNumber The port slot, 0 to 7.
 * @param[in]  Channel    The output channel, 0 to 4.
 * @param[out] Voltage    The set value in V, on the 0.1 V grid.
 * @return 0, -200, -300, -15, -50, or an exchange code (-6 to -14, -100, -101).
 */
COM_ZOR4_API int32_t COM_ZOR4_Get_OutputVoltage(uint16_t PortNumber, uint16_t Channel, double* Voltage);
/**
 * @brief Sends "o", the channel digit and the voltage rounded to the 0.1 V grid as 4 hex digits.
 * @param[in]     PortNumber The port slot, 0 to 7.
 * @param[in]     Channel    The output channel, 0 to 4.
 * @param[in,out] Voltage    The voltage to set in V; a value outside -3276.8 V to +3276.7 V is
 *                           refused with -15, nothing sent. Becomes the set value the device
 *                           confirmed.
 * @return 0, -200, -300, -15, -50, or an exchange code (-6 to -14, -100, -101).
 */
COM_ZOR4_API int32_t COM_ZOR4_Set_OutputVoltage(uint16_t PortNumber, uint16_t Channel, double* Voltage);
/**
 * @brief Sends "O" and the channel digit: the measured output voltage.
 * @param[in]  PortNumber The port slot, 0 to 7.
 * @param[in]  Channel    The output channel, 0 to 4.
 * @param[out] Voltage    The measured output voltage in V, in steps of 1 mV.
 * @return 0, -200, -300, -15, -50, or an exchange code (-6 to -14, -100, -101).
 */
COM_ZOR4_API int32_t COM_ZOR4_Get_OutputMonitor(uint16_t PortNumber, uint16_t Channel, double* Voltage);

/** @} */

/**
 * @defgroup zor4_monitoring Monitoring
 * @brief The device's supplies, temperatures, interlock and output current.
 *
 * Codes: 0, -200, -300, -15, and the exchange codes (-6 to -14, -100, -101; no -8). Fields convert
 * from the last to the first: after -14 the ones converted before the bad field hold new values.
 * @{
 */

/**
 * @brief Sends "H": the housekeeping data.
 * @param[in]  PortNumber     The port slot, 0 to 7.
 * @param[out] SupplyVoltage  The supply voltage in V.
 * @param[out] Voltage5V      The 5 V voltage in V.
 * @param[out] Voltage3V      The 3 V voltage in V.
 * @param[out] CPUTemperature The processor temperature in degrees Celsius.
 * @return 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101; no -8).
 */
COM_ZOR4_API int32_t COM_ZOR4_Get_HousekeepingData(uint16_t PortNumber, double* SupplyVoltage,
                                                   double* Voltage5V, double* Voltage3V,
                                                   double* CPUTemperature);
/**
 * @brief Sends "S": the high-voltage supply data.
 * @param[in]  PortNumber          The port slot, 0 to 7.
 * @param[out] PositiveVoltage     The positive high-voltage supply in V (0 or above).
 * @param[out] NegativeVoltage     The negative high-voltage supply in V (0 or above).
 * @param[out] HeatsinkTemperature The heatsink temperature in degrees Celsius.
 * @return 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101; no -8).
 */
COM_ZOR4_API int32_t COM_ZOR4_Get_HVSupplyData(uint16_t PortNumber, double* PositiveVoltage,
                                               double* NegativeVoltage, double* HeatsinkTemperature);
/**
 * @brief Sends "I": the interlock's state.
 * @param[in]  PortNumber The port slot, 0 to 7.
 * @param[out] Interlock  1 closed, 0 open.
 * @return 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101; no -8).
 */
COM_ZOR4_API int32_t COM_ZOR4_Get_InterlockState(uint16_t PortNumber, int32_t* Interlock);
/**
 * @brief Sends "C": the output current.
 * @param[in]  PortNumber The port slot, 0 to 7.
 * @param[out] Current    The current in A, in steps of 0.1 pA.
 * @retval -51 a device without the sensor
 * @return Otherwise 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101; no -8).
 */
COM_ZOR4_API int32_t COM_ZOR4_Get_CurrentMonitor(uint16_t PortNumber, double* Current);

/** @} */

/**
 * @defgroup zor4_front_panel Front panel
 * @brief The keypad, the encoder and the display of the device's front panel.
 *
 * The display is 1024 bytes, 8 rows of 128; each byte is 8 pixels high, bit 0 at the top. Codes:
 * 0, -200, -300, -15, and the exchange codes (-6 to -14, -100, -101).
 * @{
 */

/**
 * @brief Sends "K" and KeyCode as 2 hex digits.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @param[in] KeyCode    The keys pressed, one bit a key.
 * @retval -14 the device echoes another code
 * @return Otherwise 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101).
 */
COM_ZOR4_API int32_t COM_ZOR4_SimulateKeypad(uint16_t PortNumber, uint8_t KeyCode);
/**
 * @brief Sends "E" alone: a press of the encoder's button. Any reply up to the terminator is
 * accepted.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @return 0, -200, -300, or an exchange code (-6 to -14, -100, -101); success is not stored (the
 *         last status stays as it was).
 */
COM_ZOR4_API int32_t COM_ZOR4_SimulateEncoderButton(uint16_t PortNumber);
/**
 * @brief Sends "E" and EncCode as 1 hex digit.
 * @param[in] PortNumber The port slot, 0 to 7.
 * @param[in] EncCode    The encoder's code, 0 to 15 (16 or more: -15, nothing sent).
 * @retval -14 the device echoes another code
 * @return Otherwise 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101).
 */
COM_ZOR4_API int32_t COM_ZOR4_SimulateEncoder(uint16_t PortNumber, uint8_t EncCode);
/**
 * @brief Sends "L": the whole display.
 * @param[in]  PortNumber The port slot, 0 to 7.
 * @param[out] Display    At least 1024 bytes; receives the whole display, no NUL added.
 * @return 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101).
 */
COM_ZOR4_API int32_t COM_ZOR4_ReadDisplay(uint16_t PortNumber, uint8_t* Display);
/**
 * @brief Sends "l" and Row as 1 hex digit: one row of the display.
 * @param[in]  PortNumber The port slot, 0 to 7.
 * @param[in]  Row        The row, 0 to 7 (8 or more: -15, nothing sent).
 * @param[out] Display    At least 128 bytes; receives that row, no NUL added.
 * @retval -14 the device answers for another row
 * @return Otherwise 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101).
 */
COM_ZOR4_API int32_t COM_ZOR4_ReadDisplayRow(uint16_t PortNumber, uint16_t Row, uint8_t* Display);

/** @} */

/**
 * @defgroup zor4_identification Identification
 * @brief The device's hardware, uptime, firmware and product data.
 *
 * Codes: 0, -200, -300, -15, and the exchange codes (-6 to -14, -100, -101; no -8).
 * @{
 */

/**
 * @brief Sends "W": the hardware capabilities.
 * @param[in]  PortNumber          The port slot, 0 to 7.
 * @param[out] Channels            The number of output channels (0 to 5).
 * @param[out] VoltageMin          The lower end of the output voltage range in V.
 * @param[out] VoltageMax          The upper end of the output voltage range in V.
 * @param[out] Precision           The output voltage's precision in V.
 * @param[out] CurrentSensor       Whether a current sensor is fitted (1 or 0).
 * @param[out] ShutdownTemperature The shutdown temperature in degrees Celsius.
 * @return 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101; no -8).
 */
COM_ZOR4_API int32_t COM_ZOR4_GetHardwareCapability(uint16_t PortNumber, uint8_t* Channels,
                                                    double* VoltageMin, double* VoltageMax,
                                                    double* Precision, int32_t* CurrentSensor,
                                                    double* ShutdownTemperature);
/**
 * @brief Sends "U": the time since the device started.
 * @param[in]  PortNumber   The port slot, 0 to 7.
 * @param[out] Seconds      The whole seconds.
 * @param[out] Milliseconds The milliseconds (0 to 996).
 * @return 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101; no -8).
 */
COM_ZOR4_API int32_t COM_ZOR4_GetUptime(uint16_t PortNumber, uint32_t* Seconds, uint16_t* Milliseconds);
/**
 * @brief Sends "V": the firmware version.
 * @param[in]  PortNumber The port slot, 0 to 7.
 * @param[out] Version    Major in the high byte, minor in the low byte (0x0102: 1.02).
 * @return 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101; no -8).
 */
COM_ZOR4_API int32_t COM_ZOR4_FW_Ver(uint16_t PortNumber, uint16_t* Version);
/**
 * @brief Sends "D": the firmware date.
 * @param[in]  PortNumber The port slot, 0 to 7.
 * @param[out] Date       At least 12 bytes; receives the firmware date, 11 characters and a NUL.
 * @return 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101; no -8).
 */
COM_ZOR4_API int32_t COM_ZOR4_FW_Date(uint16_t PortNumber, char* Date);
/**
 * @brief Sends "P": the product identification.
 * @param[in]  PortNumber     The port slot, 0 to 7.
 * @param[out] Identification Receives the product identification as a NUL-ended text of any
 *                            length up to 8191 characters. It is not told the buffer's size, so it
 *                            needs 8192 bytes.
 * @return 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101; no -8).
 */
COM_ZOR4_API int32_t COM_ZOR4_Prod_ID(uint16_t PortNumber, char* Identification);
/**
 * @brief As COM_ZOR4_Prod_ID into a buffer of Size bytes.
 * @param[in]  PortNumber     The port slot, 0 to 7.
 * @param[out] Identification Receives the product identification as a NUL-ended text.
 * @param[in]  Size           The buffer's size in bytes.
 * @retval -15 a NULL Identification, or a text that does not fit with its NUL; nothing is
 *             written
 * @return Otherwise 0, -200, -300, or an exchange code (-6 to -14, -100, -101; no -8).
 */
COM_ZOR4_API int32_t COM_ZOR4_Prod_ID_Sized(uint16_t PortNumber, char* Identification, uint32_t Size);
/**
 * @brief Sends "N": the product number.
 * @param[in]  PortNumber The port slot, 0 to 7.
 * @param[out] Number     The product number, 32 bits.
 * @return 0, -200, -300, -15, or an exchange code (-6 to -14, -100, -101; no -8).
 */
COM_ZOR4_API int32_t COM_ZOR4_Prod_No(uint16_t PortNumber, int32_t* Number);

/** @} */

#ifdef __cplusplus
}
#endif

#endif

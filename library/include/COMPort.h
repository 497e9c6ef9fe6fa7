/**
 * @file COMPort.h
 * @brief One serial port of the COM-ZOR4 library: line settings, bounded reads and writes, modem
 * lines.
 *
 * The PortError values below are usable from C as well; the class itself is C++.
 */
#ifndef COM_ZOR4_COMPORT_H
#define COM_ZOR4_COMPORT_H

#include "com_zor4_export.h"

/**
 * @defgroup comport COMPort: one serial port
 * @brief The port class of each slot, usable on its own from C++, and its error numbers.
 * @{
 */

/**
 * @brief The values of COMPort::PortError (COM_ZOR4_IO_State) with the texts of
 * COMPort::ErrorMessage: X(name, value, text). Any other value reads "Unknown error".
 * @param X A macro of three arguments, expanded once for each value: its enumerator name, the
 *          value and its text.
 */
#define COMPORT_ERROR_LIST(X)                                                       \
  X(COMPORT_NO_ERROR, 0, "No error")                                              \
  X(COMPORT_NOT_OPENED, 1, "Port has not been opened yet")                        \
  X(COMPORT_CANNOT_OPEN, 2, "Cannot open the port")                               \
  X(COMPORT_CANNOT_GET_STATE, 3, "Cannot get the state of the port")              \
  X(COMPORT_CANNOT_SET_STATE, 4, "Cannot set the state of the port")              \
  X(COMPORT_CANNOT_SET_TIMEOUTS, 5, "Cannot set the timeouts for the port")       \
  X(COMPORT_CANNOT_PURGE, 6, "Cannot clear the port")                             \
  X(COMPORT_READ_ERROR, 7, "Error reading data from the port")                    \
  X(COMPORT_WRITE_ERROR, 8, "Error writing data to the port")                     \
  X(COMPORT_WRONG_WRITE_COUNT, 9, "Wrong data amount written to the port")        \
  X(COMPORT_CONTROL_LINES_ERROR, 10, "Error setting the control lines of the port") \
  X(COMPORT_STATUS_LINES_ERROR, 11, "Error reading the status lines of the port")  \
  X(COMPORT_DEVICE_BUSY, 12, "Device is busy")

/** @cond COM_ZOR4_INTERNAL */
#define COMPORT_ERROR_ENUMERATOR(name, value, text) name = (value),
/** @endcond */
/**
 * @brief The values of COMPort::PortError, one enumerator for each entry of COMPORT_ERROR_LIST;
 * each enumerator's description is its text of COMPort::ErrorMessage.
 */
enum COMPortError { COMPORT_ERROR_LIST(COMPORT_ERROR_ENUMERATOR) };
#undef COMPORT_ERROR_ENUMERATOR

#ifdef __cplusplus

#include <cstdint>
#include <cstdio>

/** @cond COM_ZOR4_INTERNAL */
namespace zor {
class Line;
}
/** @endcond */

/**
 * @brief One serial port: opens it with the line settings the devices need (230400 baud 8E1, no
 * flow control, DTR and RTS set by Control only), reads and writes with a bounded retry rule,
 * drives and reads the modem lines and keeps its own error number, PortError.
 *
 * Each port slot of the library owns one; an outside program can also use one directly. Methods
 * return true for success; PortError (COMPortError) is set as each method states. Every
 * diagnostic line goes into DebugFile while it is set. Every method's work on the line ends within a bounded time, whatever
 * the other end does.
 */
class COM_ZOR4_API COMPort {
public:
  /** @brief The size of ReceiveBuffer in bytes. */
  static constexpr uint32_t ReceiveBufferSize = 8192;

  /** @brief A closed port without DebugFile, PortError 1 (COMPORT_NOT_OPENED), ReceiveCount 0. */
  COMPort();
  /** @brief Closes the port as Close does, its result ignored. */
  ~COMPort();
  /** @brief Not copyable: the port owns its open line. */
  COMPort(const COMPort&) = delete;
  /** @brief Not copyable: the port owns its open line. */
  COMPort& operator=(const COMPort&) = delete;

  /**
   * @brief Opens COM\<COMNumber\> under the platform's name for it (COM1 is /dev/ttyS0 on Linux).
   *
   * The port is opened with the line settings, the normal time-outs (SetCommTimeout), purged
   * (Purge) and DTR and RTS made active. A failure after the system took the port leaves it open:
   * a further Open fails with PortError 2 until Close.
   * @param[in] COMNumber The number of the COM port, 1 or more.
   * @return true when the port is open and ready (PortError 0); false with PortError 2 (also when
   *         the port is open already), 3, 4, 5, 6 or 10.
   */
  bool Open(uint8_t COMNumber);
  /**
   * @brief Opens a port by its name: a device path, or rfc2217://HOST:PORT for a network serial
   * port.
   * @param[in] PortName The port's name.
   * @return As Open(uint8_t).
   */
  bool Open(const char* PortName);
  /**
   * @brief Makes DTR and RTS inactive and closes the port; the port is released even when the
   * lines cannot be made inactive. ReceiveCount is left as it is.
   * @return true when both happened (PortError 0); false when the port was not open (PortError
   *         1), the lines could not be set (PortError 10) or the system could not close it.
   */
  bool Close();
  /**
   * @brief Aborts the transfers under way and empties both queues of the port; ReceiveCount
   * becomes 0.
   * @return true (PortError 0), or false (PortError 6).
   */
  bool Purge();
  /**
   * @brief Applies the poll time-outs: a read returns at once with what has already arrived.
   * PortError is left as it is.
   * @return Whether they could be applied.
   */
  bool ResetCommTimeout();
  /**
   * @brief Applies the normal time-outs: a read returns when all asked bytes have arrived, 10 ms
   * after it began, or when 10 ms pass between two bytes, whichever comes first. PortError is left
   * as it is.
   * @return Whether they could be applied.
   */
  bool SetCommTimeout();
  /**
   * @brief Whether the device is ready: CTS is active.
   * @return true when CTS is active; false when it is inactive (PortError 12) or the status lines
   *         could not be read (PortError 11).
   */
  bool DeviceReady();
  /**
   * @brief Whether received bytes are waiting; with none in ReceiveBuffer it takes what has
   * arrived on the line without waiting. Bytes taken stay in ReceiveBuffer for the next Read, also
   * when the result is false.
   * @return true when received bytes are waiting and CTS is active.
   */
  bool DataAvailable();
  /**
   * @brief Reads up to count bytes into data, repeating a short read up to 100 times 5 ms apart.
   * PortError is left as it is on success.
   * @param[out] data             Receives the bytes; room for count bytes.
   * @param[in]  count            The number of bytes wanted.
   * @param[out] Received         The number of bytes that arrived.
   * @param[in]  StopAtTerminator true to stop as soon as a carriage return (0x0D) is among them.
   * @return false when the first read fails, or a later one with nothing received yet (PortError
   *         7); true otherwise, whatever Received is: the caller judges the count.
   */
  bool ReadFile(char* data, uint32_t count, uint32_t& Received, bool StopAtTerminator);
  /**
   * @brief Takes one byte, the first waiting in ReceiveBuffer or one read from the line.
   * @param[out] c              The byte.
   * @param[in]  SkipReadyCheck true to read without asking DeviceReady first.
   * @return true (PortError 0); false when the device is not ready (PortError 11 or 12) or no byte
   *         could be read (PortError 7).
   */
  bool Read(char& c, bool SkipReadyCheck);
  /**
   * @brief Hands out up to count bytes, those waiting in ReceiveBuffer first, and a NUL behind
   * them.
   * @param[out]    data             Receives the bytes; room for the wanted number plus one.
   * @param[in,out] count            In: the number of bytes wanted; out: the number delivered.
   * @param[in]     SkipReadyCheck   true to read without asking DeviceReady first.
   * @param[in]     StopAtTerminator true to hand out nothing behind the first carriage return;
   *                                 bytes behind it stay in ReceiveBuffer for the next read.
   * @return true (PortError 0), also with fewer bytes than wanted (the caller compares count);
   *         false when nothing was waiting and the device is not ready, or the read failed
   *         (PortError 7).
   */
  bool Read(char* data, uint32_t& count, bool SkipReadyCheck, bool StopAtTerminator);
  /**
   * @brief Writes one byte.
   * @param[in] c The byte.
   * @return true (PortError 0); false when the write failed (PortError 8) or another number of
   *         bytes was written (PortError 9).
   */
  bool Write(char c);
  /**
   * @brief Writes count bytes; returns when the system has taken them all.
   * @param[in] data  The bytes.
   * @param[in] count Their number.
   * @return true (PortError 0); false when the write failed (PortError 8) or another number of
   *         bytes was written (PortError 9).
   */
  bool Write(const char* const data, unsigned int count);
  /**
   * @brief Waits once for the port's event that its output queue is empty. PortError is left as it
   * is; the library itself never calls it.
   * @return Whether the event reported is that one; false when the wait failed.
   */
  bool WaitWriteBufferEmpty();
  /**
   * @brief Sets the modem control lines, RTS first.
   * @param[in] DTR true to make DTR active, false to make it inactive.
   * @param[in] RTS true to make RTS active, false to make it inactive.
   * @return true (PortError 0), or false (PortError 10).
   */
  bool Control(bool DTR, bool RTS);
  /**
   * @brief Reads the modem status lines; on failure the four arguments are left as they are.
   * @param[out] CTS  true when CTS is active.
   * @param[out] DSR  true when DSR is active.
   * @param[out] RING true when RING is active.
   * @param[out] DCD  true when DCD is active.
   * @return true (PortError 0), or false (PortError 11).
   */
  bool Status(bool& CTS, bool& DSR, bool& RING, bool& DCD);
  /**
   * @brief The text of PortError (COMPortError).
   * @return Constant text; "Unknown error" for a value without one.
   */
  const char* ErrorMessage();
  /** @brief Writes a time stamp into DebugFile, when it is set. */
  void WriteDebugTime();
  /** @brief Writes the line-error line of CommErrors into DebugFile, when it is set and CommErrors
   * is not 0. */
  void WriteCOMError();

  /** @brief Set and cleared by the debug-file functions only; the port does not own the stream. */
  FILE* DebugFile;
  /** @brief The open platform line, or nullptr while the port is closed. */
  zor::Line* Handle;
  /** @brief The last port error, 0 to 12 (COMPortError). */
  int32_t PortError;
  /** @brief The line's error word fetched after the last transfer; 0 after construction. */
  uint32_t CommErrors;
  /** @brief Bytes received but not yet handed out lie at its start. */
  char ReceiveBuffer[ReceiveBufferSize];
  /** @brief The number of bytes waiting at the start of ReceiveBuffer. */
  uint32_t ReceiveCount;

private:
  bool OpenLine(const char* PortName);
  bool ReadPlatform(char* data, uint32_t count, uint32_t& got, bool StopAtTerminator);
  bool WriteBytes(const char* data, uint32_t count, const char* label);
};

#endif /* __cplusplus */

/** @} */

#endif

/* One serial port of the COM-ZOR4 library: line settings, bounded reads and writes, modem lines.
 * The PortError values below are usable from C as well; the class itself is C++. */
#ifndef COM_ZOR4_COMPORT_H
#define COM_ZOR4_COMPORT_H

#include "com_zor4_export.h"

/* The values of COMPort::PortError (COM_ZOR4_IO_State) with the texts of COMPort::ErrorMessage:
 * X(name, value, text). Any other value reads "Unknown error". */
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

#define COMPORT_ERROR_ENUMERATOR(name, value, text) name = (value),
enum COMPortError { COMPORT_ERROR_LIST(COMPORT_ERROR_ENUMERATOR) };
#undef COMPORT_ERROR_ENUMERATOR

#ifdef __cplusplus

#include <cstdint>
#include <cstdio>

namespace zor {
class Line;
}

class COM_ZOR4_API COMPort {
public:
  static constexpr uint32_t ReceiveBufferSize = 8192;

  COMPort();
  ~COMPort();
  COMPort(const COMPort&) = delete;
  COMPort& operator=(const COMPort&) = delete;

  // Opens COM<COMNumber> under the platform's name for it (COM1 is /dev/ttyS0 on Linux).
  bool Open(uint8_t COMNumber);
  // Opens a port by its name: a device path, or rfc2217://HOST:PORT for a network serial port.
  bool Open(const char* PortName);
  bool Close();
  bool Purge();
  bool ResetCommTimeout();
  bool SetCommTimeout();
  bool DeviceReady();
  bool DataAvailable();
  bool ReadFile(char* data, uint32_t count, uint32_t& Received, bool StopAtTerminator);
  bool Read(char& c, bool SkipReadyCheck);
  bool Read(char* data, uint32_t& count, bool SkipReadyCheck, bool StopAtTerminator);
  bool Write(char c);
  bool Write(const char* const data, unsigned int count);
  bool WaitWriteBufferEmpty();
  bool Control(bool DTR, bool RTS);
  bool Status(bool& CTS, bool& DSR, bool& RING, bool& DCD);
  const char* ErrorMessage();
  void WriteDebugTime();
  void WriteCOMError();

  // Set and cleared by the debug-file functions only; the port does not own the stream.
  FILE* DebugFile;
  // The open platform line, or nullptr while the port is closed.
  zor::Line* Handle;
  int32_t PortError;
  uint32_t CommErrors;
  char ReceiveBuffer[ReceiveBufferSize];
  uint32_t ReceiveCount;

private:
  bool OpenLine(const char* PortName);
  bool ReadPlatform(char* data, uint32_t count, uint32_t& got, bool StopAtTerminator);
  bool WriteBytes(const char* data, uint32_t count, const char* label);
};

#endif /* __cplusplus */

#endif

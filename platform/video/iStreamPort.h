// The host media framework's byte-source interfaces, as the stream port implements them.
//
// The host reaches each operation by its place in the table of virtual operations, so the
// order of declaration below is part of the interface: each derived interface extends its
// base's table at the end.
#pragma once

#include <cstdint>

namespace video {

// Statuses returned to the host: 0 success, 1 failure.
typedef int32_t PortStatus;

class iSourceBase {
 public:
  // Optional host hooks; a source that has no use for them answers 0.
  virtual PortStatus SetObserver(void* observer) = 0;
  virtual PortStatus SetProperty(int32_t key, long long value) = 0;
  virtual PortStatus GetProperty(int32_t key, long long* value) = 0;

  virtual ~iSourceBase() {}
};

class iSourcePort : public iSourceBase {
 public:
  enum DataSourceType {
    DATA_SOURCE_FILE = 0,
    DATA_SOURCE_LIVE_STREAM = 1,  // grows while it is read; no known length
  };

  // Reads at the port's current position; *bytesRead gets the count.
  virtual PortStatus Read(unsigned char* buffer, int size, int* bytesRead) = 0;
  // Writing back into the source, and flushing what was written.
  virtual PortStatus Write(const unsigned char* buffer, int size, int* bytesWritten) = 0;
  virtual PortStatus Flush() = 0;
  // Asks the source to block in Read until data arrives; sources that never block refuse.
  virtual PortStatus SetBlockingRead(bool /*blocking*/) { return 1; }
  // whence: 0 from the start, 1 from the current position, 2 from the end (SEEK_SET/CUR/END).
  virtual PortStatus Seek(long long offset, int whence, long long* newOffset) = 0;
  virtual PortStatus Close() = 0;
  virtual PortStatus GetContentLength(long long* length) = 0;
  virtual PortStatus GetSourceType(DataSourceType* type) = 0;
};

class iStreamPort : public iSourcePort {
 public:
  virtual PortStatus GetNumBytesAvailable(long long* bytes) = 0;
  virtual PortStatus GetAvailableOffset(long long* offset, bool* eos) = 0;
  virtual PortStatus GetStartOffset(long long* offset) = 0;
};

}  // namespace video

// Copying the received stream out of a stream port the way a demuxer reads it.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

#include "RTPStatistics.h"

class RTPStreamPort;

namespace rtpts {

enum class CopyEnd { Signal, Duration, IdleTimeout, Done, EndOfStream, OutputClosed, WriteFailed, ReadFailed };
const char* copyEndName(CopyEnd end);

struct CopyProgress {
  double elapsedS;
  long long bytes;  // written to the output so far
  long long skippedBytes;  // overwritten before they could be read (see CopyResult)
  android::RTPStatistics stats;
};

struct CopyLimits {
  double durationS = 0;     // > 0: stop after this long
  double idleTimeoutS = 0;  // > 0: stop after this long without new bytes, once bytes have flowed
  // How long to keep reading after the end was decided while the receiver still holds packets
  // in its reorder queue (they reach the ring when its reorder timeout releases them).
  double drainS = 1.0;
  const std::atomic<int>* signal = nullptr;  // non-zero: stop (set by a signal handler)
  std::function<bool(long long bytes)> done;  // true: the stream is complete, stop
  std::function<void(const CopyProgress&)> onTick;  // a few times a second
  double tickS = 0.25;
};

struct CopyResult {
  CopyEnd end = CopyEnd::Done;
  long long bytes = 0;  // written to the output
  // Bytes the ring had overwritten before they could be read (a burst before the first read
  // into a small ring); the copy goes on from the oldest byte still held.
  long long skippedBytes = 0;
  double durationS = 0;  // from the call to the end of the copy
  std::string error;
};

// Copies what arrives on a started port to `out` (flushed as it goes) until a limit ends it or
// the receiver has ended (a TCP sender closed) and every byte it holds has been copied.
// Reads only what has arrived (the port answers nothing for a range not yet received), seeks
// before every read, and sleeps a few milliseconds whenever nothing new is there.
CopyResult copyStream(RTPStreamPort& port, FILE* out, const CopyLimits& limits);

}  // namespace rtpts

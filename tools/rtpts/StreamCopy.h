// Copying the received stream out of a stream port the way a demuxer reads it.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "RTPStatistics.h"
#include "RTPStreamPort.h"

namespace rtpts {

enum class CopyEnd {
  Signal,
  Duration,
  IdleTimeout,
  Done,
  EndOfStream,
  OutputClosed,
  WriteFailed,
  ReadFailed,
  // Set by the caller: the wait for a TCP peer ran out; the reader of the
  // figures closed its pipe (CopyLimits::figuresClosed).
  AcceptTimeout,
  FiguresClosed
};
const char* copyEndName(CopyEnd end);

struct CopyProgress {
  double elapsedS;
  long long bytes;         // written to the output so far
  long long skippedBytes;  // overwritten before they could be read (see CopyResult)
  android::RTPStatistics stats;
};

struct CopyLimits {
  double durationS = 0;  // > 0: stop after this long
  // > 0: stop after this long in which no datagram arrived (foreign and invalid ones count: the
  // network is not idle while they come) and no byte was copied, once a datagram has arrived.
  double idleTimeoutS = 0;
  // How long to wait, once the end is decided, for the receiver to stop and release what it
  // still holds (its worker notices a stop within one 500 ms receive, or at once while it
  // waits for a TCP peer).
  double stopWaitS = 2.0;
  // After a stop request, how long writes may go on into a consumer that still reads, so that
  // what the receiver holds reaches it; one that takes nothing for 200 ms ends them sooner.
  double drainWaitS = 1.0;
  const std::atomic<int>* signal = nullptr;  // non-zero: stop (set by a signal handler)
  std::function<bool(long long bytes)> done;  // true: the stream is complete, stop
  std::function<void(const CopyProgress&)> onTick;  // a few times a second
  double tickS = 0.25;
  // Every sampleS from the start, and once more with the final figures when the copy has
  // ended: the running figures for a timeline of the capture.
  std::function<void(const CopyProgress&)> onSample;
  double sampleS = 0.1;
  // true: stop as for a signal and end as FiguresClosed (the reader of the figures has gone).
  std::function<bool()> figuresClosed;
  // > 0: after a write that took everything there was, rest this long before looking again, so
  // the output is written in fewer, larger pieces and the reader is not woken for every batch
  // the receiver takes; the output then lags the network by up to this much.
  double gatherS = 0;
};

struct CopyResult {
  CopyEnd end = CopyEnd::Done;
  long long bytes = 0;  // written to the output
  // Bytes the ring had overwritten before they could be read (a burst before the first read
  // into a small ring); the copy goes on from the oldest byte still held.
  long long skippedBytes = 0;
  double durationS = 0;  // from the call to the end of the copy
  // The receiver did not stop within stopWaitS: what it still held is not in the output.
  bool stopTimedOut = false;
  std::string error;
  // A stop request gave up a write that the consumer did not take (a pipe nobody read).
  bool outputBlocked = false;
  // A stop request's drain time ran out while the consumer still read, slower than that.
  bool drainTimedOut = false;
  // When stream bytes were first and last seen to arrive, in seconds from the call; -1: none.
  double firstDataS = -1;
  double lastDataS = -1;
};

enum class WriteOutcome { Written, Interrupted, Closed, Failed };

// Where the copy puts what it reads: a file, or the gateway's socket (GatewayOutput.h).
class CopySink {
 public:
  virtual ~CopySink() = default;
  // Takes data[0, size), adding what it took to *written even when it ends early; Failed leaves
  // errno set.
  virtual WriteOutcome write(const unsigned char* data, size_t size, long long* written) = 0;
  // The next bytes do not follow the last ones: the ring overwrote those between.
  virtual void discontinuity() {}
  // Everything that had arrived has been taken: the copy waits for more.
  virtual void idle() {}
  // The copy has ended: put out what is still held.
  virtual void finish() {}
  // A write ended after a stop because the time to drain into a consumer that still took bytes
  // ran out (not because it took none).
  virtual bool drainTimedOut() const { return false; }
  // Whether writeSpans may be given the ring's own memory: a sink that takes the bytes out at
  // once (one writev to a file), so the copy reads in place instead of copying first. A sink
  // that says so must take spans as write takes bytes.
  virtual bool takesSpans() const { return false; }
  virtual WriteOutcome writeSpans(const RTPStreamSpans& spans, long long* written) {
    const WriteOutcome first = write(spans.data[0], static_cast<size_t>(spans.size[0]), written);
    if (first != WriteOutcome::Written || spans.size[1] == 0)
      return first;
    return write(spans.data[1], static_cast<size_t>(spans.size[1]), written);
  }
};

// The same copy into any sink; the one below writes to a file through this.
CopyResult copyStream(RTPStreamPort& port, CopySink& sink, const CopyLimits& limits);

// Copies what arrives on a started port to `out` (flushed as it goes) until the receiver has
// ended (a TCP sender closed) and every byte it holds has been copied, or until a limit ends
// it. A signal, the duration or the idle timeout stops the port and the copy goes on to the
// final length, so nothing the receiver took in is left behind (packets waiting in its
// reorder queue included). Reads only what has arrived (the port answers nothing for a range
// not yet received), seeks before every read, and waits on the port for the next bytes whenever
// nothing new is there (woken as they arrive). Writes go straight to the file descriptor; a
// consumer that closes the pipe ends the copy as OutputClosed, and a stop request ends even a
// write that the consumer blocks, counting exactly what was written.
CopyResult copyStream(RTPStreamPort& port, FILE* out, const CopyLimits& limits);

// The sink that copy writes through, for a host that reads the port itself (recv --streams):
// straight to `fd`; once limits.signal is set, a write the consumer blocks ends as above.
std::unique_ptr<CopySink> makeFileSink(int fd, const CopyLimits& limits);

}  // namespace rtpts

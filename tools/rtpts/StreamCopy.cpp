// Copying the received stream out of a stream port the way a demuxer reads it.
#include "StreamCopy.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>

#include "RTPStreamPort.h"

namespace rtpts {

const char* copyEndName(CopyEnd end) {
  switch (end) {
    case CopyEnd::Signal: return "signal";
    case CopyEnd::Duration: return "duration";
    case CopyEnd::IdleTimeout: return "idle-timeout";
    case CopyEnd::Done: return "complete";
    case CopyEnd::EndOfStream: return "end-of-stream";
    case CopyEnd::OutputClosed: return "output-closed";
    case CopyEnd::WriteFailed: return "write-failed";
    case CopyEnd::ReadFailed: return "read-failed";
    case CopyEnd::AcceptTimeout:
      return "accept-timeout";
    case CopyEnd::FiguresClosed:
      return "stats-closed";
  }
  return "unknown";
}

namespace {

using Clock = std::chrono::steady_clock;

// One read and one write take up to this much of what has arrived: a reader that fell behind
// catches up in a few large writes instead of many small ones.
constexpr size_t READ_CHUNK = 1024 * 1024;
// The receiver wakes the wait as soon as bytes arrive; the slice only bounds how late a stop
// request or a limit is noticed while nothing comes.
constexpr int WAIT_SLICE_MS = 50;
// After a stop request, how long a write may wait for a consumer that does not read.
constexpr int STOPPED_WRITE_WAIT_MS = 200;
// How often the copy looks at the receiver's figures for the arrival of stream bytes.
constexpr int ARRIVAL_LOOK_MS = 20;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}


// Once a stop has been asked for, writes go on only while the consumer takes bytes, and for
// no longer than the drain time from the request.
struct StopDrain {
  const std::atomic<int>* signal = nullptr;
  double waitS = 0;
  bool started = false;
  bool timedOut = false;  // the consumer still read, but the drain time ran out
  Clock::time_point deadline{};

  bool requested() const {
    return signal != nullptr && signal->load(std::memory_order_relaxed) != 0;
  }
  // How long the next write may wait for room, in ms; < 0: the drain time is over.
  int roomWaitMs() {
    const Clock::time_point now = Clock::now();
    if (!started) {
      started = true;
      deadline =
          now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitS));
    }
    if (now >= deadline) {
      timedOut = true;
      return -1;
    }
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    return static_cast<int>(std::min<long long>(left, STOPPED_WRITE_WAIT_MS));
  }
};

// Writes all of data[0, size) to fd, adding what reached it to *written even when it ends
// early. A stop request ends a write that the consumer blocks (a full pipe), so a Ctrl-C is
// acted on even while nobody reads: a signal interrupts a write in progress, and from then on
// each write waits a moment for room and then only takes what fits without blocking.
WriteOutcome writeAll(int fd,
                      const unsigned char* data,
                      size_t size,
                      long long* written,
                      StopDrain* drain) {
  while (size > 0) {
    size_t chunk = size;
    if (drain->requested()) {
      const int waitMs = drain->roomWaitMs();
      pollfd ready{fd, POLLOUT, 0};
      if (waitMs < 0)
        return WriteOutcome::Interrupted;
      if (::poll(&ready, 1, waitMs) <= 0) {
        // A wait the drain time cut short ends the drain, not the consumer's reading.
        drain->timedOut = Clock::now() >= drain->deadline;
        return WriteOutcome::Interrupted;
      }
      // Room for PIPE_BUF bytes is what POLLOUT promises on a pipe; a file is always ready.
      chunk = std::min<size_t>(size, PIPE_BUF);
    }
    ssize_t n = ::write(fd, data, chunk);
    if (n > 0) {
      *written += n;
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    // A signal that interrupts a blocked write leads to the drain above: a consumer that
    // still reads gets the rest.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EPIPE) return WriteOutcome::Closed;
    return WriteOutcome::Failed;
  }
  return WriteOutcome::Written;
}

// Both spans in one writev; what it leaves (a short write, a signal, a stop) goes the way of
// writeAll, with its drain rules.
WriteOutcome writeSpansAll(int fd,
                           const RTPStreamSpans& spans,
                           long long* written,
                           StopDrain* drain) {
  size_t done = 0;
  if (!drain->requested()) {
    iovec pieces[2] = {
        {const_cast<unsigned char*>(spans.data[0]), static_cast<size_t>(spans.size[0])},
        {const_cast<unsigned char*>(spans.data[1]), static_cast<size_t>(spans.size[1])}};
    const ssize_t n = ::writev(fd, pieces, spans.size[1] > 0 ? 2 : 1);
    if (n < 0 && errno == EPIPE)
      return WriteOutcome::Closed;
    if (n < 0 && errno != EINTR)
      return WriteOutcome::Failed;
    if (n > 0) {
      done = static_cast<size_t>(n);
      *written += n;
    }
  }
  for (int i = 0; i < 2; ++i) {
    const size_t size = static_cast<size_t>(spans.size[i]);
    if (done >= size) {
      done -= size;
      continue;
    }
    const WriteOutcome outcome = writeAll(fd, spans.data[i] + done, size - done, written, drain);
    if (outcome != WriteOutcome::Written)
      return outcome;
    done = 0;
  }
  return WriteOutcome::Written;
}

class FileSink : public CopySink {
 public:
  FileSink(int fd, const CopyLimits& limits) : fd_(fd) {
    drain_.signal = limits.signal;
    drain_.waitS = limits.drainWaitS;
  }
  WriteOutcome write(const unsigned char* data, size_t size, long long* written) override {
    return writeAll(fd_, data, size, written, &drain_);
  }
  bool drainTimedOut() const override { return drain_.timedOut; }
  bool takesSpans() const override { return true; }
  WriteOutcome writeSpans(const RTPStreamSpans& spans, long long* written) override {
    return writeSpansAll(fd_, spans, written, &drain_);
  }

 private:
  int fd_;
  StopDrain drain_;
};

}  // namespace

std::unique_ptr<CopySink> makeFileSink(int fd, const CopyLimits& limits) {
  return std::make_unique<FileSink>(fd, limits);
}

CopyResult copyStream(RTPStreamPort& port, FILE* out, const CopyLimits& limits) {
  // Unbuffered from here: every byte copied is in the output when the copy says so.
  std::fflush(out);
  FileSink sink(::fileno(out), limits);
  return copyStream(port, sink, limits);
}

CopyResult copyStream(RTPStreamPort& port, CopySink& sink, const CopyLimits& limits) {
  CopyResult result;
  Clock::time_point begin = Clock::now();
  // Taken at the first copying read, not cleared: only the pages a read reaches become resident.
  std::unique_ptr<unsigned char[]> buffer;
  // Reading in place (a sink that takes spans) is kept to a reader within half the ring of the
  // newest byte, once its first byte is read: from then the ring refuses packets that would
  // overwrite what the reader has not read, and only a packet already being written when the
  // spans were taken could reach them. The first read, and a reader far behind, copy.
  long long inPlaceReach = 0;
  if (sink.takesSpans()) {
    android::RTPStatistics ring{};
    port.GetStatistics(&ring);
    inPlaceReach = static_cast<long long>(ring.ringCapacity) / 2;
  }
  long long offset = 0;
  Clock::time_point lastActivity = begin;
  long long datagramsSeen = 0;  // every receive that returned something, at the last look
  Clock::time_point nextTick = begin;
  Clock::time_point stopDeadline{};
  bool stopping = false;
  // Stream bytes seen to arrive, for the time the data flowed; looked at every pass, at most
  // every ARRIVAL_LOOK_MS.
  long long streamBytesSeen = 0;
  Clock::time_point nextArrivalLook = begin;

  // The clock is read once per pass of the loop below and shared by the checks of that pass.
  Clock::time_point now = begin;
  auto tick = [&](bool force) {
    if (!limits.onTick) return;
    if (!force && now < nextTick) return;
    nextTick = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.tickS));
    CopyProgress progress{secondsBetween(begin, now), offset - result.skippedBytes, result.skippedBytes, {}};
    port.GetStatistics(&progress.stats);
    limits.onTick(progress);
  };

  // On a fixed cadence from the start, however late a call comes, so samples do not drift.
  const Clock::duration samplePeriod =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.sampleS));
  Clock::time_point nextSample = begin + samplePeriod;
  auto sample = [&](bool force) {
    if (!limits.onSample) return;
    if (!force && now < nextSample) return;
    while (samplePeriod > Clock::duration::zero() && nextSample <= now) nextSample += samplePeriod;
    CopyProgress progress{secondsBetween(begin, now), offset - result.skippedBytes, result.skippedBytes, {}};
    port.GetStatistics(&progress.stats);
    limits.onSample(progress);
  };

  // Idle means the network is quiet, not only the stream: datagrams the receiver ignores
  // (another sender, invalid ones) keep a capture going, since its sender may be about to
  // take over.
  auto idleTimedOut = [&]() {
    if (limits.idleTimeoutS <= 0) return false;
    android::RTPStatistics stats{};
    port.GetStatistics(&stats);
    long long datagrams = stats.datagramsReceived + stats.emptyDatagrams;
    if (datagrams != datagramsSeen) {
      datagramsSeen = datagrams;
      lastActivity = now;
      return false;
    }
    return (datagramsSeen > 0 || offset > 0) && secondsBetween(lastActivity, now) >= limits.idleTimeoutS;
  };

  auto lookForArrivals = [&](bool force) {
    if (!force && now < nextArrivalLook)
      return;
    nextArrivalLook = now + std::chrono::milliseconds(ARRIVAL_LOOK_MS);
    android::RTPStatistics stats{};
    port.GetStatistics(&stats);
    if (stats.bytesReceived <= streamBytesSeen)
      return;
    streamBytesSeen = stats.bytesReceived;
    result.lastDataS = secondsBetween(begin, now);
    if (result.firstDataS < 0)
      result.firstDataS = result.lastDataS;
  };

  auto limitReached = [&](bool gotNew, CopyEnd* end) {
    if (limits.signal && limits.signal->load(std::memory_order_relaxed) != 0) {
      *end = CopyEnd::Signal;
    } else if (limits.figuresClosed && limits.figuresClosed()) {
      *end = CopyEnd::FiguresClosed;
    } else if (limits.durationS > 0 && secondsBetween(begin, now) >= limits.durationS) {
      *end = CopyEnd::Duration;
    } else if (!gotNew && idleTimedOut()) {
      *end = CopyEnd::IdleTimeout;
    } else {
      return false;
    }
    return true;
  };

  for (;;) {
    long long available = -1;
    bool gotNew = false;
    bool tookAll = false;
    // A failure that still gives a size is the end of the stream: the receiver has stopped
    // (asked to below, or its TCP peer closed) and its final length stays readable.
    bool ended = port.GetNumBytesAvailable(&available) != 0;
    if (ended && available <= offset) {
      if (!stopping) result.end = CopyEnd::EndOfStream;
      break;
    }
    // A source of unknown length (a file served in place of the network) is read until it
    // answers nothing.
    const bool unknownLength = !ended && available < 0;
    if (unknownLength) available = offset + static_cast<long long>(READ_CHUNK);
    if (available > offset) {
      int want = static_cast<int>(std::min<long long>(available - offset, static_cast<long long>(READ_CHUNK)));
      long long at = -1;
      int got = 0;
      if (port.Seek(offset, 0, &at) != 0 || at != offset) {
        result.end = CopyEnd::ReadFailed;
        result.error = "seek to offset " + std::to_string(offset) + " failed";
        break;
      }
      const bool inPlace = !unknownLength && offset > 0 && available - offset <= inPlaceReach;
      RTPStreamSpans spans;
      bool taken = false;
      if (inPlace) {
        taken = port.PeekSpans(want, &spans, &got) == 0 && got > 0;
      } else {
        if (!buffer)
          buffer.reset(new unsigned char[READ_CHUNK]);
        taken = port.Read(buffer.get(), want, &got) == 0 && got > 0;
      }
      if (taken) {
        const long long before = offset;
        WriteOutcome outcome = inPlace
                                   ? sink.writeSpans(spans, &offset)
                                   : sink.write(buffer.get(), static_cast<size_t>(got), &offset);
        bool intact = true;
        if (inPlace)
          port.CheckSpans(static_cast<int>(offset - before), &intact);
        if (!intact) {
          // Never seen in practice (see inPlaceReach); told rather than passed off as the stream.
          result.end = CopyEnd::ReadFailed;
          result.error = "bytes from offset " + std::to_string(before) +
                         " were overwritten while they were written out";
          break;
        }
        if (outcome == WriteOutcome::Interrupted) {
          // The consumer is not reading: what was written is counted, the rest stays behind.
          result.end = CopyEnd::Signal;
          result.outputBlocked = !sink.drainTimedOut();
          result.drainTimedOut = sink.drainTimedOut();
          break;
        }
        if (outcome == WriteOutcome::Closed) {
          result.end = CopyEnd::OutputClosed;
          break;
        }
        if (outcome == WriteOutcome::Failed) {
          result.end = CopyEnd::WriteFailed;
          result.error = std::strerror(errno);
          break;
        }
        gotNew = true;
        tookAll = offset >= available;
      } else if (unknownLength) {
        result.end = CopyEnd::EndOfStream;
        break;
      } else {
        // Every byte asked for had arrived, so nothing read means the ring has moved past the
        // offset: those bytes are gone, and waiting for them would never end.
        long long oldest = -1;
        if (port.GetOldestOffset(&oldest) == 0 && oldest > offset) {
          result.skippedBytes += oldest - offset;
          offset = oldest;
          sink.discontinuity();
          continue;
        }
      }
    }
    now = Clock::now();
    if (gotNew) lastActivity = now;
    // What a stop releases from the reorder queue did not arrive then.
    if (!stopping)
      lookForArrivals(false);
    tick(false);
    sample(false);
    if (gotNew && limits.done && limits.done(offset)) {
      result.end = CopyEnd::Done;
      break;
    }

    if (!stopping && limitReached(gotNew, &result.end)) {
      stopping = true;
      // Stopped, the worker releases what waits in its reorder queue into the ring before the
      // port reports the final length; the copy goes on until it has that length (even with
      // nothing received so far: a datagram may be arriving as the stop is asked for).
      if (port.Stop() != 0) break;
      stopDeadline = now + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(limits.stopWaitS));
    } else if (stopping && now >= stopDeadline) {
      result.stopTimedOut = true;
      break;
    }
    if (gotNew && tookAll && limits.gatherS > 0 && !stopping) {
      // Everything there was is out: the next bytes gather while this thread rests, where a
      // wait on the port would be woken for each batch the receiver takes.
      std::this_thread::sleep_for(std::chrono::duration<double>(limits.gatherS));
      continue;
    }
    if (gotNew) continue;
    sink.idle();
    long long arrived = -1;
    port.WaitForData(offset, WAIT_SLICE_MS, &arrived);
  }
  sink.finish();
  result.bytes = offset - result.skippedBytes;
  now = Clock::now();
  if (!stopping)
    lookForArrivals(true);
  result.durationS = secondsBetween(begin, now);
  tick(true);
  sample(true);
  return result;
}

}  // namespace rtpts

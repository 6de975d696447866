// Copying the received stream out of a stream port the way a demuxer reads it.
#include "StreamCopy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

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
  }
  return "unknown";
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t READ_CHUNK = 64 * 1024;
// Idle waits grow from 1 ms to 10 ms: prompt while data flows, next to no CPU when it does not.
constexpr int MIN_IDLE_WAIT_MS = 1;
constexpr int MAX_IDLE_WAIT_MS = 10;

double secondsSince(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

}  // namespace

CopyResult copyStream(RTPStreamPort& port, FILE* out, const CopyLimits& limits) {
  CopyResult result;
  Clock::time_point begin = Clock::now();
  std::vector<unsigned char> buffer(READ_CHUNK);
  long long offset = 0;
  Clock::time_point lastActivity = begin;
  long long datagramsSeen = 0;  // every receive that returned something, at the last look
  Clock::time_point nextTick = begin;
  Clock::time_point stopDeadline{};
  bool stopping = false;
  int idleWaitMs = MIN_IDLE_WAIT_MS;

  auto tick = [&](bool force) {
    if (!limits.onTick) return;
    Clock::time_point now = Clock::now();
    if (!force && now < nextTick) return;
    nextTick = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.tickS));
    CopyProgress progress{secondsSince(begin), offset - result.skippedBytes, result.skippedBytes, {}};
    port.GetStatistics(&progress.stats);
    limits.onTick(progress);
  };

  // On a fixed cadence from the start, however late a call comes, so samples do not drift.
  const Clock::duration samplePeriod =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.sampleS));
  Clock::time_point nextSample = begin + samplePeriod;
  auto sample = [&](bool force) {
    if (!limits.onSample) return;
    Clock::time_point now = Clock::now();
    if (!force && now < nextSample) return;
    while (samplePeriod > Clock::duration::zero() && nextSample <= now) nextSample += samplePeriod;
    CopyProgress progress{secondsSince(begin), offset - result.skippedBytes, result.skippedBytes, {}};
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
      lastActivity = Clock::now();
      return false;
    }
    return (datagramsSeen > 0 || offset > 0) && secondsSince(lastActivity) >= limits.idleTimeoutS;
  };

  auto limitReached = [&](bool gotNew, CopyEnd* end) {
    if (limits.signal && limits.signal->load(std::memory_order_relaxed) != 0) {
      *end = CopyEnd::Signal;
    } else if (limits.durationS > 0 && secondsSince(begin) >= limits.durationS) {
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
    // A failure that still gives a size is the end of the stream: the receiver has stopped
    // (asked to below, or its TCP peer closed) and its final length stays readable.
    bool ended = port.GetNumBytesAvailable(&available) != 0;
    if (ended && available <= offset) {
      if (!stopping) result.end = CopyEnd::EndOfStream;
      break;
    }
    if (available > offset) {
      int want = static_cast<int>(std::min<long long>(available - offset, static_cast<long long>(buffer.size())));
      long long at = -1;
      int got = 0;
      if (port.Seek(offset, 0, &at) != 0 || at != offset) {
        result.end = CopyEnd::ReadFailed;
        result.error = "seek to offset " + std::to_string(offset) + " failed";
        break;
      }
      if (port.Read(buffer.data(), want, &got) == 0 && got > 0) {
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(got), out) != static_cast<size_t>(got) ||
            std::fflush(out) != 0) {
          result.end = errno == EPIPE ? CopyEnd::OutputClosed : CopyEnd::WriteFailed;
          result.error = std::strerror(errno);
          break;
        }
        offset += got;
        gotNew = true;
        lastActivity = Clock::now();
        idleWaitMs = MIN_IDLE_WAIT_MS;
      } else {
        // Every byte asked for had arrived, so nothing read means the ring has moved past the
        // offset: those bytes are gone, and waiting for them would never end.
        long long oldest = -1;
        if (port.GetOldestOffset(&oldest) == 0 && oldest > offset) {
          result.skippedBytes += oldest - offset;
          offset = oldest;
          continue;
        }
      }
    }
    tick(false);
    sample(false);
    if (gotNew && limits.done && limits.done(offset)) {
      result.end = CopyEnd::Done;
      break;
    }

    if (!stopping && limitReached(gotNew, &result.end)) {
      stopping = true;
      // Stopped, the worker releases what waits in its reorder queue into the ring before the
      // port reports the final length; the copy goes on until it has that length.
      android::RTPStatistics stats{};
      port.GetStatistics(&stats);
      if (port.Stop() != 0 || stats.datagramsReceived == 0) {
        // Nothing received holds nothing back, and a TCP receiver still waiting for its peer
        // would not notice the stop before its wait ends.
        break;
      }
      stopDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(limits.stopWaitS));
    } else if (stopping && Clock::now() >= stopDeadline) {
      result.stopTimedOut = true;
      break;
    }
    if (gotNew) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(idleWaitMs));
    idleWaitMs = std::min(MAX_IDLE_WAIT_MS, idleWaitMs * 2);
  }
  result.bytes = offset - result.skippedBytes;
  result.durationS = secondsSince(begin);
  tick(true);
  sample(true);
  return result;
}

}  // namespace rtpts

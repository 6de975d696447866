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
  Clock::time_point lastData = begin;
  Clock::time_point nextTick = begin;
  Clock::time_point drainUntil{};
  bool ending = false;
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

  for (;;) {
    long long available = -1;
    bool gotNew = false;
    // A failure that still gives a size is the end of the stream: the receiver has stopped
    // (its TCP peer closed) and what it holds stays readable.
    bool ended = port.GetNumBytesAvailable(&available) != 0;
    if (ended && available <= offset) {
      result.end = CopyEnd::EndOfStream;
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
        lastData = Clock::now();
        idleWaitMs = MIN_IDLE_WAIT_MS;
      } else {
        // Every byte asked for had arrived, so nothing read means the ring has moved past the
        // offset: those bytes are gone, and waiting for them would never end.
        android::RTPStatistics stats{};
        port.GetStatistics(&stats);
        if (stats.headOffset > offset) {
          result.skippedBytes += stats.headOffset - offset;
          offset = stats.headOffset;
          continue;
        }
      }
    }
    tick(false);
    if (gotNew && limits.done && limits.done(offset)) {
      result.end = CopyEnd::Done;
      break;
    }

    if (!ending) {
      if (limits.signal && limits.signal->load(std::memory_order_relaxed) != 0) {
        result.end = CopyEnd::Signal;
        ending = true;
      } else if (limits.durationS > 0 && secondsSince(begin) >= limits.durationS) {
        result.end = CopyEnd::Duration;
        ending = true;
      } else if (!gotNew && limits.idleTimeoutS > 0 && offset > 0 &&
                 secondsSince(lastData) >= limits.idleTimeoutS) {
        result.end = CopyEnd::IdleTimeout;
        ending = true;
      }
      if (ending) {
        drainUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(limits.drainS));
      }
    }
    if (ending) {
      if (Clock::now() >= drainUntil) break;
      // Caught up: end unless packets still wait in the reorder queue; they are part of the
      // stream and reach the ring when the receiver's reorder timeout releases them.
      if (!gotNew) {
        android::RTPStatistics stats{};
        port.GetStatistics(&stats);
        if (stats.queuedPackets == 0) break;
      }
    }
    if (gotNew) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(idleWaitMs));
    idleWaitMs = std::min(MAX_IDLE_WAIT_MS, idleWaitMs * 2);
  }
  result.bytes = offset - result.skippedBytes;
  result.durationS = secondsSince(begin);
  tick(true);
  return result;
}

}  // namespace rtpts

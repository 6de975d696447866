// The capture as a series of short samples, and those samples gathered into columns.
#include "Timeline.h"

#include <algorithm>
#include <cmath>

namespace rtpts {

namespace {

// Saturates instead of wrapping: zero and negatives give 0, and anything above 0xFFFFFFFF gives
// 0xFFFFFFFF.
uint32_t clampToUint32(long long value) {
  if (value <= 0)
    return 0;
  return value > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// The running figures only grow; a difference below 0 would be a new receiver's figures.
uint32_t growth(int64_t now, int64_t before) {
  // The subtraction is signed, so a figure falling from 500 to 20 gives -480 and is stored as 0
  // rather than wrapping to a huge count.
  return clampToUint32(now - before);
}

}  // namespace

// Builds a sample from the differences between these figures and last_, then either appends it or
// folds it into the last one. The figures passed in are running totals; the differencing happens
// here.
void Timeline::add(const CopyProgress& progress, double sampleS) {
  const android::RTPStatistics& s = progress.stats;
  TimelineSample next{};
  next.endMs = clampToUint32(std::llround(progress.elapsedS * 1000));
  next.bytes = growth(s.bytesReceived, last_.bytesReceived);
  next.events[EVENT_LOST] = growth(s.lost, last_.lost);
  next.events[EVENT_LATE] = growth(s.late, last_.late);
  next.events[EVENT_REORDERED] = growth(s.reordered, last_.reordered);
  next.events[EVENT_DUPLICATES] = growth(s.duplicates, last_.duplicates);
  next.events[EVENT_REORDER_RELEASES] =
      growth(s.reorderTimeoutFlushes, last_.reorderTimeoutFlushes);
  next.events[EVENT_SOURCE_CHANGES] = growth(s.sourceChanges, last_.sourceChanges);
  next.events[EVENT_DISCARD_INVALID] = growth(s.invalidPackets, last_.invalidPackets);
  // Replays are among the foreign sender's datagrams; drawn apart.
  next.events[EVENT_DISCARD_FOREIGN] =
      growth(s.foreignSenderPackets - s.replayedPackets + s.unjoinedSourceDatagrams,
             last_.foreignSenderPackets - last_.replayedPackets + last_.unjoinedSourceDatagrams);
  next.events[EVENT_DISCARD_REPLAYED] = growth(s.replayedPackets, last_.replayedPackets);
  next.events[EVENT_DISCARD_DISALLOWED] =
      growth(s.disallowedSourceDatagrams, last_.disallowedSourceDatagrams);
  next.events[EVENT_DISCARD_UNCONFIRMED] =
      growth(s.probationDiscards + s.sequenceJumps, last_.probationDiscards + last_.sequenceJumps);
  next.events[EVENT_DISCARD_RING_FULL] = growth(s.overwriteDiscards, last_.overwriteDiscards);
  next.events[EVENT_RECOVERED] = growth(s.recoveredPackets, last_.recoveredPackets);
  next.events[EVENT_REBUILT] = growth(s.fecRecoveredByColumn + s.fecRecoveredByRow,
                                      last_.fecRecoveredByColumn + last_.fecRecoveredByRow);
  next.events[EVENT_NACKED] = growth(s.nackedPackets, last_.nackedPackets);
  // Jitter and round trip are readings of the moment, not running totals, so they are stored as
  // they are and not as differences.
  next.jitterUs = clampToUint32(s.jitterUs);
  next.rttUs = clampToUint32(s.rttUs);
  // Every receive counts (refused ones too); FEC and retransmissions keep the path alive.
  next.silent = s.datagramsReceived == last_.datagramsReceived &&
                s.totalPackets == last_.totalPackets &&
                s.fecPacketsReceived == last_.fecPacketsReceived;
  // The jitter moves only with packets taken into the stream (copies of them included).
  next.streamless = next.bytes == 0 && s.duplicates == last_.duplicates &&
                    s.rawTsDatagrams == last_.rawTsDatagrams;
  // A capacity of 0 would divide by zero below; the permille then stays 0.
  if (s.ringCapacity > 0) {
    // Received and not yet read (or skipped over), as recv's status line counts it.
    const long long unread = s.bytesReceived - progress.bytes - progress.skippedBytes;
    // Held to 0..1000 before narrowing to 16 bits: 512 unread bytes in a ring of 2048 give 250,
    // and a negative count gives 0.
    next.ringPermille = static_cast<uint16_t>(
        std::min<long long>(1000, std::max<long long>(0, unread * 1000 / s.ringCapacity)));
  }
  // With no sample yet the gap is made enormous, so the first call never merges and
  // samples_.back() is not reached on an empty vector.
  const double sinceLastMs =
      samples_.empty() ? 1e300 : static_cast<double>(next.endMs) - samples_.back().endMs;
  // sampleS is in seconds and the gap in milliseconds, so the factor 500 is half a sample: at 0.1
  // s the limit is 50 ms, and a call 30 ms after the last sample merges while one at 50 ms does
  // not.
  const bool merged = sinceLastMs < sampleS * 500;
  // Must run before last_ is replaced, since it takes differences against last_.paths, and before
  // the push below, since it pads the path samples to the current size of samples_.
  addPaths(s, merged);
  // Replaced on a merge too, so that the next call does not count the same growth twice.
  last_ = s;

  if (!merged) {
    samples_.push_back(next);
    return;
  }
  TimelineSample& into = samples_.back();
  into.endMs = std::max(into.endMs, next.endMs);
  into.bytes += next.bytes;
  for (int e = 0; e < TIMELINE_EVENTS; ++e)
    into.events[e] += next.events[e];
  // Takes the newer reading if something arrived with it, or if neither part heard anything;
  // otherwise the earlier measured value stays. These tests read the flags of `into`, so the flags
  // are combined only afterwards.
  if (!next.silent || into.silent)
    into.rttUs = next.rttUs;
  if (!next.streamless || into.streamless)
    into.jitterUs = next.jitterUs;
  into.silent = into.silent && next.silent;
  into.streamless = into.streamless && next.streamless;
  into.ringPermille = next.ringPermille;
}

void Timeline::addPaths(const android::RTPStatistics& s, bool merged) {
  const int paths = static_cast<int>(std::min<int64_t>(s.pathCount, TIMELINE_MAX_PATHS));
  // Once path samples exist they go on being added even if the count falls below two, which keeps
  // them level with samples_.
  if (paths < 2 && pathSamples_.empty())
    return;
  // Samples taken before the second path appeared get entries with every path silent, so index i
  // means the same sample in both vectors.
  if (pathSamples_.empty() && !samples_.empty())
    pathSamples_.resize(samples_.size(), TimelinePathSample{{}, {}, 0xFF});
  pathCount_ = std::max(pathCount_, paths);
  TimelinePathSample next{};
  for (int k = 0; k < paths; ++k) {
    const android::RTPPathStatistics& now = s.paths[k];
    const android::RTPPathStatistics& before = last_.paths[k];
    next.lost[k] = growth(now.lostOnPath, before.lostOnPath);
    next.skewUs[k] = clampToUint32(now.skewUs);
    if (now.packets == before.packets)
      next.silentMask |= static_cast<uint8_t>(1u << k);
  }
  // Paths not reported count as silent: with two paths, bits 2 and 3 are set.
  for (int k = paths; k < TIMELINE_MAX_PATHS; ++k)
    next.silentMask |= static_cast<uint8_t>(1u << k);
  if (!merged || pathSamples_.empty()) {
    pathSamples_.push_back(next);
    return;
  }
  TimelinePathSample& into = pathSamples_.back();
  for (int k = 0; k < TIMELINE_MAX_PATHS; ++k) {
    into.lost[k] += next.lost[k];
    if ((next.silentMask & (1u << k)) == 0)
      into.skewUs[k] = next.skewUs[k];
  }
  // A path stays silent only if it was so in both parts, hence AND and not OR.
  into.silentMask &= next.silentMask;
}

std::vector<TimelinePathColumn> timelinePathColumns(const std::vector<TimelinePathSample>& samples,
                                                    size_t maxColumns) {
  const uint64_t n = samples.size();
  // A maxColumns of 0 is treated as 1. Without samples the count is 0 and the loop, with its
  // division by count, never runs.
  const uint64_t count = std::min<uint64_t>(n, std::max<size_t>(maxColumns, 1));
  std::vector<TimelinePathColumn> columns;
  columns.reserve(static_cast<size_t>(count));
  for (uint64_t c = 0; c < count; ++c) {
    // Spreads the remainder over the columns: 10 samples in 4 columns split at 0, 2, 5, 7 and 10.
    // As count never exceeds n, no column is empty. timelineColumns splits the same way, so equal
    // sample counts and limits give matching columns.
    const size_t first = static_cast<size_t>(c * n / count);
    const size_t end = static_cast<size_t>((c + 1) * n / count);
    TimelinePathColumn col{};
    for (int k = 0; k < TIMELINE_MAX_PATHS; ++k)
      col.silent[k] = true;
    for (size_t i = first; i < end; ++i) {
      for (int k = 0; k < TIMELINE_MAX_PATHS; ++k) {
        col.lostSum[k] += samples[i].lost[k];
        col.lostPeak[k] = std::max(col.lostPeak[k], samples[i].lost[k]);
        if ((samples[i].silentMask & (1u << k)) == 0) {
          col.skewPeakUs[k] = std::max(col.skewPeakUs[k], samples[i].skewUs[k]);
          col.silent[k] = false;
        }
      }
    }
    columns.push_back(col);
  }
  return columns;
}

std::vector<TimelineColumn> timelineColumns(const std::vector<TimelineSample>& samples,
                                            size_t maxColumns) {
  const uint64_t n = samples.size();
  const uint64_t count = std::min<uint64_t>(n, std::max<size_t>(maxColumns, 1));
  std::vector<TimelineColumn> columns;
  columns.reserve(static_cast<size_t>(count));
  // Carries each column's end over as the next one's start, so the columns join without gaps and
  // the first begins at 0.
  uint32_t startMs = 0;
  for (uint64_t k = 0; k < count; ++k) {
    const size_t first = static_cast<size_t>(k * n / count);
    const size_t end = static_cast<size_t>((k + 1) * n / count);
    TimelineColumn c{};
    c.startS = startMs / 1000.0;
    c.silent = true;
    c.streamless = true;
    for (size_t i = first; i < end; ++i) {
      const TimelineSample& s = samples[i];
      c.bytes += s.bytes;
      for (int e = 0; e < TIMELINE_EVENTS; ++e) {
        // Losses of 0, 3 and 1 in a column's samples give a sum of 4 and a peak of 3.
        c.eventSum[e] += s.events[e];
        c.eventPeak[e] = std::max(c.eventPeak[e], s.events[e]);
      }
      if (!s.silent) {
        c.rttPeakUs = std::max(c.rttPeakUs, s.rttUs);
        c.silent = false;
      }
      if (!s.streamless) {
        c.jitterPeakUs = std::max(c.jitterPeakUs, s.jitterUs);
        c.streamless = false;
      }
      c.ringPeakPermille = std::max(c.ringPeakPermille, s.ringPermille);
    }
    // Relies on the column holding at least one sample; with end equal to 0 the index would wrap.
    startMs = samples[end - 1].endMs;
    c.endS = startMs / 1000.0;
    c.samples = end - first;
    columns.push_back(c);
  }
  return columns;
}

}  // namespace rtpts

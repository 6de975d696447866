// The capture as a series of short samples (one per 100 ms as recv takes them): what arrived
// and what went wrong in each, as differences of the receiver's running figures, and the same
// samples gathered into at most so many columns for drawing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "RTPStatistics.h"
#include "StreamCopy.h"

namespace rtpts {

// Packet events counted per sample, in this order wherever they are listed.
enum TimelineEvent {
  EVENT_LOST,
  EVENT_LATE,
  EVENT_REORDERED,
  EVENT_DUPLICATES,
  EVENT_REORDER_RELEASES,  // gaps given up by the reorder timeout
  EVENT_SOURCE_CHANGES,
  // Datagrams discarded, by reason.
  EVENT_DISCARD_INVALID,      // bad header, payload type, SSRC or length
  EVENT_DISCARD_FOREIGN,      // from a sender other than the locked one (or not joined)
  EVENT_DISCARD_UNCONFIRMED,  // a source on probation, or a jump no next packet confirmed
  EVENT_DISCARD_RING_FULL,    // refused because the reader had not consumed the bytes yet
  EVENT_DISCARD_REPLAYED,     // copies of the locked source's packets from another sender
  EVENT_DISCARD_DISALLOWED,   // from a sender outside the allowed sources
  // Repair.
  EVENT_RECOVERED,  // gaps filled by a retransmission
  EVENT_REBUILT,    // packets rebuilt from FEC
  EVENT_NACKED,     // sequence numbers asked for again
  TIMELINE_EVENTS
};

// 76 bytes: a day at 10 samples a second is 66 MB.
struct TimelineSample {
  uint32_t endMs;  // since the copy began; the sample starts where the one before ended
  uint32_t bytes;  // stream bytes received in it
  uint32_t events[TIMELINE_EVENTS];
  uint32_t jitterUs;      // at its end
  uint32_t rttUs;         // the smoothed round trip at its end, 0 while unmeasured
  uint16_t ringPermille;  // unread share of the ring at its end
  // No datagram at all arrived in it: the round trip was not measured there, only carried over.
  bool silent;
  // No packet of the stream arrived in it (none, or only refused ones): nor was the jitter.
  bool streamless;
};

// The paths of a stream received on several (SMPTE 2022-7), per sample: kept apart from the
// samples above, and only when there are two paths or more.
constexpr int TIMELINE_MAX_PATHS = 4;
struct TimelinePathSample {
  uint32_t lost[TIMELINE_MAX_PATHS];    // numbers each path missed that another supplied
  uint32_t skewUs[TIMELINE_MAX_PATHS];  // behind the first copy, at the sample's end
  uint8_t silentMask;                   // bit k: no packet on path k in the sample
};

class Timeline {
 public:
  // Takes the figures at the end of a sample. One taken less than half a sample after the last
  // (the final figures, taken when the copy ends) is added to the last sample instead, so that
  // no rate is computed over a sliver of time.
  void add(const CopyProgress& progress, double sampleS = 0.1);
  const std::vector<TimelineSample>& samples() const { return samples_; }
  // One per sample once a second path was seen (then as many as the samples), else none.
  const std::vector<TimelinePathSample>& pathSamples() const { return pathSamples_; }
  int pathCount() const { return pathCount_; }

 private:
  void addPaths(const android::RTPStatistics& s, bool merged);
  android::RTPStatistics last_{};
  std::vector<TimelineSample> samples_;
  std::vector<TimelinePathSample> pathSamples_;
  int pathCount_ = 1;
};

// Consecutive samples gathered for drawing: rates are kept exact (sums over the column's time)
// and events both summed and as the most in any one sample, so that a single lost packet in a
// day shows as one, not as a day's average.
struct TimelineColumn {
  double startS;
  double endS;
  double bytes;
  uint64_t eventSum[TIMELINE_EVENTS];
  uint32_t eventPeak[TIMELINE_EVENTS];
  uint32_t jitterPeakUs;  // of its samples with packets of the stream
  uint32_t rttPeakUs;     // of its samples that were not silent
  uint16_t ringPeakPermille;
  size_t samples;
  bool silent;      // every sample in it was
  bool streamless;  // likewise
};

// At most maxColumns columns, each of about as many samples; one column per sample when they
// fit.
std::vector<TimelineColumn> timelineColumns(const std::vector<TimelineSample>& samples,
                                            size_t maxColumns);

// The path samples gathered into the same columns: losses summed and as the most in one
// sample, the skew as its peak among the samples in which the path was heard.
struct TimelinePathColumn {
  uint64_t lostSum[TIMELINE_MAX_PATHS];
  uint32_t lostPeak[TIMELINE_MAX_PATHS];
  uint32_t skewPeakUs[TIMELINE_MAX_PATHS];
  bool silent[TIMELINE_MAX_PATHS];  // in every sample of the column
};
std::vector<TimelinePathColumn> timelinePathColumns(const std::vector<TimelinePathSample>& samples,
                                                    size_t maxColumns);

}  // namespace rtpts

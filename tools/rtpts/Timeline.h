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
  TIMELINE_EVENTS
};

// 40 bytes: a day at 10 samples a second is 35 MB.
struct TimelineSample {
  uint32_t endMs;  // since the copy began; the sample starts where the one before ended
  uint32_t bytes;  // stream bytes received in it
  uint32_t events[TIMELINE_EVENTS];
  uint32_t jitterUs;      // at its end
  uint16_t ringPermille;  // unread share of the ring at its end
};

class Timeline {
 public:
  // Takes the figures at the end of a sample. One taken less than half a sample after the last
  // (the final figures, taken when the copy ends) is added to the last sample instead, so that
  // no rate is computed over a sliver of time.
  void add(const CopyProgress& progress, double sampleS = 0.1);
  const std::vector<TimelineSample>& samples() const { return samples_; }

 private:
  android::RTPStatistics last_{};
  std::vector<TimelineSample> samples_;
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
  uint32_t jitterPeakUs;
  uint16_t ringPeakPermille;
  size_t samples;
};

// At most maxColumns columns, each of about as many samples; one column per sample when they
// fit.
std::vector<TimelineColumn> timelineColumns(const std::vector<TimelineSample>& samples,
                                            size_t maxColumns);

}  // namespace rtpts

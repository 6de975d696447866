// What recovery mode adds to a parser: the deep queue, the NACK schedule and their counters.
#pragma once

#include <atomic>
#include <cstdint>

#include "repair/RTPNackScheduler.h"
#include "repair/RTPRecoveryQueue.h"

namespace android {


struct RTPRecoveryState {
  RTPRecoveryQueue queue;
  RTPNackScheduler scheduler;
  int64_t bufferUs = 0;
  uint32_t bufferMs = 0;
  // Retransmission is on (the host asked for recovery), not only the queue FEC waits in.
  bool retransmission = false;
  // The RFC 3550 extended highest sequence number received (cycles in the upper 16 bits), and
  // the figures of the last receiver report, for its fraction lost.
  bool highestKnown = false;
  uint32_t extendedHighest = 0;
  uint32_t reportedExpected = 0;
  int64_t reportedLost = 0;
  // Written by the worker only, read whole by getStatistics on any thread.
  std::atomic<int64_t> recovered{0};
  std::atomic<int64_t> nacked{0};
  std::atomic<int64_t> nackPacketsSent{0};
  std::atomic<int64_t> retransmissions{0};
  std::atomic<int64_t> retransmissionsDuplicate{0};
  std::atomic<int64_t> retransmissionsLate{0};
  std::atomic<int64_t> overflowGaps{0};
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> rttUs{0};
  std::atomic<int64_t> nackForm{0};  // RTPNackForm the receiver uses
};

}  // namespace android

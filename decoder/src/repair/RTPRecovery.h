// What recovery mode adds to a parser: the deep queue, the NACK schedule and their counters.
#pragma once

#include <atomic>
#include <cstdint>

#include "repair/RTPNackScheduler.h"
#include "repair/RTPRecoveryQueue.h"

namespace android {

// The queue takes slots for a full buffer at this rate (about 105 Mbit/s of transport stream)
// unless the memory bound allows fewer; of them it uses what the measured rate needs.
constexpr uint32_t RTP_RECOVERY_CEILING_RATE = 10000;
constexpr uint32_t RTP_RECOVERY_MIN_SLOTS = 64;
constexpr uint32_t RTP_RECOVERY_MAX_SLOTS = 32768;  // half the numbering: ahead and behind apart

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
  // Behind an RTCP session (awaitSenderRtcp): once a second of media has passed without the
  // sender's RTCP (or a retransmission) to show that requests reach it, a gap waits only as the
  // plain reorder window would. The first second waits the buffer: a RIST sender's first
  // report often comes after its first packets.
  bool awaitRtcp = false;
  bool senderHeard = false;
  bool rtcpOverdue = false;
  int64_t unheardHoldUs = 0;  // the reorder timeout; 0: until 20 packets wait behind the gap
  uint32_t unheardHoldMs = 0;
  int rtcpPort = 0;
  int64_t firstMediaUs = -1;
  // The packet rate, measured over windows of a second or more, and what sized the slots.
  int64_t rateWindowUs = -1;
  uint32_t rateWindowPackets = 0;
  uint32_t packetRate = 0;
  uint32_t memoryLimit = 0;
  bool rateMeasured = false;
  bool capWarned = false;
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
  std::atomic<int64_t> senderRtcp{0};
  std::atomic<int64_t> queueSlots{0};
  std::atomic<int64_t> publishedRate{0};
  std::atomic<int64_t> longestWaitUs{0};
};

}  // namespace android

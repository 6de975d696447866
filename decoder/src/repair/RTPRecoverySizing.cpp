// The recovery queue sized from the buffer time and the measured packet rate, within the slots
// the memory bound allowed at start; and the one warning when that bound caps the buffer.
#include <cstdio>

#include "RTPCounter.h"
#include "mm_log.h"
#include "repair/RTPRecoveryRepair.h"

namespace android {

void RTPRecoveryRepair::measureRate(int64_t arrivalUs) {
  // Once a window of a second or more closes, never per packet: its divisions are amortised,
  // and 32-bit (a 32-bit ARM has no 64-bit divide). A window past 71 minutes counts as that
  // long, and more than 4 million packets in one as that many: either is no rate to size by.
  const int64_t elapsed = arrivalUs - r_.rateWindowUs;
  const uint32_t elapsedUs = elapsed >= 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(elapsed);
  const uint32_t elapsedMs = elapsedUs / 1000u;
  const uint32_t packets = r_.rateWindowPackets > 4000000u ? 4000000u : r_.rateWindowPackets;
  uint32_t rate = elapsedMs == 0 ? 0 : packets * 1000u / elapsedMs;
  if (rate > RTP_RECOVERY_MAX_SLOTS * 1000u)
    rate = RTP_RECOVERY_MAX_SLOTS * 1000u;
  r_.rateWindowUs = arrivalUs;
  r_.rateWindowPackets = 0;
  r_.packetRate = static_cast<uint32_t>(rate);
  r_.publishedRate.store(static_cast<int64_t>(rate), std::memory_order_relaxed);
  RTPRecoveryQueue& q = r_.queue;
  const uint64_t product = static_cast<uint64_t>(r_.bufferMs) * rate;
  const uint64_t needed = product >= 0xFFFFFFFFull ? 0xFFFFFFFFu / 1000u
                                                   : static_cast<uint32_t>(product) / 1000u;
  // Half again for bursts above the second's average and the retransmissions among them.
  uint64_t target = needed + needed / 2 + RTP_RECOVERY_MIN_SLOTS;
  // The first measurement trims the circle to the stream; later ones only widen it, so a quiet
  // second does not take room a busy one needs.
  if (r_.rateMeasured && target < q.capacity())
    target = q.capacity();
  if (target > q.allocated())
    target = q.allocated();
  r_.rateMeasured = true;
  if (target != q.capacity()) {
    const uint32_t before = q.capacity();
    const uint32_t now = q.setCapacity(static_cast<uint32_t>(target));
    r_.queueSlots.store(now, std::memory_order_relaxed);
    if (now != before) {
      MM_LOG_LOW("RTPParser:Recovery queue: %u of %u slots in use for %u pkt/s and %u ms",
                 static_cast<unsigned>(now), static_cast<unsigned>(q.allocated()),
                 static_cast<unsigned>(rate), static_cast<unsigned>(r_.bufferMs));
    }
  }
  if (!r_.capWarned && needed > q.allocated())
    warnCapped(static_cast<uint32_t>(needed));
}

void RTPRecoveryRepair::warnCapped(uint32_t needed) {
  r_.capWarned = true;
  const uint32_t slots = r_.queue.allocated();
  char bound[64];
  if (slots >= RTP_RECOVERY_MAX_SLOTS) {
    snprintf(bound, sizeof bound, "half the 16-bit numbering");
  } else if (r_.memoryLimit / RTPRecoveryQueue::SLOT_BYTES <= slots) {
    const uint32_t mib = 1u << 20;
    if (r_.memoryLimit % mib == 0)
      snprintf(bound, sizeof bound, "memory bound %u MB",
               static_cast<unsigned>(r_.memoryLimit / mib));
    else
      snprintf(bound, sizeof bound, "memory bound %.1f MB",
               static_cast<double>(r_.memoryLimit) / mib);
  } else {
    snprintf(bound, sizeof bound, "taken for at most %u pkt/s",
             static_cast<unsigned>(RTP_RECOVERY_CEILING_RATE));
  }
  const uint32_t rate = r_.packetRate;
  // At most 32768 slots: the product stays within 32 bits.
  const uint32_t coversMs = rate == 0 ? 0 : slots * 1000u / rate;
  MM_LOG_WARNING(
      "RTPParser:A recovery buffer of %u ms needs about %u packets at %u pkt/s; the queue holds "
      "at most %u (%s): recovery covers about %u ms",
      static_cast<unsigned>(r_.bufferMs), static_cast<unsigned>(needed),
      static_cast<unsigned>(rate), static_cast<unsigned>(slots), bound,
      static_cast<unsigned>(coversMs));
}

}  // namespace android

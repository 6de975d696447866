// Interarrival jitter of the locked source (RFC 3550 6.4.1, computed as A.8 does): the mean
// deviation of the difference in transit time between consecutive packets, J += (|D| - J) / 16,
// with arrivals and RTP timestamps both in 90 kHz ticks.
//
// Which packets count: every packet of the locked source, in the order it arrives, reordered
// and late ones included, as RFC 3550 asks (reordering is the network's doing, and its delay
// is what the figure is for). Copies are left out: a copy carries the timestamp of its
// original, so a sender that repeats or retransmits a packet would read as network delay.
// So are packets held as an unconfirmed sequence jump, which may come from anywhere and carry
// any timestamp, and those on probation, which are not the source's yet.
#include <cstdint>

#include "RTPParser.h"

namespace android {

namespace {

// Longer than this between two packets (the microseconds between them, times 9, fit 32 bits),
// the estimate goes on from the next packet without a difference across the silence: a sender
// paused for minutes says nothing of the network's jitter.
constexpr int64_t kMaxArrivalStepUs = 400000000;

}  // namespace

void RTPParser::restartJitter() {
  jitterPrimed = false;
  jitterScaled = 0;
  publishedJitter.store(0, std::memory_order_relaxed);
}

void RTPParser::noteArrival(uint32_t timestamp) {
  // A packet rebuilt from FEC arrives with the FEC that completed it, up to a matrix later
  // than it was sent: its transit is the matrix's span, not the network's.
  const int64_t elapsedUs = arrivalUs - jitterLastArrivalUs;
  if (!jitterPrimed || elapsedUs < 0 || elapsedUs > kMaxArrivalStepUs) {
    jitterPrimed = true;
    jitterLastArrivalUs = arrivalUs;
    jitterLastTimestamp = timestamp;
    return;
  }
  // To 90 kHz ticks, 9/100 of a microsecond count, rounded: the difference below is then off
  // by half a tick at most, A.8's own resolution. A division by a constant, which the
  // compiler makes a multiplication, also on 32-bit ARM.
  const uint32_t arrivalTicks = (static_cast<uint32_t>(elapsedUs) * 9u + 50u) / 100u;
  // D: the arrival spacing less the timestamp spacing. Both in unsigned 32-bit arithmetic,
  // so a timestamp that wraps from 2^32 - 1 to 0 spaces like any other.
  const uint32_t timestampTicks = timestamp - jitterLastTimestamp;
  const uint32_t d = arrivalTicks - timestampTicks;
  const uint32_t magnitude = d < 0x80000000u ? d : 0u - d;
  jitterLastArrivalUs = arrivalUs;
  jitterLastTimestamp = timestamp;
  // A.8: jitter += d - ((jitter + 8) >> 4), J kept times 16; never below 0, as the part taken
  // off is at most the whole.
  jitterScaled = jitterScaled - ((jitterScaled + 8) >> 4) + magnitude;
  publishedJitter.store(static_cast<int64_t>(jitterScaled), std::memory_order_relaxed);
  if (jitterScaled > maxJitterScaled) {
    maxJitterScaled = jitterScaled;
    publishedMaxJitter.store(static_cast<int64_t>(maxJitterScaled), std::memory_order_relaxed);
  }
}

int64_t RTPParser::jitterMicroseconds(int64_t scaled) {
  // scaled / 16 ticks of 100/9 us each, rounded to the nearest microsecond.
  return (scaled * 100 + 72) / 144;
}

}  // namespace android

// The RIST sender's retransmission choices: the ring, the rate budget and one datagram's answer.
#include "RistRetransmit.h"

#include <algorithm>
#include <cstring>

namespace rtpts {

namespace {

// Before a receiver report gives a round trip: long enough to stop a burst of repeats, far
// shorter than any receiver's retry interval.
constexpr auto kHoldOffWithoutRtt = std::chrono::milliseconds(10);
// Bounds for half the round trip: 1 ms measured would give 0.5 ms and is raised to 2, while 3000
// ms would give 1500 and is cut to 1000.
constexpr auto kMinHoldOff = std::chrono::milliseconds(2);
constexpr auto kMaxHoldOff = std::chrono::milliseconds(1000);

}  // namespace

void FeedbackRequests::clear() {
  // Clearing a vector keeps its capacity, so the space reserved once serves every datagram.
  ranges.clear();
  rangeNacks = 0;
  genericNacks = 0;
  receiverReport = false;
  lastSR = 0;
  delaySinceSR = 0;
}

uint64_t FeedbackRequests::requested() const {
  uint64_t total = 0;
  // extra counts the numbers after start, hence the 1; widened first, as extra 65535 stands for
  // 65536 numbers.
  for (const SequenceRange& range : ranges)
    total += uint64_t{range.extra} + 1;
  return total;
}

// The count must be a power of two, because size - 1 serves as the bit mask that picks a slot; it
// is clamped here but not rounded.
RetransmitRing::RetransmitRing(size_t packets)
    : slots_(std::min(kMaxPackets, std::max<size_t>(1, packets))), mask_(slots_.size() - 1) {}

void RetransmitRing::store(uint16_t sequence,
                           const uint8_t* packet,
                           size_t length,
                           Clock::time_point sent) {
  Slot& slot = slots_[sequence & mask_];
  length = std::min(length, sizeof slot.bytes);
  slot.used = true;
  slot.sequence = sequence;
  slot.length = static_cast<uint16_t>(length);
  slot.sent = sent;
  // The slot may have held another packet; its old resend time would wrongly hold off the new one.
  slot.resent = Clock::time_point{};
  std::memcpy(slot.bytes, packet, length);
  // The span follows the newest number; a copy or a packet put back behind it leaves it.
  const uint16_t ahead = static_cast<uint16_t>(sequence - newest_);
  if (span_ == 0) {
    newest_ = sequence;
    // A distance below 0x8000 means newer, even across the wrap: from 65535 to 2 is 3 ahead. A gap
    // widens the span too, so a number inside it may have no packet and find() must still check.
    span_ = 1;
  } else if (ahead != 0 && ahead < 0x8000) {
    newest_ = sequence;
    span_ = std::min(slots_.size(), span_ + ahead);
  }
}

const uint8_t* RetransmitRing::find(uint16_t sequence,
                                    Clock::time_point oldest,
                                    size_t* length) const {
  const Slot& slot = slots_[sequence & mask_];
  // Numbers a ring size apart share a slot: with 256 slots, 300 and 44 both land in slot 44, so
  // the stored number decides.
  if (!slot.used || slot.sequence != sequence || slot.sent < oldest) {
    *length = 0;
    return nullptr;
  }
  *length = slot.length;
  return slot.bytes;
}

// Looks only at the slot, not at whose packet is in it, so call it after find() has succeeded for
// the same number and under the same lock.
RetransmitRing::Clock::time_point RetransmitRing::lastResent(uint16_t sequence) const {
  return slots_[sequence & mask_].resent;
}

void RetransmitRing::markResent(uint16_t sequence, Clock::time_point when) {
  slots_[sequence & mask_].resent = when;
}

// The bucket starts full and holds at least one token; with a smaller burst, take() could never
// succeed.
RetransmitBudget::RetransmitBudget(double perS, double burst)
    : perS_(perS), burst_(std::max(1.0, burst)), tokens_(std::max(1.0, burst)) {}

bool RetransmitBudget::take(Clock::time_point now) {
  // The first call only starts the clock. At 1000 a second, 5 ms later adds 5 tokens, up to the
  // burst.
  if (started_ && now > last_) {
    const double elapsedS = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsedS * perS_);
  }
  // last_ never moves back, so an earlier time cannot make the same interval count twice.
  if (!started_ || now > last_)
    last_ = now;
  started_ = true;
  if (tokens_ < 1.0)
    return false;
  tokens_ -= 1.0;
  return true;
}

// A range can meet the span twice, once before the 2^16 wrap and once after it, hence two
// stretches for each range.
NackAnswer::NackAnswer(size_t maxRanges) : maxStretches_(2 * maxRanges) {
  stretches_.reserve(maxStretches_);
}

void NackAnswer::addStretch(uint32_t from, uint32_t to) {
  if (stretches_.size() < maxStretches_)
    stretches_.push_back({from, to});
}

// Call once per datagram before next(), with counts at zero, since notHeld is worked out from the
// running total. The offsets stay tied to first_ even if the ring takes new packets between
// batches.
void NackAnswer::begin(const FeedbackRequests& requests,
                       const RetransmitRing& ring,
                       AnswerCounts* counts) {
  stretches_.clear();
  at_ = 0;
  offset_ = 0;
  const uint32_t span = static_cast<uint32_t>(ring.span());
  first_ = static_cast<uint16_t>(ring.newest() - (span == 0 ? 0 : span - 1));
  uint64_t inside = 0;
  for (const SequenceRange& range : requests.ranges) {
    const uint32_t count = uint32_t{range.extra} + 1;
    // With first_ 65532 and a span of 10, a range from 65530 with extra 9 gives from 65534 and end
    // 65544: the first two numbers lie outside, and the wrapped part is offsets 0 to 7.
    counts->requested += count;
    // Offsets from the span's start, on the circle of 2^16: [from, from + count) may wrap.
    const uint32_t from = static_cast<uint16_t>(range.start - first_);
    const uint32_t end = from + count;  // <= 2 * 65536
    if (from < span) {
      addStretch(from, std::min(end, span) - 1);
      inside += std::min(end, span) - from;
    }
    if (end > 65536u && span > 0) {
      const uint32_t wrapped = std::min(end - 65536u, span);
      addStretch(0, wrapped - 1);
      inside += wrapped;
    }
  }
  counts->notHeld += counts->requested - inside;
  // Sorted and merged: each held number is looked at once, however often it was asked for.
  std::sort(stretches_.begin(), stretches_.end(),
            [](const Stretch& a, const Stretch& b) { return a.from < b.from; });
  size_t merged = 0;
  uint64_t distinct = 0;
  for (const Stretch& s : stretches_) {
    // Merges in place, as the write index never passes the one being read. Touching stretches join
    // too: 0..7 and 8..9 become 0..9.
    if (merged > 0 && s.from <= stretches_[merged - 1].to + 1) {
      stretches_[merged - 1].to = std::max(stretches_[merged - 1].to, s.to);
    } else {
      stretches_[merged++] = s;
    }
  }
  stretches_.resize(merged);
  for (const Stretch& s : stretches_)
    distinct += s.to - s.from + 1;
  // Stretches 0..7 and 5..9 hold 13 requests for 10 distinct numbers, so 3 are repeats.
  counts->repeated += inside - distinct;
  if (!stretches_.empty())
    offset_ = stretches_[0].from;
}

bool NackAnswer::next(RetransmitRing* ring,
                      RetransmitRing::Clock::time_point now,
                      RetransmitRing::Clock::time_point oldest,
                      RetransmitRing::Clock::duration holdOff,
                      RetransmitBudget* budget,
                      Batch* out,
                      AnswerCounts* counts) {
  out->count = 0;
  // Skipped numbers take no room in the batch, so the loop ends with an empty one only when all
  // stretches are walked.
  while (at_ < stretches_.size() && out->count < kBatch) {
    const uint16_t sequence = static_cast<uint16_t>(first_ + offset_);
    // Moves on before the lookup, so that each continue below still makes progress.
    if (offset_ >= stretches_[at_].to) {
      ++at_;
      offset_ = at_ < stretches_.size() ? stretches_[at_].from : 0;
    } else {
      ++offset_;
    }
    counts->lookups++;
    size_t length = 0;
    // The ring may have changed since begin(), so a number counted as inside the span can be gone
    // by now.
    const uint8_t* packet = ring->find(sequence, oldest, &length);
    if (packet == nullptr) {
      counts->notHeld++;
      continue;
    }
    const auto resent = ring->lastResent(sequence);
    if (resent != RetransmitRing::Clock::time_point{} && now - resent < holdOff) {
      counts->repeated++;
      continue;
    }
    // Asked last, so that only a packet ready to go spends a token. A refused one is not marked
    // resent, and a later NACK can still get it.
    if (!budget->take(now)) {
      counts->rateRefused++;
      continue;
    }
    ring->markResent(sequence, now);
    // Copied because the caller sends after releasing the lock, when the slot may be overwritten.
    std::memcpy(out->packets[out->count], packet, length);
    out->lengths[out->count++] = length;
    counts->answered++;
  }
  return out->count > 0;
}

RetransmitRing::Clock::duration resendHoldOff(double rttMs) {
  if (rttMs < 0)
    return kHoldOffWithoutRtt;
  const auto half = std::chrono::duration_cast<RetransmitRing::Clock::duration>(
      std::chrono::duration<double, std::milli>(rttMs / 2));
  return std::clamp<RetransmitRing::Clock::duration>(half, kMinHoldOff, kMaxHoldOff);
}

}  // namespace rtpts

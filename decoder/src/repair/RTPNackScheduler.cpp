// The NACK schedule: first request after a reorder grace, retries a round trip apart, a bounded
// count, and none for a packet whose answer would come after its gap is given up.
#include "repair/RTPNackScheduler.h"

#include <climits>

#include "mm_osal.h"

namespace android {

RTPNackScheduler::~RTPNackScheduler() {
  if (slots_ != nullptr)
    MM_Free(slots_);
}

bool RTPNackScheduler::allocate(uint32_t window, int64_t bufferUs, const RTPNackTiming& timing) {
  if (slots_ != nullptr)
    MM_Free(slots_);
  slots_ = nullptr;
  window_ = 0;
  // A power of two covering the window, at most the whole 16-bit numbering.
  uint32_t size = 16;
  while (size < window && size < 65536)
    size <<= 1;
  slots_ = static_cast<Slot*>(MM_Malloc(sizeof(Slot) * size));
  if (slots_ == nullptr)
    return false;
  window_ = size;
  bufferUs_ = bufferUs;
  timing_ = timing;
  for (uint32_t i = 0; i < size; ++i)
    slots_[i] = Slot{0, 0, 0, 0, false};
  started_ = false;
  missing_ = 0;
  nextDueUs_ = INT64_MAX;
  return true;
}

void RTPNackScheduler::restart(uint16_t first) {
  dropBefore(static_cast<uint16_t>(highest_ + 1));
  base_ = first;
  highest_ = static_cast<uint16_t>(first - 1);
  started_ = true;
  missing_ = 0;
  nextDueUs_ = INT64_MAX;
}

RTPNackScheduler::Slot& RTPNackScheduler::slotFor(uint16_t seq) {
  return slots_[seq & (window_ - 1)];
}

int64_t RTPNackScheduler::graceUs() const {
  if (rttUs_ == 0)
    return timing_.graceUnknownUs;
  const int64_t quarter = rttUs_ >> 2;
  if (quarter < timing_.graceMinUs)
    return timing_.graceMinUs;
  return quarter > timing_.graceMaxUs ? timing_.graceMaxUs : quarter;
}

int64_t RTPNackScheduler::retryUs() const {
  if (rttUs_ == 0)
    return timing_.retryUnknownUs;
  // RFC 6298's timeout: a sender that answers late now and then is not asked twice for it.
  const int64_t margin = rttVarUs_ << 2;
  return rttUs_ + (margin < timing_.retryFloorUs ? timing_.retryFloorUs : margin);
}

void RTPNackScheduler::addRttSample(int64_t us) {
  if (us <= 0)
    return;
  // RFC 6298 2.2 and 2.3, gains 1/8 and 1/4, in shifts: no 64-bit division.
  if (rttUs_ == 0) {
    rttUs_ = us;
    rttVarUs_ = us >> 1;
    return;
  }
  const int64_t deviation = rttUs_ > us ? rttUs_ - us : us - rttUs_;
  rttVarUs_ = rttVarUs_ - (rttVarUs_ >> 2) + (deviation >> 2);
  rttUs_ = rttUs_ - (rttUs_ >> 3) + (us >> 3);
}

void RTPNackScheduler::markMissing(uint16_t seq, int64_t nowUs) {
  Slot& s = slotFor(seq);
  s.missing = true;
  s.requests = 0;
  s.firstRequestUs = 0;
  s.dueUs = nowUs + graceUs();
  if (hold_ != nullptr) {
    const int64_t held = hold_->firstRequestUs(seq, nowUs);
    if (held > s.dueUs)
      s.dueUs = held;
  }
  // The packet behind the gap came now: the receiver waits for this one until then.
  s.giveUpUs = nowUs + bufferUs_;
  ++missing_;
  if (s.dueUs < nextDueUs_)
    nextDueUs_ = s.dueUs;
}

void RTPNackScheduler::dropBefore(uint16_t seq) {
  if (!started_)
    return;
  // Tracked: base_..highest_, possibly none (base_ == highest_ + 1). seq lies ahead of base_.
  const uint16_t tracked = static_cast<uint16_t>(highest_ + 1 - base_);
  const uint16_t distance = static_cast<uint16_t>(seq - base_);
  const uint16_t clear = distance < tracked ? distance : tracked;
  for (uint16_t i = 0; i < clear; ++i) {
    Slot& s = slotFor(static_cast<uint16_t>(base_ + i));
    if (s.missing) {
      s.missing = false;
      --missing_;
    }
  }
  base_ = seq;
  if (distance > tracked)
    highest_ = static_cast<uint16_t>(seq - 1);
  noteNothingMissing();
}

void RTPNackScheduler::noteNothingMissing() {
  // With numbers still missing, the due time kept may be early (the number it was for has come)
  // but never late: collect then finds the right one. With none, no request can fall due.
  if (missing_ == 0)
    nextDueUs_ = INT64_MAX;
}

void RTPNackScheduler::onArrival(uint16_t seq, int64_t nowUs) {
  if (!started_)
    restart(seq);
  const uint16_t ahead = static_cast<uint16_t>(seq - highest_);
  if (ahead != 0 && ahead < 0x8000) {
    // Newer than any seen: what lies between is missing. A jump wider than the window keeps
    // only its last window of numbers.
    const uint16_t span = static_cast<uint16_t>(seq - base_);
    if (span >= window_)
      dropBefore(static_cast<uint16_t>(seq - window_ + 1));
    uint16_t first = static_cast<uint16_t>(highest_ + 1);
    if (static_cast<uint16_t>(seq - first) >= window_)
      first = static_cast<uint16_t>(seq - window_ + 1);
    for (uint16_t m = first; m != seq; ++m)
      markMissing(m, nowUs);
    highest_ = seq;
    if (missing_ == 0)
      base_ = static_cast<uint16_t>(seq + 1);
    return;
  }
  // At or before the highest: a gap filled (if it is still tracked).
  if (static_cast<uint16_t>(seq - base_) >= static_cast<uint16_t>(highest_ + 1 - base_))
    return;
  Slot& s = slotFor(seq);
  if (!s.missing)
    return;
  s.missing = false;
  --missing_;
  noteNothingMissing();
  // Karn's rule: only an answer to a single request tells the round trip.
  if (s.requests == 1)
    addRttSample(nowUs - s.firstRequestUs);
}

void RTPNackScheduler::onFrontMoved(uint16_t expected) {
  if (!started_)
    return;
  // Only forward.
  const uint16_t distance = static_cast<uint16_t>(expected - base_);
  if (distance == 0 || distance >= 0x8000)
    return;
  dropBefore(expected);
}

unsigned int RTPNackScheduler::collect(int64_t nowUs,
                                       RTCPNackRange* ranges,
                                       unsigned int maxRanges,
                                       uint32_t* numbers) {
  *numbers = 0;
  unsigned int count = 0;
  int64_t next = INT64_MAX;
  if (!started_ || missing_ == 0 || nowUs < nextDueUs_)
    return 0;
  // The answer needs a round trip; before one is measured, any time left will do.
  const int64_t answerUs = rttUs_;
  const int64_t retry = retryUs();
  bool open = false;  // the last range may grow
  const uint16_t tracked = static_cast<uint16_t>(highest_ + 1 - base_);
  for (uint32_t i = 0; i < tracked; ++i) {
    const uint16_t seq = static_cast<uint16_t>(base_ + i);
    Slot& s = slotFor(seq);
    if (!s.missing) {
      open = false;
      continue;
    }
    const bool exhausted = s.requests >= timing_.maxRequests || nowUs + answerUs >= s.giveUpUs;
    if (exhausted) {
      open = false;
      continue;
    }
    if (s.dueUs > nowUs) {
      if (s.dueUs < next)
        next = s.dueUs;
      open = false;
      continue;
    }
    if (open && ranges[count - 1].extra < 0xffff) {
      ++ranges[count - 1].extra;
    } else if (count < maxRanges) {
      ranges[count++] = RTCPNackRange{seq, 0};
      open = true;
    } else {
      // No room in this request: due at once for the next.
      next = nowUs;
      open = false;
      continue;
    }
    if (s.requests == 0)
      s.firstRequestUs = nowUs;
    ++s.requests;
    s.dueUs = nowUs + retry;
    if (s.requests < timing_.maxRequests && s.dueUs < next)
      next = s.dueUs;
    ++*numbers;
  }
  nextDueUs_ = next;
  return count;
}

}  // namespace android

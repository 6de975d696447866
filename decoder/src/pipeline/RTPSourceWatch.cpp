// The locked source's pace, what it delivered, and the sources heard while it was live.
#include "pipeline/RTPSourceWatch.h"

#include <cstring>

#include "mm_osal.h"
#include "pipeline/RTPSourceProbation.h"

namespace android {

namespace {
constexpr unsigned int kStampCount = 65536;
}  // namespace

RTPSourceWatch::RTPSourceWatch()
    : meanGapX16_(UNKNOWN), stamps_(nullptr), contenders_(), nextContender_(0), pending_(0) {}

RTPSourceWatch::~RTPSourceWatch() {
  if (stamps_ != nullptr)
    MM_Free(stamps_);
}

void RTPSourceWatch::init() {
  if (stamps_ != nullptr)
    return;
  // Zeroed by the system: only the pages of numbers a source delivered become resident, which
  // for hundreds of receivers on one host is most of what each would otherwise keep.
  stamps_ = static_cast<uint16_t*>(MM_Calloc(kStampCount * sizeof(uint16_t)));
  stampsWritten_ = false;
  onLock();
}

void RTPSourceWatch::onLock() {
  meanGapX16_ = UNKNOWN;
  // 0: not delivered (no stamp is 0).
  if (stamps_ != nullptr && stampsWritten_)
    memset(stamps_, 0, kStampCount * sizeof(uint16_t));
  stampsWritten_ = false;
  for (Contender& c : contenders_)
    c.used = false;
  nextContender_ = 0;
  pending_ = 0;
}

int64_t RTPSourceWatch::restartHoldUs(int64_t timeoutUs) const {
  if (meanGapX16_ == UNKNOWN)
    return timeoutUs;
  // At most 16 s * 10 in 32 bits, and the shift undoes the factor of 16.
  const int64_t intervals =
      static_cast<int64_t>((static_cast<uint64_t>(meanGapX16_) * RESTART_HOLD_INTERVALS) >> 4);
  const int64_t hold = intervals > MIN_RESTART_HOLD_US ? intervals : MIN_RESTART_HOLD_US;
  return hold < timeoutUs ? hold : timeoutUs;
}

int64_t RTPSourceWatch::meanIntervalUs() const {
  return meanGapX16_ == UNKNOWN ? -1 : static_cast<int64_t>(meanGapX16_ >> 4);
}

const RTPSourceWatch::Contender* RTPSourceWatch::find(const sockaddr_storage* from,
                                                      uint32_t ssrc) const {
  for (const Contender& c : contenders_) {
    if (c.used && c.ssrc == ssrc && c.hasOrigin == (from != nullptr) &&
        sameOrigin(c.hasOrigin ? &c.origin : nullptr, from)) {
      return &c;
    }
  }
  return nullptr;
}

void RTPSourceWatch::markSecondSender(const sockaddr_storage* from, uint32_t ssrc) {
  if (find(from, ssrc) != nullptr)
    return;
  Contender& c = contenders_[nextContender_];
  nextContender_ = (nextContender_ + 1) % CONTENDERS;
  if (c.used && !c.confirmed)
    --pending_;
  c.used = true;
  c.confirmed = false;
  c.hasOrigin = from != nullptr;
  if (from != nullptr)
    c.origin = *from;
  c.ssrc = ssrc;
  ++pending_;
}

void RTPSourceWatch::promotePending() {
  for (Contender& c : contenders_) {
    if (c.used)
      c.confirmed = true;
  }
  pending_ = 0;
}

bool RTPSourceWatch::isContender(const sockaddr_storage* from, uint32_t ssrc) const {
  const Contender* c = find(from, ssrc);
  return c != nullptr && c->confirmed;
}

}  // namespace android

// Bare TS source selection: candidates keyed by sender and kind, each holding its latest
// datagram, and the lock with its silence timeout.
#include "pipeline/RTPRawTsSource.h"

#include <cstring>

#include "mm_osal.h"
#include "pipeline/RTPSourceProbation.h"

namespace android {

RTPRawTsSource::RTPRawTsSource()
    : candidates_(),
      memory_(nullptr),
      clock_(0),
      heldCount_(0),
      draining_(false),
      locked_(false),
      sender_(),
      previous_(),
      lastHeardUs_(0) {}

RTPRawTsSource::~RTPRawTsSource() {
  if (memory_ != nullptr)
    MM_Free(memory_);
}

bool RTPRawTsSource::init() {
  if (memory_ != nullptr)
    return true;
  memory_ = static_cast<unsigned char*>(MM_Malloc(CANDIDATES * HELD_CAPACITY));
  for (unsigned int i = 0; i < CANDIDATES; ++i) {
    candidates_[i].storage = memory_ != nullptr ? memory_ + i * HELD_CAPACITY : nullptr;
  }
  return memory_ != nullptr;
}

RTPRawTsSource::Decision RTPRawTsSource::offer(const unsigned char* data,
                                               unsigned int length,
                                               const sockaddr_storage* from,
                                               RTPFramingGuess kind,
                                               int64_t nowUs,
                                               uint32_t timeoutMs) {
  Decision d{TAKE, 0, false, 0};
  // What a PASSED left untaken is given up.
  if (draining_)
    d.discarded = forgetCandidates();
  if (locked_ && sameOrigin(&sender_, from)) {
    lastHeardUs_ = nowUs;
    // The sender is back: what others sent while it was silent is not the stream, and must not
    // be taken before a later takeover's datagrams.
    if (heldCount_ != 0)
      d.discarded += forgetCandidates();
    return d;
  }
  if (locked_ &&
      (timeoutMs == 0 || nowUs - lastHeardUs_ < static_cast<int64_t>(timeoutMs) * 1000)) {
    d.verdict = FOREIGN;
    return d;
  }
  if (memory_ == nullptr || length > HELD_CAPACITY) {
    // Nothing can be held: taken at once, as without probation.
    return pass(from, kind, nowUs, d.discarded + forgetCandidates());
  }
  Candidate* match = nullptr;
  Candidate* spare = nullptr;
  for (Candidate& c : candidates_) {
    if (!c.used) {
      if (spare == nullptr)
        spare = &c;
    } else if (c.kind == kind && sameOrigin(&c.origin, from)) {
      match = &c;
    }
  }
  if (match != nullptr)
    return pass(from, kind, nowUs, d.discarded);
  Candidate* target = spare;
  if (target == nullptr) {
    target = &candidates_[0];
    for (Candidate& c : candidates_) {
      if (c.order < target->order)
        target = &c;
    }
    ++d.discarded;
  } else {
    ++heldCount_;
  }
  target->used = true;
  target->kind = kind;
  target->origin = *from;
  memcpy(target->storage, data, length);
  target->length = length;
  target->order = ++clock_;
  d.verdict = HELD;
  return d;
}

RTPRawTsSource::Decision RTPRawTsSource::pass(const sockaddr_storage* from,
                                              RTPFramingGuess kind,
                                              int64_t nowUs,
                                              unsigned int discarded) {
  Decision d{PASSED, discarded, false, 0};
  draining_ = heldCount_ != 0;
  if (kind != RTP_GUESS_RAW_TS)
    return d;
  if (locked_) {
    d.tookOver = true;
    d.silentUs = nowUs - lastHeardUs_;
    previous_ = sender_;
  }
  locked_ = true;
  sender_ = *from;
  lastHeardUs_ = nowUs;
  return d;
}

bool RTPRawTsSource::takeOldest(Held* held) {
  Candidate* oldest = nullptr;
  for (Candidate& c : candidates_) {
    if (c.used && (oldest == nullptr || c.order < oldest->order))
      oldest = &c;
  }
  if (oldest == nullptr) {
    draining_ = false;
    return false;
  }
  // Its storage is not written again before the next offer.
  oldest->used = false;
  --heldCount_;
  held->data = oldest->storage;
  held->length = oldest->length;
  held->kind = oldest->kind;
  held->from = &oldest->origin;
  return true;
}

unsigned int RTPRawTsSource::forgetCandidates() {
  const unsigned int forgotten = heldCount_;
  for (Candidate& c : candidates_)
    c.used = false;
  heldCount_ = 0;
  draining_ = false;
  return forgotten;
}

}  // namespace android

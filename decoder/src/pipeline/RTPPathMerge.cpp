// The path stage of seamless protection: per-path sender lock, first arrival against path
// duplicates by a table of sequence numbers, the numbering agreement, and the figures per path.
#include "pipeline/RTPPathMerge.h"

#include <netinet/in.h>

#include <cstring>

#include "RTPCounter.h"
#include "mm_osal.h"
#include "pipeline/RTPSourceProbation.h"

namespace android {

namespace {

constexpr int kSkewShift = 3;  // the skew's mean, weight 1/8

inline int16_t distance(uint16_t a, uint16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

}  // namespace

RTPPathMerge::~RTPPathMerge() {
  if (table_ != nullptr)
    MM_Free(table_);
}

bool RTPPathMerge::init(unsigned int paths, uint32_t windowMs, uint32_t takeoverMs) {
  paths_ = paths > RTP_MAX_PATHS ? RTP_MAX_PATHS : paths;
  windowUs_ = windowMs * 1000u;
  takeoverUs_ = static_cast<int64_t>(takeoverMs) * 1000;
  nackHold_.setWindowUs(static_cast<int64_t>(windowUs_));
  if (table_ == nullptr)
    table_ = static_cast<Entry*>(MM_Malloc(sizeof(Entry) * TABLE_SIZE));
  if (table_ == nullptr)
    return false;
  memset(table_, 0, sizeof(Entry) * TABLE_SIZE);
  return true;
}

bool RTPPathMerge::acceptSender(Path& p, const sockaddr_storage* from, int64_t nowUs) {
  if (from == nullptr)
    return true;  // fed without addresses: one unnamed sender per path
  if (p.locked && sameOrigin(&p.sender, from))
    return true;
  // A path's sender gives way only after its own silence, as the stream's source does.
  if (p.locked && (takeoverUs_ == 0 || nowUs - p.lastUs < takeoverUs_))
    return false;
  p.locked = true;
  p.sender = *from;
  if (!haveOrigin_) {
    haveOrigin_ = true;
    origin_ = *from;
  }
  return true;
}

void RTPPathMerge::smooth(std::atomic<int64_t>& value, int64_t sample) {
  const int64_t now = value.load(std::memory_order_relaxed);
  value.store(now + ((sample - now) >> kSkewShift), std::memory_order_relaxed);
}

RTPPathMerge::Verdict RTPPathMerge::offer(unsigned int path,
                                          const sockaddr_storage* from,
                                          uint16_t seq,
                                          int64_t nowUs,
                                          bool ofStream) {
  Path& p = path_[path < paths_ ? path : 0];
  if (!acceptSender(p, from, nowUs))
    return FOREIGN;
  p.lastUs = nowUs;
  p.lastHeardUs.store(nowUs, std::memory_order_relaxed);
  countOne(p.packets);
  if (!ofStream)
    return TAKE;
  const uint32_t now32 = static_cast<uint32_t>(nowUs);
  if (!haveNewest_) {
    restartNumbering(seq, now32);
  } else {
    const int16_t d = distance(seq, newest_);
    const bool far =
        d > static_cast<int16_t>(NUMBERING_REACH) || d < -static_cast<int16_t>(NUMBERING_REACH);
    if (far) {
      // Kept out while another path agrees with the stream; with none heard for a window, the
      // stream itself has a new numbering (every leg restarted) and this path leads it.
      bool othersAgree = false;
      for (unsigned int i = 0; i < paths_; ++i) {
        othersAgree = othersAgree || (i != path && path_[i].agreedUs >= 0 &&
                                      nowUs - path_[i].agreedUs < agreementHoldUs());
      }
      if (othersAgree) {
        countOne(p.numberingRefused);
        return NUMBERING_REFUSED;
      }
      restartNumbering(seq, now32);
    }
  }
  p.agreedUs = nowUs;
  if (!p.started) {
    p.started = true;
    p.firstSeq = seq;
  }
  const uint8_t bit = static_cast<uint8_t>(1u << (path < paths_ ? path : 0));
  Entry& e = table_[seq & (TABLE_SIZE - 1)];
  const bool known = (e.flags & VALID) != 0 && e.seq == seq;
  if (known && (e.flags & ~VALID) != 0) {
    if ((e.flags & bit) != 0)
      return TAKE;  // a copy on its own path: selection counts it as any duplicate
    e.flags |= bit;
    countOne(p.pathDuplicates);
    smooth(p.skewUs, static_cast<int64_t>(now32 - e.arrivalUs));
    smooth(path_[e.firstPath].skewUs, 0);
    return PATH_DUPLICATE;
  }
  // The first copy: a number newer than the newest makes the ones between it due. One behind
  // the newest that another path took fills what this path had first (not a reordering).
  const int16_t behind = distance(seq, newest_);
  lastFilledForAnother_ = behind < 0 && newestPath_ != path;
  if (behind > 0) {
    markMissing(static_cast<uint16_t>(newest_ + 1), seq, now32);
    newest_ = seq;
    newestPath_ = path;
  }
  if (!known)
    reuse(e);
  e.seq = seq;
  e.firstPath = static_cast<uint8_t>(path < paths_ ? path : 0);
  e.flags = static_cast<uint8_t>(VALID | bit);
  e.arrivalUs = now32;
  countOne(p.firstArrivals);
  sweep(now32, false);
  return TAKE;
}

void RTPPathMerge::restartNumbering(uint16_t seq, uint32_t now32) {
  memset(table_, 0, sizeof(Entry) * TABLE_SIZE);
  haveNewest_ = true;
  newest_ = static_cast<uint16_t>(seq - 1);
  sweep_ = seq;
  for (unsigned int i = 0; i < paths_; ++i)
    path_[i].firstSeq = seq;
  (void)now32;
}

void RTPPathMerge::markMissing(uint16_t first, uint16_t end, uint32_t now32) {
  // Bounded by the reach: a farther jump was refused or restarted the numbering.
  for (uint16_t s = first; s != end; ++s) {
    Entry& e = table_[s & (TABLE_SIZE - 1)];
    reuse(e);
    e.seq = s;
    e.firstPath = 0;
    e.flags = VALID;
    e.arrivalUs = now32;
  }
}

void RTPPathMerge::reuse(const Entry& e) {
  // A slot needed again before its number's window ended (a rate beyond TABLE_SIZE per window)
  // settles that number early.
  if ((e.flags & VALID) != 0 && distance(e.seq, sweep_) >= 0)
    settle(e);
}

void RTPPathMerge::settle(const Entry& e) {
  const uint8_t delivered = static_cast<uint8_t>(e.flags & ~VALID);
  if (delivered == 0)
    return;  // no path had it: the stream's loss, not a path's
  for (unsigned int i = 0; i < paths_; ++i) {
    Path& p = path_[i];
    if ((delivered & (1u << i)) == 0 && p.started && distance(e.seq, p.firstSeq) >= 0)
      countOne(p.lostOnPath);
  }
}

void RTPPathMerge::sweep(uint32_t now32, bool all) {
  const uint16_t end = static_cast<uint16_t>(newest_ + 1);
  while (sweep_ != end) {
    const Entry& e = table_[sweep_ & (TABLE_SIZE - 1)];
    if ((e.flags & VALID) != 0 && e.seq == sweep_) {
      if (!all && now32 - e.arrivalUs <= windowUs_)
        return;
      settle(e);
    }
    ++sweep_;
  }
}

void RTPPathMerge::finish() {
  if (table_ != nullptr && haveNewest_)
    sweep(0, true);
}

bool RTPPathMerge::primarySender(sockaddr_storage* out) const {
  if (!path_[0].locked)
    return false;
  *out = path_[0].sender;
  return true;
}

void RTPPathMerge::fill(RTPStatistics* stats, int64_t nowUs) const {
  stats->pathCount = paths_;
  for (unsigned int i = 0; i < paths_; ++i) {
    const Path& p = path_[i];
    RTPPathStatistics& out = stats->paths[i];
    out.packets = p.packets.load(std::memory_order_relaxed);
    out.firstArrivals = p.firstArrivals.load(std::memory_order_relaxed);
    out.pathDuplicates = p.pathDuplicates.load(std::memory_order_relaxed);
    out.lostOnPath = p.lostOnPath.load(std::memory_order_relaxed);
    out.skewUs = p.skewUs.load(std::memory_order_relaxed);
    const int64_t heard = p.lastHeardUs.load(std::memory_order_relaxed);
    out.silentUs = heard < 0 ? -1 : nowUs > heard ? nowUs - heard : 0;
    out.numberingRefused = p.numberingRefused.load(std::memory_order_relaxed);
  }
}

}  // namespace android

// The plain receiver's reorder window: packets ahead of a gap wait in sequence order; the front
// gap is given up when the window is full or its oldest packet has waited the reorder timeout.
#include "repair/RTPReorderRepair.h"

#include <climits>
#include <cstring>

#include "RTPClock.h"
#include "RTPCounter.h"
#include "RTPLogLimiter.h"
#include "mm_log.h"
#include "mm_osal.h"
#include "pipeline/RTPSequenceCheck.h"

namespace android {

RTPReorderRepair::~RTPReorderRepair() {
  for (unsigned int i = 0; i < RTP_REORDER_SLOTS; ++i) {
    if (slots_[i] != nullptr)
      MM_Free(slots_[i]);
  }
}

void RTPReorderRepair::allocateSlots() {
  // A slot whose allocation fails stays null; a packet is never copied into a null slot.
  for (unsigned int i = 0; i < RTP_REORDER_SLOTS; ++i) {
    if (slots_[i] == nullptr)
      slots_[i] = static_cast<unsigned char*>(MM_Malloc(RTP_PAYLOAD_SIZE));
  }
}

int RTPReorderRepair::onPacket(rtp_packet* pkt, RTPPacketOrigin) {
  if (pkt->seqNum == static_cast<uint16_t>(*c_.front + 1))
    return admitNext(pkt);
  enqueue(pkt);
  return RTP_OK;
}

int RTPReorderRepair::admitNext(rtp_packet* pkt) {
  const uint16_t s = pkt->seqNum;
  c_.sequence->markSeen(RTPSeq16(s));
  // What is queued goes into the ring after this packet, so the guard counts it too.
  if (c_.output->wouldOverwrite(static_cast<uint64_t>(queuedBytes_) + pkt->payloadLen)) {
    c_.output->refuseOverwrite();
  } else {
    c_.output->append(*pkt, false);
    // It filled the gap in front of packets that came before it.
    if (count_ != 0 && !*c_.pathFill)
      countOne(*c_.counters.reordered);
  }
  // Refused or not, its number is used up: the sequence goes on behind it.
  *c_.front = s;
  if (count_ != 0)
    releaseRun();
  return RTP_OK;
}

int RTPReorderRepair::onTimer(int64_t) {
  if (timeoutMs_ == 0)
    return 0;
  // Arrival times are kept on the platform's millisecond clock, read again here.
  return expireFrontGaps(timeoutMs_, clockNowMs());
}

int64_t RTPReorderRepair::nextDeadlineUs() const {
  if (timeoutMs_ == 0 || count_ == 0)
    return INT64_MAX;
  return (oldestMs_ + static_cast<int64_t>(timeoutMs_)) * 1000;
}

void RTPReorderRepair::onEpoch(RTPSeq16) {
  // Whatever the old numbering left queued is part of the stream: it goes first.
  flush();
}

void RTPReorderRepair::flush() {
  while (count_ != 0)
    giveUpFrontGap();
}

void RTPReorderRepair::enqueue(rtp_packet* pkt) {
  if (pkt == nullptr)
    return;
  if (pkt->payloadLen > RTP_PAYLOAD_SIZE) {
    MM_LOG_ERROR(
        "RTPParser:not queueing packet with sequence number %u: %u payload bytes do not fit a "
        "%u-byte slot",
        static_cast<unsigned>(pkt->seqNum), static_cast<unsigned>(pkt->payloadLen),
        RTP_PAYLOAD_SIZE);
    return;
  }
  const RTPSeq16 s(pkt->seqNum);
  const RTPSeq16 expected(static_cast<uint16_t>(*c_.front + 1));
  const uint16_t ahead = s.aheadOf(expected);
  // Ordered by distance from the next expected number, which every entry is ahead of.
  unsigned int at = 0;
  for (; at < count_; ++at) {
    const uint16_t there = RTPSeq16(entries_[order_[at]].record.seqNum).aheadOf(expected);
    if (there == ahead) {
      RTP_LOG_LIMITED(*c_.log, RTP_LOG_DUPLICATE,
                      "RTPParser:Dropping packet with duplicate sequence number %u",
                      static_cast<unsigned>(s.value()));
      countOne(*c_.counters.duplicates);
      countOne(*c_.counters.duplicateCopies);
      return;
    }
    if (there > ahead)
      break;
  }
  c_.sequence->markSeen(s);
  const bool refused =
      c_.output->wouldOverwrite(static_cast<uint64_t>(queuedBytes_) + pkt->payloadLen);
  if (refused)
    c_.output->refuseOverwrite();
  // Put back in place behind a packet that came before it.
  if (!refused && at < count_ && !*c_.pathFill)
    countOne(*c_.counters.reordered);
  queueIntoSlot(pkt, at, refused);
}

void RTPReorderRepair::queueIntoSlot(rtp_packet* pkt, unsigned int at, bool refused) {
  // Fewer than 20 are ever queued between calls, so a slot is free.
  const unsigned int slot = static_cast<unsigned int>(__builtin_ctz(freeSlots_));
  Entry& entry = entries_[slot];
  entry.record = *pkt;
  entry.arrivalMs = clockNowMs();
  entry.refused = refused;
  bool copied = true;
  if (refused) {
    // Only its number is kept.
    entry.record.payload = nullptr;
    entry.record.payloadLen = 0;
  } else {
    unsigned char* storage = slots_[slot];
    if (storage == nullptr) {
      // The allocation at init failed; one more try before giving the slot up.
      storage = static_cast<unsigned char*>(MM_Malloc(RTP_PAYLOAD_SIZE));
      slots_[slot] = storage;
    }
    if (storage != nullptr) {
      if (pkt->payloadLen != 0)
        memcpy(storage, pkt->payload, pkt->payloadLen);
      entry.record.payload = storage;
    } else {
      // The entry keeps pointing at the caller's datagram, valid until this call returns: the
      // queue is released before then.
      copied = false;
    }
  }
  memmove(order_ + at + 1, order_ + at, count_ - at);
  order_[at] = static_cast<uint8_t>(slot);
  ++count_;
  freeSlots_ &= ~(1u << slot);
  queuedBytes_ += entry.record.payloadLen;
  if (count_ == 1 || entry.arrivalMs < oldestMs_)
    oldestMs_ = entry.arrivalMs;
  c_.counters.queued->store(count_, std::memory_order_relaxed);
  if (!copied) {
    MM_LOG_ERROR(
        "RTPParser:reorder slot %u has no memory; releasing the queue with packet %u at once", slot,
        static_cast<unsigned>(pkt->seqNum));
    flush();
    return;
  }
  MM_LOG_DEBUG("RTPParser:Enqueued packet with sequence number %u, payload buffer %p and size %d",
               static_cast<unsigned>(pkt->seqNum), static_cast<void*>(entry.record.payload),
               static_cast<int>(entry.record.payloadLen));
  if (pkt->seqNum == static_cast<uint16_t>(*c_.front + 1)) {
    releaseRun();  // queued directly with no gap before it
  } else if (count_ == RTP_REORDER_SLOTS) {
    giveUpFrontGap();
  }
}

void RTPReorderRepair::releaseFront() {
  const unsigned int slot = order_[0];
  Entry& entry = entries_[slot];
  --count_;
  memmove(order_, order_ + 1, count_);
  freeSlots_ |= 1u << slot;
  queuedBytes_ -= entry.record.payloadLen;
  if (!entry.refused) {
    MM_LOG_DEBUG("RTPParser:Storing packet with sequence number %u in to circular buffer",
                 static_cast<unsigned>(entry.record.seqNum));
    c_.output->append(entry.record, true);
  }
  *c_.front = entry.record.seqNum;
}

void RTPReorderRepair::releaseRun() {
  while (count_ != 0 && entries_[order_[0]].record.seqNum == static_cast<uint16_t>(*c_.front + 1)) {
    releaseFront();
  }
  recomputeOldest();
}

void RTPReorderRepair::giveUpFrontGap() {
  if (count_ == 0)
    return;
  const RTPSeq16 first(entries_[order_[0]].record.seqNum);
  const RTPSeq16 expected(static_cast<uint16_t>(*c_.front + 1));
  RTP_LOG_LIMITED(*c_.log, RTP_LOG_GAP,
                  "RTPParser:Mismatch in seqence numbers.Expected sequence number is %u, but "
                  "received %u",
                  static_cast<unsigned>(expected.value()), static_cast<unsigned>(first.value()));
  // The size of the gap, 1..65535.
  countMany(*c_.counters.dropped, first.aheadOf(expected));
  *c_.front = first.previous().value();
  releaseRun();
}

void RTPReorderRepair::recomputeOldest() {
  int64_t oldest = -1;
  for (unsigned int i = 0; i < count_; ++i) {
    const int64_t t = entries_[order_[i]].arrivalMs;
    if (oldest == -1 || t < oldest)
      oldest = t;
  }
  oldestMs_ = oldest;
  c_.counters.queued->store(count_, std::memory_order_relaxed);
}

int RTPReorderRepair::expireFrontGaps(uint32_t timeoutMs, int64_t nowMs) {
  int givenUp = 0;
  while (count_ != 0 && nowMs - oldestMs_ >= static_cast<int64_t>(timeoutMs)) {
    giveUpFrontGap();
    ++givenUp;
  }
  return givenUp;
}

}  // namespace android

// The recovery queue's slots: one block of payload storage and one of records, taken at start.
#include "repair/RTPRecoveryQueue.h"

#include <algorithm>
#include <cstring>

#include "mm_osal.h"

namespace android {

RTPRecoveryQueue::~RTPRecoveryQueue() {
  freeStorage();
}

void RTPRecoveryQueue::freeStorage() {
  if (entries_ != nullptr)
    MM_Free(entries_);
  if (storage_ != nullptr)
    MM_Free(storage_);
  entries_ = nullptr;
  storage_ = nullptr;
  allocated_ = 0;
}

bool RTPRecoveryQueue::allocate(uint32_t slots) {
  freeStorage();
  capacity_ = 0;
  if (slots < 2)
    return false;
  entries_ = static_cast<Entry*>(MM_Malloc(sizeof(Entry) * slots));
  storage_ = static_cast<unsigned char*>(MM_Malloc(static_cast<size_t>(RTP_PAYLOAD_SIZE) * slots));
  if (entries_ == nullptr || storage_ == nullptr) {
    freeStorage();
    return false;
  }
  capacity_ = slots;
  allocated_ = slots;
  for (uint32_t i = 0; i < slots; ++i) {
    entries_[i] = Entry{0, 0, 0, 0, false, storage_ + static_cast<size_t>(RTP_PAYLOAD_SIZE) * i};
  }
  clear();
  return true;
}

uint32_t RTPRecoveryQueue::setCapacity(uint32_t slots) {
  if (slots > allocated_)
    slots = allocated_;
  // What lies from the front to the furthest slot stored stays addressable.
  if (slots < span_ + 1)
    slots = span_ + 1 < allocated_ ? span_ + 1 : allocated_;
  if (slots < 2 || slots == capacity_)
    return capacity_;
  // The front to slot 0: the slots in use then run 0..span_-1 whatever the circle's size. Each
  // record keeps its own payload storage, so the storage stays shared out one slot each.
  std::rotate(entries_, entries_ + front_, entries_ + capacity_);
  front_ = 0;
  capacity_ = slots;
  return capacity_;
}

void RTPRecoveryQueue::clear() {
  for (uint32_t i = 0; held_ != 0 && i < capacity_; ++i) {
    if (entries_[i].held) {
      entries_[i].held = false;
      --held_;
    }
  }
  held_ = 0;
  front_ = 0;
  firstHeld_ = 0;
  span_ = 0;
}

bool RTPRecoveryQueue::store(uint32_t ahead, const rtp_packet& pkt, int64_t arrivalUs) {
  Entry& e = entries_[slotFor(ahead)];
  if (e.held)
    return false;
  // Numbers skipped up to this one are missing from now on.
  for (uint32_t a = span_; a < ahead; ++a)
    entries_[slotFor(a)].arrivalUs = arrivalUs;
  if (ahead >= span_)
    span_ = ahead + 1;
  e.held = true;
  e.arrivalUs = arrivalUs;
  e.timestamp = pkt.timestamp;
  e.seqNum = pkt.seqNum;
  e.payloadLen = static_cast<uint16_t>(pkt.payloadLen);
  if (pkt.payloadLen != 0)
    memcpy(e.payload, pkt.payload, pkt.payloadLen);
  if (held_ == 0 || ahead < firstHeld_)
    firstHeld_ = ahead;
  ++held_;
  return true;
}

void RTPRecoveryQueue::popFront() {
  Entry& e = entries_[front_];
  const bool wasHeld = e.held;
  if (wasHeld) {
    e.held = false;
    --held_;
  }
  front_ = front_ + 1 == capacity_ ? 0 : front_ + 1;
  if (span_ != 0)
    --span_;
  if (held_ == 0)
    return;
  if (wasHeld) {
    // The first held one was this; the next lies further on.
    findFirstHeld(0);
  } else {
    --firstHeld_;
  }
}

void RTPRecoveryQueue::findFirstHeld(uint32_t from) {
  // Each slot is passed here at most once per turn of the front: amortised O(1) per packet.
  for (uint32_t a = from; a < capacity_; ++a) {
    if (entries_[slotFor(a)].held) {
      firstHeld_ = a;
      return;
    }
  }
  firstHeld_ = capacity_;
}

}  // namespace android

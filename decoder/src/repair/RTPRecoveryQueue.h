// The deep reorder queue of recovery mode: packets held behind gaps until their retransmission
// comes or the gap is given up. Slots are addressed by distance from the next expected sequence
// number, in a circle taken once at start: storing and releasing allocate nothing and divide
// nothing. The circle in use may be smaller than what was taken (sized from the packet rate),
// so only the slots the stream needs are ever written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtp_packet.h"

namespace android {

class RTPRecoveryQueue {
 public:
  // What one slot costs: the payload storage and its record.
  static constexpr size_t SLOT_BYTES = RTP_PAYLOAD_SIZE + 24;

  struct Entry {
    int64_t arrivalUs;  // a held packet's arrival; a gap's: when it was found missing
    uint32_t timestamp;
    uint16_t seqNum;
    uint16_t payloadLen;
    bool held;
    unsigned char* payload;
  };

  RTPRecoveryQueue() = default;
  ~RTPRecoveryQueue();
  RTPRecoveryQueue(const RTPRecoveryQueue&) = delete;
  RTPRecoveryQueue& operator=(const RTPRecoveryQueue&) = delete;

  // Slots for `slots` packets; false (and no slots) when the memory is not there. The circle
  // in use is all of them until setCapacity.
  bool allocate(uint32_t slots);
  // Packets the circle in use holds at most (1 more than the furthest distance from the front).
  uint32_t capacity() const { return capacity_; }
  uint32_t allocated() const { return allocated_; }
  // Uses `slots` (2..allocated) of the slots taken, keeping every packet held and gap found;
  // never fewer than the span in use. Moves records only (no payload copy): for a rare call.
  // Returns the capacity now.
  uint32_t setCapacity(uint32_t slots);
  uint32_t held() const { return held_; }
  // Empties the queue; the front is the next expected packet.
  void clear();

  // Holds a packet `ahead` (1..capacity-1) past the front. False when that slot holds it already.
  // The slots it passes beyond the furthest one stored are gaps found now.
  bool store(uint32_t ahead, const rtp_packet& pkt, int64_t arrivalUs);
  // When the front gap was found missing: the first packet behind it arrived then. Valid while
  // a packet is held (the front is then a gap).
  int64_t frontGapSinceUs() const { return entries_[front_].arrivalUs; }
  bool holds(uint32_t ahead) const { return held_ != 0 && entryAt(ahead).held; }
  // The front slot (ahead 0): held or a gap.
  const Entry& front() const { return entries_[front_]; }
  // Moves the front one number on, freeing the front slot.
  void popFront();
  // Distance from the front to the first held slot; capacity() when none is held.
  uint32_t firstHeldAhead() const { return held_ == 0 ? capacity_ : firstHeld_; }
  const Entry& entryAt(uint32_t ahead) const { return entries_[slotFor(ahead)]; }

 private:
  uint32_t slotFor(uint32_t ahead) const {
    // ahead < capacity: one subtraction wraps it, no remainder.
    const uint32_t slot = front_ + ahead;
    return slot >= capacity_ ? slot - capacity_ : slot;
  }
  void findFirstHeld(uint32_t from);
  // Gives back the entries and the payload storage, if any.
  void freeStorage();

  Entry* entries_ = nullptr;
  unsigned char* storage_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t allocated_ = 0;
  uint32_t front_ = 0;
  uint32_t held_ = 0;
  // Distance from the front to the first held slot, valid while held_ != 0.
  uint32_t firstHeld_ = 0;
  // Slots from the front up to and including the furthest one stored.
  uint32_t span_ = 0;
};

}  // namespace android

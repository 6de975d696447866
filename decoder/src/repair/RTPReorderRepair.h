// The plain receiver's repair: up to 20 packets that came ahead of a gap wait in sequence order
// for it to close; a full window, or a wait past the reorder timeout, gives up the front gap.
#pragma once

#include <cstdint>

#include "pipeline/RTPStage.h"

namespace android {

class RTPParserTestPeer;

class RTP_STAGE_VISIBLE RTPReorderRepair final : public RTPRepairStage {
 public:
  explicit RTPReorderRepair(const RTPStageContext& context) : c_(context) {}
  ~RTPReorderRepair() override;
  RTPReorderRepair(const RTPReorderRepair&) = delete;
  RTPReorderRepair& operator=(const RTPReorderRepair&) = delete;

  // One slot of RTP_PAYLOAD_SIZE bytes per place (MM_Malloc); a slot without memory releases
  // the queue at once when it is needed.
  void allocateSlots();
  // 0: a gap waits until the window is full; otherwise the front gap is given up once the
  // oldest packet behind it has waited this long.
  void setTimeoutMs(uint32_t ms) { timeoutMs_ = ms; }

  int onPacket(rtp_packet* pkt, RTPPacketOrigin origin) override;
  int onTimer(int64_t nowUs) override;
  int64_t nextDeadlineUs() const override;
  void onEpoch(RTPSeq16 first) override;
  void flush() override;
  bool idle() const override { return count_ == 0; }

  // The parser's public reorder calls.
  void enqueue(rtp_packet* pkt);
  int64_t oldestQueuedMs() const { return count_ == 0 ? -1 : oldestMs_; }
  int expireFrontGaps(uint32_t timeoutMs, int64_t nowMs);
  // What is queued, for the overwrite guard of the packet that fills the front gap.
  uint32_t queuedBytes() const { return queuedBytes_; }

 private:
  friend class RTPParserTestPeer;

  // A packet waiting. A refused one (overwrite guard) holds no payload and only keeps its
  // sequence number from counting as lost.
  struct Entry {
    rtp_packet record;
    int64_t arrivalMs;
    bool refused;
  };

  int admitNext(rtp_packet* pkt);
  // Queues into a free slot at position `at` of the order; pkt->payload must stay valid until
  // it returns (a slot without memory releases the queue at once).
  void queueIntoSlot(rtp_packet* pkt, unsigned int at, bool refused);
  void releaseFront();
  void releaseRun();
  void giveUpFrontGap();
  void recomputeOldest();

  RTPStageContext c_;
  unsigned char* slots_[RTP_REORDER_SLOTS] = {};
  // Entries by slot, and order_[0..count_) the slots in ascending sequence order from the next
  // expected number. Fixed arrays: queueing allocates nothing.
  Entry entries_[RTP_REORDER_SLOTS] = {};
  uint8_t order_[RTP_REORDER_SLOTS] = {};
  uint32_t count_ = 0;
  uint32_t freeSlots_ = (1u << RTP_REORDER_SLOTS) - 1;  // bit i set: slot i is free
  uint32_t queuedBytes_ = 0;
  int64_t oldestMs_ = -1;
  uint32_t timeoutMs_ = 0;
};

}  // namespace android

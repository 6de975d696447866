// The deep queue's repair: packets behind a gap wait while the gap may still be repaired, by a
// retransmission asked for with NACKs, by FEC, or by FEC first and a retransmission after it.
// A gap is given up once its time has passed (the recovery buffer, or the time FEC may still
// rebuild it), or early when the queue's memory is full. Behind an RTCP session that has not
// heard the sender after a second of media, nothing can be asked for: a gap waits only as the
// plain reorder window (or FEC alone) would hold it.
#pragma once

#include <cstdint>

#include "pipeline/RTPStage.h"
#include "repair/RTPRecovery.h"

namespace android {

struct RTCPNackRange;

// How long FEC may still rebuild the front gap (the FEC stage answers).
class RTP_STAGE_VISIBLE RTPFecWait {
 public:
  virtual ~RTPFecWait() = default;
  // The time (us) until which FEC may rebuild `front`, whose loss was found at foundUs.
  virtual int64_t frontGapDeadlineUs(RTPSeq16 front, int64_t foundUs) const = 0;
};

class RTP_STAGE_VISIBLE RTPRecoveryRepair final : public RTPRepairStage, private RTPNackHold {
 public:
  // `state` holds the queue, the schedule and the published counters; it outlives the stage.
  RTPRecoveryRepair(const RTPStageContext& context, RTPRecoveryState* state)
      : c_(context), r_(*state) {}

  // FEC in front of the queue: with retransmission off a gap waits only as long as FEC may
  // rebuild it; with retransmission on, no number is asked for before FEC's time for it.
  void setFecWait(const RTPFecWait* wait);

  int onPacket(rtp_packet* pkt, RTPPacketOrigin origin) override;
  int onTimer(int64_t nowUs) override;
  int64_t nextDeadlineUs() const override;
  void onEpoch(RTPSeq16 first) override;
  void flush() override;
  bool idle() const override { return r_.queue.held() == 0; }

  // A copy of a packet the queue holds, ahead of the front.
  int countCopyAhead(const rtp_packet& pkt, RTPPacketOrigin origin);
  // Requests due now, as ranges (counted as requested); returns the number of ranges.
  unsigned int collectNacks(int64_t nowUs, RTCPNackRange* ranges, unsigned int maxRanges);
  // When FEC gives up the front gap; INT64_MAX without FEC or a gap.
  int64_t fecDeadlineUs() const;
  // The two deadlines of nextDeadlineUs apart: the next request (INT64_MAX without
  // retransmission; with FEC too, never before FEC has had its chance) and the next give-up.
  int64_t nextNackDueUs() const;
  int64_t nextGiveUpUs() const;
  // The sender has shown that requests reach it: its RTCP came, or a retransmission.
  void noteSenderHeard();

 private:
  void deliver(const rtp_packet& pkt, bool released);
  void releaseRun();
  bool giveUpGap();
  // Gives up the front gap at nowUs, noting how long it held the stream.
  bool giveUpGapAt(int64_t nowUs);
  void giveUpFrontPacket();
  int expireFecGaps(int64_t nowUs);
  void noteHighest(uint16_t seq);
  // A second of media has passed without the sender's RTCP: nothing can be asked for.
  bool unheard() const { return r_.awaitRtcp && !r_.senderHeard && r_.rtcpOverdue; }
  // A gap waits for FEC alone: no retransmission, or none can be asked for yet.
  bool fecAlone() const { return fecWait_ != nullptr && (!r_.retransmission || unheard()); }
  int64_t holdUs() const;
  void warnUnheard();
  // Counts the packet into the rate window; once a second, measures and sizes the queue.
  void notePacketRate(int64_t arrivalUs) {
    // The window opens at a packet and counts those after it.
    if (r_.rateWindowUs < 0) {
      r_.rateWindowUs = arrivalUs;
      return;
    }
    ++r_.rateWindowPackets;
    if (arrivalUs - r_.rateWindowUs >= 1000000)
      measureRate(arrivalUs);
  }
  void measureRate(int64_t arrivalUs);
  void warnCapped(uint32_t needed);
  int64_t firstRequestUs(uint16_t seq, int64_t foundUs) const override;

  RTPStageContext c_;
  RTPRecoveryState& r_;
  const RTPFecWait* fecWait_ = nullptr;
};

}  // namespace android

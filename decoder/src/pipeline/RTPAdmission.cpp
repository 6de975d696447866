// Sequence admission: where a packet of the locked source belongs in its numbering (RFC 3550 A.1,
// one check for every mode), the epoch every stage hears, and the hand-over to the repair stage
// of the mode in use. Nothing that arrives from the source is lost here: a packet is appended,
// queued, or counted under exactly one reason.
#include "RTPClock.h"
#include "RTPCounter.h"
#include "RTPLogLimiter.h"
#include "RTPParser.h"
#include "mm_log.h"
#include "mm_osal.h"
#include "pipeline/RTPSequenceCheck.h"
#include "pipeline/RTPSourceProbation.h"
#include "pipeline/RTPStage.h"
#include "repair/RTPFecRepair.h"
#include "repair/RTPRecovery.h"
#include "repair/RTPRecoveryRepair.h"
#include "repair/RTPReorderRepair.h"
#include "ring/RTPRing.h"

namespace android {

void RTPParser::onEpoch(uint16_t first) {
  // A new numbering: nothing seen under the old one says anything about the new.
  // What the repair still holds of the old stream goes first, at the old numbering.
  repair->onEpoch(RTPSeq16(first));
  if (repair != reorder)
    reorder->onEpoch(RTPSeq16(first));
  lastSeqNum = static_cast<uint16_t>(first - 1);
  ++epochs;
  sequenceCheck->restart();
  // The decoder's packets belong to the old numbering: kept, they would rebuild a wrong packet
  // into the new one (a sender that restarts keeps its SSRC, often 0).
  if (fec != nullptr)
    fec->onEpoch();
  // A restarted sender's timestamps start afresh too: one transit difference across the
  // restart would be noise, not the network's.
  restartJitter();
}

// ---- sequence ----

void RTPParser::reportOutOfOrder(uint16_t seq) {
  countOne(outOfOrderPackets);
  RTP_LOG_LIMITED(logLimiter, RTP_LOG_OUT_OF_ORDER,
                  "RTPParser:Out of order packet is received.Previously stored packet sequence "
                  "number is %u, but received %u",
                  static_cast<unsigned>(lastSeqNum), static_cast<unsigned>(seq));
}

void RTPParser::refuseOverwrite() {
  RTP_LOG_LIMITED(logLimiter, RTP_LOG_OVERWRITE,
                  "RTPDataSource:Demuxer is too slow in reading. Discarding RTP packets.maximum "
                  "offset read %lld, Max offset available %lld",
                  static_cast<long long>(ring->sharedMaxRead().load(std::memory_order_relaxed)),
                  static_cast<long long>(ring->sharedTail().load(std::memory_order_relaxed)));
  countOne(overwriteDiscards);
}

int RTPParser::admitFromSource(rtp_packet* pkt, RTPPacketOrigin origin) {
  using Verdict = RTPSequenceCheck::Verdict;
  const uint16_t s = pkt->seqNum;
  const RTPSequenceCheck::Result r =
      sequenceCheck->classify(*pkt, RTPSeq16(lastSeqNum + 1), origin != RTPPacketOrigin::NETWORK);
  if (r.dropped != RTPSequenceCheck::Dropped::NONE)
    reportDroppedJump(static_cast<int>(r.dropped), r.droppedSeq);
  switch (r.verdict) {
    case Verdict::NEXT:
    case Verdict::AHEAD:
      return repair->onPacket(pkt, origin);
    case Verdict::COPY:
    case Verdict::COPY_BEHIND:
      if (recovery != nullptr)
        return admitRecoveryCopy(pkt, origin, r.verdict == Verdict::COPY_BEHIND);
      countOne(duplicateCopies);
      if (r.verdict == Verdict::COPY) {
        countOne(duplicatePackets);
        RTP_LOG_LIMITED(logLimiter, RTP_LOG_DUPLICATE,
                        "RTPParser:Dropping packet with duplicate sequence number %u",
                        static_cast<unsigned>(s));
        return RTP_OK;
      }
      reportOutOfOrder(s);
      return RTP_ERROR;
    case Verdict::LATE:
      // Its gap was given up before it came.
      countOne(latePackets);
      if (origin == RTPPacketOrigin::RETRANSMISSION) {
        countOne(recovery->retransmissionsLate);
      } else {
        reportOutOfOrder(s);
      }
      return RTP_ERROR;
    case Verdict::JUMP_HELD:
      return RTP_OK;
    case Verdict::JUMP_DROPPED:
      countOne(sequenceJumps);
      RTP_LOG_LIMITED(logLimiter, RTP_LOG_JUMP,
                      "RTPParser:Dropping packet with sequence number %u: a jump from %u with no "
                      "memory to hold it",
                      static_cast<unsigned>(s), static_cast<unsigned>(lastSeqNum));
      return RTP_OK;
    case Verdict::JUMP_COPY:
      // The first packet of a restart, twice: a copy, not a second jump.
      countOne(duplicateCopies);
      countOne(duplicatePackets);
      RTP_LOG_LIMITED(logLimiter, RTP_LOG_DUPLICATE,
                      "RTPParser:Dropping packet with duplicate sequence number %u",
                      static_cast<unsigned>(s));
      return RTP_OK;
    case Verdict::RESTART:
      return restartNumbering(pkt);
  }
  return RTP_OK;
}

int RTPParser::restartNumbering(rtp_packet* pkt) {
  // Two packets agree on the new numbering: the sender restarted it. Nothing in between was
  // lost, so the jump is not counted.
  rtp_packet held = sequenceCheck->heldJump();
  MM_LOG_ERROR("RTPParser:Sequence numbers jumped from %u to %u; following the new numbering",
               static_cast<unsigned>(lastSeqNum), static_cast<unsigned>(held.seqNum));
  countOne(sequenceRestarts);
  releaseAll();
  // The held payload lives in the check until it holds another jump, which neither of the two
  // admissions below can make: both keep to the new numbering.
  onEpoch(sequenceCheck->restartFirst().value());
  admitFromSource(&held, RTPPacketOrigin::NETWORK);
  return admitFromSource(pkt, RTPPacketOrigin::NETWORK);
}

void RTPParser::reportDroppedJump(int dropped, uint16_t seq) {
  const auto what = static_cast<RTPSequenceCheck::Dropped>(dropped);
  if (what == RTPSequenceCheck::Dropped::NONE)
    return;
  if (what == RTPSequenceCheck::Dropped::LATE) {
    // Far behind, and nothing followed it: a very late packet.
    countOne(latePackets);
    countOne(outOfOrderPackets);
  } else {
    countOne(sequenceJumps);
  }
  RTP_LOG_LIMITED(logLimiter, RTP_LOG_JUMP,
                  "RTPParser:Dropping packet with sequence number %u: a jump from %u that the "
                  "next packet did not confirm",
                  static_cast<unsigned>(seq), static_cast<unsigned>(lastSeqNum));
}

// ---- the stages' output, and the plain receiver's reorder window ----

class RTPParser::StageOutput final : public RTPStageOutput {
 public:
  explicit StageOutput(RTPParser* parser) : parser_(parser) {}
  bool wouldOverwrite(uint64_t bytes) const override {
    return parser_->wouldOverwriteUnread(bytes);
  }
  void refuseOverwrite() override { parser_->refuseOverwrite(); }
  void append(const rtp_packet& pkt, bool released) override {
    rtp_packet record = pkt;
    parser_->pushPayload(&record);
    if (released)
      parser_->updateRTPTimeStamp(static_cast<long long>(record.timestamp));
  }

 private:
  RTPParser* parser_;
};

RTPStageContext RTPParser::stageContext() {
  return RTPStageContext{
      &lastSeqNum,
      &arrivalUs,
      sequenceCheck,
      &logLimiter,
      stageOutput,
      {&droppedPackets, &reorderedPackets, &duplicatePackets, &duplicateCopies, &queuedCount},
      &pathFill};
}

void RTPParser::makeStages() {
  stageOutput = new (std::nothrow) StageOutput(this);
  if (stageOutput == nullptr || sequenceCheck == nullptr)
    return;
  reorder = new (std::nothrow) RTPReorderRepair(stageContext());
  repair = reorder;
}

void RTPParser::releaseStageOutput() {
  delete stageOutput;
  stageOutput = nullptr;
}

void RTPParser::enquePacket(rtp_packet* pkt) {
  reorder->enqueue(pkt);
  updateFastPath();
}

void RTPParser::releaseAll() {
  repair->flush();
  if (repair != reorder)
    reorder->flush();  // enquePacket reaches it in any mode
}

int RTPParser::flushRTPPacketsQueue() {
  // The end of the stream: nothing more can come to close a gap or confirm a candidate.
  if (ssrc == -1 && probation != nullptr) {
    rtp_packet lone{};
    sockaddr_storage sender{};
    bool hasSender = false;
    if (probation->takeLone(&lone, &sender, &hasSender)) {
      rtp_packet none{};
      lockSource(&none, &lone, hasSender ? &sender : nullptr);
    }
  }
  const RTPSequenceCheck::Result held = sequenceCheck->dropHeld(RTPSeq16(lastSeqNum + 1));
  reportDroppedJump(static_cast<int>(held.dropped), held.droppedSeq);
  endFecStream();
  releaseAll();
  updateFastPath();
  finishPaths();
  return 0;
}

int RTPParser::expireFrontGaps(uint32_t timeoutMs) {
  return reorder->expireFrontGaps(timeoutMs, clockNowMs());
}

long long RTPParser::getOldestQueuedTimeMs() const {
  return reorder->oldestQueuedMs();
}

}  // namespace android

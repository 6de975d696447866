// FEC reception in the parser: media packets admitted from the locked source feed the
// SMPTE 2022-1 decoder, its rebuilt packets go through admission like originals, and a gap in
// the recovery queue waits for as long as its column's (or row's) FEC can still come.
#include <netinet/in.h>

#include <climits>
#include <cstring>
#include <new>

#include "RTPCounter.h"
#include "RTPLogLimiter.h"
#include "RTPParser.h"
#include "mm_log.h"
#include "mm_osal.h"
#include "pipeline/RTPSeq16.h"
#include "pipeline/RTPSequenceCheck.h"
#include "pipeline/RTPSourceProbation.h"
#include "pipeline/RTPStage.h"
#include "repair/RTPFecRepair.h"
#include "repair/RTPRecovery.h"
#include "repair/RTPRecoveryRepair.h"

namespace android {

bool RTPFecRebuiltInput::admit(const uint8_t* packet, size_t length) {
  return parser_->admitRebuilt(packet, length);
}

int RTPParser::enableFec(uint32_t maxWaitMs, uint32_t memoryLimit) {
  if (fec != nullptr) {
    MM_LOG_ERROR("RTPParser:FEC refused: it is on already");
    return RTP_ERROR;
  }
  // The deep queue holds what arrives behind a gap while FEC may still rebuild it. With
  // retransmission on, FEC shares its queue: FEC repairs first, and a number is asked for only
  // once FEC could have rebuilt it (see collectNacks); without, no NACK is ever collected.
  if (recovery == nullptr) {
    // Sized for the wait at the queue's ceiling rate: above the least cap's rate the derived
    // cap is that least cap, and below it a wait of even the host's maximum holds few packets
    // (two matrices and a row, twice: at most 440).
    constexpr uint32_t kLeastCapMs = static_cast<uint32_t>(RTPFecDecoder::LEAST_WAIT_CAP_US / 1000);
    const uint32_t queueMs = maxWaitMs < kLeastCapMs ? maxWaitMs : kLeastCapMs;
    const int queued = makeRecoveryQueue(queueMs, memoryLimit, false);
    if (queued != RTP_OK)
      return queued;
  }
  RTPFecRepair* stage = new (std::nothrow) RTPFecRepair(this);
  if (stage == nullptr || !stage->ok()) {
    delete stage;
    MM_LOG_ERROR("RTPParser:FEC refused: no memory for its decoder");
    return RTP_NO_MEMORY;
  }
  stage->setMaxWaitUs(static_cast<int64_t>(maxWaitMs) * 1000);
  fec = MM_New(RTPFecRepair, stage);
  recoveryStage->setFecWait(fec);
  // Pairs with the acquire load in getStatistics.
  publishedFec.store(fec, std::memory_order_release);
  MM_LOG_TRACE("RTPParser:FEC reception: gaps wait at most %u ms for FEC",
               static_cast<unsigned>(maxWaitMs));
  return RTP_OK;
}

int RTPParser::admitWithFec(unsigned char* buf,
                            unsigned int len,
                            const sockaddr_storage* from,
                            rtp_packet* record) {
  offeredToProbation = false;
  const uint32_t locksBefore = sourceLocks;
  const uint32_t epochsBefore = epochs;
  const int admitted = selectSource(record, from);
  const bool lockedNow = sourceLocks != locksBefore;
  if (admitted == RTP_INVALID_PACKET && !offeredToProbation)
    return admitted;
  // An odd locked SSRC (a plain sender's) has no retransmission SSRC: SSRC | 1 is itself.
  if (ssrc != -1 && retransmissionOn() && (ssrc & 1) == 0 &&
      static_cast<int64_t>(record->ssrc) == (ssrc | 1)) {
    fec->onRetransmission(buf, len, ssrc, arrivalUs);
    return admitted;
  }
  const bool heldAsJump =
      sequenceCheck->holdsJump() && sequenceCheck->heldJump().seqNum == record->seqNum;
  fec->onMedia(buf, len, from, ssrc, arrivalUs, offeredToProbation, lockedNow,
               epochs != epochsBefore, heldAsJump);
  return admitted;
}

bool RTPParser::admitRebuilt(const uint8_t* packet, size_t length) {
  pathFill = false;  // rebuilt here, not carried by a path
  uint8_t* copy = fec->rebuiltCopy(packet, length);
  if (copy == nullptr)
    return false;
  // It enters behind source selection: the decoder was fed the locked source's packets only,
  // and forgot them when the source or its numbering changed.
  rtp_packet record{};
  const int parsed = parseRTPHeader(copy, static_cast<unsigned int>(length), &record);
  if (parsed != 0 || record.payloadLen > RTP_PAYLOAD_SIZE ||
      record.payloadType != acceptedPayloadType) {
    refuseInvalid(parsed, record, copy, static_cast<unsigned int>(length));
    return false;
  }
  if (static_cast<int64_t>(record.ssrc) != ssrc)
    return false;
  // A number the stream still lacks: at or past the next one needed and not held in the queue
  // (a packet asked for is never taken for a jump, so admission places it there).
  const uint16_t ahead = RTPSeq16(record.seqNum).aheadOf(RTPSeq16(lastSeqNum).next());
  const bool missing =
      ahead < 0x8000 &&
      !(recovery != nullptr && ahead < recovery->queue.capacity() && recovery->queue.holds(ahead));
  admitFromSource(&record, RTPPacketOrigin::REBUILT);
  return missing;
}

void RTPParser::endFecStream() {
  if (fec != nullptr)
    fec->onEndOfStream();
}

bool RTPParser::processFecPacket(const uint8_t* buf,
                                 unsigned int len,
                                 const sockaddr_storage* from,
                                 bool row) {
  if (fec == nullptr)
    return false;
  if (ssrc == -1) {
    RTP_LOG_LIMITED0(logLimiter, RTP_LOG_FEC,
                     "RTPParser:Dropping a FEC packet: no media source is locked yet");
    return false;
  }
  // With several paths, FEC comes from the primary path's sender (P+2 and P+4 of its port).
  sockaddr_storage sender = sourceOrigin;
  if (pathMerge != nullptr && !primaryPathSender(&sender))
    sender = sourceOrigin;
  if (from != nullptr && sourceHasOrigin && !sameHost(*from, sender)) {
    countOne(foreignSenderPackets);
    RTP_LOG_LIMITED0(logLimiter, RTP_LOG_FOREIGN_SENDER,
                     "RTPParser:Dropping a FEC packet from another host than the stream's sender");
    return false;
  }
  uint64_t now = 0;
  MM_Time_GetTimeUs(&now);
  return fec->onFec(buf, len, static_cast<int64_t>(now), row);
}

int64_t RTPParser::nextFecDeadlineUs() const {
  if (fec == nullptr || recoveryStage == nullptr)
    return INT64_MAX;
  return recoveryStage->fecDeadlineUs();
}

bool RTPParser::fecMediaReached(uint16_t sequence) const {
  if (recovery == nullptr || !recovery->highestKnown)
    return false;
  const uint16_t behind =
      static_cast<uint16_t>(static_cast<uint16_t>(recovery->extendedHighest) - sequence);
  return behind < 0x8000;
}

void RTPParser::fillFecStatistics(RTPStatistics* stats) const {
  // Pairs with the release store in enableFec.
  const RTPFecRepair* f = publishedFec.load(std::memory_order_acquire);
  if (f == nullptr) {
    stats->fecPacketsReceived = 0;
    stats->fecPacketsInvalid = 0;
    stats->fecRecoveredByColumn = 0;
    stats->fecRecoveredByRow = 0;
    stats->fecUnrecoverable = 0;
    stats->fecColumns = 0;
    stats->fecRows = 0;
    return;
  }
  f->fillStatistics(stats);
  // In FEC mode the recovery queue holds gaps for FEC: what it gave up is lost for good too.
  stats->residualLost = stats->droppedPackets;
}

void RTPParser::releaseFec() {
  if (fec == nullptr)
    return;
  MM_Delete(fec);
  delete fec;
  fec = nullptr;
}

}  // namespace android

// Admission in recovery mode: packets behind a gap wait in the deep queue while the gap is asked
// for again; retransmissions (SSRC | 1, the original sequence number) enter here like originals,
// so ring, counters and queue treat them alike. A gap is given up once the buffer time has
// passed since the first packet behind it arrived (it was found missing then), or early when
// the queue's memory is full.
#include <climits>
#include <new>

#include "RTPClock.h"
#include "RTPCounter.h"
#include "RTPLogLimiter.h"
#include "RTPParser.h"
#include "repair/RTPRecovery.h"
#include "repair/RTPRtcp.h"
#include "mm_log.h"
#include "mm_osal.h"
#include "pipeline/RTPSequenceCheck.h"
#include "pipeline/RTPStage.h"
#include "repair/RTPRecoveryRepair.h"

namespace android {

int RTPParser::enableRecovery(uint32_t bufferMs, uint32_t memoryLimit) {
  if (recovery != nullptr && !recovery->retransmission && fec != nullptr) {
    MM_LOG_ERROR(
        "RTPParser:recovery refused: FEC reception is on already (enable recovery "
        "first)");
    return RTP_ERROR;
  }
  return makeRecoveryQueue(bufferMs, memoryLimit, true);
}

bool RTPParser::retransmissionOn() const {
  return recovery != nullptr && recovery->retransmission;
}

int RTPParser::makeRecoveryQueue(uint32_t bufferMs, uint32_t memoryLimit, bool retransmission) {
  if (bufferMs == 0) {
    MM_LOG_ERROR("RTPParser:recovery refused: a buffer of 0 ms");
    return RTP_ERROR;
  }
  if (recovery != nullptr) {
    // Readers of the statistics may hold the state: it lives as long as the parser.
    MM_LOG_ERROR("RTPParser:recovery refused: it is on already");
    return RTP_ERROR;
  }
  // Setup only, so the divisions here cost nothing per packet.
  const uint64_t wanted = static_cast<uint64_t>(bufferMs) * RTP_RECOVERY_CEILING_RATE / 1000;
  const uint64_t affordable = memoryLimit / RTPRecoveryQueue::SLOT_BYTES;
  uint64_t slots = wanted < affordable ? wanted : affordable;
  if (slots < RTP_RECOVERY_MIN_SLOTS)
    slots = RTP_RECOVERY_MIN_SLOTS;
  if (slots > RTP_RECOVERY_MAX_SLOTS)
    slots = RTP_RECOVERY_MAX_SLOTS;
  RTPRecoveryState* state = new (std::nothrow) RTPRecoveryState();
  if (state == nullptr)
    return RTP_NO_MEMORY;
  RTPNackTiming timing;
  const int64_t bufferUs = static_cast<int64_t>(bufferMs) * 1000;
  if (!state->queue.allocate(static_cast<uint32_t>(slots)) ||
      !state->scheduler.allocate(static_cast<uint32_t>(slots), bufferUs, timing)) {
    delete state;
    MM_LOG_ERROR("RTPParser:recovery refused: no memory for %u packets",
                 static_cast<unsigned>(slots));
    return RTP_NO_MEMORY;
  }
  state->bufferUs = bufferUs;
  state->bufferMs = bufferMs;
  state->retransmission = retransmission;
  state->memoryLimit = memoryLimit;
  state->queueSlots.store(static_cast<int64_t>(slots), std::memory_order_relaxed);
  RTPRecoveryRepair* stage = new (std::nothrow) RTPRecoveryRepair(stageContext(), state);
  if (stage == nullptr) {
    delete state;
    return RTP_NO_MEMORY;
  }
  recovery = MM_New(RTPRecoveryState, state);
  recoveryStage = stage;
  // The mode's repair from now on: the reorder window is left empty.
  repair = stage;
  fastPathOpen = false;
  // A gap as wide as the queue is still a gap to repair; wider, RFC 3550's jump rule decides.
  sequenceCheck->setMaxDropout(static_cast<uint16_t>(slots > 0x7fff ? 0x7fff : slots - 1));
  // Pairs with the acquire load in getStatistics.
  publishedRecovery.store(recovery, std::memory_order_release);
  MM_LOG_TRACE("RTPParser:recovery mode: %u ms buffer, %u packets (%u bytes)",
               static_cast<unsigned>(bufferMs), static_cast<unsigned>(slots),
               static_cast<unsigned>(slots * RTPRecoveryQueue::SLOT_BYTES));
  return RTP_OK;
}

void RTPParser::awaitSenderRtcp(uint32_t reorderTimeoutMs, int rtcpPort) {
  if (recovery == nullptr || !recovery->retransmission)
    return;
  recovery->awaitRtcp = true;
  recovery->unheardHoldMs = reorderTimeoutMs;
  recovery->unheardHoldUs = static_cast<int64_t>(reorderTimeoutMs) * 1000;
  recovery->rtcpPort = rtcpPort;
}

void RTPParser::noteSenderRtcp() {
  if (recovery == nullptr)
    return;
  countOne(recovery->senderRtcp);
  recoveryStage->noteSenderHeard();
}

int RTPParser::admitRecoveryCopy(rtp_packet* pkt, RTPPacketOrigin origin, bool behind) {
  if (!behind || origin == RTPPacketOrigin::RETRANSMISSION)
    return recoveryStage->countCopyAhead(*pkt, origin);
  // Delivered already.
  countOne(duplicateCopies);
  reportOutOfOrder(pkt->seqNum);
  return RTP_OK;
}

int RTPParser::expireRecoveryGaps() {
  if (recoveryStage == nullptr)
    return 0;
  return recoveryStage->onTimer(clockNowUs());
}

unsigned int RTPParser::collectNacks(int64_t nowUs, RTCPNackRange* ranges, unsigned int maxRanges) {
  if (recoveryStage == nullptr)
    return 0;
  return recoveryStage->collectNacks(nowUs, ranges, maxRanges);
}

int64_t RTPParser::nextNackDueUs() const {
  return recoveryStage != nullptr ? recoveryStage->nextNackDueUs() : INT64_MAX;
}

int64_t RTPParser::nextRecoveryGiveUpUs() const {
  return recoveryStage != nullptr ? recoveryStage->nextGiveUpUs() : INT64_MAX;
}

int64_t RTPParser::nextRecoveryDeadlineUs() const {
  if (recoveryStage == nullptr)
    return INT64_MAX;
  return recoveryStage->nextDeadlineUs();
}

bool RTPParser::fillReportBlock(RTCPReportBlock* block) {
  if (recovery == nullptr || ssrc == -1 || !recovery->highestKnown)
    return false;
  RTPRecoveryState& r = *recovery;
  const int64_t lost = droppedPackets.load(std::memory_order_relaxed);
  const uint32_t expectedInterval = r.extendedHighest - r.reportedExpected;
  const int64_t lostInterval = lost - r.reportedLost;
  uint32_t fraction = 0;
  if (expectedInterval != 0 && lostInterval > 0) {
    // 32-bit: an interval between reports is far below 2^24 packets.
    const uint32_t lostPart = static_cast<uint32_t>(lostInterval) << 8;
    fraction = lostPart / expectedInterval;
    if (fraction > 255)
      fraction = 255;
  }
  r.reportedExpected = r.extendedHighest;
  r.reportedLost = lost;
  block->ssrc = static_cast<uint32_t>(ssrc);
  block->fractionLost = static_cast<uint8_t>(fraction);
  block->cumulativeLost = lost > 0x7fffff ? 0x7fffff : static_cast<int32_t>(lost);
  block->extendedHighestSeq = r.extendedHighest;
  // J * 16 in 90 kHz ticks, published by the jitter estimate.
  block->jitter = static_cast<uint32_t>(publishedJitter.load(std::memory_order_relaxed) >> 4);
  block->lastSr = 0;
  block->delaySinceLastSr = 0;
  return true;
}

void RTPParser::countNackPacketSent() {
  if (recovery != nullptr)
    countOne(recovery->nackPacketsSent);
}

}  // namespace android

// Admission in recovery mode: packets behind a gap wait in the deep queue while the gap is asked
// for again; retransmissions (SSRC | 1, the original sequence number) enter here like originals,
// so ring, counters and queue treat them alike. A gap is given up once the buffer time has
// passed since the first packet behind it arrived (it was found missing then), or early when
// the queue's memory is full.
#include <climits>
#include <new>

#include "RTPCounter.h"
#include "RTPLogLimiter.h"
#include "RTPParser.h"
#include "RTPRecovery.h"
#include "RTPRtcp.h"
#include "mm_log.h"
#include "mm_osal.h"
#include "pipeline/RTPSequenceCheck.h"
#include "pipeline/RTPStage.h"

namespace android {

namespace {

// The queue is sized for a full buffer at this rate (about 105 Mbit/s of transport stream),
// unless the memory bound allows less.
constexpr uint32_t kCeilingPacketsPerSecond = 10000;
constexpr uint32_t kMinimumSlots = 64;

}  // namespace

int RTPParser::enableRecovery(uint32_t bufferMs, uint32_t memoryLimit) {
  if (recovery != nullptr && !recovery->retransmission && fec != nullptr) {
    MM_LOG_ERROR("RTPParser:recovery refused: FEC reception is on already (enable recovery "
                 "first)");
    return RTP_ERROR;
  }
  return makeRecoveryQueue(bufferMs, memoryLimit, true);
}

bool RTPParser::retransmissionOn() const { return recovery != nullptr && recovery->retransmission; }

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
  const uint64_t wanted = static_cast<uint64_t>(bufferMs) * kCeilingPacketsPerSecond / 1000;
  const uint64_t affordable = memoryLimit / RTPRecoveryQueue::SLOT_BYTES;
  uint64_t slots = wanted < affordable ? wanted : affordable;
  if (slots < kMinimumSlots)
    slots = kMinimumSlots;
  if (slots > 32768)
    slots = 32768;  // half the numbering: ahead and behind stay apart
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
  recovery = MM_New(RTPRecoveryState, state);
  // A gap as wide as the queue is still a gap to repair; wider, RFC 3550's jump rule decides.
  sequenceCheck->setMaxDropout(static_cast<uint16_t>(slots > 0x7fff ? 0x7fff : slots - 1));
  // Pairs with the acquire load in getStatistics.
  publishedRecovery.store(recovery, std::memory_order_release);
  MM_LOG_ERROR("RTPParser:recovery mode: %u ms buffer, %u packets (%u bytes)",
               static_cast<unsigned>(bufferMs), static_cast<unsigned>(slots),
               static_cast<unsigned>(slots * RTPRecoveryQueue::SLOT_BYTES));
  return RTP_OK;
}

int RTPParser::admitRecoveryCopy(rtp_packet* pkt, RTPPacketOrigin origin, bool behind) {
  RTPRecoveryState& r = *recovery;
  countOne(duplicateCopies);
  if (origin == RTPPacketOrigin::RETRANSMISSION) {
    countOne(r.retransmissionsDuplicate);
    return RTP_OK;
  }
  if (behind) {
    // Delivered already.
    reportOutOfOrder(pkt->seqNum);
    return RTP_OK;
  }
  countOne(duplicatePackets);
  RTP_LOG_LIMITED(logLimiter, RTP_LOG_DUPLICATE,
                  "RTPParser:Dropping packet with duplicate sequence number %u",
                  static_cast<unsigned>(pkt->seqNum));
  return RTP_OK;
}

int RTPParser::admitRecovery(rtp_packet* pkt, RTPPacketOrigin origin) {
  // The sequence check has placed it at or ahead of the front, within the queue's reach.
  RTPRecoveryState& r = *recovery;
  const uint16_t s = pkt->seqNum;
  uint16_t ahead = static_cast<uint16_t>(s - static_cast<uint16_t>(lastSeqNum + 1));
  const uint32_t capacity = r.queue.capacity();
  if (ahead < capacity && r.queue.holds(ahead)) return admitRecoveryCopy(pkt, origin, false);
  // A packet the stream still needs.
  const bool fillsGap =
      r.highestKnown &&
      static_cast<uint16_t>(s - static_cast<uint16_t>(r.extendedHighest)) >= 0x8000;
  if (origin == RTPPacketOrigin::RETRANSMISSION) {
    countOne(r.recovered);
  } else if (fillsGap && origin == RTPPacketOrigin::NETWORK) {
    // A rebuilt packet fills its gap without having come out of order.
    countOne(reorderedPackets);
  }
  noteRecoveryHighest(s);
  r.scheduler.onArrival(s, arrivalUs);
  while (ahead >= capacity) {
    // The queue's memory is full: the oldest gap goes first.
    countOne(r.overflowGaps);
    RTP_LOG_LIMITED(logLimiter, RTP_LOG_GAP,
                    "RTPParser:Recovery queue full (%u packets): giving up the oldest gap for "
                    "sequence number %u",
                    static_cast<unsigned>(capacity), static_cast<unsigned>(s));
    if (!giveUpRecoveryGap()) {
      // Nothing held: the front moves up just far enough for this packet.
      const uint32_t skip = ahead - (capacity - 1);
      countMany(droppedPackets, skip);
      for (uint32_t i = 0; i < skip; ++i)
        r.queue.popFront();
      lastSeqNum = static_cast<uint16_t>(lastSeqNum + skip);
      r.scheduler.onFrontMoved(static_cast<uint16_t>(lastSeqNum + 1));
    }
    ahead = static_cast<uint16_t>(s - static_cast<uint16_t>(lastSeqNum + 1));
  }
  sequenceCheck->markSeen(RTPSeq16(s));
  if (ahead == 0) {
    deliverRecovered(*pkt);
    lastSeqNum = s;
    r.queue.popFront();
    releaseRecoveredRun();
  } else {
    r.queue.store(ahead, *pkt, arrivalUs);
    r.held.store(r.queue.held(), std::memory_order_relaxed);
  }
  return RTP_OK;
}

void RTPParser::deliverRecovered(const rtp_packet& pkt) {
  if (wouldOverwriteUnread(pkt.payloadLen)) {
    // Its number is used up all the same: the sequence goes on behind it.
    refuseOverwrite();
    return;
  }
  rtp_packet record = pkt;
  pushPayload(&record);
}

void RTPParser::releaseRecoveredRun() {
  RTPRecoveryQueue& q = recovery->queue;
  while (q.held() != 0 && q.front().held) {
    const RTPRecoveryQueue::Entry& e = q.front();
    rtp_packet record{};
    record.payloadType = RTP_PAYLOAD_MPEG2TS;
    record.seqNum = e.seqNum;
    record.timestamp = e.timestamp;
    record.ssrc = static_cast<uint32_t>(ssrc);
    record.payload = e.payload;
    record.payloadLen = e.payloadLen;
    deliverRecovered(record);
    updateRTPTimeStamp(static_cast<long long>(record.timestamp));
    lastSeqNum = e.seqNum;
    q.popFront();
  }
  recovery->scheduler.onFrontMoved(static_cast<uint16_t>(lastSeqNum + 1));
  recovery->held.store(q.held(), std::memory_order_relaxed);
}

bool RTPParser::giveUpRecoveryGap() {
  RTPRecoveryQueue& q = recovery->queue;
  if (q.held() == 0)
    return false;
  const uint32_t gap = q.firstHeldAhead();
  const uint16_t first = static_cast<uint16_t>(lastSeqNum + 1);
  RTP_LOG_LIMITED(logLimiter, RTP_LOG_GAP,
                  "RTPParser:Giving up %u packets from sequence number %u: not recovered in time",
                  static_cast<unsigned>(gap), static_cast<unsigned>(first));
  countMany(droppedPackets, gap);
  for (uint32_t i = 0; i < gap; ++i)
    q.popFront();
  lastSeqNum = static_cast<uint16_t>(lastSeqNum + gap);
  releaseRecoveredRun();
  return true;
}

void RTPParser::giveUpRecoveryAll() {
  // Each call empties at least one gap and releases what follows it: bounded by the queue.
  while (giveUpRecoveryGap()) {
  }
}

int RTPParser::expireRecoveryGaps() {
  if (recovery == nullptr)
    return 0;
  // FEC alone: a gap waits for as long as its matrix can complete. With retransmission too, it
  // waits the whole buffer: a number FEC could not rebuild is asked for again.
  if (fec != nullptr && !recovery->retransmission)
    return expireFecGaps();
  RTPRecoveryQueue& q = recovery->queue;
  const int64_t now = recoveryClockUs();
  int givenUp = 0;
  while (q.held() != 0 && now - q.frontGapSinceUs() >= recovery->bufferUs) {
    giveUpRecoveryGap();
    ++givenUp;
  }
  return givenUp;
}

void RTPParser::noteRecoveryHighest(uint16_t seq) {
  RTPRecoveryState& r = *recovery;
  if (!r.highestKnown) {
    r.highestKnown = true;
    r.extendedHighest = seq;
    r.reportedExpected = static_cast<uint32_t>(seq) - 1;
    return;
  }
  const uint16_t delta = static_cast<uint16_t>(seq - static_cast<uint16_t>(r.extendedHighest));
  // Forward across the wrap carries into the cycle count.
  if (delta != 0 && delta < 0x8000)
    r.extendedHighest += delta;
}

unsigned int RTPParser::collectNacks(int64_t nowUs, RTCPNackRange* ranges, unsigned int maxRanges) {
  if (recovery == nullptr || !recovery->retransmission)
    return 0;
  // With FEC too, FEC repairs first: nothing is asked for while the front gap may still be
  // rebuilt.
  if (fec != nullptr && nowUs < nextFecDeadlineUs())
    return 0;
  uint32_t numbers = 0;
  const unsigned int count = recovery->scheduler.collect(nowUs, ranges, maxRanges, &numbers);
  countMany(recovery->nacked, numbers);
  recovery->rttUs.store(recovery->scheduler.rttUs(), std::memory_order_relaxed);
  return count;
}

int64_t RTPParser::nextRecoveryDeadlineUs() const {
  if (recovery == nullptr)
    return INT64_MAX;
  int64_t next = INT64_MAX;
  if (recovery->retransmission) {
    next = recovery->scheduler.nextDueUs();
    // With FEC too, no request goes out before FEC has had its chance (collectNacks).
    const int64_t fecDue = fec != nullptr ? nextFecDeadlineUs() : INT64_MIN;
    if (next < fecDue)
      next = fecDue;
  }
  const RTPRecoveryQueue& q = recovery->queue;
  if (q.held() != 0) {
    const int64_t giveUp = q.frontGapSinceUs() + recovery->bufferUs;
    if (giveUp < next)
      next = giveUp;
  }
  return next;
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

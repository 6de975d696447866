// The deep queue: what arrives behind a gap waits while the gap is asked for again or rebuilt;
// retransmissions and rebuilt packets enter here like originals, so ring, counters and queue
// treat them alike.
#include "repair/RTPRecoveryRepair.h"

#include <climits>
#include <cstdio>

#include "RTPCounter.h"
#include "RTPLogLimiter.h"
#include "mm_log.h"
#include "pipeline/RTPSequenceCheck.h"
#include "repair/RTPRtcp.h"

namespace android {

void RTPRecoveryRepair::setFecWait(const RTPFecWait* wait) {
  fecWait_ = wait;
  if (r_.retransmission)
    r_.scheduler.setHold(wait != nullptr ? this : nullptr);
}

int64_t RTPRecoveryRepair::firstRequestUs(uint16_t seq, int64_t foundUs) const {
  // FEC repairs first: a number is asked for once FEC's time for it has passed.
  return fecWait_->frontGapDeadlineUs(RTPSeq16(seq), foundUs);
}

int RTPRecoveryRepair::countCopyAhead(const rtp_packet& pkt, RTPPacketOrigin origin) {
  countOne(*c_.counters.duplicateCopies);
  if (origin == RTPPacketOrigin::RETRANSMISSION) {
    countOne(r_.retransmissionsDuplicate);
    return RTP_OK;
  }
  countOne(*c_.counters.duplicates);
  RTP_LOG_LIMITED(*c_.log, RTP_LOG_DUPLICATE,
                  "RTPParser:Dropping packet with duplicate sequence number %u",
                  static_cast<unsigned>(pkt.seqNum));
  return RTP_OK;
}

int RTPRecoveryRepair::onPacket(rtp_packet* pkt, RTPPacketOrigin origin) {
  notePacketRate(*c_.arrivalUs);
  if (r_.awaitRtcp && !r_.senderHeard) {
    // A retransmission answers a request: the sender listens, RTCP of its own or not.
    if (origin == RTPPacketOrigin::RETRANSMISSION)
      noteSenderHeard();
    else if (r_.firstMediaUs < 0)
      r_.firstMediaUs = *c_.arrivalUs;
    else if (!r_.rtcpOverdue && *c_.arrivalUs - r_.firstMediaUs >= 1000000)
      warnUnheard();
  }
  // The sequence check has placed it at or ahead of the front, within the queue's reach.
  const RTPSeq16 s(pkt->seqNum);
  uint16_t ahead = s.aheadOf(RTPSeq16(*c_.front).next());
  const uint32_t capacity = r_.queue.capacity();
  if (ahead < capacity && r_.queue.holds(ahead))
    return countCopyAhead(*pkt, origin);
  // A packet the stream still needs.
  const bool fillsGap =
      r_.highestKnown && !s.isAtOrAfter(RTPSeq16(static_cast<uint16_t>(r_.extendedHighest)));
  if (origin == RTPPacketOrigin::RETRANSMISSION) {
    countOne(r_.recovered);
  } else if (fillsGap && origin == RTPPacketOrigin::NETWORK && !*c_.pathFill) {
    // A rebuilt packet fills its gap without having come out of order.
    countOne(*c_.counters.reordered);
  }
  noteHighest(s.value());
  r_.scheduler.onArrival(s.value(), *c_.arrivalUs);
  while (ahead >= capacity) {
    // The queue's memory is full: the oldest gap goes first.
    countOne(r_.overflowGaps);
    RTP_LOG_LIMITED(*c_.log, RTP_LOG_GAP,
                    "RTPParser:Recovery queue full (%u packets): giving up the oldest gap for "
                    "sequence number %u",
                    static_cast<unsigned>(capacity), static_cast<unsigned>(s.value()));
    if (!giveUpGapAt(*c_.arrivalUs)) {
      // Nothing held: the front moves up just far enough for this packet.
      const uint32_t skip = ahead - (capacity - 1);
      countMany(*c_.counters.dropped, skip);
      for (uint32_t i = 0; i < skip; ++i)
        r_.queue.popFront();
      *c_.front = RTPSeq16(*c_.front).plus(skip).value();
      r_.scheduler.onFrontMoved(RTPSeq16(*c_.front).next().value());
    }
    ahead = s.aheadOf(RTPSeq16(*c_.front).next());
  }
  c_.sequence->markSeen(s);
  if (ahead == 0) {
    deliver(*pkt, false);
    *c_.front = s.value();
    r_.queue.popFront();
    releaseRun();
  } else {
    r_.queue.store(ahead, *pkt, *c_.arrivalUs);
    // Nothing can be asked for yet: a full plain window gives up its front gap.
    while (unheard() && fecWait_ == nullptr && r_.queue.held() >= RTP_REORDER_SLOTS)
      giveUpGapAt(*c_.arrivalUs);
    r_.held.store(r_.queue.held(), std::memory_order_relaxed);
  }
  return RTP_OK;
}

int64_t RTPRecoveryRepair::holdUs() const {
  if (!unheard() || r_.unheardHoldUs == 0 || r_.unheardHoldUs > r_.bufferUs)
    return r_.bufferUs;
  return r_.unheardHoldUs;
}

void RTPRecoveryRepair::noteSenderHeard() {
  if (r_.senderHeard)
    return;
  r_.senderHeard = true;
  if (r_.awaitRtcp) {
    MM_LOG_ERROR("RTPParser:The sender takes requests: gaps wait the whole recovery buffer (%u ms)",
                 static_cast<unsigned>(r_.bufferMs));
  }
}

void RTPRecoveryRepair::warnUnheard() {
  r_.rtcpOverdue = true;
  char hold[64];
  if (fecWait_ != nullptr)
    snprintf(hold, sizeof hold, "once FEC cannot rebuild them");
  else if (r_.unheardHoldMs != 0 && r_.unheardHoldUs <= r_.bufferUs)
    snprintf(hold, sizeof hold, "after the reorder timeout (%u ms)",
             static_cast<unsigned>(r_.unheardHoldMs));
  else
    snprintf(hold, sizeof hold, "once %u packets wait behind them", RTP_REORDER_SLOTS);
  MM_LOG_WARNING(
      "RTPParser:No RTCP from the sender after 1 s of media: check that it sends RTCP to port "
      "%d (the RTP port + 1) and that nothing blocks that port; a plain RTP sender sends none. "
      "Nothing can be asked for again, so gaps are given up %s",
      r_.rtcpPort, hold);
}

void RTPRecoveryRepair::deliver(const rtp_packet& pkt, bool released) {
  if (c_.output->wouldOverwrite(pkt.payloadLen)) {
    // Its number is used up all the same: the sequence goes on behind it.
    c_.output->refuseOverwrite();
    return;
  }
  c_.output->append(pkt, released);
}

void RTPRecoveryRepair::releaseRun() {
  RTPRecoveryQueue& q = r_.queue;
  while (q.held() != 0 && q.front().held) {
    const RTPRecoveryQueue::Entry& e = q.front();
    rtp_packet record{};
    record.payloadType = RTP_PAYLOAD_MPEG2TS;
    record.seqNum = e.seqNum;
    record.timestamp = e.timestamp;
    record.payload = e.payload;
    record.payloadLen = e.payloadLen;
    deliver(record, true);
    *c_.front = e.seqNum;
    q.popFront();
  }
  r_.scheduler.onFrontMoved(RTPSeq16(*c_.front).next().value());
  r_.held.store(q.held(), std::memory_order_relaxed);
}

bool RTPRecoveryRepair::giveUpGap() {
  RTPRecoveryQueue& q = r_.queue;
  if (q.held() == 0)
    return false;
  const uint32_t gap = q.firstHeldAhead();
  const RTPSeq16 first = RTPSeq16(*c_.front).next();
  RTP_LOG_LIMITED(*c_.log, RTP_LOG_GAP,
                  "RTPParser:Giving up %u packets from sequence number %u: not recovered in time",
                  static_cast<unsigned>(gap), static_cast<unsigned>(first.value()));
  countMany(*c_.counters.dropped, gap);
  for (uint32_t i = 0; i < gap; ++i)
    q.popFront();
  *c_.front = RTPSeq16(*c_.front).plus(gap).value();
  releaseRun();
  return true;
}

bool RTPRecoveryRepair::giveUpGapAt(int64_t nowUs) {
  if (r_.queue.held() == 0)
    return false;
  const int64_t waited = nowUs - r_.queue.frontGapSinceUs();
  if (waited > r_.longestWaitUs.load(std::memory_order_relaxed))
    r_.longestWaitUs.store(waited, std::memory_order_relaxed);
  return giveUpGap();
}

void RTPRecoveryRepair::flush() {
  // Each call empties at least one gap and releases what follows it: bounded by the queue.
  while (giveUpGap()) {
  }
}

void RTPRecoveryRepair::onEpoch(RTPSeq16 first) {
  flush();
  r_.queue.clear();
  r_.held.store(0, std::memory_order_relaxed);
  r_.scheduler.restart(first.value());
  r_.highestKnown = false;
}

int RTPRecoveryRepair::onTimer(int64_t nowUs) {
  // FEC alone (or before any request can reach the sender): a gap waits for as long as its
  // matrix can complete. With retransmission too, it waits the whole buffer: a number FEC could
  // not rebuild is asked for again.
  if (fecAlone())
    return expireFecGaps(nowUs);
  RTPRecoveryQueue& q = r_.queue;
  const int64_t hold = holdUs();
  int givenUp = 0;
  while (q.held() != 0 && nowUs - q.frontGapSinceUs() >= hold) {
    giveUpGapAt(nowUs);
    ++givenUp;
  }
  return givenUp;
}

int64_t RTPRecoveryRepair::fecDeadlineUs() const {
  if (fecWait_ == nullptr || r_.queue.held() == 0)
    return INT64_MAX;
  return fecWait_->frontGapDeadlineUs(RTPSeq16(*c_.front).next(), r_.queue.frontGapSinceUs());
}

int RTPRecoveryRepair::expireFecGaps(int64_t nowUs) {
  int givenUp = 0;
  // One packet at a time: each missing packet of a gap has its own column, whose FEC is due
  // later than the one before it. Each turn takes one number off the queue: bounded by it.
  while (r_.queue.held() != 0 && nowUs >= fecDeadlineUs()) {
    giveUpFrontPacket();
    ++givenUp;
  }
  return givenUp;
}

void RTPRecoveryRepair::giveUpFrontPacket() {
  const RTPSeq16 first = RTPSeq16(*c_.front).next();
  RTP_LOG_LIMITED(*c_.log, RTP_LOG_GAP,
                  "RTPParser:Giving up sequence number %u: no FEC rebuilt it in time",
                  static_cast<unsigned>(first.value()));
  countOne(*c_.counters.dropped);
  r_.queue.popFront();
  *c_.front = first.value();
  releaseRun();
}

int64_t RTPRecoveryRepair::nextNackDueUs() const {
  if (!r_.retransmission)
    return INT64_MAX;
  const int64_t due = r_.scheduler.nextDueUs();
  // With FEC too, no request goes out before FEC has had its chance (collectNacks).
  const int64_t fecDue = fecWait_ != nullptr ? fecDeadlineUs() : INT64_MIN;
  return due < fecDue ? fecDue : due;
}

int64_t RTPRecoveryRepair::nextGiveUpUs() const {
  if (fecAlone())
    return fecDeadlineUs();
  return r_.queue.held() != 0 ? r_.queue.frontGapSinceUs() + holdUs() : INT64_MAX;
}

int64_t RTPRecoveryRepair::nextDeadlineUs() const {
  const int64_t nack = nextNackDueUs();
  const int64_t giveUp = nextGiveUpUs();
  return nack < giveUp ? nack : giveUp;
}

unsigned int RTPRecoveryRepair::collectNacks(int64_t nowUs,
                                             RTCPNackRange* ranges,
                                             unsigned int maxRanges) {
  if (!r_.retransmission)
    return 0;
  // With FEC too, FEC repairs first: nothing is asked for while the front gap may still be
  // rebuilt.
  if (fecWait_ != nullptr && nowUs < fecDeadlineUs())
    return 0;
  uint32_t numbers = 0;
  const unsigned int count = r_.scheduler.collect(nowUs, ranges, maxRanges, &numbers);
  countMany(r_.nacked, numbers);
  r_.rttUs.store(r_.scheduler.rttUs(), std::memory_order_relaxed);
  return count;
}

void RTPRecoveryRepair::noteHighest(uint16_t seq) {
  if (!r_.highestKnown) {
    r_.highestKnown = true;
    r_.extendedHighest = seq;
    r_.reportedExpected = static_cast<uint32_t>(seq) - 1;
    return;
  }
  const uint16_t delta = RTPSeq16(seq).aheadOf(RTPSeq16(static_cast<uint16_t>(r_.extendedHighest)));
  // Forward across the wrap carries into the cycle count.
  if (delta != 0 && delta < 0x8000)
    r_.extendedHighest += delta;
}

}  // namespace android

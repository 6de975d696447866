// Source selection: which source the stream follows (probation of two datagrams in sequence,
// takeover once the locked source's silence makes a restart clear, replays and retransmissions
// of the locked source), for every datagram after its header check; and the entry that takes a
// datagram through the stages.
#include <netinet/in.h>

#include <cstring>

#include "RTPClock.h"
#include "RTPCounter.h"
#include "RTPLogLimiter.h"
#include "RTPParser.h"
#include "mm_clock.h"
#include "mm_log.h"
#include "mm_osal.h"
#include "pipeline/RTPSequenceCheck.h"
#include "pipeline/RTPSourceProbation.h"
#include "pipeline/RTPSourceWatch.h"
#include "pipeline/RTPStage.h"
#include "repair/RTPRecovery.h"
#include "repair/RTPReorderRepair.h"

namespace android {

namespace {

constexpr uint64_t kForeignReportIntervalMs = 1000;
constexpr unsigned int kOriginText = 64;

void addTo(std::atomic<int64_t>& counter, int64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

// ---- settings ----

int RTPParser::setSourceProbation(unsigned int packets) {
  if (packets != 1 && packets != 2) {
    MM_LOG_ERROR("RTPParser:setSourceProbation refused: %u packets (1 or 2)", packets);
    return RTP_ERROR;
  }
  probationPackets = packets;
  return RTP_OK;
}

void RTPParser::setSourceTimeout(uint32_t ms) {
  sourceTimeoutMs = ms;
}

// ---- entry ----

int RTPParser::processRTPPacket(unsigned char* buf, unsigned int len) {
  return processRTPPacketFrom(buf, len, nullptr);
}

int RTPParser::processRTPPacketFrom(unsigned char* buf,
                                    unsigned int len,
                                    const sockaddr_storage* from) {
  // Header check: counted once per datagram off the network (rebuilt packets enter below it).
  if (statsEnabled) {
    const int64_t total = totalPackets.load(std::memory_order_relaxed) + 1;
    totalPackets.store(total, std::memory_order_relaxed);
    // Counts down with totalPackets (both reset by init): 0 at totals 1000, 2000, ...
    if (--callsUntilStatistics == 0) {
      callsUntilStatistics = STATISTICS_INTERVAL;
      printStatistics();
    }
  }
  rtp_packet record{};
  const int parsed = parseRTPHeader(buf, len, &record);
  if (parsed != 0 || record.payloadLen > RTP_PAYLOAD_SIZE ||
      record.payloadType != acceptedPayloadType) {
    return refuseInvalid(parsed, record, buf, len);
  }
  // One clock reading per datagram: its arrival for the jitter, and when the source was heard.
  arrivalUs = clockNowUs();
  if (pathMerge != nullptr) {
    const int offered = offerToPaths(record, &from);
    if (offered != PATH_TAKEN)
      return offered;
  }
  if (fec != nullptr)
    return admitWithFec(buf, len, from, &record);
  return selectSourceInline(&record, from);
}

int RTPParser::selectSource(rtp_packet* record, const sockaddr_storage* from) {
  return selectSourceInline(record, from);
}

// Inline into processRTPPacketFrom: the call would weigh on every packet of the default path.
inline __attribute__((always_inline)) int RTPParser::selectSourceInline(
    rtp_packet* record,
    const sockaddr_storage* from) {
  if (ssrc == -1) {
    const int offered = offerCandidate(record, from);
    updateFastPath();
    return offered;
  }
  // A sender is compared only where both are known (the parser may be fed without addresses).
  const bool sameSender = !sourceHasOrigin || from == nullptr || sameSenderAs(from);
  if (!sameSender || ssrc != static_cast<int64_t>(record->ssrc)) {
    // Retransmission: the locked source's packets again, under its SSRC with the lowest bit set.
    if (sameSender && retransmissionOn() && (ssrc & 1) == 0 &&
        static_cast<int64_t>(record->ssrc) == (ssrc | 1)) {
      countOne(recovery->retransmissions);
      return admitFromSource(record, RTPPacketOrigin::RETRANSMISSION);
    }
    return otherSource(record, from, !sameSender);
  }
  // Kept whatever the timeout: one set after the lock must measure silence from a real time.
  if (watch != nullptr) {
    watch->heard(*record, arrivalUs - lastSourceUs);
    watch->confirmContenders();
  }
  lastSourceUs = arrivalUs;
  // The common case, inline: the next packet in order with nothing waiting or held.
  const uint16_t s = record->seqNum;
  if (s == static_cast<uint16_t>(lastSeqNum + 1) && fastPathOpen) {
    sequenceCheck->markSeen(RTPSeq16(s));
    if (wouldOverwriteUnread(record->payloadLen)) {
      refuseOverwrite();
    } else {
      pushPayload(record);
    }
    lastSeqNum = s;
    noteArrival(record->timestamp);
    return RTP_OK;
  }
  // Admission tells copies and unconfirmed jumps apart; neither feeds the jitter (noteArrival).
  const int64_t copiesBefore = duplicateCopies.load(std::memory_order_relaxed);
  const int admitted = admitFromSource(record, RTPPacketOrigin::NETWORK);
  if (duplicateCopies.load(std::memory_order_relaxed) == copiesBefore &&
      !(sequenceCheck->holdsJump() && sequenceCheck->heldJump().seqNum == s)) {
    noteArrival(record->timestamp);
  }
  updateFastPath();
  return admitted;
}

void RTPParser::updateFastPath() {
  fastPathOpen = repair == reorder && reorder->idle() && !sequenceCheck->holdsJump();
}

// ---- sources ----

bool RTPParser::sameSenderAs(const sockaddr_storage* from) const {
  // IPv4 inline, once per datagram; anything else through the general comparison.
  if (from->ss_family == AF_INET && sourceOrigin.ss_family == AF_INET) {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(from);
    const sockaddr_in* b = reinterpret_cast<const sockaddr_in*>(&sourceOrigin);
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
  }
  return sameOrigin(&sourceOrigin, from);
}

int RTPParser::otherSource(rtp_packet* pkt, const sockaddr_storage* from, bool otherSender) {
  // The locked source's own packets again, from elsewhere: a replay, never a new source, however
  // long the source has been silent.
  if (otherSender && static_cast<int64_t>(pkt->ssrc) == ssrc && watch != nullptr &&
      watch->isReplay(*pkt)) {
    countOne(replayedPackets);
    if (MM_LOG_ENABLED(MM_PRIO_ERROR)) {
      char sender[kOriginText];
      formatOrigin(from, sender, sizeof sender);
      RTP_LOG_LIMITED(logLimiter, RTP_LOG_FOREIGN_SENDER,
                      "RTPParser:Discarding a replay from %s: SSRC %u sequence number %u was "
                      "already received",
                      sender, static_cast<unsigned>(pkt->ssrc), static_cast<unsigned>(pkt->seqNum));
    }
    // Also a foreign sender's datagram, counted and reported as one.
    return refuseForeign(*pkt, from, true);
  }
  if (sourceTimeoutMs == 0)
    return refuseForeign(*pkt, from, otherSender);
  // A restart is clear once the locked source has been silent for a few of its own intervals;
  // a source that sent while it was still live, and was followed by more of it, is a second
  // sender, not its restart, and waits out the whole timeout.
  const int64_t silenceUs = arrivalUs - lastSourceUs;
  const int64_t timeoutUs = static_cast<int64_t>(sourceTimeoutMs) * 1000;
  const int64_t holdUs = watch != nullptr ? watch->restartHoldUs(timeoutUs) : timeoutUs;
  if (silenceUs >= timeoutUs ||
      (watch != nullptr && silenceUs >= holdUs && !watch->isContender(from, pkt->ssrc))) {
    const int offered = offerCandidate(pkt, from);
    updateFastPath();
    return offered;
  }
  if (silenceUs < holdUs) {
    if (watch != nullptr)
      watch->markSecondSender(from, pkt->ssrc);
    if (otherSender)
      countOne(secondSenderPackets);
  }
  return refuseForeign(*pkt, from, otherSender);
}

bool RTPParser::oddSsrcRunComplete(const rtp_packet& pkt, const sockaddr_storage* from) {
  const bool continues = oddRun.count != 0 && pkt.ssrc == oddRun.ssrc &&
                         pkt.seqNum == static_cast<uint16_t>(oddRun.lastSeq + 1) &&
                         sameOrigin(from, oddRun.hasOrigin ? &oddRun.origin : nullptr);
  if (!continues) {
    oddRun.count = 0;
    oddRun.ssrc = pkt.ssrc;
    oddRun.hasOrigin = from != nullptr;
    if (from != nullptr)
      oddRun.origin = *from;
  }
  oddRun.lastSeq = pkt.seqNum;
  if (oddRun.count < ODD_SSRC_RUN)
    ++oddRun.count;
  return oddRun.count >= ODD_SSRC_RUN;
}

int RTPParser::offerCandidate(rtp_packet* pkt, const sockaddr_storage* from) {
  offeredToProbation = true;
  // An odd SSRC is a retransmission stream in recovery mode. Before any lock, one answers only
  // NACKs of a receiver before this one, for a moment and out of sequence; a plain sender that
  // happens to pick an odd SSRC sends on and on in sequence. So an odd SSRC becomes a
  // candidate once ODD_SSRC_RUN of its packets came in sequence from one sender.
  if (retransmissionOn() && (pkt->ssrc & 1) != 0 && !oddSsrcRunComplete(*pkt, from)) {
    countOne(invalidPackets);
    countOne(refusedRetransmissionSsrc);
    RTP_LOG_LIMITED(logLimiter, RTP_LOG_FOREIGN_SSRC,
                    "RTPParser:Discarding retransmission SSRC %u: no source is locked",
                    static_cast<unsigned>(pkt->ssrc));
    return RTP_INVALID_PACKET;
  }
  if (probation == nullptr || probationPackets < 2) {
    rtp_packet none{};
    return lockSource(&none, pkt, from);
  }
  rtp_packet earlier{};
  unsigned int dropped = 0;
  const RTPSourceProbation::Outcome outcome = probation->offer(*pkt, from, &earlier, &dropped);
  if (dropped != 0)
    addTo(probationDiscards, dropped);
  if (outcome == RTPSourceProbation::DUPLICATE) {
    countOne(duplicateCopies);
    return RTP_OK;
  }
  if (outcome == RTPSourceProbation::HELD) {
    MM_LOG_LOW("RTPParser:SSRC %u on probation with sequence number %u",
               static_cast<unsigned>(pkt->ssrc), static_cast<unsigned>(pkt->seqNum));
    return RTP_OK;
  }
  // The other candidates were strays; the one that passed keeps its payload until the next
  // offer, which cannot come before both packets are admitted.
  addTo(probationDiscards, probation->clear());
  return lockSource(&earlier, pkt, from);
}

int RTPParser::lockSource(rtp_packet* earlier, rtp_packet* pkt, const sockaddr_storage* from) {
  if (ssrc != -1) {
    // The locked source fell silent: what it left queued is part of the stream, then the new
    // source goes on from the same offset, as after any encoder restart.
    const int64_t silenceUs = clockNowUs() - lastSourceUs;
    // No 64-bit division on the admission path (a library call on 32-bit ARM).
    const int64_t silentMs =
        silenceUs > 0 ? static_cast<int64_t>(mm_clock::msFromUs(static_cast<uint64_t>(silenceUs)))
                      : 0;
    releaseAll();
    const RTPSequenceCheck::Result held = sequenceCheck->dropHeld(RTPSeq16(lastSeqNum + 1));
    reportDroppedJump(static_cast<int>(held.dropped), held.droppedSeq);
    countOne(sourceChanges);
    if (MM_LOG_ENABLED(MM_PRIO_TRACE)) {
      char sender[kOriginText];
      formatOrigin(from, sender, sizeof sender);
      MM_LOG_TRACE("RTPParser:Source SSRC %lld was silent for %lld ms; following SSRC %u from %s",
                   static_cast<long long>(ssrc), static_cast<long long>(silentMs),
                   static_cast<unsigned>(pkt->ssrc), sender);
    }
  }
  MM_LOG_TRACE("RTPParser:First packet SSRC ID %u,sequence number %u,timestamp %u",
               static_cast<unsigned>(pkt->ssrc), static_cast<unsigned>(pkt->seqNum),
               static_cast<unsigned>(pkt->timestamp));
  ssrc = static_cast<int64_t>(pkt->ssrc);
  if (watch != nullptr) {
    watch->onLock();
    if (earlier->payload != nullptr)
      watch->delivered(*earlier);
    watch->delivered(*pkt);
  }
  sourceHasOrigin = from != nullptr;
  if (from != nullptr) {
    sourceOrigin = *from;
    if (MM_LOG_ENABLED(MM_PRIO_TRACE)) {
      char sender[kOriginText];
      formatOrigin(from, sender, sizeof sender);
      MM_LOG_TRACE("RTPDataSource:Stream locked to sender %s", sender);
    }
  }
  foreignReported = false;
  foreignSinceReport = 0;
  lastSourceUs = clockNowUs();
  ++sourceLocks;
  // A null payload: probation held nothing before this packet. Of two, the earlier in sequence
  // starts the stream; the other is queued or follows it.
  const bool hasEarlier = earlier->payload != nullptr;
  const bool earlierFirst =
      hasEarlier && static_cast<uint16_t>(pkt->seqNum - earlier->seqNum) < 0x8000;
  onEpoch(earlierFirst ? earlier->seqNum : pkt->seqNum);
  // The jitter starts from the packet that locked the source: the one probation held before
  // it arrived at a time not kept.
  noteArrival(pkt->timestamp);
  if (hasEarlier)
    admitFromSource(earlier, RTPPacketOrigin::NETWORK);
  return admitFromSource(pkt, RTPPacketOrigin::NETWORK);
}

int RTPParser::refuseForeign(const rtp_packet& pkt,
                             const sockaddr_storage* from,
                             bool otherSender) {
  if (!otherSender) {
    RTP_LOG_LIMITED(logLimiter, RTP_LOG_FOREIGN_SSRC,
                    "RTPParser:Discarding packet as SSRC id is not matching.SSRC id is %lld but "
                    "received %u",
                    static_cast<long long>(ssrc), static_cast<unsigned>(pkt.ssrc));
    countOne(invalidPackets);
    // In recovery mode an odd SSRC is a retransmission stream, of another source than this one.
    countOne(retransmissionOn() && (pkt.ssrc & 1) != 0 ? refusedRetransmissionSsrc
                                                       : refusedForeignSsrc);
    return RTP_INVALID_PACKET;
  }
  // Any datagram may claim the stream's SSRC; only its sender's address is trusted.
  countOne(foreignSenderPackets);
  ++foreignSinceReport;
  const uint64_t nowMs = static_cast<uint64_t>(clockNowMs());
  // The first one at once, then at most one report per interval, with the count since the last.
  if (foreignReported && nowMs >= lastForeignReportMs &&
      nowMs - lastForeignReportMs < kForeignReportIntervalMs) {
    return RTP_INVALID_PACKET;
  }
  if (MM_LOG_ENABLED(MM_PRIO_ERROR)) {
    char foreign[kOriginText];
    char locked[kOriginText];
    formatOrigin(from, foreign, sizeof foreign);
    formatOrigin(&sourceOrigin, locked, sizeof locked);
    MM_LOG_ERROR("RTPDataSource:Discarded %lld datagrams from %s; the stream comes from %s",
                 static_cast<long long>(foreignSinceReport), foreign, locked);
  }
  foreignReported = true;
  lastForeignReportMs = nowMs;
  foreignSinceReport = 0;
  return RTP_INVALID_PACKET;
}

}  // namespace android
